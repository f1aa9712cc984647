#include "agent/console.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "agent/agent.h"
#include "agent/output.h"
#include "agent/sock.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace vm {

size_t RingBuffer::Write(std::string_view b) {
  std::unique_lock lock(mu_);
  size_t size = data_.size(), n = b.size();
  if (n >= size) {
    std::memcpy(data_.data(), b.data() + (n - size), size);
    start_ = end_ = 0;
    full_ = true;
    return n;
  }
  size_t held = full_ ? size : end_ - start_;
  size_t first = std::min(n, size - end_);
  std::memcpy(data_.data() + end_, b.data(), first);
  std::memcpy(data_.data(), b.data() + first, n - first);
  end_ = (end_ + n) % size;
  if (full_ || held + n >= size) {
    start_ = end_;
    full_ = true;
  }
  return n;
}

std::string RingBuffer::GetAll() const {
  std::shared_lock lock(mu_);
  if (!full_) return std::string(data_.data() + start_, end_ - start_);
  std::string out(data_.data() + start_, data_.size() - start_);
  out.append(data_.data(), end_);
  return out;
}

namespace {

// The account's user and primary group id, as `id -u` and `id -g` give
// them, or -1 for both when there is no such account. Asked of the system's
// account database in-process: two `id` programs cost seconds to start on a
// loaded node, and the client socket stays unusable until they answer.
std::pair<int64_t, int64_t> UserIDs(const std::string& user) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  while ((rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1 << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0 || !found) return {-1, -1};
  return {int64_t(pw.pw_uid), int64_t(pw.pw_gid)};
}

}  // namespace

ConsoleLogger::ConsoleLogger(std::string username, ConsoleOptions opt)
    : username_(std::move(username)), opt_(std::move(opt)) {}

ConsoleLogger::~ConsoleLogger() { Stop(); }

void ConsoleLogger::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(running_mu_);
    ++running_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(running_mu_);
    if (--running_ == 0) running_cv_.notify_all();
  }).detach();
}

bool ConsoleLogger::Wait(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mu_);
  return !stop_cv_.wait_for(lock, d, [&] { return Stopping(); });
}

base::Status ConsoleLogger::Start() {
  if (auto st = base::MakeDirs(opt_.socket_dir, 0755); !st) return base::Wrap(st, "failed to create console directory");
  std::string path = ClientSocket();
  ::unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return base::Fail("failed to create client socket at {}: path too long", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The socket file is born without rights for others, so nobody can slip
  // in between its creation and the mode set below.
  mode_t old = ::umask(0177);
  bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 64) == 0;
  int e = errno;
  ::umask(old);
  if (!bound) {
    if (fd >= 0) ::close(fd);
    return base::Fail("failed to create client socket at {}: {}", path, strerror(e));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    e = errno;
    ::close(fd);
    return base::Fail("failed to set socket permissions: chmod {}: {}", path, strerror(e));
  }
  struct stat made {};
  if (::stat(path.c_str(), &made) == 0) socket_file_ = {uint64_t(made.st_dev), uint64_t(made.st_ino)};
  auto [uid, gid] = UserIDs(username_);
  if (uid > 0 && ::chown(path.c_str(), uid_t(uid), gid_t(gid)) != 0)
    base::Logf("[Console] Warning: failed to chown client socket to {}: chown {}: {}", username_, path,
               strerror(errno));
  listener_ = fd;
  Go([this] { ReadFromQEMU(); });
  Go([this] { AcceptClients(); });
  base::Logf("[Console] Started logger for {} (client socket: {})", username_, path);
  return base::Ok();
}

void ConsoleLogger::Stop() {
  if (listener_ < 0) return;
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // Every thread notices the flag within one 100 ms read.
  std::unique_lock lock(running_mu_);
  running_cv_.wait(lock, [&] { return running_ == 0; });
  ::close(listener_);
  listener_ = -1;
  // The path may hold a newer logger's socket by now (a VM start that
  // restarted the logger before this one had ended): that one stays.
  struct stat now {};
  if (::stat(ClientSocket().c_str(), &now) == 0 &&
      std::pair{uint64_t(now.st_dev), uint64_t(now.st_ino)} == socket_file_)
    ::unlink(ClientSocket().c_str());
  base::Logf("[Console] Stopped logger for {}", username_);
}

void ConsoleLogger::ReadFromQEMU() {
  auto delay = opt_.first_retry;
  while (!Stopping()) {
    auto fd = DialUnix(QEMUSocket(), opt_.dial_limit);
    if (!fd) {
      if (!Wait(delay)) return;
      if (delay < opt_.max_retry) delay *= 2;
      continue;
    }
    delay = opt_.first_retry;
    {
      std::lock_guard lock(qemu_mu_);
      qemu_fd_ = *fd;
    }
    char buf[4096];
    for (;;) {
      if (Stopping()) break;
      if (WaitFor(*fd, POLLIN, std::chrono::milliseconds(100)) == 0) continue;
      ssize_t n = ::read(*fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      Broadcast(std::string_view(buf, size_t(n)));
    }
    {
      std::lock_guard lock(qemu_mu_);
      qemu_fd_ = -1;
    }
    ::close(*fd);
  }
}

void ConsoleLogger::AcceptClients() {
  while (!Stopping()) {
    if (WaitFor(listener_, POLLIN, std::chrono::milliseconds(100)) == 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (Stopping()) return;
      if (errno != EAGAIN && errno != EINTR) base::Logf("[Console] Accept error: {}", strerror(errno));
      continue;
    }
    auto c = std::make_shared<Client>(fd);
    Go([this, c] { HandleClient(c); });
  }
}

void ConsoleLogger::HandleClient(std::shared_ptr<Client> c) {
  size_t total;
  std::string replay;
  std::unique_lock w(c->write_mu);
  {
    // Joining and taking the history under the lock that Broadcast holds
    // while it records a chunk: the chunk is then either in the replay or
    // sent live, never both and never neither. The client's own write lock,
    // held until the replay is out, keeps live chunks behind it.
    std::unique_lock lock(clients_mu_);
    clients_.insert(c);
    total = clients_.size();
    replay = buffer_.GetAll();
  }
  base::Logf("[Console] Client connected for {} (total: {})", username_, total);
  if (!replay.empty()) WriteWithin(c->fd, replay, std::chrono::seconds(10));
  w.unlock();
  char buf[1024];
  while (!Stopping()) {
    if (WaitFor(c->fd, POLLIN, std::chrono::milliseconds(100)) == 0) continue;
    ssize_t n = ::read(c->fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::lock_guard lock(qemu_mu_);
    if (qemu_fd_ >= 0) WriteWithin(qemu_fd_, std::string_view(buf, size_t(n)), std::chrono::seconds(1));
  }
  size_t remaining;
  {
    std::unique_lock lock(clients_mu_);
    clients_.erase(c);
    remaining = clients_.size();
  }
  base::Logf("[Console] Client disconnected from {} (remaining: {})", username_, remaining);
  ::close(c->fd);
}

void ConsoleLogger::Broadcast(std::string_view chunk) {
  std::shared_lock lock(clients_mu_);
  buffer_.Write(chunk);
  for (const auto& c : clients_) {
    std::lock_guard w(c->write_mu);
    // A client that took only part of the chunk has a broken stream anyway;
    // ending it lets its own thread remove it.
    if (!WriteWithin(c->fd, chunk, opt_.client_write_limit)) ::shutdown(c->fd, SHUT_RDWR);
  }
}

void Console(const std::vector<std::string>& args, const ConsoleOptions& opt) {
  std::string user = UserNameArg(args, 1, "Usage: vm console <username>");
  // Blocked before any thread starts, so only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ConsoleLogger logger(user, opt);
  if (auto st = logger.Start(); !st) Fatal("Failed to start console logger: " + st.error().message());
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  logger.Stop();
}

namespace {

// The terminal on standard input, raw while attached. Failures are ignored
// so that the client also runs without a terminal.
class RawTerminal {
 public:
  RawTerminal() {
    if (::tcgetattr(0, &saved_) != 0) return;
    have_ = true;
    termios raw = saved_;
    raw.c_lflag &= ~tcflag_t(ISIG | ICANON | ECHO);
    raw.c_iflag &= ~tcflag_t(ICRNL | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(0, TCSANOW, &raw);
  }
  void Restore() {
    if (have_) ::tcsetattr(0, TCSANOW, &saved_);
  }

 private:
  termios saved_{};
  bool have_ = false;
};

}  // namespace

void ConsoleAttach(const std::vector<std::string>& args, const AttachOptions& opt) {
  std::string user = UserNameArg(args, 1, "Usage: vm console-attach <username>");
  std::string path = opt.socket_dir + "/" + user + ".client.sock";
  RawTerminal term;
  ToStderr("\r\n\x1b[90m[Press Ctrl+\\ to disconnect]\x1b[0m\r\n");

  // The keyboard reader hands each chunk to whatever connection is open at
  // that moment; the end key is a flag the main thread polls.
  std::mutex conn_mu;
  int conn = -1;
  std::atomic<bool> end = false;
  std::thread([&] {
    char buf[256];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::string_view chunk(buf, size_t(n));
      if (chunk.find('\x1c') != std::string_view::npos) {
        end = true;
        return;
      }
      std::lock_guard lock(conn_mu);
      if (conn >= 0) WriteWithin(conn, chunk, std::chrono::seconds(5));
    }
  }).detach();

  auto finish = [&] {
    std::lock_guard lock(conn_mu);
    if (conn >= 0) ::close(conn);
    conn = -1;
    ToStderr("\r\n\x1b[33m[Disconnected]\x1b[0m\r\n");
    term.Restore();
    std::_Exit(0);
  };
  // Sleeps up to d, watching for the end key.
  auto pause = [&](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (end) finish();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };

  for (bool first = true;; first = false) {
    int fd = -1;
    for (int attempt = 0; attempt < opt.attempts; ++attempt) {
      if (end) finish();
      if (auto d = DialUnix(path, std::chrono::seconds(5))) {
        fd = *d;
        break;
      }
      if (first) Print(attempt == 0 ? "Waiting for console." : ".");
      if (attempt + 1 < opt.attempts) pause(opt.retry_every);
    }
    if (fd < 0) {
      if (first) {
        Print("\nConsole not available. VM may not be running.\n");
        term.Restore();
        std::_Exit(1);
      }
      continue;
    }
    Print(first ? "\n" : "\r\n\x1b[32m[Reconnected]\x1b[0m\r\n");
    {
      std::lock_guard lock(conn_mu);
      conn = fd;
    }
    char buf[4096];
    for (;;) {
      if (end) finish();
      if (WaitFor(fd, POLLIN, std::chrono::milliseconds(100)) == 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      Print(std::string_view(buf, size_t(n)));
    }
    {
      std::lock_guard lock(conn_mu);
      ::close(conn);
      conn = -1;
    }
    pause(opt.reconnect_pause);
    Print("\r\n\x1b[33m[Console disconnected, reconnecting...]\x1b[0m");
  }
}

}  // namespace vm
