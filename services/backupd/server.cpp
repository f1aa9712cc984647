/*
 * Wires the backup server together. New opens the block and manifest stores on the configured
 * storage path, makes the authenticator, and builds the Api over references to all three. Start
 * configures the HTTP server (timeouts, write size, and optionally one TLS identity), then serves
 * every request by wrapping net's request and writer in the Api's own interfaces. Start must
 * follow New; Shutdown stops serving and only then closes the block store.
 */
#include "services/backupd/server.h"

#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/net/server.h"
#include "pkg/net/tls.h"
#include "pkg/net/write_ahead.h"

namespace backupd {
namespace {

// The lambdas capture this, so a NetRequest must stay where it was built and outlive the Serve
// call it is passed to; here it lives on the handler's stack for one request.
struct NetRequest {
  net::Request& r;
  ApiRequest api;
  explicit NetRequest(net::Request& req) : r(req) {
    api.method = r.method;
    api.target = r.target;
    api.header = [this](std::string_view name) { return r.Header(name); };
    api.read_body = [this](char* buf, size_t n) { return r.ReadBody(buf, n); };
  }
};

// Forwards each call to the connection's writer. WriteAhead moves the piece into net::WriteAhead.
class NetResponse : public ApiResponse {
 public:
  explicit NetResponse(net::ResponseWriter& w) : w_(w) {}
  void SetHeader(std::string_view name, std::string_view value) override { w_.Header().Set(name, value); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  base::Status Write(std::string_view data) override { return w_.Write(data); }
  base::Status WriteAhead(std::string piece) override { return net::WriteAhead(w_, std::move(piece)); }

 private:
  net::ResponseWriter& w_;
};

}  // namespace

Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::New(const Config& config, ServeOptions opts) {
  // Any store that fails to open returns a wrapped error, and the half-built server is destroyed
  // with it.
  std::unique_ptr<Server> s(new Server());
  s->config_ = config;
  s->opts_ = opts;
  auto blocks = BlockStore::New(config.storage.path);
  if (!blocks) return base::Fail(blocks.error().Wrap("failed to create block store"));
  auto manifests = ManifestStore::New(config.storage.path);
  if (!manifests) return base::Fail(manifests.error().Wrap("failed to create manifest store"));
  s->blocks_ = std::move(*blocks);
  s->manifests_ = std::move(*manifests);
  s->auth_ = std::make_unique<Authenticator>();
  // The Api holds references to stores owned here. api_ is declared after them, so it is destroyed
  // first.
  s->api_ = std::make_unique<Api>(*s->blocks_, *s->manifests_, *s->auth_, ApiOptions{config.gc.grace_seconds});
  return s;
}

base::Status Server::Start() {
  net::ServerOptions o;
  o.read_timeout = opts_.read_timeout;
  o.write_timeout = opts_.write_timeout;
  o.write_timeout_per_write = true;
  o.idle_timeout = opts_.idle_timeout;
  // A restore's pieces go out whole: one send per piece instead of one per
  // few records keeps the connection's I/O thread, which also encrypts the
  // stream, from bounding the restore.
  o.tls_write_size = 1 << 20;
  o.name = "backupd";
  const ServerConfig& sc = config_.server;
  if (sc.TLS()) {
    auto cert = base::ReadFile(sc.tls_cert);
    // The key is read only when the certificate was read; otherwise it copies the certificate's
    // error, so the single Fail below reports whichever read failed first.
    auto key = cert ? base::ReadFile(sc.tls_key) : cert;
    if (!cert || !key) return base::Fail((cert ? key : cert).error().Wrap("failed to load TLS certificates"));
    auto id = net::TlsIdentity::FromPEM(*cert, *key);
    if (!id) return base::Fail(id.error().Wrap("failed to load TLS certificates"));
    // One identity shared by every connection: the callback ignores the name it is asked for and
    // always answers this pair.
    std::shared_ptr<const net::TlsIdentity> identity = *id;
    o.certificate = [identity](const std::string&) -> base::Result<std::shared_ptr<const net::TlsIdentity>> {
      return identity;
    };
  }
  // A raw pointer is enough: http_ is declared after api_, so the server and its handler are
  // destroyed before the Api.
  Api* api = api_.get();
  http_ = std::make_unique<net::Server>(
      [api](net::Request& r, net::ResponseWriter& w) {
        NetRequest req(r);
        NetResponse resp(w);
        api->Serve(req.api, resp);
      },
      o);
  // A failure to bind returns before anything is logged.
  if (auto st = http_->Listen(sc.listen); !st) return st;
  if (sc.TLS()) {
    base::Logf("Starting backup server on {} (TLS)", sc.listen);
  } else {
    base::Logf("Starting backup server on {}", sc.listen);
    base::Logf("Warning: TLS is off: tokens and backup data cross the network in the clear; "
               "set tls_cert and tls_key in section server");
  }
  return http_->Start();
}

// 0 before Start has made the HTTP server.
int Server::Port() const { return http_ ? http_->Port() : 0; }

base::Status Server::Shutdown(std::chrono::milliseconds deadline) {
  // When the deadline passes, the error is returned and the block store is left open.
  if (http_ && !http_->Shutdown(deadline)) return base::Fail("shutdown deadline of {} ms passed", deadline.count());
  blocks_->Close();
  return base::Ok();
}

}  // namespace backupd
