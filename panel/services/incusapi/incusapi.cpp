/*
 * Runs HTTPS requests and WebSockets against a node's Incus proxy, with every connection carried
 * by a tunnel from DialNode. NewClientForNode checks the stored certificates and builds a Client.
 * Pooled reuses or makes a curl Handle, and Request performs on it. Libcurl's socket-open callback
 * dials the node and passes the tunnel to the process-wide Relays, whose per-relay thread accepts
 * only libcurl's own loopback socket and copies bytes both ways. Relays must be started before any
 * request, or every dial fails. Connection layers the REST calls on Pooled, and ExecInteractive
 * chains ExecInstance with the operation's WebSockets.
 */
#include "panel/services/incusapi/incusapi.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "panel/services/node/ssh/sshpool.h"
#include "pkg/base/strings.h"
#include "pkg/net/tls.h"

namespace incusapi {
namespace {

namespace json = boost::json;
using Steady = std::chrono::steady_clock;

// libcurl's process-wide set-up, once before the first handle.
void GlobalInit() {
  // A function-local static is initialised once even when several threads construct Clients at the
  // same time; a failed init is not retried.
  static const bool kDone = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)kDone;
}

// Deleters so each OpenSSL object is freed on every return path of the checks below.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A read-only BIO over the string's own bytes, so the string must outlive it; here the BIO is a
// temporary that dies at the end of the full expression.
std::unique_ptr<BIO, BioFree> MemBio(const std::string& s) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(s.data(), int(s.size())));
}

// The client certificate and key must make one TLS key pair.
base::Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  // Only the first PEM block is read; any further certificates in the text are ignored.
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(MemBio(cert_pem).get(), nullptr, nullptr, nullptr));
  if (!cert) return base::Fail("no certificate in the client certificate text");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(MemBio(key_pem).get(), nullptr, nullptr, nullptr));
  if (!key) return base::Fail("no private key in the client key text");
  // A return of 1 means the key's public half equals the certificate's, so a key from another pair
  // fails here and not later during a TLS handshake.
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return base::Fail("private key does not match public key");
  return base::Ok();
}

// The one certificate a node's proxy may present, as the only trust anchor.
base::Status CheckServerCert(const std::string& pem) {
  // An empty fingerprint counts as unreadable text before the certificate itself is parsed.
  if (incusauth::FingerprintFromPEM(pem).empty()) return base::Fail("not a PEM cert");
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(MemBio(pem).get(), nullptr, nullptr, nullptr));
  if (!cert) return base::Fail("parse cert: malformed certificate");
  return base::Ok();
}

// An answer whose body is an object with a non-empty "error" string yields that text; anything
// else, such as an HTML page or an empty body, yields "unexpected status 502" for a 502.
std::string ErrorFromBody(const Response& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (!ec && v.is_object()) {
    if (auto* e = v.as_object().if_contains("error"); e && e->is_string() && !e->as_string().empty())
      return std::string(e->as_string());
  }
  return fmt::format("unexpected status {}", r.status);
}

// The body of an answer that is not an Incus error, as an object.
base::Result<json::object> AnswerObject(const Response& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  // Any 2xx is accepted here, unlike Connection::Get, which needs exactly 200, so an async answer
  // such as 202 passes.
  if (r.status < 200 || r.status > 299 || ec || !v.is_object()) return base::Fail(base::Error(ErrorFromBody(r)));
  auto& o = v.as_object();
  // Incus can report an error inside a body whose status looks successful, so "type" is checked as
  // well.
  if (auto* t = o.if_contains("type"); t && t->is_string() && t->as_string() == "error")
    return base::Fail(base::Error(ErrorFromBody(r)));
  return std::move(o);
}

// An API path from its segments, each percent-encoded, so that a container
// name or an id from an answer stays one segment.
std::string ApiPath(std::initializer_list<std::string_view> segments) {
  // For {"1.0","instances","a/b","exec"} the slash in "a/b" is percent-encoded, giving one
  // segment, "/1.0/instances/a%2Fb/exec", rather than an extra path level.
  boost::urls::url u;
  u.set_path_absolute(true);
  for (auto s : segments) u.segments().push_back(s);
  return std::string(u.encoded_path());
}

// How the exec's fds value is described when it is not an object.
const char* JsonKind(const json::value& v) {
  switch (v.kind()) {
    case json::kind::array: return "array";
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::null: return "null";
    case json::kind::object: return "object";
    // All three numeric kinds (int64, uint64, double) fall here.
    default: return "number";
  }
}

// Copies both ways until either side ends or wake is signalled, then
// closes both.
void Splice(int a, int b, int wake) {
  // The copy is blocking: a side that is slow to drain stalls both directions until its write
  // finishes.
  char buf[16384];
  pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    // A timeout of -1 waits without limit; only data, hang-up, error or the wake eventfd ends the
    // wait.
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake eventfd is never read, so once signalled it stays readable and ends every later
    // poll too.
    if (fds[2].revents) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // POLLHUP and POLLERR are handled by reading, which then returns 0 or -1 and ends the
      // splice.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // End of file or a read error on either side ends both directions.
      if (n <= 0) {
        done = true;
        break;
      }
      // Short writes are looped until the whole chunk has been passed on.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = write(fds[1 - i].fd, buf + off, size_t(n - off));
        if (w <= 0) {
          done = true;
          break;
        }
        off += w;
      }
    }
    if (done) break;
  }
  // Closing both descriptors here is what the other ends see as the connection ending, including
  // libcurl's socket.
  close(a);
  close(b);
}

// Accepts exactly the socket bound at caddr (any other peer is turned
// away) and relays it to tunnel. Closes listener and tunnel.
void RelayOne(int listener, int tunnel, sockaddr_in caddr, int wake) {
  int peer = -1;
  // At most 16 accepts. A stray peer on the listener uses up one try and is closed.
  for (int tries = 0; tries < 16 && peer < 0; ++tries) {
    pollfd p[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    // A poll timeout of 10 s with no connection, a poll error, or a Stop signal ends the wait at
    // once.
    if (poll(p, 2, 10000) <= 0 || p[1].revents) break;  // libcurl never connected, or Stop
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    int s = accept4(listener, reinterpret_cast<sockaddr*>(&from), &flen, SOCK_CLOEXEC);
    if (s < 0) continue;
    // Libcurl's socket was bound before it connected, so its source port is known in advance and
    // is the only peer let through.
    if (from.sin_port == caddr.sin_port && from.sin_addr.s_addr == caddr.sin_addr.s_addr)
      peer = s;
    else
      close(s);
  }
  // The listener is closed as soon as one peer is chosen or the wait ends, so no further
  // connection is taken.
  close(listener);
  if (peer < 0) {
    close(tunnel);
    return;
  }
  Splice(peer, tunnel, wake);
}

}  // namespace

// One relay thread's state. The thread sets ended when RelayOne returns, so Open can reap it
// without blocking.
struct Relays::Relay {
  int wake = -1;  // an eventfd: Stop signals it
  std::atomic<bool> ended{false};
  std::jthread thread;
  // Joining before closing wake matters: the thread may still be polling that descriptor.
  ~Relay() {
    if (thread.joinable()) thread.join();
    if (wake >= 0) close(wake);
  }
};

Relays::~Relays() { Stop(); }

void Relays::Start() {
  std::lock_guard lock(mu_);
  started_ = true;
}

// The list is swapped out under the lock, but the threads are signalled and joined outside it, so
// concurrent Open calls do not wait on the joins. With started_ false they fail at once.
void Relays::Stop() {
  std::list<std::unique_ptr<Relay>> ending;
  {
    std::lock_guard lock(mu_);
    started_ = false;
    ending.swap(relays_);
  }
  for (auto& r : ending) {
    uint64_t one = 1;
    // Adding 1 to the eventfd counter makes it readable for the relay's poll loops.
    [[maybe_unused]] ssize_t n = write(r->wake, &one, sizeof one);
  }
  // Destroying each Relay joins its thread, then closes its eventfd.
  ending.clear();  // joins each
}

base::Result<Relays::LoopbackSocket> Relays::Open(int tunnel) {
  // errno is saved before close can overwrite it. The tunnel is closed on every failure, since the
  // caller gave up ownership of it on the call.
  auto fail = [&](const char* what) {
    int e = errno;
    close(tunnel);
    return base::Fail("relay {}: {}", what, std::strerror(e));
  };
  std::lock_guard lock(mu_);
  if (!started_) {
    close(tunnel);
    return base::Fail("relay: the container-proxy relays are stopped");
  }
  // Ended relays are joined here rather than by a thread of their own.
  relays_.remove_if([](const std::unique_ptr<Relay>& r) { return r->ended.load(); });

  // Port 0 on loopback lets the kernel choose the port. The same address serves both the listener
  // and libcurl's socket.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return fail("socket");
  socklen_t len = sizeof any;
  sockaddr_in laddr{};
  // getsockname gives the kernel-chosen port that libcurl is told to connect to.
  if (bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&laddr), &len) != 0) {
    close(listener);
    return fail("listen");
  }
  // Binding libcurl's socket before it connects fixes its source address and port in caddr, which
  // RelayOne compares against every accepted peer.
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in caddr{};
  len = sizeof caddr;
  if (client < 0 || bind(client, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      getsockname(client, reinterpret_cast<sockaddr*>(&caddr), &len) != 0) {
    if (client >= 0) close(client);
    close(listener);
    return fail("socket");
  }
  auto relay = std::make_unique<Relay>();
  relay->wake = eventfd(0, EFD_CLOEXEC);
  if (relay->wake < 0) {
    close(client);
    close(listener);
    return fail("eventfd");
  }
  Relay* r = relay.get();
  // The raw pointer stays valid because the Relay is owned by relays_, or by Stop's local list,
  // until its destructor joins this thread.
  r->thread = std::jthread([r, listener, tunnel, caddr] {
    RelayOne(listener, tunnel, caddr, r->wake);
    r->ended = true;
  });
  relays_.push_back(std::move(relay));
  // The returned socket is bound but not connected; libcurl connects it to the listener's port.
  return LoopbackSocket{.fd = client, .port = ntohs(laddr.sin_port)};
}

Relays& GetRelays() {
  static Relays relays;
  return relays;
}

// Both hooks are plain globals, so replacing them affects every Client made afterwards and every
// connection dialled afterwards.
DialFn DialNode = DialThroughPool;
ClientFn ClientForNode = [](const std::string& hostname) { return NewClientForNode(hostname); };

base::Result<int> DialThroughPool(const std::string& hostname, const std::string& address) {
  auto ssh = sshpool::GetSSHClient(hostname);
  if (!ssh) return base::Fail("ssh client for {} not available", hostname);
  auto colon = address.rfind(':');
  auto port = base::ParseInt(address.substr(colon + 1));
  // Without a colon, colon + 1 wraps to 0, so the whole string is parsed as a port; the npos check
  // then rejects it either way.
  if (colon == std::string::npos || !port) return base::Fail("bad address {}", address);
  return ssh->DialTCP(address.substr(0, colon), int(*port));
}

// One transport connection: a curl handle that keeps at most one connection
// (an SSH channel with its TLS session) between requests.
struct Client::Handle {
  CURL* curl = nullptr;
  curl_slist* connect_to = nullptr;
  Client* owner = nullptr;
  // Libcurl only sees CURL_SOCKET_BAD from the open callback, so the real dial error is kept here
  // for Request to report.
  base::Error dial_error;
  bool dial_failed = false;
  bool got_headers = false;
  // started and header_timeout drive Progress during a request. idle_since is set when Pooled
  // parks the handle.
  Steady::time_point started, idle_since;
  std::chrono::milliseconds header_timeout{0};
  std::string body;

  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
    curl_slist_free_all(connect_to);
  }

  // libcurl here cannot take a socket that is already connected, so it
  // gets a loopback socket whose one peer is relayed to the tunnel.
  static curl_socket_t Open(void* p, curlsocktype, curl_sockaddr* addr) {
    auto* h = static_cast<Handle*>(p);
    auto fd = DialNode(h->owner->hostname_, h->owner->options_.address);
    if (!fd) {
      h->dial_error = fd.error();
      h->dial_failed = true;
      return CURL_SOCKET_BAD;
    }
    // From here the tunnel belongs to the relays, which close it even when Open fails.
    auto local = GetRelays().Open(*fd);
    if (!local) {
      h->dial_error = local.error();
      h->dial_failed = true;
      return CURL_SOCKET_BAD;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(local->port);
    // Libcurl connects the returned socket to whatever address is written back here, so the
    // address is replaced with the relay's listener.
    addr->family = AF_INET;
    addr->addrlen = sizeof(sockaddr_in);
    std::memcpy(&addr->addr, &to, sizeof(sockaddr_in));
    return local->fd;
  }
  // Closing libcurl's end makes the relay's read return 0, which ends the relay and closes the
  // tunnel.
  static int CloseSocket(void*, curl_socket_t fd) { return close(fd); }
  static size_t Write(char* data, size_t size, size_t n, void* p) {
    // The whole chunk is taken; returning anything less than size * n would make libcurl abort the
    // transfer.
    static_cast<Handle*>(p)->body.append(data, size * n);
    return size * n;
  }
  static size_t Header(char*, size_t size, size_t n, void* p) {
    // Any header line, the status line included, counts as the answer having begun.
    static_cast<Handle*>(p)->got_headers = true;
    return size * n;
  }
  // The wait for response headers is bounded; a body may take as long as
  // it takes (no overall limit).
  static int Progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* h = static_cast<Handle*>(p);
    // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. With a 30 s timeout and
    // no header after 31 s, the request is aborted; once a header has arrived this never fires.
    return !h->got_headers && Steady::now() - h->started > h->header_timeout ? 1 : 0;
  }
};

Client::Client(std::string hostname, incusauth::CertPair pair, ClientOptions options)
    : hostname_(std::move(hostname)), pair_(std::move(pair)), options_(std::move(options)) {
  GlobalInit();
}

Client::~Client() = default;

std::unique_ptr<Client::Handle> Client::NewHandle() {
  auto h = std::make_unique<Handle>();
  h->owner = this;
  h->curl = curl_easy_init();
  // The partly built Handle is destroyed on return; its destructor handles the null curl pointer.
  if (!h->curl) return nullptr;
  CURL* c = h->curl;
  // The address the HTTP layer would dial is never used: OPENSOCKET dials
  // the node. Connecting to a fixed literal only spares a name lookup.
  h->connect_to = curl_slist_append(nullptr, "::127.0.0.1:");
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, h->connect_to);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Handle::Open);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, h.get());
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &Handle::CloseSocket);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Handle::Write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, h.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Handle::Header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, h.get());
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Handle::Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, h.get());
  // The transfer-info callback is only called when NOPROGRESS is 0, so the header timeout depends
  // on this line.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // NOSIGNAL keeps libcurl from using signals, which multithreaded callers need.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  // Each handle keeps at most one open connection, which Pooled then reuses by reusing the handle.
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  // idle_keep is in seconds, the unit MAXAGE_CONN takes, so libcurl drops a connection idle for
  // longer than the pool keeps the handle.
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, long(options_.idle_keep.count()));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // Value 2 checks the certificate's name against the URL host, which Request sets to hostname_.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Trust exactly the node's server certificate, and no system root.
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  // CURL_BLOB_COPY makes libcurl copy the bytes, so these stack blobs may go out of scope.
  curl_blob ca{const_cast<char*>(pair_.ServerCertPEM.data()), pair_.ServerCertPEM.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  curl_blob cert{const_cast<char*>(pair_.ClientCertPEM.data()), pair_.ClientCertPEM.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
  curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
  curl_blob key{const_cast<char*>(pair_.ClientKeyPEM.data()), pair_.ClientKeyPEM.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
  curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  return h;
}

base::Result<Response> Client::Request(Handle& h, const std::string& method, const std::string& path,
                                       const std::string& body, std::chrono::milliseconds header_timeout) {
  CURL* c = h.curl;
  // The host part goes through the URL parser so a host name can never
  // change the path or the port of the request.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  // The query part is split off so it is not encoded into the path; for
  // "/1.0/instances?recursion=2" the path is "/1.0/instances" and the query is "recursion=2".
  if (curl_url_set(url.get(), CURLUPART_SCHEME, "https", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, hostname_.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PATH, path.substr(0, path.find('?')).c_str(), 0) != CURLUE_OK)
    return base::Fail("bad host name {}", hostname_);
  if (auto q = path.find('?'); q != std::string::npos)
    curl_url_set(url.get(), CURLUPART_QUERY, path.substr(q + 1).c_str(), 0);
  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  // The verb is reset on every request because handles are reused: HTTPGET undoes an earlier POST,
  // and for other verbs POSTFIELDS switches back to a body while CUSTOMREQUEST sets the method
  // name.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method == "GET" ? nullptr : method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_slist* headers = nullptr;
  if (method != "GET") {
    // Libcurl keeps only the pointer, so body has to live until curl_easy_perform returns, which
    // it does.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body.size()));
    headers = curl_slist_append(headers, "Content-Type: application/json");
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  h.body.clear();
  h.got_headers = false;
  h.dial_failed = false;
  h.started = Steady::now();
  h.header_timeout = header_timeout;
  CURLcode rc = curl_easy_perform(c);
  // The header list and URL handle are freed just below, so the reused handle must stop pointing
  // at them.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_CURLU, nullptr);
  curl_slist_free_all(headers);
  // A dial failure is reported first, since libcurl would only give a generic connect error for
  // it.
  if (h.dial_failed) return base::Fail(h.dial_error);
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    return base::Fail("{}: timeout awaiting response headers", hostname_);
  if (rc != CURLE_OK) return base::Fail("{} {}: {}", method, path, curl_easy_strerror(rc));
  // Any HTTP status comes back as a Response; callers judge it.
  Response r;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(h.body);
  return r;
}

base::Result<Response> Client::Pooled(const std::string& method, const std::string& path, const std::string& body) {
  std::unique_ptr<Handle> h;
  {
    std::lock_guard lock(idle_mu_);
    // Connections idle past the keep time are closed rather than reused.
    auto now = Steady::now();
    // Connections idle for longer than the keep time are closed rather than reused. Destroying a
    // Handle also closes its socket, which ends its relay.
    std::erase_if(idle_, [&](const auto& x) { return now - x->idle_since > options_.idle_keep; });
    if (!idle_.empty()) {
      // The most recently parked handle is taken, so it is the one likeliest to still have a live
      // connection.
      h = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!h) h = NewHandle();
  if (!h) return base::Fail("cannot make an HTTP handle");
  // Runs without the lock, so concurrent callers each work on a separate handle.
  auto r = Request(*h, method, path, body, options_.incus_header_timeout);
  // A handle whose request failed, or one beyond max_idle, is destroyed here rather than parked.
  if (r) {
    std::lock_guard lock(idle_mu_);
    if (idle_.size() < options_.max_idle) {
      h->idle_since = Steady::now();
      idle_.push_back(std::move(h));
    }
  }
  return r;
}

size_t Client::IdleConnections() {
  std::lock_guard lock(idle_mu_);
  return idle_.size();
}

base::Status Client::Healthz() {
  // The handle is never parked, so it is freed with its connection on return.
  auto h = NewHandle();  // a fresh channel and handshake every time
  if (!h) return base::Fail("cannot make an HTTP handle");
  auto r = Request(*h, "GET", "/healthz", "", options_.healthz_header_timeout);
  if (!r) return base::Fail(r.error());
  if (r->status != 200) return base::Fail("healthz status {}", r->status);
  return base::Ok();
}

base::Result<std::shared_ptr<Connection>> Client::Incus() {
  // Holding the lock through GET /1.0 makes concurrent first callers wait for a single probe and
  // share its result, failure included.
  std::lock_guard lock(incus_mu_);
  if (incus_done_) return incus_;
  auto conn = std::make_shared<Connection>(*this);
  auto info = conn->Get("/1.0");
  if (info) {
    conn->server_info_ = *info;
    incus_ = conn;
  } else {
    incus_ = base::Fail(info.error());
  }
  incus_done_ = true;
  return incus_;
}

// Holders of the old Connection keep it through their shared_ptr; only later Incus calls connect
// again.
void Client::Close() {
  std::lock_guard lock(incus_mu_);
  incus_done_ = false;
  incus_ = nullptr;
}

base::Result<int> Client::ListInstances() {
  auto conn = Incus();
  if (!conn) return base::Fail(conn.error());
  auto all = (*conn)->GetInstancesFull();
  if (!all) return base::Fail(all.error());
  return int(all->size());
}

base::Result<std::string> Connection::Get(const std::string& path) {
  auto r = client_.Pooled("GET", path);
  if (!r) return base::Fail(r.error());
  boost::system::error_code ec;
  json::value v = json::parse(r->body, ec);
  // The parse error and status are checked together; ErrorFromBody then picks the server's error
  // text when the body has one.
  if (r->status != 200 || ec || !v.is_object()) return base::Fail(base::Error(ErrorFromBody(*r)));
  auto& o = v.as_object();
  if (auto* t = o.if_contains("type"); t && t->is_string() && t->as_string() == "error")
    return base::Fail(base::Error(ErrorFromBody(*r)));
  auto* m = o.if_contains("metadata");
  // A missing "metadata" gives the JSON text "null", which GetInstancesFull accepts as no
  // instances.
  return m ? json::serialize(*m) : std::string("null");
}

base::Result<std::vector<std::string>> Connection::GetInstancesFull() {
  auto meta = Get("/1.0/instances?recursion=2");
  if (!meta) return base::Fail(meta.error());
  boost::system::error_code ec;
  json::value v = json::parse(*meta, ec);
  // Null metadata gives an empty list. Any other non-array answer is an error.
  if (ec || !(v.is_array() || v.is_null())) return base::Fail("instances: unexpected answer");
  std::vector<std::string> out;
  if (v.is_array())
    for (auto& i : v.as_array()) out.push_back(json::serialize(i));
  return out;
}

base::Result<Operation> Connection::ExecInstance(const std::string& name, const std::string& request) {
  auto r = client_.Pooled("POST", ApiPath({"1.0", "instances", name, "exec"}), request);
  if (!r) return base::Fail(r.error());
  auto o = AnswerObject(*r);
  if (!o) return base::Fail(o.error());
  Operation op;
  auto* meta = o->if_contains("metadata");
  // The answer's metadata is the operation record that ExecInteractive later reads for its fds.
  op.record = meta ? json::serialize(*meta) : "null";
  if (meta && meta->is_object())
    if (auto* id = meta->as_object().if_contains("id"); id && id->is_string()) op.id = std::string(id->as_string());
  // An answer without a record still names its operation by path.
  if (auto* path = o->if_contains("operation"); op.id.empty() && path && path->is_string()) {
    std::string_view p = path->as_string();
    // "/1.0/operations/abc" gives "abc". A path without '/' is used whole, since rfind's npos plus
    // one wraps to 0.
    op.id = std::string(p.substr(p.rfind('/') + 1));
  }
  if (op.id.empty()) return base::Fail("no operation in the answer");
  return op;
}

base::Result<std::string> Connection::WaitOperation(const std::string& id) {
  // The query is appended after ApiPath because ApiPath would encode a '?' inside the last
  // segment.
  return Get(ApiPath({"1.0", "operations", id, "wait"}) + "?timeout=-1");
}

base::Result<std::shared_ptr<net::WebSocket>> Connection::GetOperationWebsocket(const std::string& id,
                                                                                const std::string& secret) {
  boost::urls::url u;
  u.set_encoded_path(ApiPath({"1.0", "operations", id, "websocket"}));
  // The secret is percent-encoded as a query value.
  u.params().append({"secret", secret});
  return client_.DialWebSocket(std::string(u.encoded_resource()));
}

base::Result<std::shared_ptr<net::WebSocket>> Client::DialWebSocket(const std::string& path_and_query) {
  std::shared_ptr<const net::TlsIdentity> identity;
  {
    std::lock_guard lock(identity_mu_);
    // Only a successful parse is cached, so a bad pair is parsed again on the next dial.
    if (!identity_) {
      auto id = net::TlsIdentity::FromPEM(pair_.ClientCertPEM, pair_.ClientKeyPEM);
      if (!id) return base::Fail(id.error().Wrap("client certificate"));
      identity_ = *id;
    }
    identity = identity_;
  }
  net::WsDialOptions o;
  // The same trust as every other request: the node's server certificate
  // alone, checked against the node's host name.
  o.tls.ca_pem = pair_.ServerCertPEM;
  o.tls.use_system_roots = false;
  o.tls.server_name = hostname_;
  o.tls.client_identity = identity;
  // The WebSocket layer takes the tunnel descriptor straight from DialNode; the loopback relays
  // are used only by libcurl.
  o.dialer = [this] { return DialNode(hostname_, options_.address); };
  boost::urls::url u;
  u.set_scheme("wss");
  u.set_host(hostname_);
  // The path and query are already encoded, so they are set as they are, split at the first '?'.
  u.set_encoded_path(path_and_query.substr(0, path_and_query.find('?')));
  if (auto q = path_and_query.find('?'); q != std::string::npos) u.set_encoded_query(path_and_query.substr(q + 1));
  return net::DialWebSocket(std::string(u.buffer()), o);
}

void DrainControlPings(const std::shared_ptr<net::WebSocket>& ws) {
  // Read's value is discarded; reading keeps the socket serviced until a read fails.
  while (ws->Read()) {
  }
}

base::Result<ExecResult> ExecInteractive(Connection& conn, const std::string& name,
                                         const std::vector<std::string>& command, uint32_t uid, uint32_t gid,
                                         const std::string& cwd, const std::map<std::string, std::string>& env,
                                         int width, int height) {
  if (name.empty()) return base::Fail("container name is required");
  if (command.empty()) return base::Fail("command is required");
  json::object req;
  req["command"] = json::value_from(command);
  // wait-for-websocket holds the command until the sockets attach, which gives time to open them
  // below.
  req["wait-for-websocket"] = true;
  req["interactive"] = true;
  json::object environment;
  for (const auto& [k, v] : env) environment[k] = v;
  req["environment"] = std::move(environment);
  req["width"] = width;
  req["height"] = height;
  req["record-output"] = false;
  req["user"] = uid;
  req["group"] = gid;
  req["cwd"] = cwd;
  auto op = conn.ExecInstance(name, json::serialize(req));
  if (!op) return base::Fail(op.error().Wrap(fmt::format("exec {}", name)));

  boost::system::error_code ec;
  // For example, a record {"id":"x","metadata":{"fds":{"0":"s1","control":"s2"}}} gives data
  // secret "s1" and control secret "s2".
  json::value record = json::parse(op->record, ec);
  json::value* meta = nullptr;
  if (!ec && record.is_object()) meta = record.as_object().if_contains("metadata");
  if (!meta || meta->is_null()) {
    // Nothing to attach to; let the operation end before giving up on it.
    (void)conn.WaitOperation(op->id);
    return base::Fail("exec {}: operation returned no metadata", name);
  }
  json::value* fds = meta->is_object() ? meta->as_object().if_contains("fds") : nullptr;
  if (!fds) return base::Fail("exec {}: operation metadata missing fds", name);
  if (!fds->is_object()) return base::Fail("exec {}: fds is type {}, want map", name, JsonKind(*fds));
  auto secret = [&](const char* key) -> std::string {
    auto* v = fds->as_object().if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  // The key "0" holds the data socket's secret; an empty or non-string value counts as absent.
  std::string data_secret = secret("0");
  if (data_secret.empty()) return base::Fail("exec {}: no data websocket secret in operation metadata", name);
  auto data = conn.GetOperationWebsocket(op->id, data_secret);
  if (!data) return base::Fail(data.error().Wrap("get data websocket"));

  ExecResult out{.Data = *data, .Control = nullptr, .OperationID = op->id};
  if (std::string control_secret = secret("control"); !control_secret.empty()) {
    // Without its control socket the exec still runs; only resizing and
    // signals are lost, so a refusal is no failure.
    if (auto control = conn.GetOperationWebsocket(op->id, control_secret)) {
      out.Control = *control;
      // The detached thread holds its own shared_ptr, so the socket lives until a read fails, for
      // example after the caller closes it.
      std::thread([ws = out.Control] { DrainControlPings(ws); }).detach();
    }
  }
  return out;
}

base::Result<std::shared_ptr<Client>> NewClientForNode(const std::string& hostname, ClientOptions options) {
  auto pair = incusauth::LoadForNode(hostname);
  if (!pair) return base::Wrap(pair, "load certs");
  // The schema's empty default is no pair either: a node never set up must
  // not be reported as holding a broken one.
  if (!*pair || (*pair)->ClientCertPEM.empty() || (*pair)->ClientKeyPEM.empty() || (*pair)->ServerCertPEM.empty())
    return base::Fail("no incusd certs for {}; run incusauth.EnsureForNode first", hostname);
  if (auto s = CheckKeyPair((*pair)->ClientCertPEM, (*pair)->ClientKeyPEM); !s)
    return base::Fail(s.error().Wrap("parse client cert"));
  // Both checks run before the Client is made, so a broken pair fails here rather than on the
  // first TLS handshake.
  if (auto s = CheckServerCert((*pair)->ServerCertPEM); !s) return base::Fail(s.error().Wrap("build trust pool"));
  return std::make_shared<Client>(hostname, std::move(**pair), std::move(options));
}

}  // namespace incusapi
