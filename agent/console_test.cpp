#include "agent/console.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "agent/sock.h"
#include "agent/testing.h"
#include "tests/support/support.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

TEST(RingBuffer, KeepsTheMostRecentBytes) {
  // writes of these sizes into a 16-byte buffer, checked against the tail
  // of everything written
  std::vector<std::vector<size_t>> cases = {
      {}, {10}, {16}, {17}, {40}, {10, 5}, {10, 6}, {10, 7}, {15, 1, 1}, {7, 7, 7, 7}, {3, 16}, {20, 3}, {1, 1, 30, 2},
  };
  for (const auto& writes : cases) {
    RingBuffer b(16);
    std::string all;
    for (size_t n : writes) {
      std::string chunk;
      for (size_t i = 0; i < n; ++i) chunk += char('a' + (all.size() + i) % 26);
      EXPECT_EQ(b.Write(chunk), n);
      all += chunk;
    }
    EXPECT_EQ(b.GetAll(), all.substr(all.size() - std::min<size_t>(all.size(), 16))) << writes.size();
  }

  RingBuffer mib;
  std::string out;
  for (int i = 0; i < 3 * 256; ++i) {
    std::string chunk(4096, char('A' + i % 26));
    mib.Write(chunk);
    out += chunk;
  }
  EXPECT_EQ(mib.GetAll(), out.substr(out.size() - (1 << 20)));
}

// QEMU's side of the serial socket: accepts the logger, lets the test write
// console output and read what was typed.
class SerialPort {
 public:
  explicit SerialPort(const std::string& path) : path_(path) { fd_ = testing::ListenUnix(path); }
  ~SerialPort() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool Accept() {
    if (WaitFor(fd_, POLLIN, 60s) <= 0) return false;
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  void Send(std::string_view s) { EXPECT_TRUE(WriteWithin(conn_, s, 60s)); }
  std::string Typed(size_t n) { return ReadN(conn_, n); }

  static std::string ReadN(int fd, size_t n) {
    std::string s;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (s.size() < n && std::chrono::steady_clock::now() < deadline) {
      if (WaitFor(fd, POLLIN, 100ms) <= 0) continue;
      ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - s.size()));
      if (r == 0 || (r < 0 && errno != EAGAIN)) break;
      if (r > 0) s.append(buf, size_t(r));
    }
    return s;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int conn_ = -1;
};

class Logger : public ::testing::Test {
 protected:
  Logger() : logger("vm101", {.socket_dir = node.Dir(), .first_retry = 20ms, .max_retry = 100ms}) {}
  int Client() {
    auto fd = DialUnix(logger.ClientSocket(), 5s);
    EXPECT_TRUE(fd);
    return fd.value_or(-1);
  }
  testing::Node node;  // for its folder
  ConsoleLogger logger;
};

TEST_F(Logger, ReplayThenLiveToEveryClientAndTypingFromAll) {
  auto port = std::make_unique<SerialPort>(logger.QEMUSocket());
  ASSERT_TRUE(logger.Start());
  struct stat st {};
  ASSERT_EQ(::stat(logger.ClientSocket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(port->Accept());
  port->Send("boot log\n");
  int a = Client();
  EXPECT_EQ(SerialPort::ReadN(a, 9), "boot log\n");
  int b = Client();
  EXPECT_EQ(SerialPort::ReadN(b, 9), "boot log\n");
  port->Send("login: ");
  EXPECT_EQ(SerialPort::ReadN(a, 7), "login: ");
  EXPECT_EQ(SerialPort::ReadN(b, 7), "login: ");
  ASSERT_TRUE(WriteWithin(a, "root", 5s));
  EXPECT_EQ(port->Typed(4), "root");
  ASSERT_TRUE(WriteWithin(b, "\r", 5s));
  EXPECT_EQ(port->Typed(1), "\r");

  // The VM goes away: clients stay, typing is dropped, history stays.
  port.reset();
  int c = Client();
  EXPECT_EQ(SerialPort::ReadN(c, 16), "boot log\nlogin: ");
  ASSERT_TRUE(WriteWithin(c, "lost", 5s));
  // Only once the logger has read it is "lost" typed while no VM listens.
  EXPECT_TRUE(support::WaitUntil(
      [c] {
        int queued = -1;
        return ::ioctl(c, SIOCOUTQ, &queued) == 0 && queued == 0;
      },
      60s));
  port = std::make_unique<SerialPort>(logger.QEMUSocket());
  ASSERT_TRUE(port->Accept());
  port->Send("again\n");
  for (int fd : {a, b, c}) EXPECT_EQ(SerialPort::ReadN(fd, 6), "again\n");
  ASSERT_TRUE(WriteWithin(c, "x", 5s));
  EXPECT_EQ(port->Typed(1), "x");  // "lost" never reached the new VM
  for (int fd : {a, b, c}) ::close(fd);

  logger.Stop();
  EXPECT_FALSE(std::filesystem::exists(logger.ClientSocket()));
}

// A VM start restarts the logger: the new one may make its socket before
// the old one has finished stopping. The old one's stop leaves it there.
TEST_F(Logger, StopLeavesTheSocketOfALoggerStartedSince) {
  ASSERT_TRUE(logger.Start());
  ConsoleLogger next("vm101", {.socket_dir = node.Dir(), .first_retry = 20ms, .max_retry = 100ms});
  ASSERT_TRUE(next.Start());
  logger.Stop();
  auto fd = DialUnix(next.ClientSocket(), 5s);
  ASSERT_TRUE(fd) << "the new logger's socket went with the old logger";
  ::close(*fd);
  next.Stop();
  EXPECT_FALSE(std::filesystem::exists(next.ClientSocket()));
}

// The client socket belongs to the VM's account, as `id` names it; root's
// and a missing account's stay root's.
TEST(ConsoleSocket, OwnedByTheAccount) {
  auto id = [](const std::string& flag, const std::string& user) {
    auto [out, status] = support::RunCommand("id " + flag + " " + user);
    return status == 0 ? std::stoll(out) : -1;
  };
  struct Case {
    std::string user;
    int64_t uid, gid;
  } cases[] = {
      {"nobody", id("-u", "nobody"), id("-g", "nobody")},
      {"root", 0, 0},
      {"vm_no_such_account", 0, 0},
  };
  ASSERT_GT(cases[0].uid, 0);
  for (const auto& c : cases) {
    testing::Node node;
    ConsoleLogger logger(c.user, {.socket_dir = node.Dir()});
    ASSERT_TRUE(logger.Start());
    struct stat st {};
    ASSERT_EQ(::stat(logger.ClientSocket().c_str(), &st), 0);
    EXPECT_EQ(int64_t(st.st_uid), c.uid) << c.user;
    EXPECT_EQ(int64_t(st.st_gid), c.gid) << c.user;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    logger.Stop();
  }
}

// A viewer that stops reading is let go; the others get every byte.
TEST_F(Logger, StalledClientDoesNotHoldUpTheOthers) {
  // The reading viewer is a thread of this test: on a loaded machine it can
  // go unscheduled for longer than the product's one second, which would let
  // it go as well. The stalled one never reads, so any limit ends it.
  ConsoleLogger patient("vm101", {.socket_dir = node.Dir(), .client_write_limit = 10s});
  SerialPort port(patient.QEMUSocket());
  ASSERT_TRUE(patient.Start());
  ASSERT_TRUE(port.Accept());
  auto client = [&] {
    auto fd = DialUnix(patient.ClientSocket(), 5s);
    EXPECT_TRUE(fd);
    return fd.value_or(-1);
  };
  int stalled = client();
  int reader = client();
  std::string sent;
  for (int i = 0; i < 8 * 256; ++i) sent += std::string(4096, char('a' + i % 26));
  std::string got;
  std::thread r([&] { got = SerialPort::ReadN(reader, sent.size()); });
  port.Send(sent);
  r.join();
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
  // the stalled one was cut off: it reads what fit, then the end
  std::string rest;
  char buf[65536];
  ssize_t n;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (WaitFor(stalled, POLLIN, 100ms) <= 0) continue;
    n = ::read(stalled, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    if (n > 0) rest.append(buf, size_t(n));
  }
  EXPECT_LT(rest.size(), sent.size());
  ::close(stalled);
  ::close(reader);
}

TEST(ConsoleCommands, UserNames) {
  struct Case {
    std::vector<std::string> args;
    bool attach;
    std::string out;
  } cases[] = {
      {{}, false, "Usage: vm console <username>\n"}, {{}, true, "Usage: vm console-attach <username>\n"},
      {{"web-01"}, false, "Invalid username\n"},     {{"web.01"}, true, "Invalid username\n"},
      {{"../x"}, true, "Invalid username\n"},
  };
  for (const auto& c : cases) {
    auto r = testing::InChild([&] { c.attach ? ConsoleAttach(c.args) : Console(c.args); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(ConsoleCommands, AttachGivesUpAfterItsAttempts) {
  testing::Node node;
  auto r = testing::InChild(
      [&] { ConsoleAttach({"web01"}, {.socket_dir = node.Dir(), .attempts = 3, .retry_every = 10ms}); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Waiting for console...\nConsole not available. VM may not be running.\n");
  EXPECT_EQ(r.err, "\r\n\x1b[90m[Press Ctrl+\\ to disconnect]\x1b[0m\r\n");
}

}  // namespace
}  // namespace vm
