// HTTP/2 on a TLS connection whose handshake chose "h2". The session's
// frames are read, parsed and written on the connection's I/O thread; each
// request stream runs the server's handler on a worker, as a request of
// HTTP/1.1 does. A stream's body and answer pass between the two threads
// through the stream's own buffers, bounded both ways: the client's send
// window only opens as far as the handler has read, and a handler that
// writes faster than the client takes waits.
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <strings.h>
#include <unistd.h>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/net/conn.h"

namespace net::internal {
namespace {

// Answer bytes a handler may have queued before its writes wait.
constexpr size_t kMaxQueued = 1 << 20;
// Initial per-stream window sent in SETTINGS (1 << 20 = 1048576 bytes). Automatic window updates
// are off, so a client can have at most this many body bytes per stream that no handler has read
// yet.
constexpr int32_t kWindow = 1 << 20;

// One request stream. The I/O thread fills `in` and drains `out`; the
// handler's worker does the opposite. Everything below mu.
class H2Stream final : public ConnState, public std::enable_shared_from_this<H2Stream> {
 public:
  // The stream holds its session, so Post and Srv stay usable from the worker even after the I/O
  // side has dropped the stream from streams_.
  H2Stream(std::shared_ptr<H2Session> s, int32_t id) : session_(std::move(s)), id_(id) {}

  // ConnState, from the handler's worker.
  base::Result<size_t> ReadBody(char* buf, size_t n) override;
  // Raw writes and Finish have no meaning on a stream. An answer goes out only through Respond and
  // Data.
  base::Status Send(std::string) override { return base::Fail("http2: no raw writes"); }
  void Finish(std::string, bool) override {}
  base::Result<std::shared_ptr<EventStream>> StartEventStream(std::string, const EventStreamOptions&) override {
    return base::Fail("event streams need HTTP/1.1");
  }
  base::Result<std::shared_ptr<WebSocket>> Upgrade(const Request&, const UpgradeOptions&, std::string*) override {
    return base::Fail("websocket: needs HTTP/1.1");
  }
  // Runs the exchange on the calling worker: the stream carries no upgrade.
  void StartProxy(ProxyJob job) override;
  bool ShuttingDown() const override;

  // The answer's head; end: no body follows.
  base::Status Respond(int status, const Headers& h, bool end);
  // Body bytes; end: the last of them. Waits while too much is queued.
  base::Status Data(std::string bytes, bool end);
  // Ends the stream with an error, for an answer that broke off.
  void Reset();
  // True once Respond has been entered, even before its posted submit has run. H2Writer::Finish
  // and StartProxy's error path use it to learn whether a head has already gone out.
  bool Responded() {
    std::lock_guard l(mu_);
    return responded_;
  }

  // I/O thread.
  void OnData(const uint8_t* p, size_t n) {
    std::lock_guard l(mu_);
    in_.append(reinterpret_cast<const char*>(p), n);
    cv_.notify_all();
  }
  void OnEnd() {
    std::lock_guard l(mu_);
    in_end_ = true;
    cv_.notify_all();
  }
  // Wakes both ReadBody and Data, so a worker blocked on a vanished stream fails at once instead
  // of waiting out its timeout.
  void OnClose() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // nghttp2's data-provider callback, run inside mem_send. With nothing queued and no end yet, it
  // defers and sets deferred_, so the next Data call posts resume_data. Otherwise it copies at
  // most len bytes: with 70000 queued and len 16384, it sends 16384 and leaves 53616. EOF is
  // flagged only when the buffer empties after out_end_ is set. The notify wakes a Data call
  // waiting for the queue to shrink.
  ssize_t ReadOut(uint8_t* buf, size_t len, uint32_t* flags) {
    std::lock_guard l(mu_);
    if (out_.empty() && !out_end_) {
      deferred_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(len, out_.size());
    std::memcpy(buf, out_.data(), n);
    out_.erase(0, n);
    if (out_.empty() && out_end_) *flags |= NGHTTP2_DATA_FLAG_EOF;
    cv_.notify_all();
    return ssize_t(n);
  }
  int32_t Id() const { return id_; }

 private:
  std::shared_ptr<H2Session> session_;
  const int32_t id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string in_;
  bool in_end_ = false, closed_ = false;
  std::string out_;
  // deferred_: nghttp2 holds this stream's data provider paused until resume_data is called.
  // responded_: a head has been handed to Respond.
  bool out_end_ = false, deferred_ = false, responded_ = false;
};

// The I/O thread's record of one stream in streams_. dispatched stops a second HEADERS frame on
// the same stream, such as trailers, from starting the handler again.
struct PendingRequest {
  std::shared_ptr<H2Stream> stream;
  std::shared_ptr<Request> req;
  bool dispatched = false;
};

}  // namespace

// The HTTP/2 side of one connection; lives on the connection's I/O thread,
// reached from workers only through Post.
class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  explicit H2Session(std::shared_ptr<Conn> c) : conn_(std::move(c)) {}
  // s_ is set only when Run created a session, so a failed or never-run setup frees nothing.
  ~H2Session() {
    if (s_) nghttp2_session_del(s_);
  }

  asio::awaitable<void> Run();

  // Runs fn on the I/O thread with the session, then sends what it queued.
  // False when the server's loops have ended.
  bool Post(std::function<void(nghttp2_session*)> fn) {
    auto self = shared_from_this();
    return conn_->srv_->ToLoop([&] {
      asio::post(conn_->Executor(), [self, fn = std::move(fn)] {
        if (self->done_) return;
        fn(self->s_);
        self->Pump();
      });
    });
  }
  Server::Impl& Srv() { return *conn_->srv_; }

 private:
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* u);
  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int OnChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u);
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* u);

  void Dispatch(PendingRequest& p, bool body_done);
  // Moves the session's output to the socket, one write at a time.
  void Pump();
  asio::awaitable<void> WriteOut(std::shared_ptr<H2Session> self);
  void End();

  std::shared_ptr<Conn> conn_;
  nghttp2_session* s_ = nullptr;
  // Keyed by stream id; an entry lives from request HEADERS until OnClose or End.
  std::map<int32_t, PendingRequest> streams_;
  std::string wbuf_;
  // writing_ is true while a WriteOut coroutine runs, so only one socket write is ever in flight.
  // done_ is set only by End.
  bool writing_ = false, done_ = false;
};

namespace {

bool H2Stream::ShuttingDown() const { return session_->Srv().shutting_down; }

// Waits for bytes, the end of the body, or a close; the wait is bounded by read_timeout when that
// is positive. It returns 0 only for a clean end with nothing buffered, and bytes still buffered
// are returned even after a close.
base::Result<size_t> H2Stream::ReadBody(char* buf, size_t n) {
  auto limit = session_->Srv().opts.read_timeout;
  std::unique_lock l(mu_);
  auto ready = [&] { return !in_.empty() || in_end_ || closed_; };
  if (limit.count() > 0) {
    if (!cv_.wait_for(l, limit, ready)) return base::Fail("read body: timeout");
  } else {
    cv_.wait(l, ready);
  }
  if (in_.empty()) {
    if (in_end_) return size_t(0);
    return base::Fail("read body: stream closed");
  }
  size_t k = std::min(n, in_.size());
  std::memcpy(buf, in_.data(), k);
  in_.erase(0, k);
  l.unlock();
  // Only now may the client send as much again.
  session_->Post([id = id_, k](nghttp2_session* s) { nghttp2_session_consume(s, id, k); });
  return k;
}

// The flags are set under the lock before posting, so Responded, and ReadOut when end is true,
// already see them.
base::Status H2Stream::Respond(int status, const Headers& h, bool end) {
  {
    std::lock_guard l(mu_);
    if (closed_) return base::Fail("write: stream closed");
    responded_ = true;
    if (end) out_end_ = true;
  }
  // Field names go lower case; the connection's own fields have no place here.
  auto fields = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  fields->emplace_back(":status", std::to_string(status));
  for (auto& [k, v] : h.All()) {
    if (IsHopByHop(k, h)) continue;
    std::string name = k;
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    fields->emplace_back(std::move(name), v);
  }
  auto self = shared_from_this();
  // The fields live in a shared vector because the closure runs later on the I/O thread, and
  // nghttp2_nv only points into those strings. With end set, no data provider is given, so the
  // response HEADERS carries END_STREAM.
  bool posted = session_->Post([self, fields, end](nghttp2_session* s) {
    std::vector<nghttp2_nv> nv;
    for (auto& [k, v] : *fields)
      nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider dp{};
    dp.source.ptr = self.get();
    dp.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src,
                          void*) -> ssize_t { return static_cast<H2Stream*>(src->ptr)->ReadOut(buf, len, flags); };
    nghttp2_submit_response(s, self->id_, nv.data(), nv.size(), end ? nullptr : &dp);
  });
  if (!posted) return base::Fail("write: server stopped");
  return base::Ok();
}

// Queues the bytes and, if ReadOut had deferred, posts resume_data so nghttp2 asks again. It then
// waits while more than kMaxQueued remains: with 1200000 queued, it returns once 151424 bytes have
// gone out. A close with bytes still queued fails.
base::Status H2Stream::Data(std::string bytes, bool end) {
  std::unique_lock l(mu_);
  if (closed_) return base::Fail("write: stream closed");
  out_ += bytes;
  if (end) out_end_ = true;
  bool resume = deferred_;
  deferred_ = false;
  // mu_ is released before Post and retaken for the wait, so the I/O thread's ReadOut can take it
  // meanwhile.
  l.unlock();
  if (resume && !session_->Post([id = id_](nghttp2_session* s) { nghttp2_session_resume_data(s, id); }))
    return base::Fail("write: server stopped");
  l.lock();
  auto limit = session_->Srv().opts.write_timeout;
  auto drained = [&] { return out_.size() <= kMaxQueued || closed_; };
  if (limit.count() > 0) {
    if (!cv_.wait_for(l, limit, drained)) return base::Fail("write: timeout");
  } else {
    cv_.wait(l, drained);
  }
  if (closed_ && !out_.empty()) return base::Fail("write: stream closed");
  return base::Ok();
}

// Posts RST_STREAM with INTERNAL_ERROR; a failed Post is not reported.
void H2Stream::Reset() {
  session_->Post(
      [id = id_](nghttp2_session* s) { nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR); });
}

// The answer of a handler on an HTTP/2 stream.
class H2Writer final : public ResponseWriter {
 public:
  H2Writer(std::shared_ptr<H2Stream> s, const Request& r) : s_(std::move(s)), head_(r.method == "HEAD") {}
  Headers& Header() override { return headers_; }
  // Only the first status set before the head goes out counts; Status falls back to 200.
  void WriteHeader(int status) override {
    if (!sent_ && status_ == 0) status_ = status;
  }
  // Bodies that BodyAllowed rejects for this status and method are dropped. Others are buffered
  // until 64 KiB (65536 bytes) and then flushed.
  base::Status Write(std::string_view data) override {
    if (!BodyAllowed(Status(), head_ ? "HEAD" : "GET")) return base::Ok();
    buf_ += data;
    if (buf_.size() >= (64 << 10)) return Flush();
    return base::Ok();
  }
  // The head is sent once, with end false so a data provider is attached, and gets a Date unless
  // the handler set one.
  base::Status Flush() override {
    if (!sent_) {
      sent_ = true;
      if (!headers_.Has("Date")) headers_.Set("Date", CachedDate());
      if (auto st = s_->Respond(Status(), headers_, false); !st) return st;
    }
    if (buf_.empty()) return base::Ok();
    return s_->Data(std::exchange(buf_, {}), false);
  }
  bool HeaderSent() const override { return sent_; }
  int Status() const override { return status_ ? status_ : 200; }
  base::Result<std::shared_ptr<EventStream>> StartEventStream(const EventStreamOptions& o) override {
    return s_->StartEventStream("", o);
  }
  base::Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(const Request& r, const UpgradeOptions& o) override {
    return s_->Upgrade(r, o, nullptr);
  }
  std::shared_ptr<ConnState> Conn() override { return s_; }

  // After the handler: the rest of the answer, unless the proxy gave it.
  void Finish() {
    if (!sent_ && s_->Responded()) return;
    if (!sent_) {
      sent_ = true;
      if (!headers_.Has("Date")) headers_.Set("Date", CachedDate());
      if (!headers_.Has("Content-Length")) headers_.Set("Content-Length", std::to_string(buf_.size()));
      (void)s_->Respond(Status(), headers_, buf_.empty());
      if (buf_.empty()) return;
    }
    (void)s_->Data(std::exchange(buf_, {}), true);
  }

 private:
  std::shared_ptr<H2Stream> s_;
  bool head_;
  Headers headers_;
  int status_ = 0;
  bool sent_ = false;
  std::string buf_;
};

// The upstream's answer, read by the worker that forwards a stream.
void H2Stream::StartProxy(ProxyJob job) {
  const auto& prefix = job.opts->log_prefix;
  // Once a head is out the status cannot change, so a failure then resets the stream instead of
  // sending 502.
  auto answer502 = [&](std::string_view why) {
    base::Logf("{}{}", prefix, why);
    if (!Responded()) {
      Headers h;
      h.Set("Content-Length", "0");
      (void)Respond(502, h, true);
    } else {
      Reset();
    }
  };
  // The exchange runs with blocking calls on a private io_context, on the worker thread.
  asio::io_context io;
  auto sock = SocketFromFd(io.get_executor(), job.upstream_fd);
  if (!sock) return answer502(sock.error().message());
  beast::error_code ec;
  asio::write(*sock, asio::buffer(job.head), ec);
  if (ec) return answer502(fmt::format("write upstream: {}", ec.message()));

  // Scans the forwarded head for a Transfer-Encoding line naming chunked, matching the name
  // case-insensitively. If found, each body piece is framed as a chunk and a final zero chunk
  // follows.
  bool chunked = false;
  for (std::string_view h = job.head; !h.empty();) {
    auto line = h.substr(0, h.find("\r\n"));
    if (strncasecmp(line.data(), "Transfer-Encoding:", 18) == 0 && line.find("chunked") != std::string_view::npos)
      chunked = true;
    // The min handles a last line with no CRLF, where line.size() + 2 would exceed what is left.
    h.remove_prefix(std::min(h.size(), line.size() + 2));
  }
  char b[16384];
  for (;;) {
    auto n = body_done ? base::Result<size_t>(0) : ReadBody(b, sizeof b);
    if (!n) return answer502(fmt::format("read request body: {}", n.error().message()));
    if (*n == 0) break;
    std::string piece;
    if (chunked)
      AppendChunk(piece, {b, *n});
    else
      piece.assign(b, *n);
    asio::write(*sock, asio::buffer(piece), ec);
    if (ec) return answer502(fmt::format("write upstream: {}", ec.message()));
  }
  if (chunked) {
    asio::write(*sock, asio::buffer(std::string_view("0\r\n\r\n")), ec);
    if (ec) return answer502(fmt::format("write upstream: {}", ec.message()));
  }

  beast::flat_buffer fb;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> p;
  for (;;) {  // interim answers (100 Continue) are not passed on
    p.emplace();
    p->body_limit(boost::none);
    bhttp::read_header(*sock, fb, *p, ec);
    if (ec) return answer502(fmt::format("read upstream answer: {}", ec.message()));
    int st = int(p->get().result_int());
    // A final status, below 100 or 200 and above, ends the loop; anything in 100 to 199 is read
    // past.
    if (st < 100 || st >= 200) break;
  }
  auto& msg = p->get();
  Headers h;
  for (auto& f : msg) h.Add(std::string(f.name_string()), std::string(f.value()));
  for (auto& name : job.opts->strip_response_headers) h.Del(name);
  // If the parser is already done after the head, as for Content-Length: 0, the head alone ends
  // the stream.
  bool end = p->is_done();
  if (auto st = Respond(int(msg.result_int()), h, end); !st || end) return;
  for (;;) {
    msg.body().data = b;
    msg.body().size = sizeof b;
    bhttp::read(*sock, fb, *p, ec);
    // need_buffer only means b is full, so the bytes read are forwarded and reading goes on.
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = sizeof b - msg.body().size;
    bool last = !ec && p->is_done();
    if (ec && ec != bhttp::error::end_of_stream) {
      base::Logf("{}read upstream body: {}", prefix, ec.message());
      return Reset();
    }
    // An end with zero new bytes still sends an empty Data, so end of stream reaches the client.
    if (got > 0 || last || ec) {
      if (auto st = Data(std::string(b, got), last || ec); !st) return;
    }
    if (last || ec) return;
  }
}

}  // namespace

// Only request HEADERS create a record; trailers and other HEADERS categories are ignored here.
int H2Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) {
  auto* self = static_cast<H2Session*>(u);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  PendingRequest p;
  p.stream = std::make_shared<H2Stream>(self->shared_from_this(), f->hd.stream_id);
  p.req = std::make_shared<Request>();
  p.req->version = 20;
  p.req->remote_addr = self->conn_->remote_;
  p.req->tls = true;
  p.req->server_name = self->conn_->sni_;
  self->streams_[f->hd.stream_id] = std::move(p);
  return 0;
}

// Known pseudo-headers fill the request's fields, unknown ones are dropped, and ordinary fields
// are added as received.
int H2Session::OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void* u) {
  auto* self = static_cast<H2Session*>(u);
  auto it = self->streams_.find(f->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  Request& r = *it->second.req;
  std::string_view k(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (k == ":method")
    r.method = std::move(v);
  else if (k == ":path")
    r.target = std::move(v);
  else if (k == ":authority")
    r.host = std::move(v);
  else if (!k.starts_with(":"))
    r.headers.Add(k, v);
  return 0;
}

int H2Session::OnFrame(nghttp2_session*, const nghttp2_frame* f, void* u) {
  auto* self = static_cast<H2Session*>(u);
  auto it = self->streams_.find(f->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  // On the first HEADERS, END_STREAM marks the body ended before Dispatch, so a bodyless request's
  // ReadBody returns 0 at once. A later END_STREAM, on the last DATA frame or trailers, ends the
  // body the same way.
  bool end = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (f->hd.type == NGHTTP2_HEADERS && !it->second.dispatched) {
    if (end) it->second.stream->OnEnd();
    self->Dispatch(it->second, end);
  } else if (end) {
    it->second.stream->OnEnd();
  }
  return 0;
}

int H2Session::OnChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
  auto* self = static_cast<H2Session*>(u);
  auto it = self->streams_.find(id);
  if (it != self->streams_.end()) it->second.stream->OnData(data, len);
  return 0;
}

// Wakes the stream's waiters and forgets it. The worker keeps running on its own reference.
int H2Session::OnClose(nghttp2_session*, int32_t id, uint32_t, void* u) {
  auto* self = static_cast<H2Session*>(u);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  it->second.stream->OnClose();
  self->streams_.erase(it);
  return 0;
}

// Host comes from :authority, or else from the Host field. Content-Length counts only when it
// parses as a non-negative integer.
void H2Session::Dispatch(PendingRequest& p, bool body_done) {
  p.dispatched = true;
  auto req = p.req;
  if (req->host.empty()) req->host = req->headers.Get("Host");
  if (!req->headers.Has("Host")) req->headers.Set("Host", req->host);
  if (auto cl = req->headers.Get("Content-Length"); !cl.empty())
    if (auto n = base::ParseInt(cl); n && *n >= 0) req->content_length = uint64_t(*n);
  p.stream->body_done = body_done;
  // A body without a length is framed by the stream's end; a request passed
  // on as HTTP/1.1 needs it chunked.
  if (!body_done && !req->content_length) req->headers.Set("Transfer-Encoding", "chunked");
  SetPath(*req);
  auto stream = p.stream;
  auto* srv = conn_->srv_.get();
  // keep holds the server for the task's lifetime. req->conn points at the stream only while the
  // handler runs. A handler exception becomes a 500 unless a head is already out, and Finish then
  // ends the answer.
  srv->pool.Submit([stream, req, srv, keep = conn_->srv_] {
    H2Writer w(stream, *req);
    req->conn = stream;
    try {
      srv->handler(*req, w);
    } catch (const std::exception& e) {
      base::Logf("[{}] handler for {} {} threw: {}", srv->opts.name, req->method, req->path, e.what());
      if (!w.HeaderSent()) Error(w, 500, "Internal Server Error");
    }
    req->conn.reset();
    w.Finish();
  });
}

// Collects all pending frames into wbuf_; a negative result from mem_send ends the session. The
// idle flag follows whether any stream is open. The session also ends when shutdown finds no
// streams and no write, or when nghttp2 wants neither to read nor to write.
void H2Session::Pump() {
  if (done_) return;
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(s_, &data);
    if (n < 0) {
      End();
      return;
    }
    if (n == 0) break;
    wbuf_.append(reinterpret_cast<const char*>(data), size_t(n));
  }
  if (!writing_ && !wbuf_.empty()) {
    writing_ = true;
    asio::co_spawn(conn_->Executor(), WriteOut(shared_from_this()), asio::detached);
  }
  conn_->idle_ = streams_.empty();
  if ((conn_->srv_->shutting_down && streams_.empty() && !writing_) ||
      (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_) && !writing_))
    End();
}

asio::awaitable<void> H2Session::WriteOut(std::shared_ptr<H2Session> self) {
  (void)self;  // keeps the session alive while the coroutine runs
  // Each pass takes all of wbuf_, so frames queued during a write go out in the next one.
  while (!wbuf_.empty() && !done_) {
    std::string out = std::exchange(wbuf_, {});
    conn_->SetWriteExpiry();
    auto [ec, n] = co_await asio::async_write(conn_->S(), asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      End();
      co_return;
    }
  }
  writing_ = false;
  // Pump runs again after the last write, to send anything queued meanwhile and to check whether
  // the session should end.
  Pump();
}

// Runs once. It closes every stream so blocked workers return, then closes the socket, which stops
// Run's pending read.
void H2Session::End() {
  if (done_) return;
  done_ = true;
  for (auto& [id, p] : streams_) p.stream->OnClose();
  streams_.clear();
  conn_->CloseSocket();
}

asio::awaitable<void> H2Session::Run() {
  auto self = shared_from_this();
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // With automatic window updates off, flow-control credit comes only from ReadBody's consume
  // calls.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&s_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    s_ = nullptr;
    conn_->CloseSocket();
    co_return;
  }
  // At most 100 concurrent streams, with kWindow as each stream's initial window; the Pump below
  // sends these SETTINGS.
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kWindow)}};
  nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  Pump();

  auto& o = conn_->srv_->opts;
  std::vector<char> buf(16384);
  while (!done_) {
    // The idle limit applies only while no stream is open, and falls back to read_timeout when
    // idle_timeout is zero. Otherwise the timer never fires, so long streams are not cut off.
    auto idle = o.idle_timeout.count() > 0 ? o.idle_timeout : o.read_timeout;
    if (streams_.empty() && idle.count() > 0)
      conn_->Lowest().ExpiresIdleAfter(idle);
    else
      conn_->Lowest().expires_never();
    auto [ec, n] = co_await conn_->S().async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || done_) break;
    ssize_t used = nghttp2_session_mem_recv(s_, reinterpret_cast<const uint8_t*>(buf.data()), n);
    // A negative result is an error from mem_recv, and the session ends.
    if (used < 0) break;
    Pump();
  }
  End();
}

asio::awaitable<void> Conn::RunH2() {
  // The session lives through Run and through the references that posted work and WriteOut hold.
  auto s = std::make_shared<H2Session>(shared_from_this());
  co_await s->Run();
}

}  // namespace net::internal
