#include "pkg/net/server.h"

#include <future>
#include <optional>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/net/event_stream.h"
#include "pkg/net/internal.h"
#include "pkg/net/websocket.h"
#include "pkg/net/ws_session.h"

namespace net {

using internal::Registry;
using internal::Tracked;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)), opts(std::move(o)), pool(opts.max_workers, opts.idle_worker_time), acceptor(io) {}

  Handler handler;
  ServerOptions opts;
  asio::io_context io;
  internal::WorkerPool pool;
  Registry registry;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> started{false}, stopped{false};
  std::mutex stop_mu;

  void Accept();
  void StopIo();
};

namespace {

// "HTTP/1.1 200 OK\r\n" and the fields, ready to be sent.
std::string Head(int status, const Headers& h, int version = 11) {
  std::string s = fmt::format("HTTP/1.{} {} {}\r\n", version == 10 ? 0 : 1, status, StatusText(status));
  for (auto& [k, v] : h.All()) {
    s += k;
    s += ": ";
    s += v;
    s += "\r\n";
  }
  s += "\r\n";
  return s;
}

std::string CachedDate() {
  static thread_local int64_t last = 0;
  static thread_local std::string text;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (now != last) {
    last = now;
    text = HttpDate(now);
  }
  return text;
}

void AppendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  out += fmt::format("{:x}\r\n", data.size());
  out += data;
  out += "\r\n";
}

bool BodyAllowed(int status, const std::string& method) {
  return method != "HEAD" && !(status >= 100 && status < 200) && status != 204 && status != 304;
}

template <class Stream>
class Conn;

template <class Stream>
class EventStreamImpl final : public EventStream, public std::enable_shared_from_this<EventStreamImpl<Stream>> {
 public:
  EventStreamImpl(std::shared_ptr<Conn<Stream>> c, EventStreamOptions o)
      : conn_(std::move(c)), opts_(std::move(o)), keepalive_(conn_->Executor()), cut_(conn_->Executor()) {}

  bool Write(std::string frame) override {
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

  // On the strand, after the head went out.
  void Begin(Clock::time_point write_deadline) {
    auto self = this->shared_from_this();
    conn_->Lowest().expires_never();
    asio::co_spawn(conn_->Executor(), WatchPeer(self), asio::detached);
    if (write_deadline != Clock::time_point{}) {
      cut_.expires_at(write_deadline);
      cut_.async_wait([self](beast::error_code ec) {
        if (!ec) self->End();
      });
    }
    write_deadline_ = write_deadline;
    if (opts_.keepalive_interval.count() > 0) Tick();
    std::lock_guard l(mu_);
    begun_ = true;
    KickLocked();
  }

  // On the strand: the socket is gone; tell the owner once.
  void End() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      q_.clear();
      fns.swap(on_close_);
    }
    keepalive_.cancel();
    cut_.cancel();
    conn_->CloseSocket();
    for (auto& f : fns) f();
  }

 private:
  void KickLocked() {
    if (pumping_ || !begun_) return;
    pumping_ = true;
    // Posted, never run inline: the caller holds mu_, which Pump takes.
    asio::post(conn_->Executor(), [self = this->shared_from_this()] {
      asio::co_spawn(self->conn_->Executor(), self->Pump(self), asio::detached);
    });
  }

  void Tick() {
    auto self = this->shared_from_this();
    keepalive_.expires_after(opts_.keepalive_interval);
    keepalive_.async_wait([self](beast::error_code ec) {
      if (ec || self->Closed()) return;
      self->Write(self->opts_.keepalive_frame);
      self->Tick();
    });
  }

  asio::awaitable<void> WatchPeer(std::shared_ptr<EventStreamImpl> self) {
    char b[512];
    for (;;) {
      auto [ec, n] = co_await conn_->S().async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      if (ec) break;  // the client went away; anything it sends is ignored
    }
    End();
  }

  asio::awaitable<void> Pump(std::shared_ptr<EventStreamImpl> self) {
    for (;;) {
      std::string out;
      bool finish = false;
      {
        std::lock_guard l(mu_);
        if (closed_) {
          pumping_ = false;
          co_return;
        }
        if (q_.empty()) {
          if (!closing_) {
            pumping_ = false;
            co_return;
          }
          finish = true;
        }
        while (!q_.empty()) {
          AppendChunk(out, q_.front());
          q_.pop_front();
        }
      }
      if (finish) out += "0\r\n\r\n";
      if (write_deadline_ != Clock::time_point{})
        conn_->Lowest().expires_at(write_deadline_);
      else
        conn_->Lowest().expires_never();
      auto [ec, n] = co_await asio::async_write(conn_->S(), asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (ec || finish) {
        {
          std::lock_guard l(mu_);
          pumping_ = false;
        }
        End();
        co_return;
      }
    }
  }

  std::shared_ptr<Conn<Stream>> conn_;
  const EventStreamOptions opts_;
  asio::steady_timer keepalive_, cut_;
  Clock::time_point write_deadline_{};
  mutable std::mutex mu_;
  std::deque<std::string> q_;
  std::vector<std::function<void()>> on_close_;
  bool closed_ = false, closing_ = false, pumping_ = false, begun_ = false;
};

constexpr bool kIsTls(const beast::tcp_stream*) { return false; }
constexpr bool kIsTls(const beast::ssl_stream<beast::tcp_stream>*) { return true; }

template <class Stream>
class Conn final : public ConnState, public Tracked, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  static constexpr bool kTls = kIsTls(static_cast<Stream*>(nullptr));

  Conn(std::shared_ptr<Server::Impl> srv, tcp::socket sock, std::string remote)
      : srv_(std::move(srv)), ex_(sock.get_executor()), tcp_(std::move(sock)), remote_(std::move(remote)) {
    srv_->registry.Add(this);
  }
  ~Conn() override { Untrack(); }

  asio::any_io_executor Executor() { return ex_; }
  void Untrack() {
    if (!untracked_.exchange(true)) srv_->registry.Remove(this);
  }
  beast::tcp_stream& Lowest() { return stream_ ? beast::get_lowest_layer(*stream_) : tcp_; }
  Stream& S() { return *stream_; }

  void CloseSocket() {
    if (stream_) {
      beast::error_code ec;
      Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
      Lowest().close();
    } else if (!tcp_moved_) {
      tcp_.close();
    }
    Untrack();
  }

  void Go() { asio::co_spawn(Executor(), Run(this->shared_from_this()), asio::detached); }

  // ConnState, from worker threads.
  base::Result<size_t> ReadBody(char* buf, size_t n) override {
    return asio::co_spawn(Executor(), ReadBodyCo(buf, n), asio::use_future).get();
  }
  base::Status Send(std::string bytes) override {
    return asio::co_spawn(Executor(), SendCo(std::move(bytes)), asio::use_future).get();
  }
  void Finish(std::string bytes, bool keep_alive) override {
    asio::co_spawn(Executor(), FinishCo(this->shared_from_this(), std::move(bytes), keep_alive), asio::detached);
  }
  base::Result<std::shared_ptr<EventStream>> StartEventStream(std::string head,
                                                              const EventStreamOptions& o) override {
    internal::t_handed_over = true;
    auto es = std::make_shared<EventStreamImpl<Stream>>(this->shared_from_this(), o);
    auto self = this->shared_from_this();
    asio::co_spawn(
        Executor(),
        [self, es, head = std::move(head)]() -> asio::awaitable<void> {
          self->stream_impl_ = es;
          self->Lowest().expires_at(self->WriteDeadlineOrNever());
          auto [ec, n] = co_await asio::async_write(self->S(), asio::buffer(head), asio::as_tuple(asio::use_awaitable));
          if (ec || self->srv_->shutting_down) {
            es->End();
            co_return;
          }
          es->Begin(self->write_deadline_);
        },
        asio::detached);
    return std::shared_ptr<EventStream>(es);
  }

  base::Result<std::shared_ptr<WebSocket>> Upgrade(const Request& r, const UpgradeOptions& o,
                                                   std::string* refusal) override {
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
    internal::t_handed_over = true;
    return asio::co_spawn(Executor(), UpgradeCo(o, chosen), asio::use_future).get();
  }

  void StartProxy(ProxyJob job) override {
    internal::t_handed_over = true;
    asio::co_spawn(Executor(), ProxyCo(this->shared_from_this(), std::move(job)), asio::detached);
  }

  bool ShuttingDown() const override { return srv_->shutting_down; }

  // Tracked
  void BeginShutdown() override {
    auto self = this->weak_from_this().lock();
    if (!self) return;
    asio::post(Executor(), [self] {
      if (self->idle_) self->CloseSocket();
      if (auto es = self->stream_impl_.lock()) es->Close();
    });
  }
  void ForceClose() override {
    auto self = this->weak_from_this().lock();
    if (!self) return;
    asio::post(Executor(), [self] { self->CloseSocket(); });
  }

 private:
  Clock::time_point WriteDeadlineOrNever() const {
    return write_deadline_ == Clock::time_point{} ? Clock::time_point::max() : write_deadline_;
  }
  void SetWriteExpiry() {
    if (srv_->opts.write_timeout_per_write && srv_->opts.write_timeout.count() > 0)
      Lowest().expires_after(srv_->opts.write_timeout);
    else if (write_deadline_ == Clock::time_point{})
      Lowest().expires_never();
    else
      Lowest().expires_at(write_deadline_);
  }
  void SetReadExpiry() {
    if (read_deadline_ == Clock::time_point{})
      Lowest().expires_never();
    else
      Lowest().expires_at(read_deadline_);
  }

  // GCC 12 miscompiles a co_await inside an if condition (the coroutine
  // resumes at a wrong point and dies): every awaited value is stored in a
  // variable first, here and below.
  asio::awaitable<void> Run(std::shared_ptr<Conn> self) {
    bool ready = co_await Begin(std::bool_constant<kTls>{});
    if (!ready) {
      CloseSocket();
      co_return;
    }
    co_await ReadNext();
  }

  asio::awaitable<bool> Begin(std::false_type) {
    tcp_moved_ = true;
    stream_.emplace(std::move(tcp_));
    co_return true;
  }
  asio::awaitable<bool> Begin(std::true_type) { return Handshake(); }

  // Reads the ClientHello ourselves so the certificate can be chosen on a
  // worker thread (the callback may block for long), then lets OpenSSL run
  // the handshake over the bytes already read.
  asio::awaitable<bool> Handshake() {
    {
      auto& o = srv_->opts;
      tcp_.expires_after(o.handshake_timeout);
      std::string raw, msg;
      size_t need = 4;
      while (msg.size() < need) {
        char hdr[5];
        auto [ec, n] = co_await asio::async_read(tcp_, asio::buffer(hdr), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        if (hdr[0] != 22) co_return false;  // not a TLS handshake record
        size_t len = size_t(uint8_t(hdr[3])) << 8 | uint8_t(hdr[4]);
        if (len == 0 || len > 16384 + 2048) co_return false;
        std::string body(len, '\0');
        auto [ec2, n2] = co_await asio::async_read(tcp_, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
        if (ec2) co_return false;
        raw.append(hdr, 5);
        raw += body;
        msg += body;
        if (msg.size() >= 4) need = 4 + (size_t(uint8_t(msg[1])) << 16 | size_t(uint8_t(msg[2])) << 8 | uint8_t(msg[3]));
        if (need > 65536) co_return false;
      }
      sni_ = internal::ServerNameFromClientHello(msg);
      // The callback runs on the worker pool; this strand waits on a timer
      // that the worker cancels when it is done.
      auto result = std::make_shared<std::optional<base::Result<std::shared_ptr<const TlsIdentity>>>>();
      auto wake = std::make_shared<asio::steady_timer>(Executor(), Clock::time_point::max());
      auto ex = Executor();
      srv_->pool.Submit([cb = o.certificate, name = sni_, result, wake, ex] {
        auto r = cb(name);
        asio::post(ex, [result, wake, r = std::move(r)]() mutable {
          *result = std::move(r);
          wake->cancel();
        });
      });
      // The peer may give up meanwhile; the handshake limit still holds.
      asio::steady_timer limit(Executor(), o.handshake_timeout);
      limit.async_wait([wake](beast::error_code ec) {
        if (!ec) wake->cancel();
      });
      co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
      limit.cancel();
      if (!*result || !**result) co_return false;  // handshake failures are not logged
      auto id = ***result;
      tcp_moved_ = true;
      stream_.emplace(std::move(tcp_), internal::ContextOf(*id));
      identity_ = id;
      internal::RequireTls12(stream_->native_handle());
      Lowest().expires_after(o.handshake_timeout);
      auto [ec, used] = co_await stream_->async_handshake(asio::ssl::stream_base::server, asio::buffer(raw),
                                                    asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      co_return true;
    }
  }

  asio::awaitable<void> ReadNext() {
    auto self = this->shared_from_this();
    auto& o = srv_->opts;
    idle_ = true;
    if (srv_->shutting_down) {
      CloseSocket();
      co_return;
    }
    if (buf_.size() == 0) {
      auto idle = o.idle_timeout.count() > 0 ? o.idle_timeout : o.read_timeout;
      if (idle.count() > 0)
        Lowest().expires_after(idle);
      else
        Lowest().expires_never();
      auto [ec, n] = co_await S().async_read_some(buf_.prepare(8192), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        CloseSocket();
        co_return;
      }
      buf_.commit(n);
    }
    idle_ = false;
    read_deadline_ = o.read_timeout.count() > 0 ? Clock::now() + o.read_timeout : Clock::time_point{};
    parser_.emplace();
    parser_->header_limit(uint32_t(o.max_header_bytes));
    parser_->body_limit(boost::none);
    SetReadExpiry();
    auto [ec, n] = co_await bhttp::async_read_header(S(), buf_, *parser_, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::string answer;
      if (ec == bhttp::error::header_limit)
        answer = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      else if (ec != beast::error::timeout && ec != asio::error::eof && ec != bhttp::error::end_of_stream &&
               ec != asio::error::connection_reset && ec != asio::error::operation_aborted)
        answer = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      if (!answer.empty()) {
        Lowest().expires_after(std::chrono::seconds(5));
        co_await asio::async_write(S(), asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      }
      CloseSocket();
      co_return;
    }
    write_deadline_ = o.write_timeout.count() > 0 ? Clock::now() + o.write_timeout : Clock::time_point{};
    Dispatch();
  }

  void Dispatch();

  asio::awaitable<base::Result<size_t>> ReadBodyCo(char* out, size_t n) {
    auto self = this->shared_from_this();
    if (expect_continue_) {
      expect_continue_ = false;
      static const std::string k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      SetWriteExpiry();
      auto [ec, _] = co_await asio::async_write(S(), asio::buffer(k100), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return base::Fail("write 100 continue: {}", ec.message());
    }
    while (!parser_->is_done()) {
      parser_->get().body().data = out;
      parser_->get().body().size = n;
      SetReadExpiry();
      auto [ec, _] = co_await bhttp::async_read_some(S(), buf_, *parser_, asio::as_tuple(asio::use_awaitable));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == beast::error::timeout) co_return base::Fail("read body: time limit passed");
      if (ec) co_return base::Fail("read body: {}", ec.message());
      size_t got = n - parser_->get().body().size;
      if (got > 0) co_return got;
    }
    body_done = true;
    co_return size_t(0);
  }

  asio::awaitable<base::Status> SendCo(std::string bytes) {
    auto self = this->shared_from_this();
    SetWriteExpiry();
    auto [ec, n] = co_await asio::async_write(S(), asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec == beast::error::timeout) co_return base::Fail("write: time limit passed");
    if (ec) co_return base::Fail("write: {}", ec.message());
    co_return base::Ok();
  }

  // Reads and drops what is left of a request body so the connection can
  // serve the next request; false when too much is left.
  asio::awaitable<bool> Drain() {
    char b[16384];
    size_t total = 0;
    while (!parser_->is_done()) {
      parser_->get().body().data = b;
      parser_->get().body().size = sizeof b;
      SetReadExpiry();
      auto [ec, _] = co_await bhttp::async_read_some(S(), buf_, *parser_, asio::as_tuple(asio::use_awaitable));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return false;
      total += sizeof b - parser_->get().body().size;
      if (total > (256 << 10)) co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> FinishCo(std::shared_ptr<Conn> self, std::string bytes, bool keep_alive) {
    SetWriteExpiry();
    auto [ec, n] = co_await asio::async_write(S(), asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    bool drained = false;
    if (!ec && keep_alive && !srv_->shutting_down) drained = co_await Drain();
    if (!drained) {
      CloseSocket();
      co_return;
    }
    co_await ReadNext();
  }

  asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> UpgradeCo(UpgradeOptions o, std::string chosen) {
    auto self = this->shared_from_this();
    using Session = internal::WsSession<Stream>;
    bws::stream<Stream> ws(std::move(*stream_));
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
    auto s = std::make_shared<Session>(std::move(ws), remote_, chosen, &srv_->registry);
    s->Init(o.max_message_bytes);
    co_return std::shared_ptr<WebSocket>(s);
  }

  asio::awaitable<void> ProxyCo(std::shared_ptr<Conn> self, ProxyJob job);

  friend class EventStreamImpl<Stream>;

  std::shared_ptr<Server::Impl> srv_;
  asio::any_io_executor ex_;
  beast::tcp_stream tcp_;
  bool tcp_moved_ = false;
  std::atomic<bool> untracked_{false};
  std::optional<Stream> stream_;
  std::shared_ptr<const TlsIdentity> identity_;  // keeps the SSL_CTX alive
  std::string remote_, sni_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  Clock::time_point read_deadline_{}, write_deadline_{};
  bool idle_ = true, expect_continue_ = false;
  std::weak_ptr<EventStreamImpl<Stream>> stream_impl_;
};

// The writer a handler gets; lives on the worker thread for one request.
class ServerWriter final : public ResponseWriter {
 public:
  ServerWriter(std::shared_ptr<ConnState> c, Request& r) : conn_(std::move(c)), req_(r) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!sent_ && !status_) status_ = status;
  }
  bool HeaderSent() const override { return sent_; }
  int Status() const override { return status_ ? status_ : 200; }

  base::Status Write(std::string_view data) override {
    if (failed_) return base::Fail("write: connection failed");
    if (!status_) status_ = 200;
    if (!BodyAllowed(status_, req_.method)) return base::Ok();
    if (declared_ && written_ + data.size() > *declared_) return base::Fail("write: more than Content-Length");
    buf_.append(data);
    written_ += data.size();
    if (buf_.size() >= 32 << 10) return Flush();
    return base::Ok();
  }

  base::Status Flush() override {
    if (failed_) return base::Fail("write: connection failed");
    if (!status_) status_ = 200;
    std::string out;
    if (!sent_) {
      PrepareHead(false);
      out = Head(status_, headers_);
      sent_ = true;
    }
    if (chunked_)
      AppendChunk(out, buf_);
    else
      out += buf_;
    buf_.clear();
    if (out.empty()) return base::Ok();
    auto st = conn_->Send(std::move(out));
    if (!st) failed_ = true;
    return st;
  }

  void Finish() {
    if (failed_) {
      conn_->Finish({}, false);
      return;
    }
    if (!status_) status_ = 200;
    std::string out;
    if (!sent_) {
      PrepareHead(true);
      out = Head(status_, headers_);
      sent_ = true;
    }
    if (chunked_) {
      AppendChunk(out, buf_);
      out += "0\r\n\r\n";
    } else {
      out += buf_;
    }
    bool keep = keep_alive_ && !(declared_ && written_ != *declared_ && BodyAllowed(status_, req_.method));
    conn_->Finish(std::move(out), keep);
  }

  base::Result<std::shared_ptr<EventStream>> StartEventStream(const EventStreamOptions& opts) override {
    if (sent_) return base::Fail("event stream: answer already started");
    if (!status_) status_ = 200;
    headers_.Del("Content-Length");
    headers_.Set("Transfer-Encoding", "chunked");
    if (!headers_.Has("Date")) headers_.Set("Date", CachedDate());
    sent_ = true;
    std::string head = Head(status_, headers_);
    AppendChunk(head, buf_);
    buf_.clear();
    return conn_->StartEventStream(std::move(head), opts);
  }

  base::Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(const Request& r, const UpgradeOptions& o) override {
    if (sent_) return base::Fail("websocket: answer already started");
    std::string refusal;
    auto ws = conn_->Upgrade(r, o, &refusal);
    if (!ws && !refusal.empty()) {
      int code = std::stoi(refusal.substr(0, 3));
      Error(*this, code, refusal.substr(4));
    } else {
      sent_ = true;
    }
    return ws;
  }

  std::shared_ptr<ConnState> Conn() override { return conn_; }

  void SetKeepAlive(bool k) { keep_alive_ = k; }

 private:
  void PrepareHead(bool final) {
    if (!headers_.Has("Date")) headers_.Set("Date", CachedDate());
    bool body = BodyAllowed(status_, req_.method);
    std::string cl = headers_.Get("Content-Length");
    if (!cl.empty()) {
      try {
        declared_ = std::stoull(cl);
      } catch (...) {
        headers_.Del("Content-Length");
        declared_.reset();
      }
    }
    if (!declared_) {
      if (final) {
        if (body || req_.method == "HEAD") {
          if (status_ != 204 && status_ != 304 && !(req_.method == "HEAD" && written_ == 0))
            headers_.Set("Content-Length", std::to_string(written_));
        }
      } else if (body) {
        headers_.Set("Transfer-Encoding", "chunked");
        chunked_ = true;
      }
    }
    if (!keep_alive_ || conn_->ShuttingDown()) {
      keep_alive_ = false;
      headers_.Set("Connection", "close");
    } else if (req_.version == 10) {
      headers_.Set("Connection", "keep-alive");
    }
  }

  std::shared_ptr<ConnState> conn_;
  Request& req_;
  Headers headers_;
  int status_ = 0;
  bool sent_ = false, chunked_ = false, failed_ = false, keep_alive_ = true;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string buf_;
};

template <class Stream>
void Conn<Stream>::Dispatch() {
  auto& msg = parser_->get();
  auto req = std::make_shared<Request>();
  req->method = std::string(msg.method_string());
  req->target = std::string(msg.target());
  req->version = msg.version();
  for (auto& f : msg) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
  req->host = req->headers.Get("Host");
  req->remote_addr = remote_;
  req->tls = kTls;
  req->server_name = sni_;
  if (auto cl = parser_->content_length()) req->content_length = *cl;
  std::string_view t = req->target;
  size_t q = t.find('?');
  if (q != std::string_view::npos) req->raw_query = std::string(t.substr(q + 1));
  if (!t.empty() && t.front() == '/') {
    auto pv = boost::urls::parse_origin_form(t);
    req->path = pv ? std::string(pv->path()) : std::string(t.substr(0, q));
  } else if (auto pv = boost::urls::parse_absolute_uri(t)) {
    req->path = std::string(pv->path());  // absolute form from proxies
  } else {
    req->path = std::string(t.substr(0, q));
  }
  body_done = parser_->is_done();
  expect_continue_ = !body_done && beast::iequals(msg[bhttp::field::expect], "100-continue");
  bool keep = msg.keep_alive();
  auto self = this->shared_from_this();
  req->conn = self;
  srv_->pool.Submit([self, req, keep, srv = srv_] {
    ServerWriter w(self, *req);
    w.SetKeepAlive(keep);
    internal::t_handed_over = false;
    try {
      srv->handler(*req, w);
    } catch (const std::exception& e) {
      base::Logf("[{}] handler for {} {} threw: {}", srv->opts.name, req->method, req->path, e.what());
      if (!w.HeaderSent()) Error(w, 500, "Internal Server Error");
    }
    req->conn.reset();
    if (internal::t_handed_over) return;
    w.Finish();
  });
}

template <class Stream>
asio::awaitable<void> Conn<Stream>::ProxyCo(std::shared_ptr<Conn> self, ProxyJob job) {
  auto keep_opts = job.keep;
  const ReverseProxyOptions& po = *job.opts;
  bool client_keep = parser_->get().keep_alive();
  bool answered = false;

  auto fail = [&](std::string why) -> asio::awaitable<void> {
    base::Logf("{}{}", po.log_prefix, why);
    if (!answered) {
      std::string a = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nDate: " + CachedDate() + "\r\n\r\n";
      SetWriteExpiry();
      auto [ec, n] = co_await asio::async_write(S(), asio::buffer(a), asio::as_tuple(asio::use_awaitable));
      bool drained = false;
      if (!ec && client_keep) drained = co_await Drain();
      if (drained) {
        co_await ReadNext();
        co_return;
      }
    }
    CloseSocket();
  };

  auto sock = internal::SocketFromFd(Executor(), job.upstream_fd);
  if (!sock) {
    co_await fail(sock.error().message());
    co_return;
  }
  beast::tcp_stream up(std::move(*sock));
  up.expires_never();
  {
    auto [ec, n] = co_await asio::async_write(up, asio::buffer(job.head), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_await fail("write upstream: " + ec.message());
      co_return;
    }
  }
  // Request body, as it arrives.
  bool chunked_up = parser_->chunked();
  {
    std::vector<char> b(65536);
    while (!parser_->is_done()) {
      parser_->get().body().data = b.data();
      parser_->get().body().size = b.size();
      SetReadExpiry();
      auto [ec, _] = co_await bhttp::async_read_some(S(), buf_, *parser_, asio::as_tuple(asio::use_awaitable));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        base::Logf("{}read request body: {}", po.log_prefix, ec.message());
        CloseSocket();
        co_return;
      }
      size_t got = b.size() - parser_->get().body().size;
      if (got == 0) continue;
      std::string out;
      if (chunked_up)
        AppendChunk(out, std::string_view(b.data(), got));
      else
        out.assign(b.data(), got);
      auto [ec2, n2] = co_await asio::async_write(up, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (ec2) {
        co_await fail("write upstream body: " + ec2.message());
        co_return;
      }
    }
    if (chunked_up) {
      static const std::string kLast = "0\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(up, asio::buffer(kLast), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_await fail("write upstream body: " + ec.message());
        co_return;
      }
    }
  }
  // Answer head.
  beast::flat_buffer ubuf;
  bhttp::response_parser<bhttp::buffer_body> rp;
  rp.body_limit(boost::none);
  rp.header_limit(1 << 20);
  bool head_req = parser_->get().method() == bhttp::verb::head;
  if (head_req) rp.skip(true);
  if (po.response_header_timeout.count() > 0)
    up.expires_after(po.response_header_timeout);
  else
    up.expires_never();
  {
    auto [ec, n] = co_await bhttp::async_read_header(up, ubuf, rp, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_await fail("read upstream answer: " + ec.message());
      co_return;
    }
  }
  up.expires_never();
  auto& res = rp.get();
  int status = int(res.result_int());
  Headers out_h;
  Headers in_h;
  for (auto& f : res) in_h.Add(std::string(f.name_string()), std::string(f.value()));
  bool upgrade = status == 101 && job.upgrade;
  for (auto& [k, v] : in_h.All()) {
    if (!upgrade && internal::IsHopByHop(k, in_h)) continue;
    bool strip = false;
    for (auto& s : po.strip_response_headers)
      if (beast::iequals(s, k)) strip = true;
    if (!strip) out_h.Add(k, v);
  }
  if (upgrade) {
    std::string head = Head(101, out_h);
    answered = true;
    Lowest().expires_never();
    auto [ec, n] = co_await asio::async_write(S(), asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      CloseSocket();
      co_return;
    }
    // A byte pipe both ways until either side ends; no time limits apply.
    auto pipe_down = [&]() -> asio::awaitable<void> {
      if (ubuf.size() > 0) {
        auto [e, k] = co_await asio::async_write(S(), ubuf.data(), asio::as_tuple(asio::use_awaitable));
        if (e) co_return;
        ubuf.consume(ubuf.size());
      }
      std::vector<char> b(32768);
      for (;;) {
        auto [e, k] = co_await up.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
        if (e) break;
        auto [e2, k2] = co_await asio::async_write(S(), asio::buffer(b.data(), k), asio::as_tuple(asio::use_awaitable));
        if (e2) break;
      }
      beast::error_code ignore;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ignore);
    };
    auto pipe_up = [&]() -> asio::awaitable<void> {
      if (buf_.size() > 0) {
        auto [e, k] = co_await asio::async_write(up, buf_.data(), asio::as_tuple(asio::use_awaitable));
        if (e) co_return;
        buf_.consume(buf_.size());
      }
      std::vector<char> b(32768);
      for (;;) {
        auto [e, k] = co_await S().async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
        if (e) break;
        auto [e2, k2] = co_await asio::async_write(up, asio::buffer(b.data(), k), asio::as_tuple(asio::use_awaitable));
        if (e2) break;
      }
      beast::error_code ignore;
      up.socket().shutdown(tcp::socket::shutdown_send, ignore);
    };
    // Both directions share this strand; the pipe ends when both have.
    auto done = std::make_shared<asio::steady_timer>(Executor(), Clock::time_point::max());
    auto remaining = std::make_shared<int>(2);
    auto finish_one = [done, remaining](std::exception_ptr) {
      if (--*remaining == 0) done->cancel();
    };
    asio::co_spawn(Executor(), pipe_down(), finish_one);
    asio::co_spawn(Executor(), pipe_up(), finish_one);
    co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
    CloseSocket();
    up.close();
    co_return;
  }
  bool body = BodyAllowed(status, head_req ? "HEAD" : "GET");
  bool framed = true;
  bool chunked_down = false;
  if (body) {
    if (auto cl = rp.content_length()) {
      out_h.Set("Content-Length", std::to_string(*cl));
    } else if (parser_->get().version() >= 11) {
      out_h.Set("Transfer-Encoding", "chunked");
      chunked_down = true;
      if (!rp.chunked()) framed = false;  // read to end of stream
    } else {
      framed = false;
      client_keep = false;
    }
  } else if (head_req) {
    if (auto cl = rp.content_length()) out_h.Set("Content-Length", std::to_string(*cl));
  }
  if (!rp.chunked() && !rp.content_length() && body) framed = false;
  bool keep = client_keep && !srv_->shutting_down;
  if (!keep) out_h.Set("Connection", "close");
  if (!out_h.Has("Date")) out_h.Set("Date", CachedDate());
  std::string head = Head(status, out_h, parser_->get().version());
  answered = true;
  SetWriteExpiry();
  {
    auto [ec, n] = co_await asio::async_write(S(), asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      CloseSocket();
      co_return;
    }
  }
  bool ok = true;
  if (body && !rp.is_done()) {
    std::vector<char> b(65536);
    while (!rp.is_done()) {
      rp.get().body().data = b.data();
      rp.get().body().size = b.size();
      auto [ec, _] = co_await bhttp::async_read_some(up, ubuf, rp, asio::as_tuple(asio::use_awaitable));
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = b.size() - rp.get().body().size;
      if (got > 0) {
        std::string out;
        if (chunked_down)
          AppendChunk(out, std::string_view(b.data(), got));
        else
          out.assign(b.data(), got);
        SetWriteExpiry();
        auto [ec2, n2] = co_await asio::async_write(S(), asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        if (ec2) {
          ok = false;
          break;
        }
      }
      if (ec == bhttp::error::end_of_stream || (ec == asio::error::eof && !framed)) break;
      if (ec) {
        base::Logf("{}read upstream body: {}", po.log_prefix, ec.message());
        ok = false;
        break;
      }
    }
  }
  up.close();
  if (ok && chunked_down) {
    static const std::string kLast = "0\r\n\r\n";
    SetWriteExpiry();
    auto [ec, n] = co_await asio::async_write(S(), asio::buffer(kLast), asio::as_tuple(asio::use_awaitable));
    if (ec) ok = false;
  }
  if (!ok || !keep) {
    CloseSocket();
    co_return;
  }
  co_await ReadNext();
}

}  // namespace

base::Result<size_t> ConnReadBody(ConnState& c, char* buf, size_t n) {
  if (c.body_done) return size_t(0);
  return c.ReadBody(buf, n);
}

void Server::Impl::Accept() {
  auto self = shared_from_this();
  acceptor.async_accept(asio::make_strand(io), [self](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      base::Logf("[{}] accept: {}", self->opts.name, ec.message());
      // Out of descriptors and similar: back off a little instead of spinning.
      auto t = std::make_shared<asio::steady_timer>(self->io, std::chrono::milliseconds(50));
      t->async_wait([self, t](beast::error_code) {
        if (self->acceptor.is_open()) self->Accept();
      });
      return;
    }
    beast::error_code e2;
    auto ep = sock.remote_endpoint(e2);
    std::string remote = e2 ? std::string() : internal::FormatEndpoint(ep);
    sock.set_option(tcp::no_delay(true), e2);
    if (self->opts.on_connection && !self->opts.on_connection(remote)) {
      sock.close(e2);
    } else if (self->shutting_down) {
      sock.close(e2);
    } else if (self->opts.certificate) {
      std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(self, std::move(sock), remote)->Go();
    } else {
      std::make_shared<Conn<beast::tcp_stream>>(self, std::move(sock), remote)->Go();
    }
    self->Accept();
  });
}

void Server::Impl::StopIo() {
  guard.reset();
  // Let closed sockets finish their handlers so nothing keeps this alive;
  // then stop whatever still waits (sessions their owners keep open).
  auto until = Clock::now() + std::chrono::seconds(1);
  while (!io.stopped() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  io.stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
}

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(handler), std::move(opts))) {}

Server::~Server() { Close(); }

base::Status Server::Listen(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Fail("listen {}: missing port", address);
  std::string host = address.substr(0, colon);
  int port = 0;
  try {
    port = std::stoi(address.substr(colon + 1));
  } catch (...) {
    return base::Fail("listen {}: bad port", address);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  asio::ip::address addr = host.empty() ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::make_address(host, ec);
  if (ec) return base::Fail("listen {}: {}", address, ec.message());
  tcp::endpoint ep(addr, uint16_t(port));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec) return base::Fail("listen {}: {}", address, ec.message());
  if (ep.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) {
    a.close();
    return base::Fail("listen {}: {}", address, ec.message());
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return base::Fail("listen {}: {}", address, ec.message());
  }
  return base::Ok();
}

base::Status Server::ListenFd(int fd) {
  beast::error_code ec;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl_->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return base::Fail("listen fd: {}", ec.message());
  return base::Ok();
}

int Server::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

base::Status Server::Start() {
  if (!impl_->acceptor.is_open()) return base::Fail("start: not listening");
  if (impl_->started.exchange(true)) return base::Fail("start: already started");
  impl_->guard.emplace(impl_->io.get_executor());
  impl_->Accept();
  int n = impl_->opts.io_threads > 0 ? impl_->opts.io_threads : int(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; i++) impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
  return base::Ok();
}

bool Server::Shutdown(std::chrono::milliseconds deadline) {
  auto& im = *impl_;
  std::lock_guard l(im.stop_mu);
  if (im.stopped) return true;
  auto until = Clock::now() + deadline;
  im.shutting_down = true;
  asio::post(im.io, [&im] {
    beast::error_code ec;
    im.acceptor.close(ec);
  });
  im.registry.ForEach([](Tracked* t) { t->BeginShutdown(); });
  bool clean = !im.started || im.registry.WaitEmpty(until);
  im.registry.ForEach([](Tracked* t) { t->ForceClose(); });
  im.registry.WaitEmpty(Clock::now() + std::chrono::seconds(2));
  im.StopIo();
  im.stopped = true;
  return clean;
}

void Server::Close() {
  auto& im = *impl_;
  std::lock_guard l(im.stop_mu);
  if (im.stopped) return;
  im.shutting_down = true;
  if (im.started) {
    asio::post(im.io, [&im] {
      beast::error_code ec;
      im.acceptor.close(ec);
    });
    im.registry.ForEach([](Tracked* t) { t->ForceClose(); });
    im.registry.WaitEmpty(Clock::now() + std::chrono::seconds(2));
  } else {
    beast::error_code ec;
    im.acceptor.close(ec);
  }
  im.StopIo();
  im.stopped = true;
}

size_t Server::Connections() const { return impl_->registry.Count(); }

}  // namespace net
