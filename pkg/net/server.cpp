/*
 * Runs an HTTP server on several asio I/O loops, one thread each. The acceptor lives on the first
 * loop and gives each accepted socket to the next loop in turn. There it becomes a Conn tracked in
 * the registry. Start, Shutdown and Close take stop_mu, so threads are made and joined under one
 * lock. Shutdown lets tracked connections finish until a deadline before forcing them closed,
 * while Close forces them at once. Both end in StopIo, which winds the loops down and joins their
 * threads.
 */
#include "pkg/net/server.h"

#include "pkg/base/log.h"
#include "pkg/net/conn.h"

namespace net {

using internal::Tracked;

namespace {
std::vector<std::unique_ptr<asio::io_context>> MakeLoops(int threads) {
  // Zero or fewer threads means one loop per usable processor; the hint 1 tells asio each context
  // runs on a single thread.
  int n = threads > 0 ? threads : internal::UsableProcessors();
  std::vector<std::unique_ptr<asio::io_context>> out;
  for (int i = 0; i < n; i++) out.push_back(std::make_unique<asio::io_context>(1));
  return out;
}
}  // namespace

Server::Impl::Impl(Handler h, ServerOptions o)
    : handler(std::move(h)), opts(std::move(o)), ios(MakeLoops(opts.io_threads)),
      pool(opts.max_workers, opts.idle_worker_time), acceptor(*ios[0]) {}

void Server::Impl::Accept() {
  auto self = shared_from_this();
  // The loop is picked before the accept, so the socket belongs to it. With two loops, accepts
  // alternate 0, 1, 0.
  auto& loop = *ios[next_io.fetch_add(1, std::memory_order_relaxed) % ios.size()];
  acceptor.async_accept(loop, [self](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      // An abort, or an acceptor already closed, ends the accept chain for good.
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      base::Logf("[{}] accept: {}", self->opts.name, ec.message());
      // Out of descriptors and similar: back off a little instead of spinning.
      auto t = std::make_shared<asio::steady_timer>(self->acceptor.get_executor(), std::chrono::milliseconds(50));
      t->async_wait([self, t](beast::error_code) {
        if (self->acceptor.is_open()) self->Accept();
      });
      return;
    }
    beast::error_code e2;
    auto ep = sock.remote_endpoint(e2);
    // Remote is empty when the peer is already gone.
    std::string remote = e2 ? std::string() : internal::FormatEndpoint(ep);
    sock.set_option(tcp::no_delay(true), e2);
    if (self->opts.on_connection && !self->opts.on_connection(remote)) {
      sock.close(e2);
    } else if (self->shutting_down) {
      sock.close(e2);
    } else {
      std::make_shared<internal::Conn>(self, std::move(sock), remote, bool(self->opts.certificate))->Go();
    }
    // The next accept is armed whatever happened to this socket.
    self->Accept();
  });
}

void Server::Impl::StopIo() {
  // Dropping the work guards lets each loop's run return once its handlers are done.
  guards.clear();
  // Let closed sockets finish their handlers so nothing keeps this alive;
  // then stop whatever still waits (sessions their owners keep open).
  auto until = Clock::now() + std::chrono::seconds(1);
  // A single deadline of one second is shared by all loops, not one second each.
  for (auto& io : ios)
    while (!io->stopped() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (auto& io : ios) io->stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
  {
    std::lock_guard l(loops_mu_);
    loops_ended_ = true;
  }
  // Work handed over while the loops stopped: run what is ready now, so a
  // late handler's connection closes instead of waiting forever.
  for (auto& io : ios) {
    // A stopped io_context runs nothing until restarted, so without this the late work would never
    // run.
    io->restart();
    io->poll();
  }
}

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(handler), std::move(opts))) {}

Server::~Server() { Close(); }

base::Status Server::Listen(const std::string& address) {
  // The last colon splits host from port, so "[::1]:8080" works. Brackets are stripped, and an
  // empty host such as ":8080" binds the IPv6 any address.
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
  // With v6_only off, an IPv6 socket also takes IPv4 clients where the system allows it.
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
  // The family is read from the socket, so the acceptor is assigned the matching protocol.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl_->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return base::Fail("listen fd: {}", ec.message());
  return base::Ok();
}

int Server::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  // 0 when not listening.
  return ec ? 0 : ep.port();
}

base::Status Server::Start() {
  // Under the stop lock: a Shutdown or Close that ran first has already
  // joined the threads it knew of, so threads made after it would never be
  // joined; one running meanwhile must see either no threads or all of them.
  std::lock_guard l(impl_->stop_mu);
  if (impl_->shutting_down) return base::Fail("start: server stopped");
  if (!impl_->acceptor.is_open()) return base::Fail("start: not listening");
  // The exchange makes a second Start fail without touching the loops again.
  if (impl_->started.exchange(true)) return base::Fail("start: already started");
  // The guards keep each run from returning while no work is queued yet.
  for (auto& io : impl_->ios) impl_->guards.push_back(asio::make_work_guard(*io));
  impl_->Accept();
  for (auto& io : impl_->ios) impl_->threads.emplace_back([im = impl_.get(), io = io.get()] {
      Impl::t_loop_of = im;
      io->run();
    });
  return base::Ok();
}

bool Server::Shutdown(std::chrono::milliseconds deadline) {
  auto& im = *impl_;
  std::lock_guard l(im.stop_mu);
  if (im.stopped) return true;
  auto until = Clock::now() + deadline;
  im.shutting_down = true;
  // The close is posted to the acceptor's own loop, where its accept handler runs.
  asio::post(im.acceptor.get_executor(), [&im] {
    beast::error_code ec;
    im.acceptor.close(ec);
  });
  im.registry.ForEach([](Tracked* t) { t->BeginShutdown(); });
  // Clean only when every tracked connection left before the deadline, or when the server never
  // started.
  bool clean = !im.started || im.registry.WaitEmpty(until);
  // Connections still open are forced closed, with up to 2 more seconds to go.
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
    asio::post(im.acceptor.get_executor(), [&im] {
      beast::error_code ec;
      im.acceptor.close(ec);
    });
    im.registry.ForEach([](Tracked* t) { t->ForceClose(); });
    im.registry.WaitEmpty(Clock::now() + std::chrono::seconds(2));
  } else {
    // Without started loops nothing runs on the acceptor, so it is closed here directly.
    beast::error_code ec;
    im.acceptor.close(ec);
  }
  im.StopIo();
  im.stopped = true;
}

size_t Server::Connections() const { return impl_->registry.Count(); }

}  // namespace net
