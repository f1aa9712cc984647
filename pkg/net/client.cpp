/*
 * Makes one HTTP/1.1 request per connection and waits for its answer. Fetch first turns the URL
 * into a Target with ParseTarget. It then dials through the caller's dialer or over TCP, wraps the
 * socket in one AnyStream (with TLS or without), and runs the handshake and Exchange as a
 * coroutine on a private single-threaded io_context. The timeout bounds how long that loop runs.
 * ClientTlsContext builds the shared SSL context from the config. PrepareClientSsl must then set
 * the server name and name checks on the connection's SSL object before the handshake.
 */
#include "pkg/net/client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/url/parse.hpp>

#include "pkg/crypto/crypto.h"
#include "pkg/net/internal.h"
#include "pkg/net/stream.h"

namespace net {
namespace internal {

// Builds a fresh context on each call. Servers older than TLS 1.2 are refused. Peer verification
// uses the system roots, the configured PEM roots, or both; with insecure_skip_verify, neither is
// loaded.
base::Result<std::shared_ptr<asio::ssl::context>> ClientTlsContext(const TlsClientConfig& cfg) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  beast::error_code ec;
  if (cfg.insecure_skip_verify) {
    ctx->set_verify_mode(asio::ssl::verify_none);
  } else {
    ctx->set_verify_mode(asio::ssl::verify_peer);
    if (cfg.use_system_roots) ctx->set_default_verify_paths(ec);
    if (!cfg.ca_pem.empty()) {
      ctx->add_certificate_authority(asio::buffer(cfg.ca_pem), ec);
      if (ec) return base::Fail("trusted certificate: {}", ec.message());
    }
  }
  if (cfg.client_identity) {
    // Copies the certificate, key and chain out of the identity's own SSL_CTX into this one. The
    // use/add1 calls take their own references, so the identity is not consumed. A null chain just
    // skips the loop.
    auto* idctx = static_cast<SSL_CTX*>(cfg.client_identity->NativeContext());
    if (SSL_CTX_use_certificate(raw, SSL_CTX_get0_certificate(idctx)) != 1 ||
        SSL_CTX_use_PrivateKey(raw, SSL_CTX_get0_privatekey(idctx)) != 1)
      return base::Fail("client certificate: {}", crypto::OpenSSLError());
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get0_chain_certs(idctx, &chain);
    for (int i = 0; chain && i < sk_X509_num(chain); i++) SSL_CTX_add1_chain_cert(raw, sk_X509_value(chain, i));
  }
  return ctx;
}

base::Status PrepareClientSsl(SSL* ssl, const TlsClientConfig& cfg, const std::string& host) {
  // server_name, when set, replaces the URL host for both SNI and verification. make_address
  // succeeding means the name is an IP literal. Such a name gets no SNI and is checked against the
  // certificate's IP entries. Any other name is sent as SNI and checked as a host name. With
  // verification off, only the SNI step happens.
  std::string name = cfg.server_name.empty() ? host : cfg.server_name;
  beast::error_code ec;
  (void)asio::ip::make_address(name, ec);
  if (ec && !name.empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!cfg.insecure_skip_verify) {
    if (!ec) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else if (SSL_set1_host(ssl, name.c_str()) != 1) {
      return base::Fail("tls: bad server name {:?}", name);
    }
  }
  return base::Ok();
}

base::Result<Target> ParseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Fail("parse url {:?}: {}", url, u.error().message());
  Target t;
  std::string scheme = std::string(u->scheme());
  if (scheme == "https" || scheme == "wss")
    t.tls = true;
  else if (scheme != "http" && scheme != "ws")
    return base::Fail("parse url {:?}: unsupported scheme", url);
  t.host = std::string(u->host_address());
  if (t.host.empty()) return base::Fail("parse url {:?}: no host", url);
  uint16_t def = t.tls ? 443 : 80;
  t.port = u->has_port() ? u->port_number() : def;
  bool v6 = u->host_type() == boost::urls::host_type::ipv6;
  t.host_header = v6 ? "[" + t.host + "]" : t.host;
  if (t.port != def) t.host_header += ":" + std::to_string(t.port);
  t.target = std::string(u->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  return t;
}

}  // namespace internal

namespace {

// Sends the request built from req over an already connected stream and reads one response, capped
// at max_body bytes of body.
asio::awaitable<base::Result<ClientResponse>> Exchange(internal::AnyStream& s, const ClientRequest& req, const internal::Target& t,
                                                       size_t max_body) {
  bhttp::request<bhttp::string_body> m;
  m.method_string(req.method);
  m.target(t.target);
  m.version(11);
  m.set(bhttp::field::host, t.host_header);
  // A caller's Host header replaces the URL-derived one. Every other header is inserted, so
  // repeated names stay repeated.
  for (auto& [k, v] : req.headers.All()) {
    if (beast::iequals(k, "Host"))
      m.set(bhttp::field::host, v);
    else
      m.insert(k, v);
  }
  // Set after the caller's headers so it always wins: the connection is used for this one request
  // only.
  m.set(bhttp::field::connection, "close");
  m.body() = req.body;
  // Sets Content-Length (or chunking) for any non-empty body. POST, PUT and PATCH also get one
  // when empty, so they carry "Content-Length: 0". A GET without a body sends none.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") m.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(s, m, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::Fail("write request: {}", ec.message());
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(max_body);
  // A HEAD answer has headers but no body, so the parser must not wait for one.
  if (req.method == "HEAD") p.skip(true);
  auto [ec2, n2] = co_await bhttp::async_read(s, buf, p, asio::as_tuple(asio::use_awaitable));
  if (ec2) co_return base::Fail("read answer: {}", ec2.message());
  ClientResponse r;
  r.status = int(p.get().result_int());
  for (auto& f : p.get()) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(p.get().body());
  co_return r;
}

}  // namespace

// Blocks the calling thread until the answer is read, an error occurs, or the timeout ends the
// loop.
base::Result<ClientResponse> Fetch(const ClientRequest& req, const ClientOptions& opts) {
  auto t = internal::ParseTarget(req.url);
  if (!t) return base::Fail(t.error());
  auto fd = opts.dialer ? opts.dialer() : DialTCP(t->host, t->port, opts.timeout);
  if (!fd) return base::Fail(fd.error());
  asio::io_context io(1);
  auto sock = internal::SocketFromFd(io.get_executor(), *fd);
  if (!sock) return base::Fail(sock.error());
  std::optional<base::Result<ClientResponse>> out;
  std::shared_ptr<asio::ssl::context> ctx;
  if (t->tls) {
    auto c = internal::ClientTlsContext(opts.tls);
    if (!c) return base::Fail(c.error());
    ctx = *c;
  }
  internal::TimedSocket tcp(std::move(*sock));
  // One stream type for both schemes keeps a single copy of the exchange.
  auto stream = ctx ? internal::AnyStream(std::move(tcp), *ctx) : internal::AnyStream(std::move(tcp));
  // Captures the locals by reference. This holds only because io.run or run_for below blocks until
  // the loop stops.
  auto run = [&]() -> asio::awaitable<void> {
    if (stream.Tls()) {
      if (auto st = internal::PrepareClientSsl(stream.native_handle(), opts.tls, t->host); !st) {
        out = base::Fail(st.error());
        co_return;
      }
      auto [ec, n] = co_await stream.async_handshake(false, asio::const_buffer(), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        out = base::Fail("tls handshake: {}", ec.message());
        co_return;
      }
    }
    out = co_await Exchange(stream, req, *t, opts.max_body_bytes);
  };
  asio::co_spawn(io, run(), asio::detached);
  // A zero or negative timeout runs the loop without a limit.
  if (opts.timeout.count() > 0)
    io.run_for(opts.timeout);
  else
    io.run();
  // out is still empty only if the loop stopped before the coroutine finished, that is, the
  // timeout passed.
  if (!out) return base::Fail("fetch {}: time limit passed", req.url);
  if (!*out) return base::Fail(out->error().Wrap("fetch " + req.url));
  return std::move(*out);
}

}  // namespace net
