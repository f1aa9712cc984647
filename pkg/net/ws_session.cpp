/*
 * Runs a WebSocket session over a Beast stream. Every socket operation is a coroutine on the
 * stream's executor. Blocking public methods spawn one and wait on its future, and Start spawns a
 * detached ReadLoop that feeds callbacks. Time limits are timers that close the lowest-layer
 * socket, so the pending operation fails, and a flag records that time ran out. mu_ guards the
 * control handler and the peer's close info. write_mu_ serializes data writes, ping_mu_ serializes
 * Ping and Close, and the remaining flags are touched only on the executor.
 */
#include "pkg/net/ws_session.h"

#include <future>

#include <fmt/format.h>

#include "pkg/base/log.h"

namespace net::internal {

WsSession::WsSession(Ws ws, std::string remote, std::string subprotocol, Registry* reg)
    : ws_(std::move(ws)), remote_(std::move(remote)), subprotocol_(std::move(subprotocol)), reg_(reg),
      read_timer_(ws_.get_executor()), write_timer_(ws_.get_executor()) {
  if (reg_) reg_->Add(this);
}

WsSession::~WsSession() {
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
  Untrack();
}

void WsSession::Untrack() {
  // The atomic exchange makes Remove run at most once across read errors, Abort and destruction.
  if (reg_ && !untracked_.exchange(true)) reg_->Remove(this);
}

void WsSession::Init(size_t max_message) {
  ws_.read_message_max(max_message);
  // Each message is sent as a single frame.
  ws_.auto_fragment(false);
  std::weak_ptr<WsSession> weak = shared_from_this();
  // Holds only a weak pointer, so the stream does not keep its session alive. The handler is
  // copied under mu_ and called outside it, so it may call SetControlHandler itself.
  ws_.control_callback([weak](bws::frame_type kind, beast::string_view payload) {
    auto self = weak.lock();
    if (!self) return;
    std::function<void(const std::string&, const std::string&)> fn;
    {
      std::lock_guard l(self->mu_);
      fn = self->control_;
    }
    if (!fn) return;
    if (kind == bws::frame_type::ping) fn("ping", std::string(payload));
    if (kind == bws::frame_type::pong) fn("pong", std::string(payload));
  });
}

base::Result<WsMessage> WsSession::Read() {
  auto self = shared_from_this();
  auto fut = asio::co_spawn(ws_.get_executor(), self->ReadOne(), asio::use_future);
  return fut.get();
}

void WsSession::SetReadDeadline(Clock::time_point t) {
  auto self = shared_from_this();
  // Posted so deadline_ is touched only on the executor. A read already in progress gets its timer
  // re-armed to the new deadline.
  asio::post(ws_.get_executor(), [self, t] {
    self->deadline_ = t;
    if (self->reading_) self->ArmReadTimer();
  });
}

void WsSession::Start(std::function<void(WsMessage)> on_message, std::function<void(CloseInfo)> on_close) {
  auto self = shared_from_this();
  asio::co_spawn(ws_.get_executor(), self->ReadLoop(self, std::move(on_message), std::move(on_close)),
                 asio::detached);
}

void WsSession::SetControlHandler(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard l(mu_);
  control_ = std::move(fn);
}

base::Status WsSession::Write(std::string_view data, MessageType type, std::chrono::milliseconds timeout) {
  std::lock_guard wl(write_mu_);  // one data write at a time, in call order
  auto self = shared_from_this();
  auto fut = asio::co_spawn(ws_.get_executor(), self->WriteOne(std::string(data), type, timeout), asio::use_future);
  return fut.get();
}

base::Status WsSession::Ping(std::string_view payload, std::chrono::milliseconds timeout) {
  std::lock_guard pl(ping_mu_);
  auto self = shared_from_this();
  // Control frame payloads are limited to 125 bytes by RFC 6455.
  std::string p(payload.substr(0, 125));
  auto fut = asio::co_spawn(
      ws_.get_executor(),
      [self, p, timeout]() -> asio::awaitable<base::Status> {
        // Its own timer: a data write may be timing itself meanwhile.
        asio::steady_timer timer(self->ws_.get_executor());
        bool timed_out = false;
        if (timeout.count() > 0) {
          timer.expires_after(timeout);
          timer.async_wait([self, &timed_out](beast::error_code ec) {
            if (ec) return;
            timed_out = true;
            beast::error_code ignore;
            beast::get_lowest_layer(self->ws_).socket().close(ignore);
          });
        }
        auto [ec] = co_await self->ws_.async_ping(bws::ping_data(p.c_str()), asio::as_tuple(asio::use_awaitable));
        timer.cancel();
        // Checked before ec because closing the socket also makes the ping fail, and the time
        // limit is the real cause.
        if (timed_out) co_return base::Fail("websocket ping: time limit passed");
        if (ec) co_return base::Fail("websocket ping: {}", ec.message());
        co_return base::Ok();
      },
      asio::use_future);
  return fut.get();
}

base::Status WsSession::Close(uint16_t code, std::string_view reason) {
  // Shares ping_mu_ with Ping, so only one control frame is sent at a time.
  std::lock_guard pl(ping_mu_);
  auto self = shared_from_this();
  auto fut = asio::co_spawn(ws_.get_executor(), self->DoClose(code, std::string(reason)), asio::use_future);
  return fut.get();
}

void WsSession::Abort() {
  auto self = shared_from_this();
  asio::post(ws_.get_executor(), [self] {
    beast::error_code ec;
    beast::get_lowest_layer(self->ws_).socket().close(ec);
    self->Untrack();
  });
}

std::optional<CloseInfo> WsSession::PeerClose() const {
  std::lock_guard l(mu_);
  return peer_close_;
}

void WsSession::BeginShutdown() {
  // The lock fails once no shared_ptr owns the session, and then nothing is done.
  auto self = weak_from_this().lock();
  if (!self) return;
  asio::co_spawn(
      ws_.get_executor(),
      [self]() -> asio::awaitable<void> { (void)co_await self->DoClose(kCloseGoingAway, "server shutting down"); },
      asio::detached);
}

void WsSession::ForceClose() {
  auto self = weak_from_this().lock();
  if (self) Abort();
}

void WsSession::ArmReadTimer() {
  // A zero deadline means no limit. A deadline already past fires at once.
  if (deadline_ == Clock::time_point{}) {
    read_timer_.cancel();
    return;
  }
  read_timer_.expires_at(deadline_);
  std::weak_ptr<WsSession> weak = shared_from_this();
  read_timer_.async_wait([weak](beast::error_code ec) {
    auto self = weak.lock();
    // A timer that fires after the read ended is ignored through the reading_ check.
    if (ec || !self || !self->reading_) return;
    // timed_out_ is never reset, so every later ReadOne fails with ErrWebSocketTimeout.
    self->timed_out_ = true;
    beast::error_code ignore;
    beast::get_lowest_layer(self->ws_).socket().close(ignore);
  });
}

base::Error WsSession::ReadError(beast::error_code ec) {
  if (ec == bws::error::closed) {
    CloseInfo ci{ws_.reason().code, std::string(ws_.reason().reason.c_str())};
    // A close frame without a code is recorded as 1005.
    if (ci.code == 0) ci.code = kCloseNoStatus;
    {
      std::lock_guard l(mu_);
      peer_close_ = ci;
    }
    // For example, a peer closing with 1000 and "bye" gives "close 1000 bye".
    return base::Error(ErrWebSocketClosed).Wrap(fmt::format("close {} {}", ci.code, ci.reason));
  }
  // Tested after the closed case, because the timer's socket close surfaces as some other error.
  if (timed_out_) return base::Error(ErrWebSocketTimeout);
  // A TLS peer that drops the socket without close_notify has closed it,
  // just as a plain one does.
  if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
  return base::Errorf("websocket read: {}", ec.message());
}

asio::awaitable<base::Result<WsMessage>> WsSession::ReadOne() {
  // A second ReadOne while one is pending fails rather than sharing the stream.
  if (reading_) co_return base::Fail("websocket: concurrent reads");
  if (timed_out_) co_return base::Fail(ErrWebSocketTimeout);
  beast::flat_buffer buf;
  reading_ = true;
  ArmReadTimer();
  auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
  reading_ = false;
  read_timer_.cancel();
  if (ec) {
    // Any read failure, including the peer's close, takes the session out of the registry.
    Untrack();
    co_return base::Fail(ReadError(ec));
  }
  WsMessage m;
  m.type = ws_.got_text() ? MessageType::kText : MessageType::kBinary;
  m.data = beast::buffers_to_string(buf.data());
  co_return m;
}

// self keeps the session alive while the loop runs.
asio::awaitable<void> WsSession::ReadLoop(std::shared_ptr<WsSession> self, std::function<void(WsMessage)> on_message,
                                          std::function<void(CloseInfo)> on_close) {
  (void)self;
  // Stops at the first failed read. The CloseInfo stays kCloseAbnormal unless a close frame was
  // recorded, and the socket is closed before on_close runs.
  for (;;) {
    auto m = co_await ReadOne();
    if (!m) break;
    if (on_message) on_message(std::move(*m));
  }
  CloseInfo ci;
  if (auto pc = PeerClose()) ci = *pc;
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
  if (on_close) on_close(ci);
}

asio::awaitable<base::Status> WsSession::WriteOne(std::string data, MessageType type,
                                                  std::chrono::milliseconds timeout) {
  auto self = shared_from_this();
  // Sets the frame type for this message. write_mu_ keeps another data write from changing it
  // meanwhile.
  ws_.binary(type == MessageType::kBinary);
  bool timed_out = false;
  if (timeout.count() > 0) {
    write_timer_.expires_after(timeout);
    write_timer_.async_wait([self, &timed_out](beast::error_code ec) {
      if (ec) return;
      timed_out = true;
      beast::error_code ignore;
      beast::get_lowest_layer(self->ws_).socket().close(ignore);
    });
  }
  auto [ec, n] = co_await ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  if (timeout.count() > 0) write_timer_.cancel();
  if (timed_out) co_return base::Fail("websocket write: time limit passed");
  if (ec) co_return base::Fail("websocket write: {}", ec.message());
  co_return base::Ok();
}

// closing_ makes the closing handshake run once, and any later call returns Ok at once. A single
// timer bounds both the close frame and the wait for the answer by kCloseLimit. If the limit
// passes while sending, no error is reported.
asio::awaitable<base::Status> WsSession::DoClose(uint16_t code, std::string reason) {
  auto self = shared_from_this();
  if (closing_) co_return base::Ok();
  closing_ = true;
  // The whole closing handshake gets a second. The stream's own limit for it
  // is the opening handshake's (tens of seconds), and a peer that never
  // answers the close frame would hold its caller that long.
  const auto limit = Clock::now() + kCloseLimit;
  auto gave_up = std::make_shared<bool>(false);
  asio::steady_timer timer(ws_.get_executor());
  timer.expires_at(limit);
  timer.async_wait([self, gave_up](beast::error_code ec) {
    if (ec) return;
    *gave_up = true;
    beast::error_code ignore;
    beast::get_lowest_layer(self->ws_).socket().close(ignore);
  });
  // 123 bytes of reason plus the 2-byte code fill the 125-byte control payload.
  bws::close_reason cr(static_cast<bws::close_code>(code), beast::string_view(reason.substr(0, 123)));
  auto [ec] = co_await ws_.async_close(cr, asio::as_tuple(asio::use_awaitable));
  if (ec && !*gave_up) {
    timer.cancel();
    beast::error_code ignore;
    beast::get_lowest_layer(ws_).socket().close(ignore);
    co_return base::Fail("websocket close: {}", ec.message());
  }
  if (!ec && !reading_) {
    // Nobody reads: wait the rest of the second for the peer's close frame.
    deadline_ = limit;
    (void)co_await ReadOne();
  }
  timer.cancel();
  co_return base::Ok();
}

}  // namespace net::internal
