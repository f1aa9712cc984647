// The reverse proxy's exchange, on the client connection's executor.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/net/conn.h"

namespace net::internal {

namespace {

// Body pieces of proxied exchanges. A connection stays on one I/O thread,
// so each thread keeps a few buffers for the exchanges it runs instead of
// allocating 64 KiB per request.
class BodyBuffer {
 public:
  static constexpr size_t kSize = 65536;
  BodyBuffer() {
    auto& f = Free();
    if (f.empty()) {
      p_ = std::make_unique<char[]>(kSize);
    } else {
      p_ = std::move(f.back());
      f.pop_back();
    }
  }
  ~BodyBuffer() {
    auto& f = Free();
    if (f.size() < 16) f.push_back(std::move(p_));
  }
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  char* data() { return p_.get(); }
  size_t size() const { return kSize; }

 private:
  static std::vector<std::unique_ptr<char[]>>& Free() {
    thread_local std::vector<std::unique_ptr<char[]>> free;
    return free;
  }
  std::unique_ptr<char[]> p_;
};

// One body piece as it goes out: as is, or as one chunk. The pieces point
// into data and into frame.
std::array<asio::const_buffer, 3> Piece(const char* data, size_t n, bool chunked, std::array<char, 24>& frame) {
  if (!chunked) return {asio::const_buffer(data, n), asio::const_buffer(), asio::const_buffer()};
  auto r = fmt::format_to_n(frame.data(), frame.size(), "{:x}\r\n", n);
  return {asio::const_buffer(frame.data(), size_t(r.out - frame.data())), asio::const_buffer(data, n),
          asio::const_buffer("\r\n", 2)};
}

// Connects without blocking the loop: TCP to an address, or a unix socket.
asio::awaitable<base::Result<tcp::socket>> ConnectUpstream(const UpstreamAddress& a, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  if (!a.unix_path.empty()) {
    // A local connect does not wait for a peer: it is done, or refused when
    // the listener's backlog is full, at once.
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (a.unix_path.size() >= sizeof sa.sun_path) co_return base::Fail("dial unix {}: path too long", a.unix_path);
    std::memcpy(sa.sun_path, a.unix_path.data(), a.unix_path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) co_return base::Fail("dial unix {}: {}", a.unix_path, strerror(errno));
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      int e = errno;
      ::close(fd);
      co_return base::Fail("dial unix {}: {}", a.unix_path, strerror(e));
    }
    co_return SocketFromFd(ex, fd);
  }
  std::string h = a.host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  beast::error_code ec;
  auto addr = asio::ip::make_address(h, ec);
  if (ec) co_return base::Fail("dial {}:{}: not an address", a.host, a.port);
  beast::tcp_stream s(ex);
  if (limit.count() > 0) s.expires_after(limit);
  auto [cec] = co_await s.async_connect(tcp::endpoint(addr, a.port), asio::as_tuple(asio::use_awaitable));
  if (cec) co_return base::Fail("dial {}:{}: {}", a.host, a.port, cec.message());
  s.expires_never();
  s.socket().set_option(tcp::no_delay(true), ec);
  co_return s.release_socket();
}

// The upstream's answer head, failing with beast::error::timeout when it
// takes longer than limit (none when zero).
asio::awaitable<std::tuple<beast::error_code, size_t>> ReadUpstreamHead(tcp::socket& up, beast::flat_buffer& buf,
                                                                        bhttp::response_parser<bhttp::buffer_body>& rp,
                                                                        std::chrono::milliseconds limit) {
  if (limit.count() <= 0) co_return co_await bhttp::async_read_header(up, buf, rp, asio::as_tuple(asio::use_awaitable));
  // The timer's handler may run after this frame is gone (it was already
  // queued when the read won): what it touches is shared.
  struct Watch {
    tcp::socket* up;
    bool done = false, fired = false;
  };
  auto w = std::make_shared<Watch>(Watch{&up});
  asio::steady_timer t(up.get_executor(), limit);
  t.async_wait([w](beast::error_code ec) {
    if (ec || w->done) return;
    w->fired = true;
    beast::error_code ignore;
    w->up->cancel(ignore);
  });
  auto [ec, n] = co_await bhttp::async_read_header(up, buf, rp, asio::as_tuple(asio::use_awaitable));
  w->done = true;
  if (w->fired) ec = beast::error::timeout;
  co_return std::tuple{ec, n};
}

}  // namespace

asio::awaitable<void> Conn::ProxyCo(std::shared_ptr<Conn> self, ProxyJob job) {
  (void)self;  // keeps the owner alive while the coroutine runs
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

  static const std::string kNoPool;
  const std::string& key = job.pool_key ? *job.pool_key : kNoPool;
  // A plain socket: the stream wrapper's timer state would be made and torn
  // down per request, and only the answer head may have a time limit.
  std::optional<tcp::socket> up;
  beast::flat_buffer ubuf;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> rp;
  bool head_req = parser_->get().method() == bhttp::verb::head;
  // A kept connection the upstream closed meanwhile fails before any answer
  // byte: a request that is safe to repeat goes once more on a new one.
  for (int attempt = 0;; attempt++) {
    bool reused = false;
    base::Result<tcp::socket> sock = base::Fail("no upstream");
    if (job.upstream_fd >= 0) {
      sock = SocketFromFd(Executor(), std::exchange(job.upstream_fd, -1));
    } else {
      std::optional<tcp::socket> kept;
      if (attempt == 0 && !key.empty()) kept = LoopUpstreams::Take(Executor(), *po.pool, key);
      reused = kept.has_value();
      if (reused)
        sock = std::move(*kept);
      else
        sock = co_await ConnectUpstream(po.upstream, po.connect_timeout);
    }
    if (!sock) {
      co_await fail(sock.error().message());
      co_return;
    }
    bool again = reused && job.retry_safe && attempt == 0;
    up.emplace(std::move(*sock));
    {
      auto [ec, n] = co_await asio::async_write(*up, asio::buffer(job.head), asio::as_tuple(asio::use_awaitable));
      if (ec && again) continue;
      if (ec) {
        co_await fail("write upstream: " + ec.message());
        co_return;
      }
    }
    // Request body, as it arrives.
    bool chunked_up = parser_->chunked();
    {
      std::optional<BodyBuffer> b;
      if (!parser_->is_done()) b.emplace();
      std::array<char, 24> frame;
      while (!parser_->is_done()) {
        parser_->get().body().data = b->data();
        parser_->get().body().size = b->size();
        SetReadExpiry();
        auto [ec, _] = co_await bhttp::async_read_some(S(), buf_, *parser_, asio::as_tuple(asio::use_awaitable));
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
          base::Logf("{}read request body: {}", po.log_prefix, ec.message());
          CloseSocket();
          co_return;
        }
        size_t got = b->size() - parser_->get().body().size;
        if (got == 0) continue;
        auto [ec2, n2] = co_await asio::async_write(*up, Piece(b->data(), got, chunked_up, frame),
                                                    asio::as_tuple(asio::use_awaitable));
        if (ec2) {
          co_await fail("write upstream body: " + ec2.message());
          co_return;
        }
      }
      if (chunked_up) {
        static const std::string kLast = "0\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(*up, asio::buffer(kLast), asio::as_tuple(asio::use_awaitable));
        if (ec) {
          co_await fail("write upstream body: " + ec.message());
          co_return;
        }
      }
    }
    // Answer head.
    ubuf.clear();
    rp.emplace();
    rp->body_limit(boost::none);
    rp->header_limit(1 << 20);
    if (head_req) rp->skip(true);
    auto [ec, n] = co_await ReadUpstreamHead(*up, ubuf, *rp, po.response_header_timeout);
    if (ec && again && !rp->got_some() && ec != beast::error::timeout) continue;
    if (ec) {
      co_await fail("read upstream answer: " + ec.message());
      co_return;
    }
    break;
  }
  auto& res = rp->get();
  int status = int(res.result_int());
  // The answer's fields as they go back, viewing the upstream's head and
  // the strings here; set() as Headers::Set (the field moves to the end).
  boost::container::small_vector<HeadField, 16> out_h;
  std::string length, date;
  auto set = [&out_h](std::string_view name, std::string_view value) {
    out_h.erase(std::remove_if(out_h.begin(), out_h.end(), [&](auto& f) { return beast::iequals(f.first, name); }),
                out_h.end());
    out_h.emplace_back(name, value);
  };
  bool upgrade = status == 101 && job.upgrade;
  boost::container::small_vector<std::string_view, 2> connection;
  for (auto [f, end] = res.equal_range(bhttp::field::connection); f != end; ++f) connection.push_back(f->value());
  for (auto& f : res) {
    std::string_view k = f.name_string(), v = f.value();
    if (!upgrade && IsHopByHop(k, {connection.data(), connection.size()})) continue;
    bool strip = false;
    for (auto& s : po.strip_response_headers)
      if (beast::iequals(s, k)) strip = true;
    if (!strip) out_h.emplace_back(k, v);
  }
  if (upgrade) {
    std::string head = Head(101, {out_h.data(), out_h.size()});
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
        auto [e, k] = co_await up->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
        if (e) break;
        auto [e2, k2] = co_await asio::async_write(S(), asio::buffer(b.data(), k), asio::as_tuple(asio::use_awaitable));
        if (e2) break;
      }
      beast::error_code ignore;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ignore);
    };
    auto pipe_up = [&]() -> asio::awaitable<void> {
      if (buf_.size() > 0) {
        auto [e, k] = co_await asio::async_write(*up, buf_.data(), asio::as_tuple(asio::use_awaitable));
        if (e) co_return;
        buf_.consume(buf_.size());
      }
      std::vector<char> b(32768);
      for (;;) {
        auto [e, k] = co_await S().async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
        if (e) break;
        auto [e2, k2] = co_await asio::async_write(*up, asio::buffer(b.data(), k), asio::as_tuple(asio::use_awaitable));
        if (e2) break;
      }
      beast::error_code ignore;
      up->shutdown(tcp::socket::shutdown_send, ignore);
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
    beast::error_code ignore;
    up->close(ignore);
    co_return;
  }
  bool body = BodyAllowed(status, head_req ? "HEAD" : "GET");
  bool framed = true;
  bool chunked_down = false;
  if (body) {
    if (auto cl = rp->content_length()) {
      set("Content-Length", length = std::to_string(*cl));
    } else if (parser_->get().version() >= 11) {
      set("Transfer-Encoding", "chunked");
      chunked_down = true;
      if (!rp->chunked()) framed = false;  // read to end of stream
    } else {
      framed = false;
      client_keep = false;
    }
  } else if (head_req) {
    if (auto cl = rp->content_length()) set("Content-Length", length = std::to_string(*cl));
  }
  if (!rp->chunked() && !rp->content_length() && body) framed = false;
  bool keep = client_keep && !srv_->shutting_down;
  if (!keep) set("Connection", "close");
  if (std::none_of(out_h.begin(), out_h.end(), [](auto& f) { return beast::iequals(f.first, "Date"); }))
    set("Date", date = CachedDate());
  std::string head = Head(status, {out_h.data(), out_h.size()}, parser_->get().version());
  answered = true;
  // The body bytes that came with the head (a small answer's whole body)
  // go out with it: one write, over TLS one record, instead of two.
  std::optional<BodyBuffer> b;
  std::array<char, 24> frame;
  size_t early = 0;
  beast::error_code early_ec;
  if (body && !rp->is_done() && ubuf.size() > 0) {
    b.emplace();
    rp->get().body().data = b->data();
    rp->get().body().size = b->size();
    while (!rp->is_done() && ubuf.size() > 0 && rp->get().body().size > 0) {
      size_t used = rp->put(ubuf.data(), early_ec);
      ubuf.consume(used);
      if (early_ec == bhttp::error::need_buffer || early_ec == bhttp::error::need_more) early_ec = {};
      if (early_ec || used == 0) break;
    }
    early = b->size() - rp->get().body().size;
  }
  bool last_sent = chunked_down && !early_ec && rp->is_done();
  SetWriteExpiry();
  {
    std::array<asio::const_buffer, 5> out{asio::buffer(head)};
    if (early > 0) {
      auto piece = Piece(b->data(), early, chunked_down, frame);
      std::copy(piece.begin(), piece.end(), out.begin() + 1);
    }
    if (last_sent) out[4] = asio::buffer(std::string_view("0\r\n\r\n"));
    auto [ec, n] = co_await asio::async_write(S(), out, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      CloseSocket();
      co_return;
    }
  }
  bool ok = true;
  if (early_ec) {
    base::Logf("{}read upstream body: {}", po.log_prefix, early_ec.message());
    ok = false;
  } else if (body && !rp->is_done()) {
    if (!b) b.emplace();
    while (!rp->is_done()) {
      rp->get().body().data = b->data();
      rp->get().body().size = b->size();
      auto [ec, _] = co_await bhttp::async_read_some(*up, ubuf, *rp, asio::as_tuple(asio::use_awaitable));
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = b->size() - rp->get().body().size;
      if (got > 0) {
        SetWriteExpiry();
        auto [ec2, n2] = co_await asio::async_write(S(), Piece(b->data(), got, chunked_down, frame),
                                                    asio::as_tuple(asio::use_awaitable));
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
  // The answer was read to its end and nothing more came: the connection
  // can serve another request.
  // It stays on this loop, for the next exchange the loop runs.
  if (!key.empty() && rp->is_done() && rp->keep_alive() && framed && ubuf.size() == 0) {
    LoopUpstreams::Put(Executor(), *po.pool, key, std::move(*up));
  } else {
    beast::error_code ignore;
    up->close(ignore);
  }
  if (ok && chunked_down && !last_sent) {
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

}  // namespace net::internal
