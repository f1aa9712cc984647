#include "pkg/net/stream.h"

#include <sys/socket.h>

#include <array>
#include <climits>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace net::internal {

namespace {

class PlainTransport final : public AnyStream::Transport {
 public:
  explicit PlainTransport(TimedSocket tcp) : tcp_(std::move(tcp)) {}
  TimedSocket& Tcp() override { return tcp_; }
  SSL* Ssl() override { return nullptr; }
  void ReadSome(asio::mutable_buffer b, IoHandler h) override { tcp_.async_read_some(b, std::move(h)); }
  void WriteSome(const asio::const_buffer* b, size_t n, IoHandler h) override {
    if (n <= 1) {
      tcp_.async_write_some(n ? b[0] : asio::const_buffer(), std::move(h));
      return;
    }
    std::array<asio::const_buffer, 16> seq{};
    std::copy_n(b, std::min(n, seq.size()), seq.begin());
    // Unused slots are empty buffers, which the system call skips.
    tcp_.async_write_some(seq, std::move(h));
  }
  void Handshake(bool, asio::const_buffer, IoHandler h) override {
    auto ex = h.get_executor();
    asio::post(ex, [h = std::move(h)]() mutable { h(asio::error::operation_not_supported, 0); });
  }
  void Teardown(beast::role_type role, DoneHandler h) override {
    using beast::websocket::async_teardown;
    async_teardown(role, tcp_.socket(), std::move(h));
  }

 private:
  TimedSocket tcp_;
};

// Teardown comes after the WebSocket close frames went both ways: a peer
// that then drops the socket without TLS close_notify (browsers and most
// clients do) or resets it has closed the session as cleanly as a plain
// socket closing does.
beast::error_code PeerGone(beast::error_code ec) {
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe || ec == asio::error::not_connected || ec == asio::error::eof)
    return {};
  return ec;
}

// TLS driven straight over the socket: OpenSSL reads and writes through a
// BIO of our own whose bytes live in two strings that are empty (and hold
// no memory) between records, and OpenSSL releases its record buffers too.
// An idle connection then costs little more than the SSL object; the
// generic stream's fixed record buffers cost some 68 KiB per connection.
// Every wait goes through the TimedSocket, so its time limits still apply.
class TlsTransport final : public AnyStream::Transport {
 public:
  TlsTransport(TimedSocket tcp, asio::ssl::context& ctx, size_t max_write)
      : tcp_(std::move(tcp)), ssl_(SSL_new(ctx.native_handle())), max_write_(std::max(max_write, kRecord)) {
    if (!ssl_) return;
    SSL_set_mode(ssl_.get(),
                 SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    BIO* bio = BIO_new(Method());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);
  }
  TimedSocket& Tcp() override { return tcp_; }
  SSL* Ssl() override { return ssl_.get(); }
  bool Buffered() override { return in_pos_ < in_.size() || (ssl_ && SSL_has_pending(ssl_.get()) == 1); }

  void ReadSome(asio::mutable_buffer b, IoHandler h) override {
    if (b.size() == 0) return Post(std::move(h), {}, 0);
    Driver d(this, Driver::Call::kRead, std::move(h));
    d.data = b.data();
    d.size = std::min<size_t>(b.size(), INT_MAX);
    d.Retry();
  }

  void WriteSome(const asio::const_buffer* b, size_t n, IoHandler h) override {
    // A TLS record per piece costs more than one copy: small pieces (chunk
    // framing around a body piece) are gathered into one record's worth.
    const char* data = n ? static_cast<const char*>(b[0].data()) : nullptr;
    size_t size = n ? std::min(b[0].size(), max_write_) : 0;
    bool gathered = false;
    if (n > 1 && size < kRecord) {
      // OpenSSL copies the bytes at once, so one buffer serves every
      // connection of the thread.
      thread_local std::array<char, kRecord> gather;
      size_t off = 0;
      for (size_t i = 0; i < n && off < kRecord; i++) {
        size_t k = std::min(b[i].size(), kRecord - off);
        std::memcpy(gather.data() + off, b[i].data(), k);
        off += k;
      }
      data = gather.data();
      size = off;
      gathered = true;
    }
    if (size == 0) return Post(std::move(h), {}, 0);
    // Records of a large write land in one string: grown once, not by
    // doubling copies of the ciphertext.
    if (size > kRecord) out_.reserve(out_.size() + size + (size / kRecord + 1) * kRecordOverhead);
    Driver d(this, Driver::Call::kWrite, std::move(h));
    d.data = const_cast<char*>(data);
    d.size = size;
    d.a = Try([&] { return SSL_write(ssl_.get(), data, int(size)); });
    // A write is tried again with the same bytes only when OpenSSL asks
    // (which it does not once the handshake is done): a gathered copy must
    // outlive this call then.
    if (d.a.result <= 0 && gathered) d.copy.assign(data, size);
    d.Continue();
  }

  void Handshake(bool server, asio::const_buffer already_read, IoHandler h) override {
    if (!ssl_) return Post(std::move(h), asio::error::no_memory, 0);
    if (server) {
      SSL_set_accept_state(ssl_.get());
      in_.assign(static_cast<const char*>(already_read.data()), already_read.size());
      in_pos_ = 0;
    } else {
      SSL_set_connect_state(ssl_.get());
    }
    Driver d(this, Driver::Call::kHandshake, std::move(h));
    d.size = already_read.size();
    d.Retry();
  }

  void CloseNotify() override {
    // Not within a handshake, nor beside a send under way, whose record it
    // would cut into; OpenSSL itself adds nothing after a fatal alert.
    if (!ssl_ || !SSL_is_init_finished(ssl_.get()) || flushing_ || !out_.empty() || !tcp_.socket().is_open()) return;
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    if (!out_.empty())
      (void)::send(tcp_.socket().native_handle(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    std::string().swap(out_);
  }

  void Teardown(beast::role_type role, DoneHandler h) override {
    // Our close_notify goes out; the peer's is not waited for, as the
    // socket closes next anyway.
    if (ssl_) SSL_shutdown(ssl_.get());
    auto ex = h.get_executor();
    Driver d(this, Driver::Call::kTeardown,
             IoHandler([h = std::move(h)](beast::error_code ec, size_t) mutable { std::move(h)(ec); }, ex));
    d.role = role;
    d.a.result = 1;  // nothing more to ask OpenSSL: only its close_notify to send
    d.Continue();
  }

 private:
  static constexpr size_t kRecord = 16384;
  static constexpr size_t kRecordOverhead = 64;  // header, tag, padding: more than any suite adds

  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };

  static BIO_METHOD* Method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "net stream");
      BIO_meth_set_read(m, [](BIO* b, char* out, int n) -> int {
        auto* t = static_cast<TlsTransport*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        size_t have = t->in_.size() - t->in_pos_;
        if (have == 0) {
          if (t->eof_) return 0;
          BIO_set_retry_read(b);
          return -1;
        }
        size_t k = std::min(have, size_t(n));
        std::memcpy(out, t->in_.data() + t->in_pos_, k);
        t->in_pos_ += k;
        if (t->in_pos_ == t->in_.size()) {
          std::string().swap(t->in_);
          t->in_pos_ = 0;
        }
        return int(k);
      });
      BIO_meth_set_write(m, [](BIO* b, const char* in, int n) -> int {
        auto* t = static_cast<TlsTransport*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        t->out_.append(in, size_t(n));
        return n;
      });
      BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
      return m;
    }();
    return m;
  }

  static void Post(IoHandler h, beast::error_code ec, size_t n) {
    auto ex = h.get_executor();
    asio::post(ex, [h = std::move(h), ec, n]() mutable { h(ec, n); });
  }

  // An OpenSSL call's result, with its error read before anything else on
  // this thread can touch the error queue.
  struct Attempt {
    int result = 0;
    int want = SSL_ERROR_NONE;
    beast::error_code ec{};
  };

  template <class F>
  Attempt Try(F&& f) {
    ERR_clear_error();
    Attempt a;
    a.result = f();
    if (a.result > 0) return a;
    a.want = SSL_get_error(ssl_.get(), a.result);
    if (a.want == SSL_ERROR_WANT_READ) return a;
    unsigned long code = ERR_get_error();
    if (a.want == SSL_ERROR_ZERO_RETURN)
      a.ec = asio::error::eof;
    else if (a.want == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      a.ec = asio::ssl::error::stream_truncated;
    else if (a.want == SSL_ERROR_SYSCALL && code == 0)
      a.ec = eof_ ? beast::error_code(asio::ssl::error::stream_truncated)
                  : beast::error_code(asio::ssl::error::unspecified_system_error);
    else if (code != 0)
      a.ec = beast::error_code(int(code), asio::error::get_ssl_category());
    else
      a.ec = asio::ssl::error::unexpected_result;
    return a;
  }

  // One read, write, handshake or teardown run to its end: the OpenSSL call
  // is made again after each send of what it wrote and each wait for the
  // peer's bytes it asked for. The driver is itself the completion handler
  // that moves along its chain of socket operations, so a TLS read or write
  // starts no coroutine and holds no frame; it owns the caller's handler,
  // which is destroyed with the pending operation if the loop goes away.
  struct Driver {
    enum class Call : uint8_t { kRead, kWrite, kHandshake, kTeardown };
    enum class Step : uint8_t { kFlush, kFlushWait, kFill, kFillWait };

    Driver(TlsTransport* t, Call call, IoHandler h) : t(t), h(std::move(h)), call(call) {}

    // Makes the call and goes on from its result.
    void Retry() {
      a = t->Try([this] {
        switch (call) {
          case Call::kRead:
            return SSL_read(t->ssl_.get(), data, int(size));
          case Call::kWrite:
            return copy.empty() ? SSL_write(t->ssl_.get(), data, int(size))
                                : SSL_write(t->ssl_.get(), copy.data(), int(copy.size()));
          case Call::kHandshake:
            return SSL_do_handshake(t->ssl_.get()) == 1 ? 1 : -1;
          case Call::kTeardown:
            break;
        }
        return 1;
      });
      Continue();
    }

    // Goes on from the result in a: what OpenSSL wrote (a handshake
    // message, an alert, the record) reaches the peer before anything is
    // waited for; one send and one socket read at a time, others wait for
    // it to end and then look again.
    void Continue() {
      if (!t->out_.empty()) {
        if (t->flushing_) return Wait(Step::kFlushWait);
        // Mostly the socket takes it all at once: no operation, timer or
        // handler of the socket's is needed then.
        ssize_t k =
            ::send(t->tcp_.socket().native_handle(), t->out_.data(), t->out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k > 0) {
          t->out_.erase(0, size_t(k));
          if (t->out_.empty()) {
            std::string().swap(t->out_);
            sent = true;
            return Continue();
          }
        }
        t->flushing_ = true;
        t->sending_ = std::move(t->out_);
        t->out_ = std::string();
        step = Step::kFlush;
        TlsTransport* tt = t;
        asio::async_write(tt->tcp_, asio::buffer(tt->sending_), std::move(*this));
        return;
      }
      if (a.result > 0) return Finish({}, size_t(a.result));
      if (a.want != SSL_ERROR_WANT_READ) return Finish(a.ec, 0);
      if (t->filling_) return Wait(Step::kFillWait);
      // A read waits with its caller's buffer, which holds the bytes until
      // they are copied for OpenSSL: the loop's own read takes them all at
      // once, and one that leaves the socket empty lets the next wait skip
      // trying it first. Other calls read a single byte, so that the
      // transport itself never holds a read buffer.
      t->filling_ = true;
      step = Step::kFill;
      TlsTransport* tt = t;
      if (call == Call::kRead)
        tt->tcp_.async_read_some(asio::buffer(data, size), std::move(*this));
      else
        tt->tcp_.async_read_some(asio::buffer(&tt->one_, 1), std::move(*this));
    }

    void operator()(beast::error_code ec, size_t n = 0) {
      initiating = false;
      switch (step) {
        case Step::kFlush:
          std::string().swap(t->sending_);
          t->flushing_ = false;
          t->Wake();
          if (ec) return Finish(ec, 0);
          return Continue();
        case Step::kFlushWait:
          return Continue();
        case Step::kFill:
          t->filling_ = false;
          t->Wake();
          if (ec == asio::error::eof) {
            t->eof_ = true;  // OpenSSL tells a clean end from a cut one
          } else if (ec) {
            return Finish(ec, 0);
          } else if (call == Call::kRead) {
            t->Took(static_cast<const char*>(data), n, size);
          } else {
            t->Took(&t->one_, n, 1);
          }
          return Retry();
        case Step::kFillWait:
          return Retry();
      }
    }

   private:
    void Wait(Step s) {
      step = s;
      TlsTransport* tt = t;
      if (!tt->wake_)
        tt->wake_ =
            std::make_unique<asio::steady_timer>(tt->tcp_.get_executor(), asio::steady_timer::time_point::max());
      tt->wake_->async_wait(std::move(*this));
    }

    void Finish(beast::error_code ec, size_t n) {
      if (call == Call::kHandshake && !ec) n = size;  // the bytes read before, taken by the handshake
      if (call == Call::kTeardown) {
        using beast::websocket::async_teardown;
        async_teardown(role, t->tcp_.socket(), [ec = PeerGone(ec), h = std::move(h)](beast::error_code ec2) mutable {
          h(ec ? ec : PeerGone(ec2), 0);
        });
        return;
      }
      // Bytes that went straight out count as a wait: the caller's handler
      // does not run inside the call that started the operation. Only the
      // handler is posted, not the driver: when every stream is written to
      // at once, every one holds this post at the same time.
      if (initiating && sent) return Post(std::move(h), ec, n);
      auto done = std::move(h);
      done(ec, n);
    }

   public:
    TlsTransport* t;
    IoHandler h;
    void* data = nullptr;  // read: where to; write: the bytes
    size_t size = 0;       // read, write: of data; handshake: bytes read before it
    std::string copy;      // a gathered write's bytes, kept when OpenSSL asks again
    Attempt a;
    Call call;
    Step step = Step::kFlush;
    bool initiating = true;                            // within the transport's ReadSome, WriteSome...
    bool sent = false;                                 // bytes went straight out while initiating
    beast::role_type role = beast::role_type::server;  // teardown
  };

  void Wake() {
    if (wake_) wake_->cancel();
  }

  // A fill read n bytes into a buffer of room bytes: they go to OpenSSL,
  // and when they filled it, whatever else the socket holds too.
  void Took(const char* got, size_t n, size_t room) {
    in_.append(got, n);
    if (n < room) return;
    thread_local std::array<char, 17 * 1024> more;
    ssize_t k = ::recv(tcp_.socket().native_handle(), more.data(), more.size(), MSG_DONTWAIT);
    if (k > 0) in_.append(more.data(), size_t(k));
  }

  TimedSocket tcp_;
  std::unique_ptr<SSL, SslFree> ssl_;
  // Wakes operations waiting for another's send or read to end; made when
  // one first has to wait, which most connections never do.
  std::unique_ptr<asio::steady_timer> wake_;
  std::string in_, out_;  // bytes from and for the socket
  std::string sending_;   // out_ taken by the send under way
  size_t in_pos_ = 0;
  char one_ = 0;
  bool flushing_ = false, filling_ = false, eof_ = false;
  const size_t max_write_;  // bytes made into records per write, and so per send
};

}  // namespace

TimedSocket::~TimedSocket() {
  if (watch_) watch_->owner = nullptr;
}

void TimedSocket::expires_at(Clock::time_point t) {
  for (int d : {kRead, kWrite})
    if (!watch_ || !watch_->pending[d]) deadline_[d] = t;
  if (!watch_ || !watch_->pending[kRead]) idle_read_ = false;
}

void TimedSocket::ExpiresIdleAfter(Clock::duration d) {
  expires_at(Clock::now() + d);
  if (!watch_ || !watch_->pending[kRead]) idle_read_ = true;
}

void TimedSocket::expires_never() {
  deadline_ = {kNever, kNever};
  idle_read_ = false;
  if (!watch_) return;
  if (!watch_->pending[kRead] && !watch_->pending[kWrite]) return watch_.reset();
  for (auto& t : watch_->timer)
    if (t) t->cancel();
}

std::shared_ptr<TimedSocket::Watch> TimedSocket::Arm(int dir) {
  if (!watch_) {
    watch_ = std::make_shared<Watch>();
    watch_->owner = this;
  }
  Watch& w = *watch_;
  if (!w.timer[dir]) w.timer[dir].emplace(sock_.get_executor());
  w.pending[dir] = true;
  w.timer[dir]->expires_at(deadline_[dir]);
  bool idle = dir == kRead && idle_read_;
  w.timer[dir]->async_wait([wk = std::weak_ptr<Watch>(watch_), dir, tick = w.tick[dir], idle](beast::error_code ec) {
    if (ec) return;
    auto w = wk.lock();
    if (!w || w->tick[dir] != tick || !w->owner) return;
    if (idle) {
      // The read stays without a limit: the bytes waiting end it at once.
      beast::error_code e;
      if (w->owner->sock_.available(e) > 0 && !e) return;
    }
    w->fired[dir] = true;
    w->owner->close();
  });
  return watch_;
}

void TimedSocket::Disarm(const std::shared_ptr<Watch>& w, int dir, beast::error_code& ec) {
  w->pending[dir] = false;
  w->tick[dir]++;
  w->timer[dir]->cancel();
  if (w->fired[dir]) {
    w->fired[dir] = false;
    ec = beast::error::timeout;
  }
  // Kept for the next limited operation (a connection between requests
  // sets one), unless the limits were lifted meanwhile.
  TimedSocket* o = w->owner;
  if (o && o->watch_ == w && !w->pending[kRead] && !w->pending[kWrite] && o->deadline_[kRead] == kNever &&
      o->deadline_[kWrite] == kNever)
    o->watch_.reset();
}

AnyStream::AnyStream(TimedSocket tcp) : t_(std::make_unique<PlainTransport>(std::move(tcp))) {}

AnyStream::AnyStream(TimedSocket tcp, asio::ssl::context& ctx, size_t max_write)
    : t_(std::make_unique<TlsTransport>(std::move(tcp), ctx, max_write)) {}

void teardown(beast::role_type, AnyStream& s, beast::error_code& ec) {
  auto& sock = s.next_layer().socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  beast::error_code ignore;
  sock.close(ignore);
}

}  // namespace net::internal
