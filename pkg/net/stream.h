// One stream type for every connection of pkg/net, plain or TLS. The HTTP
// parser, the WebSocket stream and the coroutines of the server are
// instantiated once over it instead of once per transport; the transports
// themselves sit behind a small virtual interface (stream.cpp) that takes
// type-erased completion handlers. pkg/net's .cpp files only.
#pragma once

#include <array>
#include <functional>
#include <memory>

#include "pkg/net/internal.h"

namespace net::internal {

// A completion handler with its type erased; it keeps the executor the
// original handler runs on (Asio 1.26's own erased handler cannot be posted).
template <class... Args>
class ErasedHandler {
 public:
  using executor_type = asio::any_io_executor;
  ErasedHandler() = default;
  template <class Handler>
  ErasedHandler(Handler&& h, const asio::any_io_executor& fallback)
      : ex_(asio::get_associated_executor(h, fallback)), fn_(std::forward<Handler>(h)) {}
  executor_type get_executor() const noexcept { return ex_; }
  void operator()(Args... args) {
    auto fn = std::move(fn_);
    std::move(fn)(std::move(args)...);
  }

 private:
  executor_type ex_;
  std::move_only_function<void(Args...) &&> fn_;
};

using IoHandler = ErasedHandler<beast::error_code, size_t>;
using DoneHandler = ErasedHandler<beast::error_code>;

// The socket under every stream, with the time limits of Beast's stream: a
// limit applies to the operations of each direction started after it is
// set (one already waiting keeps the limit it started with); when it passes
// the socket closes and the operation fails with beast::error::timeout.
// Beast's stream keeps a shared block with three timers for the socket's
// whole life; this one makes its timers when an operation with a limit
// first waits and drops them once the limits are lifted (an event stream
// lifts them), so such an idle connection costs about the socket alone.
class TimedSocket {
 public:
  using executor_type = asio::any_io_executor;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  explicit TimedSocket(tcp::socket s) : sock_(std::move(s)) {}
  // Only while no operation waits.
  TimedSocket(TimedSocket&& o) noexcept : sock_(std::move(o.sock_)), deadline_(o.deadline_), idle_read_(o.idle_read_) {}
  TimedSocket& operator=(TimedSocket&&) = delete;
  ~TimedSocket();

  executor_type get_executor() { return sock_.get_executor(); }
  tcp::socket& socket() { return sock_; }
  void expires_after(Clock::duration d) { expires_at(Clock::now() + d); }
  void expires_at(Clock::time_point t);
  // A limit for the wait between a connection's requests. A busy loop may
  // handle the limit late, after the peer's next request came in: a read
  // whose bytes already wait in the socket then goes on and gets them,
  // where closing would throw away a request that came in time (each such
  // close is a failed request to a browser whose retries hit the
  // connections closing beside it). A peer that sent nothing is closed.
  void ExpiresIdleAfter(Clock::duration d);
  // No limit for either direction, from now on and for operations waiting.
  void expires_never();
  void close() {
    beast::error_code ignore;
    sock_.close(ignore);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return Start<kRead>(b, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return Start<kWrite>(b, std::forward<Token>(token));
  }

 private:
  enum { kRead, kWrite };
  // What waiting operations share with their timers' handlers, which may
  // run after the socket is gone.
  struct Watch {
    TimedSocket* owner = nullptr;  // null once the socket is gone
    std::optional<asio::steady_timer> timer[2];
    uint32_t tick[2] = {0, 0};  // tells a timer's late handler from the current one's
    bool pending[2] = {false, false}, fired[2] = {false, false};
  };
  // Starts dir's timer for an operation about to wait.
  std::shared_ptr<Watch> Arm(int dir);
  // The operation of dir ended: its timer stops and a passed limit turns
  // ec into a timeout.
  static void Disarm(const std::shared_ptr<Watch>& w, int dir, beast::error_code& ec);

  template <class Handler>
  struct Limited {
    std::shared_ptr<Watch> w;
    Handler h;
    int dir;
    void operator()(beast::error_code ec, size_t n) {
      Disarm(w, dir, ec);
      w.reset();
      std::move(h)(ec, n);
    }
  };

  template <int Dir, class Buffers, class Token>
  auto Start(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          auto go = [&](auto h) {
            if constexpr (Dir == kRead)
              sock_.async_read_some(b, std::move(h));
            else
              sock_.async_write_some(b, std::move(h));
          };
          if (deadline_[Dir] == kNever) return go(std::move(handler));
          auto ex = asio::get_associated_executor(handler, sock_.get_executor());
          using H = std::decay_t<decltype(handler)>;
          go(asio::bind_executor(ex, Limited<H>{Arm(Dir), std::move(handler), Dir}));
        },
        token, b);
  }

  tcp::socket sock_;
  std::array<Clock::time_point, 2> deadline_{kNever, kNever};
  bool idle_read_ = false;        // the read limit is ExpiresIdleAfter's
  std::shared_ptr<Watch> watch_;  // from the first limited wait until the limits are lifted
};

// Beast closes the lowest layer through this (a WebSocket that fails).
inline void beast_close_socket(TimedSocket& s) { s.close(); }

class AnyStream {
 public:
  using executor_type = asio::any_io_executor;

  // The transport behind the stream.
  struct Transport {
    virtual ~Transport() = default;
    virtual TimedSocket& Tcp() = 0;
    virtual SSL* Ssl() = 0;  // null when plain
    // Bytes taken from the socket that a read has not returned yet.
    virtual bool Buffered() { return false; }
    virtual void ReadSome(asio::mutable_buffer b, IoHandler h) = 0;
    // Reads b[0..n) before it returns; the bytes they point to must stay
    // until h runs.
    virtual void WriteSome(const asio::const_buffer* b, size_t n, IoHandler h) = 0;
    // TLS only: server side over bytes already read, or client side.
    virtual void Handshake(bool server, asio::const_buffer already_read, IoHandler h) = 0;
    // The WebSocket closing handshake's end: TLS close_notify, then the socket.
    virtual void Teardown(beast::role_type role, DoneHandler h) = 0;
    // TLS only: close_notify before the socket closes, as far as the socket
    // takes it at once; never waits. Without it a client reads the end of
    // the connection as cut off.
    virtual void CloseNotify() {}
  };

  // Plain TCP.
  explicit AnyStream(TimedSocket tcp);
  // TLS over tcp with ctx (which must outlive the stream); each write makes
  // at most max_write bytes into records and sends them at once.
  AnyStream(TimedSocket tcp, asio::ssl::context& ctx, size_t max_write = kTlsWrite);
  static constexpr size_t kTlsWrite = 64 << 10;
  AnyStream(AnyStream&&) = default;
  AnyStream& operator=(AnyStream&&) = default;

  executor_type get_executor() { return t_->Tcp().get_executor(); }
  // The lowest layer: time limits and closing.
  TimedSocket& next_layer() { return t_->Tcp(); }
  bool Tls() { return t_->Ssl() != nullptr; }
  SSL* native_handle() { return t_->Ssl(); }
  bool Buffered() { return t_->Buffered(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [](auto handler, Transport* t, asio::mutable_buffer b) {
          auto ex = t->Tcp().get_executor();
          t->ReadSome(b, IoHandler(std::move(handler), ex));
        },
        token, t_.get(), first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // Up to kMaxBuffers pieces go out in one system call; the rest wait for
    // the next write_some, as a short write allows. The transport reads the
    // pieces only while it starts the write, so they travel by value with
    // the initiation instead of taking room in every (mostly idle) stream.
    Pieces pieces{};
    size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n < kMaxBuffers;
         ++it) {
      asio::const_buffer b = *it;
      if (b.size() > 0) pieces[n++] = b;
    }
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [](auto handler, Transport* t, const Pieces& p, size_t n) {
          auto ex = t->Tcp().get_executor();
          t->WriteSome(p.data(), n, IoHandler(std::move(handler), ex));
        },
        token, t_.get(), pieces, n);
  }

  template <class Token>
  auto async_handshake(bool server, asio::const_buffer already_read, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [](auto handler, Transport* t, bool server, asio::const_buffer b) {
          auto ex = t->Tcp().get_executor();
          t->Handshake(server, b, IoHandler(std::move(handler), ex));
        },
        token, t_.get(), server, already_read);
  }

  Transport& GetTransport() { return *t_; }

 private:
  static constexpr size_t kMaxBuffers = 16;
  using Pieces = std::array<asio::const_buffer, kMaxBuffers>;
  std::unique_ptr<Transport> t_;
};

// The WebSocket stream finds these by argument-dependent lookup.
void teardown(beast::role_type role, AnyStream& s, beast::error_code& ec);

template <class Handler>
void async_teardown(beast::role_type role, AnyStream& s, Handler&& handler) {
  s.GetTransport().Teardown(role, DoneHandler(std::forward<Handler>(handler), s.get_executor()));
}

}  // namespace net::internal
