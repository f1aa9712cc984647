// The console logger fanning 100 MB of serial output out to 10 attach
// clients, once with every client reading and once with one of them never
// reading: the others must keep their rate. The logger runs in this process
// against a stand-in for QEMU's serial socket.
//
//   agent_console_bench [megabytes]     (100 by default)
//
// Prints per run the slowest and the median reader's MB/s and what the
// stalled client got, then the ratio of the stalled run to the other.
#include <fmt/core.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "agent/console.h"
#include "agent/sock.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 10;

struct Outcome {
  double slowest = 0, median = 0;  // MB/s of the reading clients
  size_t stalled_got = 0;
};

int Listen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) std::exit(1);
  return fd;
}

Outcome RunOnce(const std::string& dir, size_t total, bool stall_one) {
  vm::ConsoleLogger logger("bench", {.socket_dir = dir, .first_retry = std::chrono::milliseconds(10)});
  int serial = Listen(logger.QEMUSocket());
  if (!logger.Start()) std::exit(1);
  int qemu = ::accept4(serial, nullptr, nullptr, SOCK_CLOEXEC);

  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    auto fd = vm::DialUnix(logger.ClientSocket(), std::chrono::seconds(30));
    if (!fd) std::exit(1);
    clients.push_back(*fd);
  }
  // Every client, the stalled one too, first takes bytes until it has one:
  // then the logger has it registered. The stalled one then stops reading;
  // the others count the main run from what they had.
  std::vector<std::atomic<size_t>> got(kClients);
  std::vector<size_t> base(kClients, 0);
  std::vector<double> rates(kClients, 0);
  std::atomic<bool> go{false};
  Clock::time_point start;
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      std::vector<char> buf(1 << 16);
      while (!go || got[i] < base[i] + total) {  // the dialled socket does not block
        if (stall_one && i == 0 && got[i] > 0) return;
        if (vm::WaitFor(clients[i], POLLIN, std::chrono::milliseconds(100)) <= 0) {
          if (go && Clock::now() - start > std::chrono::seconds(120)) break;
          continue;
        }
        ssize_t n = ::read(clients[i], buf.data(), buf.size());
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) got[i] += size_t(n);
      }
      rates[i] = double(got[i] - base[i]) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
    });
  }
  auto all_have_one = [&] {
    for (auto& g : got)
      if (g == 0) return false;
    return true;
  };
  while (!all_have_one()) {
    if (!vm::WriteWithin(qemu, "w", std::chrono::seconds(60))) std::exit(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last warm-up bytes land
  for (int i = 0; i < kClients; ++i) base[i] = got[i];
  start = Clock::now();
  go = true;

  std::string chunk(1 << 16, 'x');
  for (size_t sent = 0; sent < total; sent += chunk.size())
    if (!vm::WriteWithin(qemu, std::string_view(chunk).substr(0, std::min(chunk.size(), total - sent)),
                         std::chrono::seconds(60)))
      std::exit(1);
  for (auto& t : readers) t.join();

  Outcome o;
  if (stall_one) {
    std::vector<char> buf(1 << 16);
    for (;;) {
      if (vm::WaitFor(clients[0], POLLIN, std::chrono::seconds(5)) <= 0) break;
      ssize_t n = ::read(clients[0], buf.data(), buf.size());
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) o.stalled_got += size_t(n);
    }
  }
  std::vector<double> reading(rates.begin() + (stall_one ? 1 : 0), rates.end());
  for (int i = stall_one ? 1 : 0; i < kClients; ++i)
    if (got[i] - base[i] != total) fmt::print(stderr, "client {} got {} of {} bytes\n", i, got[i] - base[i], total);
  std::sort(reading.begin(), reading.end());
  o.slowest = reading.front();
  o.median = reading[reading.size() / 2];
  for (int fd : clients) ::close(fd);
  ::close(qemu);
  logger.Stop();
  ::close(serial);
  std::filesystem::remove(logger.QEMUSocket());
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? size_t(std::atoi(argv[1])) : 100;
  char tmpl[] = "/tmp/console-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto all = RunOnce(dir, mb * 1000 * 1000, false);
  auto stalled = RunOnce(dir, mb * 1000 * 1000, true);
  std::filesystem::remove_all(dir);
  fmt::print("{} MB to {} clients\n", mb, kClients);
  fmt::print("all reading:        slowest {:.1f} MB/s, median {:.1f} MB/s\n", all.slowest, all.median);
  fmt::print("one stalled:        slowest {:.1f} MB/s, median {:.1f} MB/s (the stalled one got {} bytes)\n",
             stalled.slowest, stalled.median, stalled.stalled_got);
  fmt::print("one stalled / all reading: slowest x{:.2f}, median x{:.2f}\n", stalled.slowest / all.slowest,
             stalled.median / all.median);
}
