#include "pkg/net/websocket.h"

#include <future>

#include "pkg/net/internal.h"
#include "pkg/net/ws_session.h"

namespace net {

namespace {

template <class Stream>
asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> Handshake(bws::stream<Stream> ws, internal::Target t,
                                                                     WsDialOptions opts, std::string remote) {
  beast::get_lowest_layer(ws).expires_never();
  std::string offered;
  for (auto& p : opts.subprotocols) offered += (offered.empty() ? "" : ", ") + p;
  ws.set_option(bws::stream_base::decorator([&opts, offered](bws::request_type& req) {
    for (auto& [k, v] : opts.headers.All()) req.set(k, v);
    if (!offered.empty()) req.set(bhttp::field::sec_websocket_protocol, offered);
  }));
  bws::stream_base::timeout to{};
  to.handshake_timeout = opts.timeout.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(opts.timeout) + std::chrono::seconds(1)
                                                  : std::chrono::seconds(45);
  to.idle_timeout = bws::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
  bws::response_type res;
  auto [ec] = co_await ws.async_handshake(res, t.host_header, t.target, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (res.result_int() != 0 && res.result_int() != 101)
      co_return base::Fail("websocket: bad handshake (status {})", res.result_int());
    co_return base::Fail("websocket handshake: {}", ec.message());
  }
  std::string chosen(res[bhttp::field::sec_websocket_protocol]);
  auto s = std::make_shared<internal::WsSession<Stream>>(std::move(ws), remote, chosen, nullptr);
  s->Init(opts.max_message_bytes);
  co_return std::shared_ptr<WebSocket>(s);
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
  beast::tcp_stream tcp(std::move(*sock));
  tcp.expires_after(opts.timeout.count() > 0 ? opts.timeout : std::chrono::milliseconds(45000));
  if (!t->tls) {
    bws::stream<beast::tcp_stream> ws(std::move(tcp));
    return asio::co_spawn(ex, Handshake(std::move(ws), *t, opts, remote), asio::use_future).get();
  }
  auto ctx = internal::ClientTlsContext(opts.tls);
  if (!ctx) return base::Fail(ctx.error());
  auto run = [](std::shared_ptr<asio::ssl::context> ctx, beast::tcp_stream tcp, internal::Target t, WsDialOptions opts,
                std::string remote) -> asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> {
    bws::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(tcp), *ctx);
    if (auto st = internal::PrepareClientSsl(ws.next_layer().native_handle(), opts.tls, t.host); !st)
      co_return base::Fail(st.error());
    auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::Fail("tls handshake: {}", ec.message());
    beast::get_lowest_layer(ws).expires_never();
    co_return co_await Handshake(std::move(ws), t, opts, remote);
  };
  return asio::co_spawn(ex, run(*ctx, std::move(tcp), *t, opts, remote), asio::use_future).get();
}

}  // namespace net
