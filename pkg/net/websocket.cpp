/*
 * Opens a client WebSocket connection. DialWebSocket parses the URL and gets a connected socket,
 * either from the caller's dialer or from DialTCP. It wraps the socket in a stream that has a
 * deadline and, for TLS URLs, a TLS context. It then runs Handshake on a strand of the client I/O
 * context and blocks on its future. Handshake does the TLS handshake if one is needed, sends the
 * HTTP upgrade with the caller's headers and offered subprotocols, and wraps the upgraded stream
 * in a WsSession that has no registry.
 */
#include "pkg/net/websocket.h"

#include <future>

#include "pkg/net/internal.h"
#include "pkg/net/stream.h"
#include "pkg/net/ws_session.h"

namespace net {

namespace {

// ctx: the TLS context of s, alive until the handshake is done (OpenSSL
// keeps what the session needs of it from then on).
asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> Handshake(std::shared_ptr<asio::ssl::context> ctx,
                                                                     internal::AnyStream s, internal::Target t,
                                                                     WsDialOptions opts, std::string remote) {
  (void)ctx;
  if (s.Tls()) {
    if (auto st = internal::PrepareClientSsl(s.native_handle(), opts.tls, t.host); !st) co_return base::Fail(st.error());
    auto [ec, n] = co_await s.async_handshake(false, asio::const_buffer(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::Fail("tls handshake: {}", ec.message());
  }
  internal::WsSession::Ws ws(std::move(s));
  // The socket deadline set in DialWebSocket covered the TLS step. Clearing it here leaves Beast's
  // handshake_timeout in charge of the upgrade, and later reads and writes are not cut off by it.
  beast::get_lowest_layer(ws).expires_never();
  std::string offered;
  // Joins the names as "a, b, c" for Sec-WebSocket-Protocol. An empty list sends no such header.
  for (auto& p : opts.subprotocols) offered += (offered.empty() ? "" : ", ") + p;
  ws.set_option(bws::stream_base::decorator([&opts, offered](bws::request_type& req) {
    for (auto& [k, v] : opts.headers.All()) req.set(k, v);
    if (!offered.empty()) req.set(bhttp::field::sec_websocket_protocol, offered);
  }));
  bws::stream_base::timeout to{};
  // Rounds down to whole seconds and adds one. For example, 45000 ms gives 46 s and 1500 ms gives
  // 2 s. A zero or negative timeout gives 45 s.
  to.handshake_timeout = opts.timeout.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(opts.timeout) + std::chrono::seconds(1)
                                                  : std::chrono::seconds(45);
  // With no idle timeout and no keep-alive pings, reads wait without limit unless SetReadDeadline
  // is used.
  to.idle_timeout = bws::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
  bws::response_type res;
  auto [ec] = co_await ws.async_handshake(res, t.host_header, t.target, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // A status other than 0 or 101 means the server answered and refused, for example 401. Status
    // 0 means no response was parsed, so the stream error is reported instead.
    if (res.result_int() != 0 && res.result_int() != 101)
      co_return base::Fail("websocket: bad handshake (status {})", res.result_int());
    co_return base::Fail("websocket handshake: {}", ec.message());
  }
  // Empty when the server selected no subprotocol.
  std::string chosen(res[bhttp::field::sec_websocket_protocol]);
  // With a null registry, Untrack does nothing for client sessions.
  auto session = std::make_shared<internal::WsSession>(std::move(ws), remote, chosen, nullptr);
  // Init calls shared_from_this, so it must follow make_shared.
  session->Init(opts.max_message_bytes);
  co_return std::shared_ptr<WebSocket>(session);
}

}  // namespace

base::Result<std::shared_ptr<WebSocket>> DialWebSocket(const std::string& url, const WsDialOptions& opts) {
  auto t = internal::ParseTarget(url);
  if (!t) return base::Fail(t.error());
  auto fd = opts.dialer ? opts.dialer() : DialTCP(t->host, t->port, opts.timeout);
  if (!fd) return base::Fail(fd.error().Wrap("websocket dial"));
  auto ex = asio::make_strand(internal::ClientContext());
  auto sock = internal::SocketFromFd(ex, *fd);
  if (!sock) return base::Fail(sock.error());
  std::string remote = t->host_header;
  internal::TimedSocket tcp(std::move(*sock));
  // This deadline bounds the TLS handshake. A zero or negative timeout falls back to 45 s.
  tcp.expires_after(opts.timeout.count() > 0 ? opts.timeout : std::chrono::milliseconds(45000));
  std::shared_ptr<asio::ssl::context> ctx;
  if (t->tls) {
    auto c = internal::ClientTlsContext(opts.tls);
    if (!c) return base::Fail(c.error());
    ctx = *c;
  }
  // ctx is set only for TLS URLs, so its presence selects the TLS stream.
  auto s = ctx ? internal::AnyStream(std::move(tcp), *ctx) : internal::AnyStream(std::move(tcp));
  // Blocks the calling thread until the handshake coroutine finishes on the strand.
  return asio::co_spawn(ex, Handshake(ctx, std::move(s), *t, opts, remote), asio::use_future).get();
}

}  // namespace net
