// Connections handed over by their handler: event streams and WebSockets.
#include "pkg/net/conn.h"
#include "pkg/net/ws_session.h"

#include <future>
#include <span>

#include <fmt/format.h>

namespace net::internal {

namespace {

// Allocates just what an operation needs. An idle stream keeps its waits
// pending for its whole life, and Asio's default would hand each wait
// whatever larger block the thread last recycled.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  friend bool operator==(const ExactAllocator&, const ExactAllocator&) { return true; }
};

template <class Handler>
auto Exact(Handler h) {
  return asio::bind_allocator(ExactAllocator<void>(), std::move(h));
}

}  // namespace

class EventStreamImpl final : public EventStream, public std::enable_shared_from_this<EventStreamImpl> {
 public:
  EventStreamImpl(std::shared_ptr<Conn> c, EventStreamOptions o)
      : conn_(std::move(c)),
        opts_(std::move(o)),
        keepalive_frame_(opts_.keepalive_interval.count() > 0
                             ? std::make_shared<const std::string>(opts_.keepalive_frame)
                             : nullptr) {}

  bool Write(std::string frame) override { return Write(std::make_shared<const std::string>(std::move(frame))); }

  bool Write(SharedFrame frame) override {
    if (!frame) return false;
    std::lock_guard l(mu_);
    if (closed_ || closing_ || q_.size() >= opts_.buffer_frames) return false;
    q_.push_back(std::move(frame));
    KickLocked();
    return true;
  }

  void Close() override {
    std::lock_guard l(mu_);
    if (closed_ || closing_) return;
    closing_ = true;
    KickLocked();
  }

  bool Closed() const override {
    std::lock_guard l(mu_);
    return closed_;
  }

  void OnClose(std::function<void()> fn) override {
    {
      std::lock_guard l(mu_);
      if (!closed_) {
        on_close_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  // On the connection's executor, after the head went out. A stream has
  // no end to measure a whole answer's limit against: each of its writes
  // gets write_limit alone, so a client that keeps reading keeps its stream
  // and one that stops taking bytes is cut all the same.
  void Begin(std::chrono::milliseconds write_limit) {
    conn_->Lowest().expires_never();
    WatchPeer();
    write_limit_ = write_limit;
    if (opts_.keepalive_interval.count() > 0) {
      keepalive_ = std::make_unique<asio::steady_timer>(conn_->Executor());
      Tick();
    }
    std::lock_guard l(mu_);
    begun_ = true;
    KickLocked();
  }

  // On the connection's executor: the socket is gone; tell the owner once.
  void End() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      q_.clear();
      fns.swap(on_close_);
    }
    if (keepalive_) keepalive_->cancel();
    conn_->CloseSocket();
    for (auto& f : fns) f();
  }

 private:
  void KickLocked() {
    if (pumping_ || !begun_) return;
    pumping_ = true;
    // Posted, never run inline: the caller holds mu_, which Pump takes.
    asio::post(conn_->Executor(), [self = shared_from_this()] { self->Pump(); });
  }

  void Tick() {
    auto self = shared_from_this();
    keepalive_->expires_after(opts_.keepalive_interval);
    keepalive_->async_wait(Exact([self](beast::error_code ec) {
      if (ec || self->Closed()) return;
      self->Write(self->keepalive_frame_);
      self->Tick();
    }));
  }

  // The stream reads nothing from the client; it only notices the client
  // going away. It waits for the socket to turn readable rather than keeping
  // a read in flight: an idle stream then holds no coroutine frame or buffer
  // of its own or of the TLS layer, only the socket's wait.
  void WatchPeer() {
    if (Closed() || !conn_->Lowest().socket().is_open()) return;
    auto self = shared_from_this();
    // The wait sees what the socket holds, but not bytes the stream took
    // off it along with the request (a TLS close_notify, say).
    if (conn_->S().Buffered()) {
      asio::co_spawn(conn_->Executor(), ReadPeer(self), asio::detached);
      return;
    }
    conn_->Lowest().socket().async_wait(tcp::socket::wait_read, Exact([self](beast::error_code ec) {
                                          if (ec) return self->End();
                                          asio::co_spawn(self->conn_->Executor(), self->ReadPeer(self), asio::detached);
                                        }));
  }

  // Reads what the client sent through the stream, so that TLS sees an
  // alert or close_notify, and drops it; the end or an error ends the stream.
  asio::awaitable<void> ReadPeer(std::shared_ptr<EventStreamImpl> self) {
    (void)self;  // keeps the owner alive while the coroutine runs
    char b[512];
    auto [ec, n] = co_await conn_->S().async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      End();
      co_return;
    }
    WatchPeer();
  }

  // What one write of the pump sends: the frames taken from the queue, each
  // as one chunk straight from the shared text.
  struct Batch {
    std::vector<SharedFrame> frames;
    std::string heads;
    std::vector<asio::const_buffer> out;
  };

  // On the connection's executor: writes out what the queue holds, again
  // until it is empty. A chain of handlers rather than a coroutine: when the
  // hub writes to every stream at once, each stream's write is under way at
  // the same time, and what each holds meanwhile adds up to the memory the
  // process keeps from then on.
  void Pump() {
    bool finish = false;
    auto batch = std::make_unique<Batch>();
    {
      std::lock_guard l(mu_);
      if (closed_) {
        pumping_ = false;
        return;
      }
      if (q_.empty()) {
        if (!closing_) {
          pumping_ = false;
          // Lifted between writes: an idle stream holds no timer, and the
          // read that notices the client going has no limit.
          conn_->Lowest().expires_never();
          return;
        }
        finish = true;
      }
      // Taken whole: an idle stream's queue then holds no storage.
      batch->frames = std::move(q_);
      q_.clear();
    }
    auto& frames = batch->frames;
    std::erase_if(frames, [](const SharedFrame& f) { return f->empty(); });
    // A chunk head is at most 16 hex digits and CRLF, so each has a fixed
    // slot and the pieces can point into it as they are made.
    constexpr size_t kHead = 18;
    auto& heads = batch->heads;
    heads.resize(frames.size() * kHead);
    auto& out = batch->out;
    out.reserve(frames.size() * 3 + 1);
    for (size_t i = 0; i < frames.size(); i++) {
      char* head = heads.data() + i * kHead;
      size_t len = size_t(fmt::format_to_n(head, kHead, "{:x}\r\n", frames[i]->size()).size);
      out.emplace_back(head, len);
      out.emplace_back(frames[i]->data(), frames[i]->size());
      out.emplace_back("\r\n", 2);
    }
    if (finish) out.emplace_back("0\r\n\r\n", 5);
    if (write_limit_.count() > 0)
      conn_->Lowest().expires_after(write_limit_);
    else
      conn_->Lowest().expires_never();
    // The pieces stay in the batch, which the handler owns: the write
    // copies a view of them, not the list.
    std::span<const asio::const_buffer> buffers(batch->out);
    asio::async_write(conn_->S(), buffers,
                      [self = shared_from_this(), batch = std::move(batch), finish](beast::error_code ec, size_t) {
                        if (ec || finish) {
                          {
                            std::lock_guard l(self->mu_);
                            self->pumping_ = false;
                          }
                          self->End();
                          return;
                        }
                        self->Pump();
                      });
  }

  std::shared_ptr<Conn> conn_;
  const EventStreamOptions opts_;
  const SharedFrame keepalive_frame_;
  // Made only for a stream that pings.
  std::unique_ptr<asio::steady_timer> keepalive_;
  std::chrono::milliseconds write_limit_{0};
  mutable std::mutex mu_;
  std::vector<SharedFrame> q_;  // a deque would hold a block even when empty
  std::vector<std::function<void()>> on_close_;
  bool closed_ = false, closing_ = false, pumping_ = false, begun_ = false;
};

base::Result<std::shared_ptr<EventStream>> Conn::StartEventStream(std::string head, const EventStreamOptions& o) {
  t_handed_over = true;
  auto es = std::make_shared<EventStreamImpl>(shared_from_this(), o);
  asio::co_spawn(Executor(), StartEventStreamCo(es, std::move(head)), asio::detached);
  return std::shared_ptr<EventStream>(es);
}

asio::awaitable<void> Conn::StartEventStreamCo(std::shared_ptr<EventStreamImpl> es, std::string head) {
  auto self = shared_from_this();
  stream_impl_ = es;
  const auto limit = srv_->opts.write_timeout;
  if (limit.count() > 0)
    Lowest().expires_after(limit);
  else
    Lowest().expires_never();
  auto [ec, n] = co_await asio::async_write(S(), asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  if (ec || srv_->shutting_down) {
    es->End();
    co_return;
  }
  // The stream reads nothing more of the request: an idle stream should
  // not keep the parser's fields and a read buffer for its whole life.
  parser_.reset();
  buf_ = beast::flat_buffer();
  es->Begin(limit);
}

void Conn::BeginShutdown() {
  auto self = weak_from_this().lock();
  if (!self) return;
  asio::post(Executor(), [self] {
    if (self->idle_) self->CloseSocket();
    if (auto es = self->stream_impl_.lock()) es->Close();
  });
}

base::Result<std::shared_ptr<WebSocket>> Conn::Upgrade(const Request& r, const UpgradeOptions& o,
                                                       std::string* refusal) {
  if (!bws::is_upgrade(parser_->get())) {
    *refusal = "400 websocket: the client is not using the websocket protocol";
    return base::Fail("websocket: not a websocket handshake");
  }
  if (o.check_origin && !o.check_origin(r)) {
    *refusal = "403 websocket: request origin not allowed";
    return base::Fail("websocket: request origin not allowed");
  }
  std::string chosen;
  auto offered = r.headers.Values("Sec-WebSocket-Protocol");
  for (auto& want : o.subprotocols) {
    for (auto& line : offered) {
      size_t pos = 0;
      while (pos <= line.size() && chosen.empty()) {
        size_t c = line.find(',', pos);
        if (c == std::string::npos) c = line.size();
        std::string tok = line.substr(pos, c - pos);
        tok.erase(0, tok.find_first_not_of(' '));
        tok.erase(tok.find_last_not_of(' ') + 1);
        if (tok == want) chosen = want;
        pos = c + 1;
      }
    }
    if (!chosen.empty()) break;
  }
  t_handed_over = true;
  return asio::co_spawn(Executor(), UpgradeCo(o, chosen), asio::use_future).get();
}

asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> Conn::UpgradeCo(UpgradeOptions o, std::string chosen) {
  auto self = shared_from_this();
  WsSession::Ws ws(std::move(*stream_));
  stream_.reset();
  Untrack();  // the session tracks itself from here
  beast::get_lowest_layer(ws).expires_never();
  bws::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = bws::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(bws::stream_base::decorator([o, chosen](bws::response_type& res) {
    for (auto& [k, v] : o.headers.All()) res.insert(k, v);
    if (!chosen.empty()) res.set(bhttp::field::sec_websocket_protocol, chosen);
  }));
  auto [ec] = co_await ws.async_accept(parser_->get(), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::Fail("websocket accept: {}", ec.message());
  auto s = std::make_shared<WsSession>(std::move(ws), remote_, chosen, &srv_->registry);
  s->Init(o.max_message_bytes);
  co_return std::shared_ptr<WebSocket>(s);
}

}  // namespace net::internal
