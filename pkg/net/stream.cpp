#include "pkg/net/stream.h"

#include <cstring>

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

class TlsTransport final : public AnyStream::Transport {
 public:
  TlsTransport(beast::tcp_stream tcp, asio::ssl::context& ctx) : s_(std::move(tcp), ctx) {}
  beast::tcp_stream& Tcp() override { return beast::get_lowest_layer(s_); }
  SSL* Ssl() override { return s_.native_handle(); }
  void ReadSome(asio::mutable_buffer b, IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void WriteSome(const asio::const_buffer* b, size_t n, IoHandler h) override {
    // A TLS record per piece costs more than one copy: small pieces (chunk
    // framing around a body piece) are gathered into one record's worth.
    if (n <= 1 || b[0].size() >= kRecord) {
      s_.async_write_some(n ? b[0] : asio::const_buffer(), std::move(h));
      return;
    }
    gather_.resize(kRecord);
    size_t off = 0;
    for (size_t i = 0; i < n && off < kRecord; i++) {
      size_t k = std::min(b[i].size(), kRecord - off);
      std::memcpy(gather_.data() + off, b[i].data(), k);
      off += k;
    }
    s_.async_write_some(asio::buffer(gather_.data(), off), std::move(h));
  }
  void Handshake(bool server, asio::const_buffer already_read, IoHandler h) override {
    if (server) {
      // Beast checks this handler against the one-argument signature too.
      s_.async_handshake(asio::ssl::stream_base::server, already_read,
                         [h = std::move(h)](beast::error_code ec, size_t n = 0) mutable { std::move(h)(ec, n); });
      return;
    }
    s_.async_handshake(asio::ssl::stream_base::client,
                       [h = std::move(h)](beast::error_code ec) mutable { std::move(h)(ec, 0); });
  }
  void Teardown(beast::role_type role, DoneHandler h) override {
    s_.async_shutdown([this, role, h = std::move(h)](beast::error_code ec) mutable {
      ec = PeerGone(ec);
      using beast::websocket::async_teardown;
      async_teardown(role, Tcp(), [ec, h = std::move(h)](beast::error_code ec2) mutable {
        std::move(h)(ec ? ec : PeerGone(ec2));
      });
    });
  }

 private:
  static constexpr size_t kRecord = 16384;
  beast::ssl_stream<beast::tcp_stream> s_;
  std::vector<char> gather_;
};

}  // namespace

AnyStream::AnyStream(beast::tcp_stream tcp) : t_(std::make_unique<PlainTransport>(std::move(tcp))) {}

AnyStream::AnyStream(beast::tcp_stream tcp, asio::ssl::context& ctx)
    : t_(std::make_unique<TlsTransport>(std::move(tcp), ctx)) {}

void teardown(beast::role_type, AnyStream& s, beast::error_code& ec) {
  auto& sock = s.next_layer().socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  beast::error_code ignore;
  sock.close(ignore);
}

}  // namespace net::internal
