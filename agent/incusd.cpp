/*
 * Runs the incusd service. LoadIncusdConfig reads key = value lines into an IncusdConfig; New
 * builds a TLS identity whose context demands client certificates from the configured CA, plus an
 * optional fingerprint pin, and wires a server whose handler answers two paths itself and hands
 * the rest to a reverse proxy that dials the upstream. The server fetches identity_ under id_mu_
 * for each handshake, so Reload, called on SIGHUP or by Run's watcher when a watched file's time
 * changes, only swaps that pointer. Run blocks the stop signals before starting any thread and
 * then waits for them itself.
 */
#include "agent/incusd.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "agent/output.h"
#include "pkg/base/file.h"
#include "pkg/base/json_text.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"
#include "pkg/net/websocket.h"

namespace vm {
namespace {

// Shutdown waits this long for open requests before Run reports a deadline failure.
constexpr std::chrono::seconds kShutdownLimit{10};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Every PEM certificate in text.
std::vector<std::unique_ptr<X509, X509Free>> ParseCerts(const std::string& text) {
  std::vector<std::unique_ptr<X509, X509Free>> out;
  // Reads PEM blocks until the first one that fails to parse, keeping each certificate; the failed
  // read at the end of the text leaves an error on OpenSSL's queue, which is cleared so it does
  // not surface in later calls.
  BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(c);
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

std::string StatError(const std::string& path) {
  struct stat st {};
  // Empty means the file could be examined; otherwise the text carries errno's message, e.g. "stat
  // /x: No such file or directory".
  if (::stat(path.c_str(), &st) == 0) return {};
  return fmt::format("stat {}: {}", path, std::strerror(errno));
}

std::string MtimeText(int64_t ns) {
  // Local time to the second, then the nanosecond remainder padded to nine digits: 1'500'000'000
  // ns prints its second followed by ".500000000".
  time_t secs = time_t(ns / 1'000'000'000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:09d}", buf, ns % 1'000'000'000);
}

// Checks the chain as usual, then the pinned fingerprint of the first
// certificate the client sent. The pin is the Incusd's and outlives every
// context built for it.
int VerifyWithPin(X509_STORE_CTX* ctx, void* arg) {
  // With a verify callback installed, OpenSSL does not check the chain itself, so the check runs
  // here first; only a valid chain reaches the pin comparison.
  if (X509_verify_cert(ctx) != 1) return 0;
  const auto* pin = static_cast<const std::string*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (!leaf) {
    base::LogLine("incusd: no client cert");
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  unsigned char* der = nullptr;
  // The DER encoding is what gets hashed; pin_ is lower case, as is CryptoSHA256Hex's output, so
  // the string comparison is exact.
  int len = i2d_X509(leaf, &der);
  if (len <= 0) return 0;
  std::string fp = CryptoSHA256Hex(std::string_view(reinterpret_cast<char*>(der), size_t(len)));
  OPENSSL_free(der);
  if (fp != *pin) {
    base::Logf("incusd: client cert fingerprint {} does not match pinned {}", fp, *pin);
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// HTTP/2 when the client offers it, else HTTP/1.1; the protocol upgrades
// of operations (WebSockets) need HTTP/1.1, so clients that use them offer
// only that.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // The server's preference list in ALPN's length-prefixed form; SSL_select_next_proto returns the
  // first entry of this list that the client also offers, so h2 wins when both are offered.
  static const unsigned char kOffer[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  // No overlap means no ALPN answer rather than a failed handshake; the connection goes on without
  // a chosen protocol.
  if (SSL_select_next_proto(&sel, outlen, kOffer, sizeof kOffer, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void IncusdConfig::ApplyDefaults() {
  // Only empty fields get a default, so a value set by the file or by a caller before New
  // survives; AllowedClientFingerprint and BuildSHA have no default and stay empty.
  auto def = [](std::string& v, const char* d) {
    if (v.empty()) v = d;
  };
  def(ListenAddr, "127.0.0.1:8443");
  def(TLSCert, "/etc/tavrinx/incusd/server.crt");
  def(TLSKey, "/etc/tavrinx/incusd/server.key");
  def(ClientCAPath, "/etc/tavrinx/incusd/client-ca.crt");
  def(UpstreamSocket, "/var/lib/incus/unix.socket");
  def(UpstreamScheme, "unix");
}

base::Result<IncusdConfig> LoadIncusdConfig(const std::string& path_in) {
  std::string path = path_in.empty() ? kIncusdConfigPath : path_in;
  IncusdConfig cfg;
  std::error_code ec;
  // Only a file confirmed absent gives the bare defaults; if existence cannot be determined, the
  // read below reports the error.
  if (!std::filesystem::exists(path, ec) && !ec) {
    cfg.ApplyDefaults();
    return cfg;
  }
  auto text = base::ReadFile(path);
  if (!text) return base::Fail("read {}: {}", path, text.error().message());
  for (const auto& raw : base::Split(*text, "\n")) {
    std::string line = base::Trim(raw);
    // Whole-line comments and section headers such as "[server]" are skipped; keys match
    // case-sensitively, unknown keys and lines without '=' are ignored, and a later line for a key
    // overwrites an earlier one.
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = base::Trim(line.substr(0, eq));
    std::string value = base::Trim(line.substr(eq + 1));
    size_t b = value.find_first_not_of("\"'");
    value = b == std::string::npos ? "" : value.substr(b, value.find_last_not_of("\"'") - b + 1);
    std::string* field = key == "listen_addr"                  ? &cfg.ListenAddr
                         : key == "tls_cert"                   ? &cfg.TLSCert
                         : key == "tls_key"                    ? &cfg.TLSKey
                         : key == "client_ca"                  ? &cfg.ClientCAPath
                         : key == "allowed_client_fingerprint" ? &cfg.AllowedClientFingerprint
                         : key == "upstream_socket"            ? &cfg.UpstreamSocket
                         : key == "upstream_scheme"            ? &cfg.UpstreamScheme
                         : key == "build_sha"                  ? &cfg.BuildSHA
                                                               : nullptr;
    if (field) *field = value;
  }
  cfg.ApplyDefaults();
  return cfg;
}

int64_t MustMtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // 10 s and 5 ns give 10'000'000'005; a file that cannot be examined gives 0, which the watcher
  // sees as a change.
  return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::string CryptoSHA256Hex(std::string_view data) { return base::HexEncode(crypto::Sha256(data)); }

base::Result<std::shared_ptr<const net::TlsIdentity>> Incusd::BuildIdentity(bool reload) const {
  // reload changes only the wording of the errors, so the log tells a startup failure from a
  // failed reload.
  std::string what = reload ? "reload server cert" : "load server cert";
  auto cert = base::ReadFile(cfg_.TLSCert);
  if (!cert) return base::Fail("{}: {}", what, cert.error().message());
  auto key = base::ReadFile(cfg_.TLSKey);
  if (!key) return base::Fail("{}: {}", what, key.error().message());
  auto id = net::TlsIdentity::FromPEM(*cert, *key);
  if (!id) return base::Fail("{}: {}", what, id.error().message());

  auto ca = base::ReadFile(cfg_.ClientCAPath);
  if (!ca) return base::Fail("{}: {}", reload ? "reload client CA" : "read client CA", ca.error().message());
  auto certs = ParseCerts(*ca);
  if (certs.empty()) {
    if (reload) return base::Fail("reload client CA: no certs found");
    return base::Fail("parse client CA at {}: no certs found", cfg_.ClientCAPath);
  }

  // The identity's context is ours alone until it is published: give it the
  // client-certificate demands before any handshake can see it.
  auto* ctx = static_cast<SSL_CTX*>((*id)->NativeContext());
  // The new store, holding every CA certificate, replaces the context's own; the same
  // certificates' names are also sent to clients as acceptable issuers.
  X509_STORE* store = X509_STORE_new();
  for (auto& c : certs) {
    X509_STORE_add_cert(store, c.get());
    SSL_CTX_add_client_CA(ctx, c.get());
  }
  SSL_CTX_set_cert_store(ctx, store);
  // FAIL_IF_NO_PEER_CERT makes a client without a certificate fail the handshake instead of being
  // let in unverified.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  static const unsigned char kSession[] = "vm-incusd";
  // Verifying peers while sessions may be resumed requires a session id context; without one,
  // resumed handshakes fail.
  SSL_CTX_set_session_id_context(ctx, kSession, sizeof kSession - 1);
  // Without a pin, the default chain check stands alone.
  if (!pin_.empty()) SSL_CTX_set_cert_verify_callback(ctx, VerifyWithPin, const_cast<std::string*>(&pin_));
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
  return *id;
}

base::Result<std::unique_ptr<Incusd>> Incusd::New(IncusdConfig cfg) {
  cfg.ApplyDefaults();
  std::unique_ptr<Incusd> d(new Incusd());
  d->cfg_ = std::move(cfg);
  // Normalized once, with surrounding spaces removed and letters lower-cased, so a pin written as
  // "  AB12… " matches the lower-case hex digest.
  d->pin_ = base::ToLower(base::Trim(d->cfg_.AllowedClientFingerprint));
  auto id = d->BuildIdentity(false);
  if (!id) return base::Fail(id.error());
  d->identity_ = *id;

  net::ReverseProxyOptions po;
  std::string sock = d->cfg_.UpstreamSocket;
  // Each request dials anew, so an upstream that is absent at start or restarts later is reached
  // as soon as its socket exists, without restarting this service.
  if (d->cfg_.UpstreamScheme == "unix") {
    po.dial = [sock](const net::Request&) { return net::DialUnix(sock); };
  } else {
    // Splits at the last colon, so "[::1]:8443" gives host ::1 and port 8443; a missing colon or a
    // port outside 1..65535 leaves p at 0, and the failure is reported on each request rather than
    // here.
    auto colon = sock.rfind(':');
    std::string host = colon == std::string::npos ? sock : sock.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto port = colon == std::string::npos ? std::nullopt : base::ParseInt(sock.substr(colon + 1));
    uint16_t p = port && *port > 0 && *port < 65536 ? uint16_t(*port) : 0;
    po.dial = [host, p, sock](const net::Request&) -> base::Result<int> {
      if (p == 0) return base::Fail("dial tcp {}: missing or bad port", sock);
      return net::DialTCP(host, p, std::chrono::seconds(30));
    };
  }
  // The upstream's own forwarding headers are removed from responses before they reach clients.
  po.strip_response_headers = {"X-Forwarded-For", "X-Forwarded-Proto", "X-Forwarded-Host"};
  po.log_prefix = "incusd: proxy: ";
  d->proxy_ = std::make_unique<net::ReverseProxy>(std::move(po));

  net::ServerOptions so;
  so.header_timeout = std::chrono::seconds(10);
  so.name = "incusd";
  // The callbacks keep a raw pointer; the Incusd keeps one heap address inside its unique_ptr, and
  // server_ is destroyed before the members these callbacks read.
  Incusd* self = d.get();
  // Runs for each handshake, so an identity swapped in by Reload is used from the next handshake
  // on.
  so.certificate = [self](const std::string&) -> base::Result<std::shared_ptr<const net::TlsIdentity>> {
    std::lock_guard l(self->id_mu_);
    return self->identity_;
  };
  d->server_ =
      std::make_unique<net::Server>([self](net::Request& r, net::ResponseWriter& w) { self->Handle(r, w); }, so);
  return d;
}

// server_ goes first, ahead of id_mu_ and identity_, which its certificate callback reads and
// which reverse declaration order would otherwise destroy before it.
Incusd::~Incusd() { server_.reset(); }

int Incusd::Port() const { return server_->Port(); }

void Incusd::Handle(net::Request& r, net::ResponseWriter& w) {
  // Exact paths only; "/healthzz" or "/healthz/" go to the upstream.
  if (r.path == "/healthz") {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    (void)w.Write("ok\n");
    return;
  }
  if (r.path == "/v1/identity") {
    char host[256] = {};
    // The buffer's last byte stays zero, so the name ends even if truncated; on failure the
    // hostname field is empty.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::string body = "{\"build_sha\":\"";
    // Each value is escaped, so quotes in a hostname or a configured text keep the body valid
    // JSON; listen is the configured text, not the bound port.
    base::AppendJSONEscaped(body, cfg_.BuildSHA);
    body += "\",\"hostname\":\"";
    base::AppendJSONEscaped(body, host);
    body += "\",\"listen\":\"";
    base::AppendJSONEscaped(body, cfg_.ListenAddr);
    body += "\"}\n";
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(body);
    return;
  }
  proxy_->Serve(r, w);
}

base::Status Incusd::Reload() {
  // The new identity is built without the lock, so handshakes keep the old one until the single
  // pointer swap; a failure returns before identity_ is touched.
  auto id = BuildIdentity(true);
  if (!id) return base::Fail(id.error());
  std::lock_guard l(id_mu_);
  identity_ = *id;
  return {};
}

base::Status Incusd::Run(std::stop_token stop, std::chrono::milliseconds watch) {
  {
    // Baseline times are taken before the watcher starts, so only changes after Run begins trigger
    // a reload.
    std::lock_guard l(watch_mu_);
    cert_mtime_ = MustMtime(cfg_.TLSCert);
    ca_mtime_ = MustMtime(cfg_.ClientCAPath);
  }
  sigset_t sigs, old;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGHUP);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Blocked on this thread before the watcher and the server's threads start; threads inherit the
  // mask, so these signals stay pending for sigtimedwait instead of taking their default action in
  // another thread.
  pthread_sigmask(SIG_BLOCK, &sigs, &old);
  struct Restore {
    sigset_t old;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  } restore{old};

  // A jthread, so it is stopped and joined when Run returns on any path, a failed Listen included.
  std::jthread watcher([this, watch](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
      std::unique_lock lk(m);
      // The predicate never holds, so the wait ends only when watch elapses or the token is
      // stopped; the check then tells the two apart.
      if (cv.wait_for(lk, st, watch, [] { return false; }); st.stop_requested()) return;
      std::lock_guard l(watch_mu_);
      int64_t c = MustMtime(cfg_.TLSCert), a = MustMtime(cfg_.ClientCAPath);
      // Only the certificate and CA times are compared; a change to the key file alone goes
      // unnoticed.
      if (c == cert_mtime_ && a == ca_mtime_) continue;
      // On failure the times stay unrecorded, so the next round retries; a certificate copied
      // before its key may fail to load with the old key and succeed once both are in place.
      if (auto st2 = Reload(); !st2) {
        base::Logf("incusd: cert reload failed: {}", st2.error().message());
        continue;
      }
      base::Logf("incusd: reloaded certs (cert mtime {}, CA mtime {})", MtimeText(c), MtimeText(a));
      cert_mtime_ = c;
      ca_mtime_ = a;
    }
  });

  if (auto st = server_->Listen(cfg_.ListenAddr); !st) return st;
  if (auto st = server_->Start(); !st) return st;
  base::Logf("incusd: listening on {} (TLS, client cert required)", cfg_.ListenAddr);

  auto shutdown = [&]() -> base::Status {
    if (!server_->Shutdown(kShutdownLimit)) return base::Fail("shutdown: context deadline exceeded");
    return {};
  };
  for (;;) {
    // The 100-ms timeout bounds how long a stop request waits to be seen; on timeout sig is -1 and
    // the loop just checks again.
    timespec tick{0, 100'000'000};
    int sig = sigtimedwait(&sigs, nullptr, &tick);
    // The stop check comes before the signal checks, so a stop wins even when a signal arrived in
    // the same round.
    if (stop.stop_requested()) {
      base::LogLine("incusd: context cancelled, shutting down");
      return shutdown();
    }
    if (sig == SIGHUP) {
      base::Logf("incusd: received {}, reloading certs", "hangup");
      if (auto st = Reload(); !st) base::Logf("incusd: reload failed: {}", st.error().message());
    } else if (sig == SIGINT || sig == SIGTERM) {
      base::Logf("incusd: received {}, shutting down", sig == SIGINT ? "interrupt" : "terminated");
      return shutdown();
    }
  }
}

void IncusdEntry() {
  // VM_INCUSD_CONFIG chooses the file; when it is unset, the empty path selects the default.
  const char* env = std::getenv("VM_INCUSD_CONFIG");
  auto cfg = LoadIncusdConfig(env ? env : "");
  if (!cfg) Fatal(fmt::format("incusd: load config: {}", cfg.error().message()));
  // The three files must exist before anything is built; the message names the path twice, e.g.
  // "incusd: required file /k: stat /k: No such file or directory".
  for (const auto& path : {cfg->TLSCert, cfg->TLSKey, cfg->ClientCAPath})
    if (auto why = StatError(path); !why.empty()) Fatal(fmt::format("incusd: required file {}: {}", path, why));
  // A missing unix socket only warns, since each request dials it anew; a TCP upstream is not
  // checked here.
  if (cfg->UpstreamScheme == "unix")
    if (auto why = StatError(cfg->UpstreamSocket); !why.empty())
      base::Logf("incusd: warning: upstream socket {} not present: {} (will return 502 until it appears)",
                 cfg->UpstreamSocket, why);
  auto d = Incusd::New(*cfg);
  if (!d) Fatal(fmt::format("incusd: init: {}", d.error().message()));
  ::chmod(std::filesystem::path(cfg->TLSCert).parent_path().c_str(), 0700);
  ::chmod(cfg->TLSKey.c_str(), 0600);
  // Nothing ever stops this source, so only SIGINT, SIGTERM or a listener failure ends Run.
  std::stop_source never;
  if (auto st = (*d)->Run(never.get_token()); !st) Fatal(fmt::format("incusd: run: {}", st.error().message()));
}

}  // namespace vm
