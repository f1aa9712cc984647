/*
 * Tests the SSH pool against a live node started by the test harness. Line splitting, port parsing
 * and the host-key check are tested directly with an in-memory key store, and Pool is driven
 * through Execute, StartConnection, StopConnection, GetSSHClient and the fingerprint lookup.
 * PoolTest starts one node per test, resolves node names through a map guarded by its own lock,
 * and gives the pool a clock that reads an atomic each test moves by hand. Log captures every log
 * line, so a test can wait for lines that the pool's connection threads write after a call has
 * returned.
 */
#include "panel/services/node/ssh/sshpool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "tests/harness/test_node.h"
#include "tests/support/support.h"

namespace sshpool {
namespace {

using namespace std::chrono_literals;

// The ssh_host_keys rows, in memory.
class MemoryHostKeys : public HostKeyStore {
 public:
  // One stored host key with two clock readings: first_seen is set only at insert, and last_seen
  // is set at insert and again at every matching contact.
  struct Row {
    std::string key, fingerprint;
    int64_t first_seen = 0, last_seen = 0;
  };

  // before_lookup runs before the lock is taken, so a hook may call Insert, which locks, without
  // deadlocking; fail_lookup makes the lookup fail after the lock is held.
  base::Result<std::optional<std::string>> Lookup(const std::string& hostname, const std::string& port) override {
    if (before_lookup) before_lookup();
    std::lock_guard lock(mu);
    if (fail_lookup) return base::Fail("database is locked");
    auto it = rows.find({hostname, port});
    if (it == rows.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second.key);
  }
  // Returns false instead of overwriting when the address and port already have a row, so a losing
  // concurrent first contact finds the row taken.
  base::Result<bool> Insert(const std::string& hostname, const std::string& port, const std::string& key,
                            const std::string& fingerprint, int64_t now) override {
    std::lock_guard lock(mu);
    if (fail_insert) return base::Fail("disk full");
    if (rows.contains({hostname, port})) return false;
    rows[{hostname, port}] = Row{key, fingerprint, now, now};
    return true;
  }
  // Touching an absent row is not an error and changes nothing.
  base::Status Touch(const std::string& hostname, const std::string& port, int64_t now) override {
    std::lock_guard lock(mu);
    if (auto it = rows.find({hostname, port}); it != rows.end()) it->second.last_seen = now;
    return base::Ok();
  }
  // operator[] creates an empty Row when none exists, so a missing row reads back with an empty
  // key and zero times, and it adds a row that Size then counts.
  Row Get(const std::string& hostname, const std::string& port) {
    std::lock_guard lock(mu);
    return rows[{hostname, port}];
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return rows.size();
  }

  std::mutex mu;
  std::map<std::pair<std::string, std::string>, Row> rows;
  // Each flag makes its method fail with a fixed message, and each is checked only once the lock
  // is held.
  bool fail_lookup = false, fail_insert = false;
  // Called at the start of every Lookup; tests use it to insert a competing row or to hold two
  // handshakes until both have looked.
  std::function<void()> before_lookup;
};

// Every log line seen since the fixture started, searchable while threads
// keep logging.
class Log {
 public:
  // Capture is on only while the object lives, so only lines logged during its lifetime can be
  // found.
  Log() { base::CaptureLog(true); }
  ~Log() { base::CaptureLog(false); }
  // Appends whatever base::CapturedLog returns to lines_ and then searches the whole kept history,
  // so a line stays findable after later polls.
  bool Has(const std::string& text) {
    for (auto& l : base::CapturedLog()) lines_.push_back(l);
    for (auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Polls Has every 10 ms, with a 10 s limit by default. It returns false only when a check made
  // after the deadline has passed still fails.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Has(text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Has is called only to pull in new lines, and its answer is ignored. The result counts matching
  // lines, not occurrences within a line.
  int Count(const std::string& text) {
    Has(text);
    int n = 0;
    for (auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::vector<std::string> lines_;
};

class PoolTest : public ::testing::Test {
 protected:
  // Every fixture test gets a running node, and the node's log text is printed if it fails to
  // start.
  void SetUp() override { ASSERT_TRUE(node_.Start()) << node_.LogText(); }

  // Nodes by host name; the stored key text is the PEM behind a marker, so
  // a test can see that the pool reads it through read_key.
  Options TestOptions() {
    // Timeouts stay at the panel defaults. Only the node lookup, the key reading, the host-key
    // store and the clock are replaced, so stored times are whatever now_ holds.
    Options o;
    o.ssh_info = [this](const std::string& hostname) -> base::Result<SSHInfo> {
      std::lock_guard lock(nodes_mu_);
      auto it = nodes_.find(hostname);
      // Imitates a missing database row; the pool reports it as failed to find server followed by
      // this text, as the missing case below checks.
      if (it == nodes_.end()) return base::Fail("sql: no rows in result set");
      return it->second;
    };
    o.read_key = [](const std::string& stored) -> std::string {
      // Strips the 7-character marker. Text without the marker gives an empty string, which the
      // pool treats as an unreadable key.
      return stored.starts_with("sealed:") ? stored.substr(7) : "";
    };
    o.host_keys = &keys_;
    o.clock = [this] { return now_.load(); };
    return o;
  }
  // Registers the harness node under hostname; several names may point at the same node.
  void AddNode(const std::string& hostname, const harness::TestNode& node) {
    std::lock_guard lock(nodes_mu_);
    nodes_[hostname] =
        SSHInfo{node.User(), node.Address(), std::to_string(node.Port()), "sealed:" + node.PrivateKeyPEM()};
  }
  // The address the tests expect the pool to dial and the key store to key rows on; it assumes the
  // harness node listens on 127.0.0.1.
  std::string Dialled() const { return fmt::format("127.0.0.1:{}", node_.Port()); }

  Log log_;
  harness::TestNode node_;
  MemoryHostKeys keys_;
  // Starts at 1000, so the first contact's first_seen and last_seen are both 1000.
  std::atomic<int64_t> now_{1000};
  std::mutex nodes_mu_;
  std::map<std::string, SSHInfo> nodes_;
};

// Here "\n" loses its one final newline and leaves nothing, so it gives no lines, like the empty
// stream. "a\n\n" loses one newline, and the remaining "a\n" splits into "a" and one empty line.
TEST(SplitLines, FollowsTheLineRule) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"", {}},
      {"\n", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb", {"a\r", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.in), c.out) << c.in;
}

// A bracketed IPv6 address splits after the bracket. A bare IPv6 address has colons but no
// brackets, so it does not split and falls back to 22, as the empty string does.
TEST(PortFromAddr, SplitsOrFallsBackTo22) {
  EXPECT_EQ(PortFromAddr("10.0.0.1:2222"), "2222");
  EXPECT_EQ(PortFromAddr("[::1]:22022"), "22022");
  EXPECT_EQ(PortFromAddr("10.0.0.1"), "22");
  EXPECT_EQ(PortFromAddr("::1"), "22");
  EXPECT_EQ(PortFromAddr(""), "22");
}

TEST(HostKeyCallbackTOFU, StoresTouchesAndRefuses) {
  Log log;
  MemoryHostKeys keys;
  int64_t now = 100;
  base::Clock clock = [&] { return now; };
  // The explicit length of 20 keeps the embedded zero bytes, which a constructor taking a C string
  // would stop at.
  ssh::HostKey first{"ssh-ed25519", std::string("\0\0\0\x0bssh-ed25519-one", 20)};
  ssh::HostKey other{"ssh-ed25519", std::string("\0\0\0\x0bssh-ed25519-two", 20)};

  ASSERT_TRUE(HostKeyCallbackTOFU(keys, clock, "10.0.0.5:22", "10.0.0.5:22", first));
  // The row's hostname column holds the dialled string with its port still attached; the port
  // column holds that same port split off.
  auto row = keys.Get("10.0.0.5:22", "22");
  EXPECT_EQ(row.key, first.wire);
  EXPECT_EQ(row.first_seen, 100);
  EXPECT_EQ(row.last_seen, 100);
  EXPECT_EQ(row.fingerprint, ssh::Fingerprint(first.wire));
  EXPECT_TRUE(row.fingerprint.starts_with("SHA256:") && row.fingerprint.ends_with("="));
  // "SHA256:" is 7 characters, and a 32-byte digest in padded base64 is 44 characters ending in
  // one "=", for 51 in all.
  EXPECT_EQ(row.fingerprint.size(), 51u);
  EXPECT_TRUE(
      log.Has("[SSH-TOFU] First connection to 10.0.0.5:22, storing host key (fingerprint: " + row.fingerprint + ")"));

  now = 200;
  // The same key again keeps first_seen at 100 and moves only last_seen, to 200.
  ASSERT_TRUE(HostKeyCallbackTOFU(keys, clock, "10.0.0.5:22", "10.0.0.5:22", first));
  row = keys.Get("10.0.0.5:22", "22");
  EXPECT_EQ(row.first_seen, 100);
  EXPECT_EQ(row.last_seen, 200);

  now = 300;
  // A different key is refused, and the row keeps both its key and its last_seen of 200.
  auto refused = HostKeyCallbackTOFU(keys, clock, "10.0.0.5:22", "10.0.0.5:22", other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "ssh_tofu: HOST KEY MISMATCH for 10.0.0.5:22! Possible MITM attack. Refusing to connect. New "
            "fingerprint: " +
                ssh::Fingerprint(other.wire));
  EXPECT_TRUE(base::Is(refused.error(), ErrHostKeyMismatch));
  row = keys.Get("10.0.0.5:22", "22");
  EXPECT_EQ(row.key, first.wire);
  EXPECT_EQ(row.last_seen, 200);

  // The port comes from the peer's address, so another port is another row.
  EXPECT_TRUE(HostKeyCallbackTOFU(keys, clock, "10.0.0.5:22", "10.0.0.5:2222", other));
  // Two rows: the port-22 row and a new row for port 2222, whose key is accepted as a first
  // contact.
  EXPECT_EQ(keys.Size(), 2u);
}

// The address in the first-contact line and the mismatch refusal names the
// port once, the one the check keys on, however the address was dialled.
TEST(HostKeyCallbackTOFU, MessagesNameThePortOnce) {
  // shown equals the dialled text in the first three cases and adds the peer's port in the
  // portless fourth, so no message prints the port twice.
  struct Case {
    std::string dialled, peer, shown;
  } cases[] = {
      {"10.0.0.5:22", "10.0.0.5:22", "10.0.0.5:22"},
      {"node1.example.org:2222", "192.0.2.7:2222", "node1.example.org:2222"},
      {"2001:db8::7:22", "[2001:db8::7]:22", "2001:db8::7:22"},  // as the client joins an IPv6 host and port
      {"10.0.0.6", "10.0.0.6:22", "10.0.0.6:22"},
  };
  base::Clock clock = [] { return int64_t{1}; };
  ssh::HostKey first{"ssh-ed25519", "first"};
  ssh::HostKey other{"ssh-ed25519", "other"};
  for (const auto& c : cases) {
    // A fresh Log and store for each case, so each first-contact line and each row belong to that
    // case alone.
    Log log;
    MemoryHostKeys keys;
    ASSERT_TRUE(HostKeyCallbackTOFU(keys, clock, c.dialled, c.peer, first)) << c.dialled;
    EXPECT_TRUE(log.Has("[SSH-TOFU] First connection to " + c.shown +
                        ", storing host key (fingerprint: " + ssh::Fingerprint(first.wire) + ")"))
        << c.dialled;
    auto refused = HostKeyCallbackTOFU(keys, clock, c.dialled, c.peer, other);
    ASSERT_FALSE(refused) << c.dialled;
    EXPECT_EQ(refused.error().message(),
              "ssh_tofu: HOST KEY MISMATCH for " + c.shown +
                  "! Possible MITM attack. Refusing to connect. New fingerprint: " + ssh::Fingerprint(other.wire))
        << c.dialled;
  }
}

// Either store failure refuses the connection, each with its own wrapped message. The insert
// failure is reached only because fail_lookup was cleared and the lookup then found no row.
TEST(HostKeyCallbackTOFU, StoreFailuresRefuse) {
  MemoryHostKeys keys;
  base::Clock clock = [] { return int64_t{1}; };
  ssh::HostKey key{"ssh-ed25519", "wire"};
  keys.fail_lookup = true;
  auto st = HostKeyCallbackTOFU(keys, clock, "h:22", "h:22", key);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ssh_tofu: database error for h:22: database is locked");
  keys.fail_lookup = false;
  keys.fail_insert = true;
  st = HostKeyCallbackTOFU(keys, clock, "h:22", "h:22", key);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ssh_tofu: failed to store host key for h:22: disk full");
}

TEST(HostKeyCallbackTOFU, ASecondFirstContactComparesWithTheWinner) {
  // Both contacts look before either inserts; the loser finds the winner's
  // row and is judged against it.
  MemoryHostKeys keys;
  base::Clock clock = [] { return int64_t{5}; };
  ssh::HostKey key{"ssh-ed25519", "same"};
  ssh::HostKey other{"ssh-ed25519", "different"};
  // The hook inserts the competing row only on the first lookup, at time 4, so it counts as
  // another contact's insert.
  int lookups = 0;
  keys.before_lookup = [&] {
    if (++lookups == 1) {
      EXPECT_TRUE(keys.Insert("h:22", "22", key.wire, "fp", 4).value());
    }
  };
  EXPECT_TRUE(HostKeyCallbackTOFU(keys, clock, "h:22", "h:22", key));
  // A last_seen of 5 shows the check accepted the matching key and touched the row with its own
  // clock.
  EXPECT_EQ(keys.Get("h:22", "22").last_seen, 5);

  MemoryHostKeys keys2;
  lookups = 0;
  keys2.before_lookup = [&] {
    if (++lookups == 1) {
      EXPECT_TRUE(keys2.Insert("h:22", "22", key.wire, "fp", 4).value());
    }
  };
  // The same race with a different key: judged against the winner's row, the key is refused as a
  // mismatch and is not stored.
  auto st = HostKeyCallbackTOFU(keys2, clock, "h:22", "h:22", other);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrHostKeyMismatch));
}

// A non-zero exit still yields a value rather than an error, and stdout and stderr arrive in
// separate lists.
TEST_F(PoolTest, ExecuteKeepsOutputErrorAndStatusApart) {
  AddNode("n1", node_);
  Pool pool(TestOptions());
  auto r = pool.Execute("n1", "printf 'x\\n'; printf 'e\\n' >&2; exit 1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "exit code: 1");
  EXPECT_EQ(r->StdOut, std::vector<std::string>{"x"});
  EXPECT_EQ(r->StdErr, std::vector<std::string>{"e"});

  r = pool.Execute("n1", "printf 'a\\n\\nb\\n'");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "");
  // The empty line in the middle of the output survives the split.
  EXPECT_EQ(r->StdOut, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(r->StdErr.empty());
  EXPECT_TRUE(pool.IsConnected("n1"));

  // A command that dies of a signal is a status too, 128 + the signal's number.
  r = pool.Execute("n1", "echo before; kill -KILL $$");
  ASSERT_TRUE(r) << r.error().message();
  // 137 is 128 + 9, SIGKILL's number; the output written before the kill is kept.
  EXPECT_EQ(r->Status, "exit code: 137");
  EXPECT_EQ(r->StdOut, std::vector<std::string>{"before"});
}

TEST_F(PoolTest, StandInsAnswerPoolCommands) {
  // The node answers incus with a script that echoes its arguments and exits 3. This shows the
  // command line reached the node unchanged and the exit code came back as Status.
  ASSERT_TRUE(node_.AddStandIn("incus", "echo \"incus $*\"; exit 3"));
  AddNode("n1", node_);
  Pool pool(TestOptions());
  auto r = pool.Execute("n1", "incus list --format=json");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->StdOut, std::vector<std::string>{"incus list --format=json"});
  EXPECT_EQ(r->Status, "exit code: 3");
}

TEST_F(PoolTest, TrustsOnFirstUseAndRefusesAChangedHostKey) {
  AddNode("n1", node_);
  {
    Pool pool(TestOptions());
    // Before any connection the pool knows no fingerprint and answers empty.
    EXPECT_EQ(pool.GetHostKeyFingerprint("n1"), "");
    ASSERT_TRUE(pool.Execute("n1", "true"));
    EXPECT_EQ(pool.GetHostKeyFingerprint("n1"), node_.HostKeyFingerprint());
  }
  // Each pool is scoped so it is destroyed, and so shut down, before the row is read.
  auto row = keys_.Get(Dialled(), std::to_string(node_.Port()));
  EXPECT_EQ(row.key, node_.HostKeyWire());
  EXPECT_EQ(row.fingerprint, node_.HostKeyFingerprint());
  EXPECT_EQ(row.first_seen, 1000);
  EXPECT_EQ(row.last_seen, 1000);

  now_ = 2000;
  {
    // A new pool at time 2000 reconnects and finds the same key: only last_seen moves, and no
    // second first-contact line is logged.
    Pool pool(TestOptions());
    ASSERT_TRUE(pool.Execute("n1", "true"));
  }
  row = keys_.Get(Dialled(), std::to_string(node_.Port()));
  EXPECT_EQ(row.first_seen, 1000);
  EXPECT_EQ(row.last_seen, 2000);
  EXPECT_EQ(log_.Count("[SSH-TOFU] First connection"), 1);

  // The node is reinstalled with a new host key on the same address.
  ASSERT_TRUE(node_.Reinstall());
  now_ = 3000;
  Pool pool(TestOptions());
  // The changed key makes the connection thread's first attempt fail. Execute reports only that
  // the start failed, while the reason reaches the log.
  auto r = pool.Execute("n1", "true");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "SSH connection for n1 failed to start");
  EXPECT_TRUE(log_.WaitFor(
      "[SSH:n1] Initial connection failed: SSH dial failed: ssh: handshake failed: "
      "ssh_tofu: HOST KEY MISMATCH for " +
      Dialled() + "! Possible MITM attack. Refusing to connect. New fingerprint: " + node_.HostKeyFingerprint()));
  EXPECT_FALSE(pool.IsConnected("n1"));
  row = keys_.Get(Dialled(), std::to_string(node_.Port()));
  // The stored key is still the old one and last_seen stays at 2000, because a refused contact
  // writes nothing.
  EXPECT_NE(row.key, node_.HostKeyWire());
  EXPECT_EQ(row.last_seen, 2000);
}

TEST_F(PoolTest, TwoFirstContactsAtOnceBothSucceed) {
  AddNode("n1", node_);
  // Hold both handshakes at the lookup until both have looked, so both see
  // no row and race on the insert.
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  // Each of the first two lookups counts itself and waits up to 5 s for the other; any later
  // lookup passes straight through.
  keys_.before_lookup = [&] {
    std::unique_lock lock(mu);
    if (waiting >= 2) return;
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, 5s, [&] { return waiting >= 2; });
  };
  // Two pools share keys_, so their first contacts contend for the same row.
  Pool a(TestOptions()), b(TestOptions());
  base::Result<SSHResponse> ra = base::Fail("not run"), rb = base::Fail("not run");
  std::thread ta([&] { ra = a.Execute("n1", "echo a"); });
  std::thread tb([&] { rb = b.Execute("n1", "echo b"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();
  // One row in the end: the losing insert found the row present and was judged against it, and
  // both pools saw the same key.
  EXPECT_EQ(keys_.Size(), 1u);
  EXPECT_EQ(a.GetHostKeyFingerprint("n1"), b.GetHostKeyFingerprint("n1"));
}

TEST_F(PoolTest, UnreachableOrUnknownNodesFailToStartAndRetryOnTheNextCall) {
  Options o = TestOptions();
  o.start_poll = 20ms;  // each case waits the whole window
  {
    std::lock_guard lock(nodes_mu_);
    // FreePort gives a port with nothing listening on it, so the dial itself fails.
    nodes_["down"] = SSHInfo{"root", "127.0.0.1", std::to_string(harness::FreePort().value()), "sealed:x"};
    // nokey's text lacks the marker, so read_key returns empty; badkey has the marker but no PEM
    // after it.
    nodes_["nokey"] = SSHInfo{"root", "127.0.0.1", "22", "unreadable"};
    nodes_["badkey"] = SSHInfo{"root", "127.0.0.1", "22", "sealed:not a key"};
  }
  // A parsable key for the dead port, so the failure is the dial's.
  nodes_["down"].PrivateKey = "sealed:" + node_.PrivateKeyPEM();
  Pool pool(o);
  struct Case {
    std::string node, log;
  } cases[] = {
      {"down", "[SSH:down] Initial connection failed: SSH dial failed: "},
      {"missing", "[SSH:missing] Initial connection failed: failed to find server missing: sql: no rows"},
      {"nokey", "[SSH:nokey] Initial connection failed: failed to decrypt SSH key"},
      {"badkey", "[SSH:badkey] Initial connection failed: failed to parse SSH key: "},
  };
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = pool.Execute(c.node, "true");
    ASSERT_FALSE(r) << c.node;
    EXPECT_EQ(r.error().message(), "SSH connection for " + c.node + " failed to start");
    // Every failed start waits the whole window of start_polls × start_poll, here 50 × 20 ms = 1
    // s, before Execute answers.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, o.start_poll * o.start_polls);
    // The reason appears only in the connection thread's log line, which may be written after
    // Execute has returned.
    EXPECT_TRUE(log_.WaitFor(c.log)) << c.log;
    EXPECT_FALSE(pool.IsConnected(c.node));
  }
  // Every later call starts a fresh attempt.
  EXPECT_FALSE(pool.Execute("down", "true"));
  EXPECT_TRUE(log_.WaitFor("[SSH:down] Initial connection failed"));
  EXPECT_EQ(log_.Count("[SSH:down] Initial connection failed"), 2);
}

TEST_F(PoolTest, KilledServerProcessIsReplacedWithinTheCall) {
  AddNode("n1", node_);
  Pool pool(TestOptions());
  ASSERT_TRUE(pool.Execute("n1", "true"));
  // Kills the node's server processes behind the pool's connection; the next Execute must notice
  // this and reconnect before it answers.
  node_.SignalConnections(SIGKILL);
  auto r = pool.Execute("n1", "echo again");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->StdOut, std::vector<std::string>{"again"});
  EXPECT_TRUE(log_.Has("[SSH:n1] Reconnecting..."));
  EXPECT_TRUE(pool.IsConnected("n1"));
}

TEST_F(PoolTest, StoppedServerProcessFailsTheKeepaliveAndIsReplaced) {
  AddNode("n1", node_);
  Options o = TestOptions();
  // A short interval and reply wait let the keepalive catch the stopped process after roughly 200
  // + 500 ms.
  o.keepalive_interval = 200ms;
  o.reply_timeout = 500ms;
  Pool pool(o);
  ASSERT_TRUE(pool.Execute("n1", "true"));
  auto stale = node_.ConnectionPids();
  // SIGSTOP leaves the TCP connection open but unanswered, so the failure shows up only when the
  // keepalive's reply wait runs out.
  for (pid_t p : stale) kill(p, SIGSTOP);
  EXPECT_TRUE(log_.WaitFor("[SSH:n1] Keepalive failed: "));
  EXPECT_TRUE(log_.WaitFor("[SSH:n1] Reconnecting..."));
  auto r = pool.Execute("n1", "echo back");
  // The old processes resume only after the new connection has served the command, so the answer
  // cannot have come from them.
  for (pid_t p : stale) kill(p, SIGCONT);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->StdOut, std::vector<std::string>{"back"});
  EXPECT_TRUE(pool.IsConnected("n1"));
}

TEST_F(PoolTest, NodeDownWhileRunningAnswersNotReadyWithoutTheStartWait) {
  AddNode("n1", node_);
  Options o = TestOptions();
  Pool pool(o);
  ASSERT_TRUE(pool.Execute("n1", "true"));
  // The client is held so that its Closed state can be polled after the node goes down.
  auto client = pool.GetSSHClient("n1");
  node_.Stop();
  // Once the link has seen the node go, the command reconnects within the
  // call, fails, and says so at once.
  support::WaitUntil([&] { return client->Closed(); });
  ASSERT_TRUE(client->Closed());
  auto t0 = std::chrono::steady_clock::now();
  auto r = pool.Execute("n1", "true");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "SSH connection not ready for n1");
  // Well under the 5 s start window of 50 × 100 ms, so this path does not sit through the start
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);

  // Back up: the next command reconnects by itself.
  ASSERT_TRUE(node_.Start()) << node_.LogText();
  EXPECT_TRUE(pool.Execute("n1", "true"));
}

TEST_F(PoolTest, TwentyConcurrentCommandsFromColdAllSucceed) {
  AddNode("n1", node_);
  Pool pool(TestOptions());
  std::vector<std::thread> threads;
  std::vector<std::string> got(20);
  // Twenty threads start against a cold pool, more than max_sessions of 10, and each must get back
  // its own output with an empty status.
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      auto r = pool.Execute("n1", fmt::format("sleep 0.2; echo {}", i));
      // Each result flattens to status|stdout, so a success reads "|i" and a failure shows its
      // error message instead.
      got[i] = r ? (r->Status + "|" + base::Join(r->StdOut, ",")) : r.error().message();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], fmt::format("|{}", i));
  // Only one first-contact line, so the concurrent starts did not each store the key.
  EXPECT_EQ(log_.Count("[SSH-TOFU] First connection"), 1);
  EXPECT_EQ(node_.ConnectionPids().size() > 0, true);
}

TEST(PoolTimeout, KillsACommandPastTheLimit) {
  Log log;
  // A plain test with its own node, running as user node and without the fixture; here read_key
  // passes the key text through unchanged.
  harness::TestNode node({.user = "node"});
  ASSERT_TRUE(node.Start()) << node.LogText();
  MemoryHostKeys keys;
  Options o;
  o.ssh_info = [&](const std::string&) -> base::Result<SSHInfo> {
    return SSHInfo{node.User(), node.Address(), std::to_string(node.Port()), node.PrivateKeyPEM()};
  };
  o.read_key = [](const std::string& s) { return s; };
  o.host_keys = &keys;
  // Half a second against a 30 s sleep; the elapsed-time check below allows up to 10 s.
  o.command_timeout = 500ms;
  Pool pool(o);
  auto t0 = std::chrono::steady_clock::now();
  auto r = pool.Execute("n1", "sleep 30; echo late");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "command timeout for n1");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The killed command's end does not disturb the next one.
  auto next = pool.Execute("n1", "echo next");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->StdOut, std::vector<std::string>{"next"});
}

TEST_F(PoolTest, StartStopAndLookupsOfUnknownNodes) {
  AddNode("n1", node_);
  Pool pool(TestOptions());
  pool.StopConnection("nobody");  // nothing to do
  EXPECT_FALSE(pool.IsConnected("nobody"));
  EXPECT_EQ(pool.GetHostKeyFingerprint("nobody"), "");
  ASSERT_TRUE(pool.StartConnection("n1"));
  ASSERT_TRUE(pool.StartConnection("n1"));  // running: no second thread
  support::WaitUntil([&] { return pool.IsConnected("n1"); });
  EXPECT_TRUE(pool.IsConnected("n1"));
  EXPECT_EQ(log_.Count("[SSH-TOFU] First connection"), 1);
  // After StopConnection the node counts as unknown again: it is not connected and has no
  // fingerprint.
  pool.StopConnection("n1");
  EXPECT_FALSE(pool.IsConnected("n1"));
  EXPECT_EQ(pool.GetHostKeyFingerprint("n1"), "");
}

TEST_F(PoolTest, GetSSHClientTunnelsToTheNode) {
  // An echo server standing in for a service on the node's loopback.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  listen(listener, 1);
  // The socket was bound to port 0 on loopback; getsockname reads back the port the kernel chose.
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  // Accepts one connection and echoes until the peer closes, so echo.join below returns only after
  // close(*fd).
  std::thread echo([&] {
    int c = accept(listener, nullptr, nullptr);
    char buf[256];
    ssize_t n;
    while ((n = read(c, buf, sizeof buf)) > 0) (void)!write(c, buf, n);
    close(c);
  });

  AddNode("n1", node_);
  Pool pool(TestOptions());
  // An unknown node gives nullptr, with no reason attached.
  EXPECT_EQ(pool.GetSSHClient("unknown"), nullptr);
  // No command ran before this call, so GetSSHClient starts the connection itself.
  auto client = pool.GetSSHClient("n1");
  ASSERT_NE(client, nullptr);
  auto fd = client->DialTCP("127.0.0.1", ntohs(sa.sin_port));
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_EQ(write(*fd, "ping", 4), 4);
  char buf[8] = {};
  ASSERT_EQ(read(*fd, buf, 4), 4);
  EXPECT_EQ(std::string(buf), "ping");
  close(*fd);
  echo.join();
  close(listener);
  // While the connection lives, a second call returns the same client object.
  EXPECT_EQ(pool.GetSSHClient("n1"), client);
}

}  // namespace
}  // namespace sshpool
