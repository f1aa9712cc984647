/*
 * Puts time limits on Unix-socket connects and writes by pairing non-blocking descriptors with
 * poll. DialUnix makes the socket, WaitFor polls one descriptor against a deadline, and
 * WriteWithin sends until all bytes are out or the time is gone. Each limit is a deadline for the
 * whole operation, so a retry after EINTR or after a partial send uses only the time left.
 */
#include "agent/sock.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vm {

int WaitFor(int fd, short events, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The remaining time is worked out again on each pass, so an EINTR retry does not restart the
    // full limit. A deadline already past becomes a 0ms poll, one last check.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, int(std::max<int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

base::Result<int> DialUnix(const std::string& path, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must keep a terminating zero, so a path of exactly its size is refused; the zeroed
  // addr supplies that byte.
  if (path.size() >= sizeof addr.sun_path) return base::Fail("dial unix {}: path too long", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail("socket: {}", strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    // A non-blocking connect that cannot finish at once reports EINPROGRESS or EAGAIN. Its outcome
    // is then read from SO_ERROR once the socket turns writable.
    if (e != EINPROGRESS && e != EAGAIN) {
      ::close(fd);
      return base::Fail("dial unix {}: {}", path, strerror(e));
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (WaitFor(fd, POLLOUT, limit) <= 0) {
      ::close(fd);
      return base::Fail("dial unix {}: i/o timeout", path);
    }
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return base::Fail("dial unix {}: {}", path, strerror(err ? err : errno));
    }
  }
  return fd;
}

bool WriteWithin(int fd, std::string_view data, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!data.empty()) {
    // MSG_DONTWAIT keeps each send from blocking, and MSG_NOSIGNAL makes a peer that hung up give
    // EPIPE instead of SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the send buffer is full, so the loop waits for room within what is left of the
    // deadline.
    if (n < 0 && errno != EAGAIN) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || WaitFor(fd, POLLOUT, left) <= 0) return false;
  }
  return true;
}

}  // namespace vm
