#include "pkg/net/stream.h"

#include <sys/socket.h>

#include <array>
#include <climits>
#include <cstring>
#include <optional>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace net::internal {

namespace {

class PlainTransport final : public AnyStream::Transport {
 public:
  explicit PlainTransport(beast::tcp_stream tcp) : tcp_(std::move(tcp)) {}
  beast::tcp_stream& Tcp() override { return tcp_; }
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
    async_teardown(role, tcp_, std::move(h));
  }

 private:
  beast::tcp_stream tcp_;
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
// Every wait goes through the tcp_stream, so its time limits still apply.
class TlsTransport final : public AnyStream::Transport {
 public:
  TlsTransport(beast::tcp_stream tcp, asio::ssl::context& ctx, size_t max_write)
      : tcp_(std::move(tcp)), ssl_(SSL_new(ctx.native_handle())), max_write_(std::max(max_write, kRecord)) {
    if (!ssl_) return;
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                 SSL_MODE_RELEASE_BUFFERS);
    BIO* bio = BIO_new(Method());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);
  }
  beast::tcp_stream& Tcp() override { return tcp_; }
  SSL* Ssl() override { return ssl_.get(); }
  bool Buffered() override { return in_pos_ < in_.size() || (ssl_ && SSL_has_pending(ssl_.get()) == 1); }

  void ReadSome(asio::mutable_buffer b, IoHandler h) override {
    if (b.size() == 0) return Post(std::move(h), {}, 0);
    Op op = [this, b] { return SSL_read(ssl_.get(), b.data(), int(std::min<size_t>(b.size(), INT_MAX))); };
    asio::co_spawn(tcp_.get_executor(), Drive(std::move(op), std::move(h), std::nullopt), asio::detached);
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
    Attempt first = Try([&] { return SSL_write(ssl_.get(), data, int(size)); });
    // A write is tried again with the same bytes only when OpenSSL asks
    // (which it does not once the handshake is done): a gathered copy must
    // outlive this call then.
    Op again;
    if (first.result <= 0 && gathered) {
      again = [this, copy = std::string(data, size)] { return SSL_write(ssl_.get(), copy.data(), int(copy.size())); };
    } else {
      again = [this, data, size] { return SSL_write(ssl_.get(), data, int(size)); };
    }
    asio::co_spawn(tcp_.get_executor(), Drive(std::move(again), std::move(h), first), asio::detached);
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
    size_t used = already_read.size();
    auto ex = h.get_executor();
    IoHandler done([h = std::move(h), used](beast::error_code ec, size_t) mutable { h(ec, ec ? 0 : used); }, ex);
    Op op = [this] { return SSL_do_handshake(ssl_.get()) == 1 ? 1 : -1; };
    asio::co_spawn(tcp_.get_executor(), Drive(std::move(op), std::move(done), std::nullopt), asio::detached);
  }

  void Teardown(beast::role_type role, DoneHandler h) override {
    // Our close_notify goes out; the peer's is not waited for, as the
    // socket closes next anyway.
    if (ssl_) SSL_shutdown(ssl_.get());
    asio::co_spawn(
        tcp_.get_executor(),
        [this, role, h = std::move(h)]() mutable -> asio::awaitable<void> {
          beast::error_code ec = PeerGone(co_await Flush());
          using beast::websocket::async_teardown;
          async_teardown(role, tcp_, [ec, h = std::move(h)](beast::error_code ec2) mutable {
            std::move(h)(ec ? ec : PeerGone(ec2));
          });
        },
        asio::detached);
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
  using Op = std::move_only_function<int()>;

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

  // Runs op until it is done, sending what OpenSSL wrote and waiting for
  // the peer's bytes as it asks. first: the result of an attempt already made.
  asio::awaitable<void> Drive(Op op, IoHandler h, std::optional<Attempt> first) {
    for (;;) {
      Attempt a = first ? *first : Try(op);
      first.reset();
      // What OpenSSL wrote (a handshake message, an alert, the record)
      // reaches the peer before anything is waited for.
      if (!out_.empty()) {
        beast::error_code fe = co_await Flush();
        if (fe) co_return h(fe, 0);
      }
      if (a.result > 0) co_return h({}, size_t(a.result));
      if (a.want != SSL_ERROR_WANT_READ) co_return h(a.ec, 0);
      beast::error_code fe = co_await Fill();
      if (fe) co_return h(fe, 0);
    }
  }

  asio::awaitable<void> WaitTurn() {
    if (!wake_)
      wake_ = std::make_unique<asio::steady_timer>(tcp_.get_executor(), asio::steady_timer::time_point::max());
    co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void Wake() {
    if (wake_) wake_->cancel();
  }

  // Sends out_; one send at a time, others wait for it and then send what
  // is left.
  asio::awaitable<beast::error_code> Flush() {
    while (!out_.empty()) {
      if (flushing_) {
        co_await WaitTurn();
        continue;
      }
      flushing_ = true;
      std::string b = std::move(out_);
      out_ = std::string();
      auto [ec, n] = co_await asio::async_write(tcp_, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      flushing_ = false;
      Wake();
      if (ec) co_return ec;
    }
    co_return beast::error_code{};
  }

  // Waits for bytes from the peer and takes what the socket holds. The wait
  // reads a single byte so an idle connection holds no read buffer.
  asio::awaitable<beast::error_code> Fill() {
    if (filling_) {
      co_await WaitTurn();
      co_return beast::error_code{};
    }
    filling_ = true;
    auto [ec, n] = co_await tcp_.async_read_some(asio::buffer(&one_, 1), asio::as_tuple(asio::use_awaitable));
    filling_ = false;
    Wake();
    if (ec == asio::error::eof) {
      eof_ = true;  // OpenSSL tells a clean end from a cut one
      co_return beast::error_code{};
    }
    if (ec) co_return ec;
    in_.push_back(one_);
    thread_local std::array<char, 17 * 1024> more;
    ssize_t k = ::recv(tcp_.socket().native_handle(), more.data(), more.size(), MSG_DONTWAIT);
    if (k > 0) in_.append(more.data(), size_t(k));
    co_return beast::error_code{};
  }

  beast::tcp_stream tcp_;
  std::unique_ptr<SSL, SslFree> ssl_;
  // Wakes operations waiting for another's send or read to end; made when
  // one first has to wait, which most connections never do.
  std::unique_ptr<asio::steady_timer> wake_;
  std::string in_, out_;  // bytes from and for the socket
  size_t in_pos_ = 0;
  char one_ = 0;
  bool flushing_ = false, filling_ = false, eof_ = false;
  const size_t max_write_;  // bytes made into records per write, and so per send
};

}  // namespace

AnyStream::AnyStream(beast::tcp_stream tcp) : t_(std::make_unique<PlainTransport>(std::move(tcp))) {}

AnyStream::AnyStream(beast::tcp_stream tcp, asio::ssl::context& ctx, size_t max_write)
    : t_(std::make_unique<TlsTransport>(std::move(tcp), ctx, max_write)) {}

void teardown(beast::role_type, AnyStream& s, beast::error_code& ec) {
  auto& sock = s.next_layer().socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  beast::error_code ignore;
  sock.close(ignore);
}

}  // namespace net::internal
