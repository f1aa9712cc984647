/*
 * Builds and sends HTTP/1 answers for server handlers. ServerWriter collects status, headers and
 * body bytes in buf_. It writes the head lazily on the first Flush, WriteAhead or Finish, choosing
 * Content-Length or chunked framing at that point, and sends through ConnState. RunHandler (worker
 * thread) and RunLoopHandler (I/O thread, on_loop_ set) each build one writer per request. Both
 * turn a thrown exception into a 500 when no head was sent, and both call Finish unless the
 * connection was handed over. A WriteAhead piece left in flight is settled before any later send,
 * so bytes leave in call order. The free WriteAhead and WriteFile use the ServerWriter paths when
 * the writer is one, and otherwise fall back to plain Write.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/log.h"
#include "pkg/net/file_body.h"
#include "pkg/net/conn.h"
#include "pkg/net/write_ahead.h"

namespace net::internal {

namespace {

// Copies len bytes from offset through a buffer of at most 64 KiB. For example, len 100000 goes
// out as 65536 then 34464 bytes, and len 0 writes nothing and succeeds. A read interrupted by
// EINTR is retried, and end of file fails, naming the bytes still missing.
base::Status ReadAndWrite(ResponseWriter& w, int fd, int64_t offset, uint64_t len) {
  std::string buf(std::min<uint64_t>(len, 64 << 10), '\0');
  while (len > 0) {
    ssize_t n = ::pread(fd, buf.data(), size_t(std::min<uint64_t>(len, buf.size())), off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("read file: {}", std::strerror(errno));
    if (n == 0) return base::Fail("read file: ended {} bytes early", len);
    if (auto st = w.Write(std::string_view(buf.data(), size_t(n))); !st) return st;
    offset += n;
    len -= uint64_t(n);
  }
  return base::Ok();
}

// The writer a handler gets; lives on the worker thread for one request.
class ServerWriter final : public ResponseWriter {
 public:
  ServerWriter(std::shared_ptr<ConnState> c, Request& r) : conn_(std::move(c)), req_(r) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    // The first status set before the head goes out wins; later calls are ignored.
    if (!sent_ && !status_) status_ = status;
  }
  bool HeaderSent() const override { return sent_; }
  int Status() const override { return status_ ? status_ : 200; }

  base::Status Write(std::string_view data) override {
    if (failed_) return base::Fail("write: connection failed");
    if (!status_) status_ = 200;
    // When BodyAllowed refuses a body, the data is dropped and success is returned.
    if (!BodyAllowed(status_, req_.method)) return base::Ok();
    // declared_ is set only once PrepareHead has parsed Content-Length. Until the head is
    // prepared, this check does not apply.
    if (declared_ && written_ + data.size() > *declared_) return base::Fail("write: more than Content-Length");
    buf_.append(data);
    written_ += data.size();
    // Sends once 32 KiB are buffered. On the loop, everything waits for Finish.
    if (buf_.size() >= 32 << 10 && !on_loop_) return Flush();
    return base::Ok();
  }

  base::Status WriteAhead(std::string piece) {
    if (on_loop_) return Write(piece);
    if (failed_) return base::Fail("write: connection failed");
    if (!status_) status_ = 200;
    if (!BodyAllowed(status_, req_.method)) return base::Ok();
    if (declared_ && written_ + piece.size() > *declared_) return base::Fail("write: more than Content-Length");
    // Waits for the previous piece, so at most one is in flight and pieces keep their order.
    if (auto st = Settle(); !st) return st;
    written_ += piece.size();
    std::string out;
    if (!sent_) {
      // Passing false means a body without Content-Length is sent chunked.
      PrepareHead(false);
      out = Head(status_, headers_);
      sent_ = true;
    }
    if (chunked_) {
      AppendChunk(out, buf_);
      AppendChunk(out, piece);
    } else if (out.empty() && buf_.empty()) {
      // Moves the piece as is when there is neither a head nor buffered bytes to send with it.
      out = std::move(piece);
    } else {
      out += buf_;
      out += piece;
    }
    buf_.clear();
    // Settle collects this future's result on the next WriteAhead, Flush or Finish.
    if (!out.empty()) ahead_ = conn_->SendAsync(std::move(out));
    return base::Ok();
  }

  base::Status Flush() override {
    // Settle runs first so an earlier in-flight piece is written before these bytes, and its
    // failure is returned here.
    if (auto st = Settle(); !st) return st;
    if (failed_) return base::Fail("write: connection failed");
    if (on_loop_) return base::Ok();  // the whole answer goes out at the end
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
    // failed_ stays set, so every later write fails at once.
    if (!st) failed_ = true;
    return st;
  }

  base::Status SendFile(int fd, int64_t offset, uint64_t len) {
    if (failed_) return base::Fail("write: connection failed");
    if (!status_) status_ = 200;
    if (!BodyAllowed(status_, req_.method)) return base::Ok();
    // The loop's answer goes out whole when its handler returns, and a
    // chunked answer frames every piece: both take the bytes themselves.
    bool sized = sent_ ? !chunked_ : headers_.Has("Content-Length");
    if (on_loop_ || !sized || !conn_->CanSendFile()) return ReadAndWrite(*this, fd, offset, len);
    // Flush sends the head and buffered bytes ahead of the file bytes. It also sets declared_ from
    // Content-Length.
    if (auto st = Flush(); !st) return st;
    // An unparsable Content-Length was removed by PrepareHead, leaving declared_ empty, so the
    // bytes are copied instead.
    if (chunked_ || !declared_) return ReadAndWrite(*this, fd, offset, len);
    if (written_ + len > *declared_) return base::Fail("write: more than Content-Length");
    auto st = conn_->SendFile(fd, offset, len);
    if (!st) {
      failed_ = true;
      return st;
    }
    written_ += len;
    return base::Ok();
  }

  void Finish() {
    (void)Settle();
    if (failed_) {
      // After a failure nothing more is sent and the connection is not kept alive.
      conn_->Finish({}, false);
      return;
    }
    if (!status_) status_ = 200;
    std::string out;
    if (!sent_) {
      // Passing true lets a body without Content-Length get a length equal to written_.
      PrepareHead(true);
      out = Head(status_, headers_);
      sent_ = true;
    }
    if (chunked_) {
      AppendChunk(out, buf_);
      // The zero-size chunk ends a chunked body.
      out += "0\r\n\r\n";
    } else {
      out += buf_;
    }
    // Keep-alive is dropped when the body's length differs from a declared Content-Length. For
    // example, declared 100 with 60 written closes the connection.
    bool keep = keep_alive_ && !(declared_ && written_ != *declared_ && BodyAllowed(status_, req_.method));
    conn_->Finish(std::move(out), keep);
  }

  base::Result<std::shared_ptr<EventStream>> StartEventStream(const EventStreamOptions& opts) override {
    if (on_loop_) return base::Fail("event stream: not from the I/O thread");
    if (sent_) return base::Fail("event stream: answer already started");
    if (!status_) status_ = 200;
    headers_.Del("Content-Length");
    headers_.Set("Transfer-Encoding", "chunked");
    if (!headers_.Has("Date")) headers_.Set("Date", CachedDate());
    sent_ = true;
    std::string head = Head(status_, headers_);
    // Body bytes buffered so far go out as the first chunk after the head.
    AppendChunk(head, buf_);
    buf_.clear();
    return conn_->StartEventStream(std::move(head), opts);
  }

  base::Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(const Request& r, const UpgradeOptions& o) override {
    if (on_loop_) return base::Fail("websocket: not from the I/O thread");
    if (sent_) return base::Fail("websocket: answer already started");
    std::string refusal;
    auto ws = conn_->Upgrade(r, o, &refusal);
    if (!ws && !refusal.empty()) {
      // Expects the refusal as a three-digit status, a separator, then text. For example, "400 Bad
      // Request" answers 400 with "Bad Request".
      int code = std::stoi(refusal.substr(0, 3));
      Error(*this, code, refusal.substr(4));
    } else {
      // Once the head counts as sent, Finish adds no head of its own.
      sent_ = true;
    }
    return ws;
  }

  std::shared_ptr<ConnState> Conn() override { return conn_; }

  void SetKeepAlive(bool k) { keep_alive_ = k; }
  void SetOnLoop() { on_loop_ = true; }
  // True while the handler has set no status, headers or body.
  bool Untouched() const { return !status_ && !sent_ && buf_.empty() && headers_.empty(); }

 private:
  // Parses Content-Length into declared_ and removes the header when it does not parse. On the
  // final call without a declared length, the header is set to written_, except for 204, 304 and a
  // HEAD answer with nothing written. Otherwise a body is sent chunked. Connection is set to close
  // when keep-alive is off or the connection is shutting down, and to keep-alive for a version-10
  // request.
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

  // Waits for the piece WriteAhead left in flight.
  base::Status Settle() {
    // After get the future is no longer valid, so a second Settle returns Ok.
    if (!ahead_.valid()) return base::Ok();
    auto st = ahead_.get();
    if (!st) failed_ = true;
    return st;
  }

  std::shared_ptr<ConnState> conn_;
  Request& req_;
  Headers headers_;
  int status_ = 0;
  bool sent_ = false, chunked_ = false, failed_ = false, keep_alive_ = true, on_loop_ = false;
  // Parsed Content-Length, known only after PrepareHead.
  std::optional<uint64_t> declared_;
  // Body bytes accepted, including those still in buf_ or in flight.
  uint64_t written_ = 0;
  std::string buf_;
  std::future<base::Status> ahead_;
};

}  // namespace

// Runs the handler on this thread, then finishes the answer. Finish is skipped when t_handed_over
// was set during the call.
void RunHandler(Server::Impl& srv, std::shared_ptr<ConnState> conn, std::shared_ptr<Request> req, bool keep_alive) {
  ServerWriter w(std::move(conn), *req);
  w.SetKeepAlive(keep_alive);
  t_handed_over = false;
  try {
    srv.handler(*req, w);
  } catch (const std::exception& e) {
    base::Logf("[{}] handler for {} {} threw: {}", srv.opts.name, req->method, req->path, e.what());
    // When the head has already gone out, the partial answer is finished as it stands.
    if (!w.HeaderSent()) Error(w, 500, "Internal Server Error");
  }
  req->conn.reset();
  if (t_handed_over) return;
  w.Finish();
}

// Returns false, sending nothing, only when the handler reports not done, did not hand the
// connection over and left the writer untouched. Otherwise the answer is finished here unless it
// was handed over.
bool RunLoopHandler(Server::Impl& srv, std::shared_ptr<ConnState> conn, std::shared_ptr<Request> req, bool keep_alive) {
  ServerWriter w(std::move(conn), *req);
  w.SetKeepAlive(keep_alive);
  w.SetOnLoop();
  t_handed_over = false;
  t_on_loop = true;
  // Starts true so a handler that throws counts as done.
  bool done = true;
  try {
    done = srv.opts.loop_handler(*req, w);
  } catch (const std::exception& e) {
    base::Logf("[{}] loop handler for {} {} threw: {}", srv.opts.name, req->method, req->path, e.what());
    if (!w.HeaderSent()) Error(w, 500, "Internal Server Error");
  }
  t_on_loop = false;
  if (!done && !t_handed_over && w.Untouched()) return false;
  req->conn.reset();
  if (t_handed_over) return true;
  w.Finish();
  return true;
}

}  // namespace net::internal

namespace net {

base::Status WriteAhead(ResponseWriter& w, std::string piece) {
  // Only ServerWriter can send ahead. Any other writer gets a plain Write.
  if (auto* sw = dynamic_cast<internal::ServerWriter*>(&w)) return sw->WriteAhead(std::move(piece));
  return w.Write(piece);
}

base::Status WriteFile(ResponseWriter& w, int fd, int64_t offset, uint64_t len) {
  if (auto* sw = dynamic_cast<internal::ServerWriter*>(&w)) return sw->SendFile(fd, offset, len);
  return internal::ReadAndWrite(w, fd, offset, len);
}

}  // namespace net
