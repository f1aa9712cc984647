/*
 * Tests the QMP client and the subcommands against FakeQMP, an in-process peer on a Unix socket.
 * The peer sends a greeting, answers each line from per-command queues of scripted replies and
 * records every line it gets. The fixture points the options at a test folder and cuts every wait
 * to 1ms. Subcommands that end the process run in a child through testing::InChild, and the tests
 * compare that child's status and standard output. SetBusy lets the relay tests imitate a peer
 * that drops unanswered commands when its client hangs up.
 */
#include "agent/qmp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "agent/qmp_commands.h"
#include "agent/sock.h"
#include "agent/testing.h"
#include "pkg/base/strings.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

// A QMP peer that answers from a script: for each command name, a queue of
// replies (each one or more lines, events first); a command with nothing
// queued gets {"return": {}}. It records every line it receives.
class FakeQMP {
 public:
  // The listening socket exists before the constructor returns, so a client can connect at once;
  // connections are accepted on a thread of their own.
  FakeQMP(const std::string& path) : path_(path) {
    fd_ = testing::ListenUnix(path);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the listener down is relied on to make accept4 fail, so Serve returns and can be
  // joined. Each session is then woken from its read by shutting down its connection. Descriptors
  // are closed only after every thread has been joined, so no thread reads from a closed
  // descriptor.
  ~FakeQMP() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : sessions_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Replies wait in a queue per command and are given front first, and a missing final break is
  // added. An empty text stays empty, so that command gets no answer at all; the tests use this to
  // make a peer that never answers.
  void Reply(const std::string& command, std::string lines) {
    if (!lines.empty() && !lines.ends_with("\n")) lines += "\n";
    std::lock_guard lock(mu_);
    replies_[command].push_back(std::move(lines));
  }
  // Like QEMU with a busy main loop: what a read brought is run only after
  // the pause, and a hang-up seen before then drops it unanswered.
  void SetBusy(std::chrono::milliseconds pause) { busy_ = pause; }
  // Returns a copy taken under the lock, because sessions append lines while the test reads.
  std::vector<std::string> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // One session thread per accepted connection; the threads are kept so the destructor can join
  // them.
  void Serve() {
    for (;;) {
      // accept4 fails once the destructor has shut the listener down, which ends the loop.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      sessions_.emplace_back([this, c] { Session(c); });
    }
  }
  // Sends the greeting first, then answers each complete line in the order it arrived. Bytes after
  // the last break wait in buf for the next read.
  void Session(int c) {
    {
      Send(c, R"({"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 7}}, "capabilities": []}})"
              "\n");
      std::string buf;
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(c, chunk, sizeof chunk)) > 0) {
        buf.append(chunk, size_t(n));
        // When busy, the session waits out the pause for the peer's hang-up (POLLRDHUP) before it
        // runs anything it read. A hang-up within the pause closes the connection unanswered,
        // dropping every line of that read.
        if (auto pause = busy_.load(); pause.count() > 0) {
          pollfd p{c, POLLRDHUP, 0};
          if (::poll(&p, 1, int(pause.count())) > 0) {
            ::shutdown(c, SHUT_RDWR);
            return;
          }
        }
        for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
          std::string line = buf.substr(0, nl);
          buf.erase(0, nl + 1);
          Send(c, Answer(line));
        }
      }
    }
  }
  // Records the line, then searches its raw text for "execute":"name" with no spaces. A spaced
  // line, such as the relay test's set_password, therefore gets the default reply. Names are tried
  // in map order, and an empty queue falls through to the default.
  std::string Answer(const std::string& line) {
    std::lock_guard lock(mu_);
    received_.push_back(line);
    for (auto& [cmd, queue] : replies_) {
      if (line.find("\"execute\":\"" + cmd + "\"") == std::string::npos || queue.empty()) continue;
      std::string r = queue.front();
      queue.pop_front();
      return r;
    }
    return "{\"return\": {}}\n";
  }
  // A client that hung up first is the test's finding to report, not a
  // SIGPIPE that ends the whole test program.
  static void Send(int c, const std::string& s) { (void)!::send(c, s.data(), s.size(), MSG_NOSIGNAL); }

  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  // Per command name, the replies still to give, front first.
  std::map<std::string, std::deque<std::string>> replies_;
  // Every line received, in order, across all sessions.
  std::vector<std::string> received_;
  // Accepted descriptors, kept open until the destructor so that session reads stay valid.
  std::vector<int> conns_;
  std::vector<std::thread> sessions_;
  // Atomic because sessions read it without the lock; 0 means answer at once.
  std::atomic<std::chrono::milliseconds> busy_{std::chrono::milliseconds(0)};
};

class QMP : public ::testing::Test {
 protected:
  // Every wait is 1ms so the subcommand runs take no real pauses. The peer listens as vm101, so
  // user vm101 reaches it and any other user finds no socket.
  void SetUp() override {
    opt.socket_dir = node.Dir();
    opt.unplug_wait = 1ms;
    opt.backend_wait = 1ms;
    opt.poll_every = 1ms;
    qemu = std::make_unique<FakeQMP>(node.Dir() + "/vm101.sock");
  }
  testing::Node node;  // for its folder
  QMPOptions opt;
  std::unique_ptr<FakeQMP> qemu;
};

// An event line placed before replies, to check that the client skips it and the relay passes it
// through.
const std::string kEvent =
    R"({"timestamp": {"seconds": 1, "microseconds": 2}, "event": "DEVICE_DELETED", "data": {"device": "x"}})"
    "\n";

// Two events come before query-status's answer and must be skipped. Stop's error must come back as
// "class: desc", and cont, with nothing queued, gets the default reply. The first recorded line is
// the negotiation that Open sends.
TEST_F(QMP, RepliesMatchTheirCommands) {
  qemu->Reply("query-status", kEvent + kEvent +
                                  R"({"return": {"status": "running", "running": true}})"
                                  "\n");
  qemu->Reply("stop", R"({"error": {"class": "GenericError", "desc": "Device 'x' not found"}})"
                      "\n");
  auto c = QMPClient::Open(node.Dir() + "/vm101.sock");
  ASSERT_TRUE(c) << c.error().message();
  auto r = (*c)->ExecuteWithResponse("query-status");
  ASSERT_TRUE(r) << r.error().message();
  // The return object comes back as compact JSON, not as the peer's spaced text.
  EXPECT_EQ(*r, R"({"status":"running","running":true})");
  auto st = (*c)->Execute("stop");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "GenericError: Device 'x' not found");
  EXPECT_TRUE((*c)->Execute("cont"));
  EXPECT_EQ(qemu->Received(),
            (std::vector<std::string>{R"({"execute":"qmp_capabilities"})", R"({"execute":"query-status"})",
                                      R"({"execute":"stop"})", R"({"execute":"cont"})"}));
}

TEST_F(QMP, BrokenPeers) {
  // a reply that is not JSON ends the command
  qemu->Reply("query-status", "garbage\n");
  // A 300ms limit keeps the timeout case below short.
  auto c = QMPClient::Open(node.Dir() + "/vm101.sock", 300ms);
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->Execute("query-status"));

  // a peer that never answers runs into the read limit
  qemu->Reply("query-block", "");
  auto slow = QMPClient::Open(node.Dir() + "/vm101.sock", 300ms);
  ASSERT_TRUE(slow);
  auto st = (*slow)->Execute("query-block");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read: i/o timeout");

  // No peer listens as vm999, so the connect itself fails.
  auto none = QMPClient::Open(node.Dir() + "/vm999.sock");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("failed to connect to QMP socket: ")) << none.error().message();

  // A refused negotiation fails Open itself, giving the reply's error after the prefix.
  qemu->Reply("qmp_capabilities", R"({"error": {"class": "CommandNotFound", "desc": "no"}})"
                                  "\n");
  auto refused = QMPClient::Open(node.Dir() + "/vm101.sock");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to negotiate capabilities: CommandNotFound: no");
}

// vm qmp with `input` on its standard input.
testing::Run Relay(const QMPOptions& opt, const std::vector<std::string>& args, const std::string& input) {
  // The relay reads standard input and ends through _Exit, so it runs in a child whose descriptor
  // 0 is a pipe holding all the input. The write end is closed first, so getline sees end of file
  // after the last line.
  return testing::InChild([&] {
    int in[2];
    if (::pipe(in) != 0) std::_Exit(9);
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    ::dup2(in[0], 0);
    QMPRelay(args, opt);
  });
}

// The greeting FakeQMP sends; the relay prints it unchanged as its first line.
const std::string kGreeting =
    R"({"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 7}}, "capabilities": []}})";

// Sends three commands and a blank line to a peer that waits 200ms before it runs what it read.
TEST_F(QMP, RelayKeepsTheSocketUntilEveryLineIsAnswered) {
  const std::string path = node.Dir() + "/vm101.sock";
  const std::string lines =
      "{ \"execute\": \"qmp_capabilities\" }\n"
      "{ \"execute\": \"set_password\", \"arguments\": { \"protocol\": \"vnc\", \"password\": \"pw\" } }\n"
      "\n"
      "{\"execute\":\"query-cpus-fast\"}\n";
  qemu->SetBusy(200ms);

  // The fixture is a fair stand-in: written all at once and hung up on,
  // the commands are lost.
  auto fd = DialUnix(path, 5s);
  ASSERT_TRUE(fd);
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
  (void)!::write(*fd, lines.data(), lines.size());
  ::shutdown(*fd, SHUT_WR);
  // The socket was made blocking so that the plain write and ReadAll wait for the peer. Only the
  // greeting comes back, because the peer saw the hang-up within its pause and answered nothing.
  EXPECT_EQ(testing::ReadAll(*fd), kGreeting + "\n");

  qemu->Reply("query-cpus-fast", kEvent + R"({"return": [{"cpu-index": 0, "thread-id": 7}]})");
  // The relay writes each line only after the one before it is answered, so the socket stays open
  // through every pause and all three commands get answers.
  auto r = Relay(opt, {path}, lines);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kGreeting + "\n{\"return\": {}}\n{\"return\": {}}\n" + kEvent +
                       R"({"return": [{"cpu-index": 0, "thread-id": 7}]})"
                       "\n");
  auto got = qemu->Received();
  // Three lines, not four, because the blank input line was never sent.
  ASSERT_EQ(got.size(), 3u);
  // The line reaches the peer exactly as written, spaces included.
  EXPECT_EQ(got[1], R"({ "execute": "set_password", "arguments": { "protocol": "vnc", "password": "pw" } })");
}

TEST_F(QMP, RelayFailures) {
  // The same wait covers the greeting, which a loaded machine can hold back
  // for a good part of a second: only the answer to "stop" must miss it.
  opt.answer_wait = 5s;
  // An empty reply means stop gets no answer, so only that case runs into the 5s wait.
  qemu->Reply("stop", "");
  struct Case {
    std::vector<std::string> args;
    std::string input, err;
  } cases[] = {
      {{}, "", "Usage: vm qmp <socket path>\n"},
      {{node.Dir() + "/vm999.sock"}, "{\"execute\": \"cont\"}\n", "vm qmp: failed to connect to QMP socket: "},
      // an answer that never comes is a failure, not a quiet end
      {{node.Dir() + "/vm101.sock"}, "{\"execute\":\"stop\"}\n", "vm qmp: read: i/o timeout\n"},
  };
  // Every case here must end with status 1 and a standard-error text starting with the expected
  // one.
  for (const auto& c : cases) {
    auto r = Relay(opt, c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // QEMU's refusal of a command is its answer: the relay prints it and goes on.
  qemu->Reply("stop", R"({"error": {"class": "GenericError", "desc": "no"}})");
  // Stop's error is its answer, so the relay goes on to cont, which gets the default reply.
  auto r = Relay(opt, {node.Dir() + "/vm101.sock"}, "{\"execute\":\"stop\"}\n{\"execute\": \"cont\"}\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kGreeting + "\n" +
                       R"({"error": {"class": "GenericError", "desc": "no"}})"
                       "\n{\"return\": {}}\n");
}

// One query-block answer that covers each branch of disk-eject. It holds an anonymous device under
// /machine/, a device whose id starts with virtio, a disk known only by its qdev, a drive with
// nothing inserted, and one file held by two devices, where the first has no node name.
const std::string kBlocks =
    R"({"return": [)"
    R"({"device": "", "qdev": "/machine/peripheral-anon/device[0]/virtio-backend", "inserted": {"file": "/dev/vg/vm101_os", "node-name": "os"}},)"
    R"({"device": "virtio1", "qdev": "x", "inserted": {"file": "/dev/vg/vm101_old", "node-name": "old"}},)"
    R"({"device": "", "qdev": "disk2", "inserted": {"file": "/var/lib/disks/vm101_d2.img", "node-name": "hd2"}},)"
    R"({"device": "ide1-cd0", "qdev": "/machine/unattached/device[23]", "removable": true},)"
    R"({"device": "scsi3", "qdev": "", "inserted": {"file": "/var/lib/disks/vm101_d3.img"}},)"
    R"({"device": "scsi4", "qdev": "", "inserted": {"file": "/var/lib/disks/vm101_d3.img", "node-name": "second"}})"
    "]}\n";

TEST_F(QMP, DiskEject) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> replies;  // command, lines; applied in order
    int status;
    std::string out;
    std::vector<std::string> sent;  // commands after query-block
  } cases[] = {
      {{"vm101", "/var/lib/disks/vm101_d2.img"},
       {},
       0,
       "Disk ejected from VM\n",
       {R"({"execute":"device_del","arguments":{"id":"disk2"}})",
        R"({"execute":"blockdev-del","arguments":{"node-name":"hd2"}})"}},
      // the first holder of a path wins; no node name, no backend removal
      {{"vm101", "/var/lib/disks/vm101_d3.img"},
       {},
       0,
       "Disk ejected from VM\n",
       {R"({"execute":"device_del","arguments":{"id":"scsi3"}})"}},
      {{"vm101", "/var/lib/disks/other.img"}, {}, 0, "Disk not found in VM\n", {}},
      {{"vm101", "/dev/vg/vm101_os"}, {}, 1, "Cannot eject boot disk - VM must be stopped first\n", {}},
      {{"vm101", "/dev/vg/vm101_old"}, {}, 1, "Cannot eject boot disk - VM must be stopped first\n", {}},
      {{"vm101", "/var/lib/disks/vm101_d2.img"},
       {"device_del", R"({"error": {"class": "GenericError", "desc": "Device 'disk2' not found"}})"},
       1,
       "Failed to remove device: GenericError: Device 'disk2' not found\n",
       {R"({"execute":"device_del","arguments":{"id":"disk2"}})"}},
      {{"vm101", "/var/lib/disks/vm101_d2.img"},
       {"blockdev-del", R"({"error": {"class": "GenericError", "desc": "Node hd2 is in use"}})"},
       0,
       "Warning: failed to remove block backend: GenericError: Node hd2 is in use\nDisk ejected from VM\n",
       {R"({"execute":"device_del","arguments":{"id":"disk2"}})",
        R"({"execute":"blockdev-del","arguments":{"node-name":"hd2"}})"}},
      {{"vm101", "/x"},
       {"query-block", R"({"error": {"class": "GenericError", "desc": "busy"}})"},
       1,
       "Failed to find device: GenericError: busy\n",
       {}},
      {{"vm999", "/x"}, {}, 1, "Failed to connect to QMP: failed to connect to QMP socket: dial unix ", {}},
      {{"vm101"}, {}, 1, "Usage: vm disk-eject <username> <disk_path>\n", {}},
      {{}, {}, 1, "Usage: vm disk-eject <username> <disk_path>\n", {}},
      {{"vm-101", "/x"}, {}, 1, "Invalid username\n", {}},
      {{"../vm101", "/x"}, {}, 1, "Invalid username\n", {}},
  };
  for (const auto& c : cases) {
    qemu.reset();  // the socket's name is free again only once the old peer is gone
    qemu = std::make_unique<FakeQMP>(node.Dir() + "/vm101.sock");
    bool blocks_replaced = false;
    // replies holds pairs of command and reply lines, queued in order.
    for (size_t i = 0; i + 1 < c.replies.size(); i += 2) {
      qemu->Reply(c.replies[i], c.replies[i + 1] + "\n");
      blocks_replaced |= c.replies[i] == "query-block";
    }
    // kBlocks is the query-block answer unless a case queues its own.
    if (!blocks_replaced) qemu->Reply("query-block", kBlocks);
    auto r = testing::InChild([&] { DiskEject(c.args, opt); });
    std::string what = base::Join(c.args, " ");
    EXPECT_EQ(r.status, c.status) << what;
    // A prefix check, because connect failures go on with the path and its cause.
    EXPECT_TRUE(r.out.starts_with(c.out)) << what << ": " << r.out;
    auto got = qemu->Received();
    std::vector<std::string> after;
    // The first two recorded lines are the negotiation and query-block, so only what disk-eject
    // sends after them is compared. With no connection, nothing is recorded at all.
    for (size_t i = 2; i < got.size(); ++i) after.push_back(got[i]);
    EXPECT_EQ(after, c.sent) << what;
  }
}

TEST_F(QMP, MigrateMonitor) {
  // Three queued answers give setup, active and completed; completed ends the loop. Fields a reply
  // lacks print as 0 or false. The expected lines show setup-time as 12 from ram in the second
  // line but 9 in the third, where ram's is 0. ram-normal-dirtied carries ram's "normal" count.
  qemu->Reply("query-migrate", R"({"return": {"status": "setup", "setup-time": 9}})");
  qemu->Reply("query-migrate",
              kEvent + R"({"return": {"status": "active", "setup-time": 9, "total-time": 1500, "downtime": 0,)"
                       R"( "compression": false, "xbzrle-cache": true, "ram": {"transferred": 100, "total": 1000,)"
                       R"( "remaining": 900, "duplicate": 3, "normal": 4, "normal-bytes": 16384, "setup-time": 12,)"
                       R"( "expected-downtime": 300, "mbps": 1.5}}})");
  qemu->Reply("query-migrate",
              R"({"return": {"status": "completed", "setup-time": 9, "total-time": 2000, "downtime": 40,)"
              R"( "ram": {"transferred": 1000, "total": 1000, "remaining": 0, "setup-time": 0}}})");
  auto r = testing::InChild([&] { MigrateMonitor({"vm101"}, opt); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            R"({"status":"setup","ram-transferred":0,"ram-total":0,"ram-remaining":0,"ram-duplicate":0,)"
            R"("ram-normal-dirtied":0,"ram-normal-bytes":0,"compression":false,"xbzrle-cache":false,)"
            R"("setup-time":9,"expected-downtime":0,"downtime":0,"total-time":0})"
            "\n"
            R"({"status":"active","ram-transferred":100,"ram-total":1000,"ram-remaining":900,"ram-duplicate":3,)"
            R"("ram-normal-dirtied":4,"ram-normal-bytes":16384,"compression":false,"xbzrle-cache":true,)"
            R"("setup-time":12,"expected-downtime":300,"downtime":0,"total-time":1500})"
            "\n"
            R"({"status":"completed","ram-transferred":1000,"ram-total":1000,"ram-remaining":0,"ram-duplicate":0,)"
            R"("ram-normal-dirtied":0,"ram-normal-bytes":0,"compression":false,"xbzrle-cache":false,)"
            R"("setup-time":9,"expected-downtime":0,"downtime":40,"total-time":2000})"
            "\n");
}

// No status is no end state: the monitor goes on until a query fails.
TEST_F(QMP, MigrateMonitorWithoutStatusAndQueryFailure) {
  // Two empty returns give an empty status, which is no end state, so polling goes on until the
  // error reply. The error prints as JSON and the status stays 0.
  qemu->Reply("query-migrate", R"({"return": {}})");
  qemu->Reply("query-migrate", R"({"return": {}})");
  qemu->Reply("query-migrate", R"({"error": {"class": "GenericError", "desc": "Migration 'x' gone"}})");
  auto r = testing::InChild([&] { MigrateMonitor({"vm101"}, opt); });
  EXPECT_EQ(r.status, 0);
  auto lines = base::Split(r.out, "\n");
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(lines[0].starts_with(R"({"status":"","ram-transferred":0,)")) << lines[0];
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[2], R"({"error":"query failed: GenericError: Migration 'x' gone"})");

  // A failed connect exits with status 1 and one JSON object, with no line break after it.
  auto gone = testing::InChild([&] { MigrateMonitor({"vm999"}, opt); });
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(gone.out.starts_with(R"({"error":"failed to connect to QMP: failed to connect to QMP socket: )"));
  EXPECT_TRUE(gone.out.ends_with("\"}")) << gone.out;
}

TEST_F(QMP, MigrateCancel) {
  // With nothing queued, migrate_cancel gets the default reply. The recorded line is the bare
  // command, with no arguments object.
  auto r = testing::InChild([&] { MigrateCancelCLI({"vm101"}, opt); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Migration cancelled\n");
  EXPECT_EQ(qemu->Received().back(), R"({"execute":"migrate_cancel"})");

  qemu->Reply("migrate_cancel", R"({"error": {"class": "GenericError", "desc": "no migration"}})"
                                "\n");
  r = testing::InChild([&] { MigrateCancelCLI({"vm101"}, opt); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Failed to cancel migration: GenericError: no migration\n");

  r = testing::InChild([&] { MigrateCancelCLI({}, opt); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Usage: vm migrate-cancel <username>\n");
}

}  // namespace
}  // namespace vm
