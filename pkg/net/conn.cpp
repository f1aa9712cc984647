/*
 * Serves HTTP/1.1 on one server connection, which stays on a single I/O loop for its life. Run
 * performs the TLS handshake, reading the ClientHello itself so the certificate can be chosen on a
 * worker. It then either goes to RunH2 or calls ReadNext, which reads a request header, and
 * Dispatch hands the request to the loop handler or the worker pool. Worker threads call ReadBody,
 * Send, SendFile, Finish and StartProxy; each moves its work onto the loop through ToLoop, and the
 * blocking ones wait on a future. FinishCo writes the answer, drains any unread body and calls
 * ReadNext again for keep-alive. Per-request read and write deadlines are applied as expiry times
 * on the lowest socket.
 */
#include "pkg/net/conn.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstring>

#include <future>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "pkg/base/log.h"

namespace net {

base::Result<size_t> ConnReadBody(ConnState& c, char* buf, size_t n) {
  // body_done is set by Dispatch for a request without a body, or after ReadBodyCo has returned 0.
  // Later calls then return 0 without a round trip to the loop.
  if (c.body_done) return size_t(0);
  return c.ReadBody(buf, n);
}

namespace internal {

namespace {
template <class Fields>
std::string MakeHead(int status, const Fields& fields, int version) {
  std::string_view text = StatusText(status);
  size_t size = text.size() + 20;
  for (auto& [k, v] : fields) size += k.size() + v.size() + 4;
  std::string s;
  s.reserve(size);
  s += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char code[16];
  s.append(code, std::to_chars(code, code + sizeof code, status).ptr);
  s += ' ';
  s += text;
  s += "\r\n";
  for (auto& [k, v] : fields) {
    s += k;
    s += ": ";
    s += v;
    s += "\r\n";
  }
  s += "\r\n";
  return s;
}
}  // namespace

std::string Head(int status, const Headers& h, int version) { return MakeHead(status, h.All(), version); }

std::string Head(int status, std::span<const HeadField> fields, int version) {
  return MakeHead(status, fields, version);
}

std::string CachedDate() {
  // Per-thread state needs no lock. The text is rebuilt only when the whole-second clock value
  // changes, and the caller gets its own copy.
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
  // An empty chunk would be "0\r\n\r\n", which ends a chunked body, so empty data writes nothing.
  // For example, 26 bytes of data write "1a\r\n", the data, then "\r\n".
  if (data.empty()) return;
  out += fmt::format("{:x}\r\n", data.size());
  out += data;
  out += "\r\n";
}

bool BodyAllowed(int status, const std::string& method) {
  // HEAD answers and 1xx, 204 and 304 statuses never carry a body.
  return method != "HEAD" && !(status >= 100 && status < 200) && status != 204 && status != 304;
}

Conn::Conn(std::shared_ptr<Server::Impl> srv, tcp::socket sock, std::string remote, bool tls)
    : srv_(std::move(srv)),
      ex_(sock.get_executor()),
      tls_(tls),
      tcp_(std::in_place, std::move(sock)),
      remote_(std::move(remote)) {
  // Registered from construction. Untrack removes the connection exactly once, whether CloseSocket
  // or the destructor gets there first.
  srv_->registry.Add(this);
}

Conn::~Conn() { Untrack(); }

void Conn::Untrack() {
  if (!untracked_.exchange(true)) srv_->registry.Remove(this);
}

void Conn::CloseSocket() {
  // Once the stream exists, the transport is told to close first. Then both directions are shut
  // down and the lowest socket is closed. Before that point, only the raw TCP socket exists and is
  // closed.
  if (stream_) {
    stream_->GetTransport().CloseNotify();
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close();
  } else if (tcp_) {
    tcp_->close();
  }
  Untrack();
}

// Run gets a shared_ptr to this, so the Conn lives at least as long as the coroutine.
void Conn::Go() { asio::co_spawn(Executor(), Run(shared_from_this()), asio::detached); }

base::Result<size_t> Conn::ReadBody(char* buf, size_t n) {
  // A loop thread that waited on this future would block the very loop that must fulfil it. The
  // post lambda runs inside ToLoop, so capturing f, buf and n by reference is valid there.
  if (t_on_loop) return base::Fail("read body: not from the I/O thread");
  std::future<base::Result<size_t>> f;
  if (!srv_->ToLoop([&] { f = asio::co_spawn(Executor(), ReadBodyCo(buf, n), asio::use_future); }))
    return base::Fail("read body: server stopped");
  return f.get();
}

base::Status Conn::Send(std::string bytes) {
  if (t_on_loop) return base::Fail("write: not from the I/O thread");
  std::future<base::Status> f;
  // bytes is moved into the coroutine, and the worker stays blocked until the write has finished
  // or failed.
  if (!srv_->ToLoop([&] { f = asio::co_spawn(Executor(), SendCo(std::move(bytes)), asio::use_future); }))
    return base::Fail("write: server stopped");
  return f.get();
}

base::Status Conn::SendFile(int fd, int64_t offset, uint64_t len) {
  if (t_on_loop) return base::Fail("write: not from the I/O thread");
  std::future<base::Status> f;
  if (!srv_->ToLoop([&] { f = asio::co_spawn(Executor(), SendFileCo(fd, offset, len), asio::use_future); }))
    return base::Fail("write: server stopped");
  return f.get();
}

void Conn::Finish(std::string bytes, bool keep_alive) {
  // Does not wait for the write. If the loops have ended, the socket is closed on the calling
  // thread instead.
  if (!srv_->ToLoop([&] {
        asio::co_spawn(Executor(), FinishCo(shared_from_this(), std::move(bytes), keep_alive), asio::detached);
      }))
    CloseSocket();  // no loop runs it any more, so this thread may
}

void Conn::StartProxy(ProxyJob job) {
  // Tells the running handler that the connection has been handed over, so its answer is not
  // finished as usual.
  t_handed_over = true;
  if (!srv_->ToLoop([&] { asio::co_spawn(Executor(), ProxyCo(shared_from_this(), std::move(job)), asio::detached); })) {
    // ProxyCo would have owned the upstream descriptor; since it never runs, the descriptor is
    // closed here.
    if (job.upstream_fd >= 0) ::close(job.upstream_fd);
    CloseSocket();
  }
}

void Conn::ForceClose() {
  // The lock fails once the last owner is gone, and then there is nothing to close. Posting keeps
  // the close on the connection's own loop.
  auto self = weak_from_this().lock();
  if (!self) return;
  asio::post(Executor(), [self] { self->CloseSocket(); });
}

void Conn::SetWriteExpiry() {
  // In per-write mode, each write gets a fresh write_timeout. Otherwise every write of one answer
  // shares write_deadline_, and a zero time point means no limit.
  if (srv_->opts.write_timeout_per_write && srv_->opts.write_timeout.count() > 0)
    Lowest().expires_after(srv_->opts.write_timeout);
  else if (write_deadline_ == Clock::time_point{})
    Lowest().expires_never();
  else
    Lowest().expires_at(write_deadline_);
}

void Conn::SetReadExpiry() {
  if (read_deadline_ == Clock::time_point{})
    Lowest().expires_never();
  else
    Lowest().expires_at(read_deadline_);
}

asio::awaitable<void> Conn::Run(std::shared_ptr<Conn> self) {
  (void)self;  // keeps the owner alive while the coroutine runs
  bool ready = true;
  // Without TLS, the stream takes the TCP socket at once and tcp_ is emptied.
  if (tls_) {
    ready = co_await Handshake();
  } else {
    stream_.emplace(std::move(*tcp_));
    tcp_.reset();
  }
  if (!ready) {
    CloseSocket();
    co_return;
  }
  if (tls_) {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_->native_handle(), &proto, &len);
    // Only an ALPN choice of exactly "h2" switches to HTTP/2; anything else, or nothing, stays on
    // HTTP/1.1.
    if (len == 2 && proto[0] == 'h' && proto[1] == '2') {
      co_await RunH2();
      co_return;
    }
  }
  co_await ReadNext();
}

// Reads the ClientHello ourselves so the certificate can be chosen on a
// worker thread (the callback may block for long), then lets OpenSSL run
// the handshake over the bytes already read.
asio::awaitable<bool> Conn::Handshake() {
  // A TLS record header is 5 bytes: type, two version bytes and a two-byte length. Each record
  // body is appended to raw, together with its header, so it can be replayed into OpenSSL. The
  // body is also appended to msg, the handshake message, whose first 4 bytes give its type and a
  // three-byte length. need starts at 4 and becomes 4 plus that length, so the loop collects a
  // ClientHello spread over several records.
  auto& o = srv_->opts;
  tcp_->expires_after(o.handshake_timeout);
  std::string raw, msg;
  size_t need = 4;
  while (msg.size() < need) {
    char hdr[5];
    auto [ec, n] = co_await asio::async_read(*tcp_, asio::buffer(hdr), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    if (hdr[0] != 22) co_return false;  // not a TLS handshake record
    // For example, header bytes 0x02 0x00 give a 512-byte record. If msg then starts 0x01 0x00
    // 0x01 0xfc, need is 4 + 508 = 512 and the loop ends after this one record.
    size_t len = size_t(uint8_t(hdr[3])) << 8 | uint8_t(hdr[4]);
    if (len == 0 || len > 16384 + 2048) co_return false;
    std::string body(len, '\0');
    auto [ec2, n2] = co_await asio::async_read(*tcp_, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return false;
    raw.append(hdr, 5);
    raw += body;
    msg += body;
    if (msg.size() >= 4) need = 4 + (size_t(uint8_t(msg[1])) << 16 | size_t(uint8_t(msg[2])) << 8 | uint8_t(msg[3]));
    if (need > 65536) co_return false;
  }
  sni_ = ServerNameFromClientHello(msg);
  // The callback runs on the worker pool; this connection waits on a timer
  // that the worker cancels when it is done.
  auto result = std::make_shared<std::optional<base::Result<std::shared_ptr<const TlsIdentity>>>>();
  // The timer waits until time_point::max, so it wakes only when cancelled: by the worker's posted
  // result, or by the limit timer below. The result is stored on this loop's thread. The
  // shared_ptrs keep the result and timer alive for a worker that finishes after this coroutine
  // has given up.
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
  // An empty optional means the limit fired before the callback answered; a failed Result means
  // the callback refused.
  if (!*result || !**result) co_return false;  // handshake failures are not logged
  auto id = ***result;
  // Built with the chosen identity's context. identity_ keeps that context alive for as long as
  // the stream. The handshake gets a fresh handshake_timeout.
  stream_.emplace(std::move(*tcp_), ContextOf(*id), o.tls_write_size);
  tcp_.reset();
  identity_ = id;
  RequireTls12(stream_->native_handle());
  Lowest().expires_after(o.handshake_timeout);
  // raw holds the ClientHello bytes already taken from the socket. They are given to OpenSSL
  // first, because the socket will not deliver them again.
  auto [ec, used] = co_await stream_->async_handshake(true, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  co_return true;
}

asio::awaitable<void> Conn::ReadNext() {
  // idle_ stays true only while no request has begun.
  auto self = shared_from_this();
  auto& o = srv_->opts;
  idle_ = true;
  if (srv_->shutting_down) {
    CloseSocket();
    co_return;
  }
  // Bytes already buffered, such as a pipelined next request, skip the wait. Only an empty buffer
  // reads from the socket under the idle limit, which falls back to read_timeout.
  if (buf_.size() == 0) {
    auto idle = o.idle_timeout.count() > 0 ? o.idle_timeout : o.read_timeout;
    if (idle.count() > 0)
      Lowest().ExpiresIdleAfter(idle);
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
  // The read limit counts from the first bytes of this request. The header limit applies only when
  // it is the shorter of the two, and after the header, the request's read deadline is restored.
  read_deadline_ = o.read_timeout.count() > 0 ? Clock::now() + o.read_timeout : Clock::time_point{};
  parser_ = std::make_unique<bhttp::request_parser<bhttp::buffer_body>>();
  parser_->header_limit(uint32_t(o.max_header_bytes));
  // No body limit: the handler reads the body itself through ReadBody.
  parser_->body_limit(boost::none);
  SetReadExpiry();
  if (o.header_timeout.count() > 0 &&
      (o.read_timeout.count() == 0 || o.header_timeout < o.read_timeout))
    Lowest().expires_after(o.header_timeout);
  auto [ec, n] = co_await bhttp::async_read_header(S(), buf_, *parser_, asio::as_tuple(asio::use_awaitable));
  if (!ec && o.header_timeout.count() > 0) SetReadExpiry();
  if (ec) {
    // A header over the limit gets 431. Timeouts, closes, resets and cancellations end silently,
    // and any other parse error gets 400. The error answer has at most 5 seconds to be written.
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
  // The write deadline for the whole answer starts once the header has been read.
  write_deadline_ = o.write_timeout.count() > 0 ? Clock::now() + o.write_timeout : Clock::time_point{};
  Dispatch();
}

asio::awaitable<base::Result<size_t>> Conn::ReadBodyCo(char* out, size_t n) {
  auto self = shared_from_this();
  // "100 Continue" is sent only on the first body read, so a client waiting for it sends its body
  // only once the handler asks.
  if (expect_continue_) {
    expect_continue_ = false;
    static const std::string k100 = "HTTP/1.1 100 Continue\r\n\r\n";
    SetWriteExpiry();
    auto [ec, _] = co_await asio::async_write(S(), asio::buffer(k100), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::Fail("write 100 continue: {}", ec.message());
  }
  // Each call costs the handler's thread a round trip to this one: fill as
  // much of out as the bytes already here allow, but never wait for more
  // once there are some.
  size_t got = 0;
  while (!parser_->is_done() && got < n) {
    if (got > 0 && buf_.size() == 0 && !BytesWaiting()) break;
    // The parser writes body bytes straight into out + got. need_buffer only means that window is
    // full. got is n minus the space left, so with n = 100, a read of 40 bytes leaves size 60 and
    // got becomes 40.
    parser_->get().body().data = out + got;
    parser_->get().body().size = n - got;
    SetReadExpiry();
    auto [ec, _] = co_await bhttp::async_read_some(S(), buf_, *parser_, asio::as_tuple(asio::use_awaitable));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec && got > 0) break;  // the bytes read so far first; the error comes back on the next call
    if (ec == beast::error::timeout) co_return base::Fail("read body: time limit passed");
    if (ec) co_return base::Fail("read body: {}", ec.message());
    got = n - parser_->get().body().size;
  }
  // 0 is returned only once the body is complete and this call read nothing. body_done then spares
  // later calls the round trip.
  if (got > 0) co_return got;
  body_done = true;
  co_return size_t(0);
}

bool Conn::BytesWaiting() {
  // SSL_pending counts bytes OpenSSL has already decrypted, which the socket's own byte count does
  // not show. A plain stream has no SSL object.
  if (SSL* ssl = stream_->native_handle(); ssl && SSL_pending(ssl) > 0) return true;
  beast::error_code ec;
  return Lowest().socket().available(ec) > 0 && !ec;
}

asio::awaitable<base::Status> Conn::SendCo(std::string bytes) {
  auto self = shared_from_this();
  // A write that the socket takes at once completes before an already
  // passed limit fires: check the limit of the whole answer here.
  if (!srv_->opts.write_timeout_per_write && write_deadline_ != Clock::time_point{} && Clock::now() >= write_deadline_)
    co_return base::Fail("write: time limit passed");
  SetWriteExpiry();
  auto [ec, n] = co_await asio::async_write(S(), asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (ec == beast::error::timeout) co_return base::Fail("write: time limit passed");
  if (ec) co_return base::Fail("write: {}", ec.message());
  co_return base::Ok();
}

namespace {

// sendfile has no MSG_NOSIGNAL: a peer gone meanwhile would raise SIGPIPE,
// which ends the process unless someone ignores it. Held back on this
// thread around the call, and taken back if the call raised it (a call
// that sent only part may have: it reports the bytes, not the error).
ssize_t SendFileNoSignal(int sock, int fd, off_t* offset, size_t n) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  ssize_t sent = ::sendfile(sock, fd, offset, n);
  int err = errno;
  sigset_t pending;
  // Only a failure with EPIPE, or a partial send, can have raised SIGPIPE. A pending one is taken
  // off with a zero-timeout sigtimedwait before the old mask comes back, so it is never delivered.
  // errno is restored after these calls.
  if ((sent < 0 ? err == EPIPE : size_t(sent) < n) && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    timespec now{};
    sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return sent;
}

}  // namespace

asio::awaitable<base::Status> Conn::SendFileCo(int fd, int64_t offset, uint64_t len) {
  // A non-blocking socket makes sendfile return EAGAIN instead of stalling the loop. Each call
  // sends at most 1 GiB and advances at by itself.
  auto self = shared_from_this();
  auto& sock = Lowest().socket();
  beast::error_code ec;
  sock.native_non_blocking(true, ec);
  if (ec) co_return base::Fail("sendfile: {}", ec.message());
  const auto& o = srv_->opts;
  bool per_write = o.write_timeout_per_write && o.write_timeout.count() > 0;
  off_t at = off_t(offset);
  while (len > 0) {
    ssize_t n = SendFileNoSignal(sock.native_handle(), fd, &at, size_t(std::min<uint64_t>(len, 1u << 30)));
    if (n > 0) {
      len -= uint64_t(n);
      continue;
    }
    // A return of 0 with bytes still owed means the file is shorter than offset plus len.
    if (n == 0) co_return base::Fail("sendfile: the file ended {} bytes early", len);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return base::Fail("sendfile: {}", std::strerror(errno));
    // The socket is full: wait until it takes more, within the write limit
    // (the whole answer's, or this one write's).
    Clock::time_point until = per_write ? Clock::now() + o.write_timeout : WriteDeadlineOrNever();
    if (Clock::now() >= until) co_return base::Fail("write: time limit passed");
    asio::steady_timer limit(Executor(), until);
    // When the limit passes, the timer cancels the socket's wait. With no limit at all, no timer
    // is armed.
    if (until != Clock::time_point::max())
      limit.async_wait([self](beast::error_code e) {
        beast::error_code ignored;
        if (!e) self->Lowest().socket().cancel(ignored);
      });
    auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    limit.cancel();
    // The time is checked before wec, so a wait cut short by the limit is reported as the time
    // limit and not as a cancellation.
    if (Clock::now() >= until) co_return base::Fail("write: time limit passed");
    if (wec) co_return base::Fail("write: {}", wec.message());
  }
  co_return base::Ok();
}

// Reads and drops what is left of a request body so the connection can
// serve the next request; false when too much is left.
asio::awaitable<bool> Conn::Drain() {
  // The count is checked after each read, so up to one 16 KiB buffer more than 256 KiB may be read
  // before giving up.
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

asio::awaitable<void> Conn::FinishCo(std::shared_ptr<Conn> self, std::string bytes, bool keep_alive) {
  (void)self;  // keeps the owner alive while the coroutine runs
  SetWriteExpiry();
  auto [ec, n] = co_await asio::async_write(S(), asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  bool drained = false;
  // Draining happens only after a successful write on a keep-alive request while the server is not
  // shutting down. Anything else closes the connection.
  if (!ec && keep_alive && !srv_->shutting_down) drained = co_await Drain();
  if (!drained) {
    CloseSocket();
    co_return;
  }
  co_await ReadNext();
}

void SetPath(Request& req) {
  std::string_view t = req.target;
  size_t q = t.find('?');
  if (q != std::string_view::npos) req.raw_query = std::string(t.substr(q + 1));
  if (!t.empty() && t.front() == '/') {
    // Only escapes decode: a path without one is the target's own, and
    // every request asks.
    if (t.substr(0, q).find('%') == std::string_view::npos) {
      req.path = std::string(t.substr(0, q));
      return;
    }
    auto pv = boost::urls::parse_origin_form(t);
    req.path = pv ? std::string(pv->path()) : std::string(t.substr(0, q));
  } else if (auto pv = boost::urls::parse_absolute_uri(t)) {
    req.path = std::string(pv->path());  // absolute form from proxies
  } else {
    req.path = std::string(t.substr(0, q));
  }
}

void Conn::Dispatch() {
  auto& msg = parser_->get();
  auto req = std::make_shared<Request>();
  req->method = std::string(msg.method_string());
  req->target = std::string(msg.target());
  req->version = msg.version();
  for (auto& f : msg) req->headers.Add(f.name_string(), f.value());
  req->host = req->headers.Get("Host");
  req->remote_addr = remote_;
  req->tls = tls_;
  req->server_name = sni_;
  if (auto cl = parser_->content_length()) req->content_length = *cl;
  SetPath(*req);
  // A message that is complete after its header has no body to read. expect_continue_ is set only
  // when a body is still to come.
  body_done = parser_->is_done();
  expect_continue_ = !body_done && beast::iequals(msg[bhttp::field::expect], "100-continue");
  bool keep = msg.keep_alive();
  auto self = shared_from_this();
  req->conn = self;
  // The loop handler is tried first, on this I/O thread. When it declines, the request goes to the
  // worker pool. req->conn keeps the connection alive for the handler.
  if (srv_->opts.loop_handler && RunLoopHandler(*srv_, self, req, keep)) return;
  srv_->pool.Submit([self, req, keep, srv = srv_] { RunHandler(*srv, self, req, keep); });
}

}  // namespace internal
}  // namespace net
