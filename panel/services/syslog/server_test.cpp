// The receiver on real loopback sockets, with the test installation's
// database behind its token check and writer.
#include "panel/services/syslog/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include "panel/db/db.h"
#include "panel/services/secrets.h"
#include "panel/services/syslog/token.h"
#include "pkg/base/log.h"
#include "tests/support/panel_env.h"
#include "tests/support/support.h"

namespace syslog {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int64_t kStart = 1781524800;  // 2026-06-15T12:00:00Z

// A client socket to 127.0.0.1:port.
class Client {
 public:
  Client(const Client&) = delete;
  // For UDP, connect only fixes the default peer, so Send can use send(); if connect fails,
  // connected_ stays false and every Send returns false.
  Client(int type, int port) : fd_(socket(AF_INET, type, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~Client() { close(fd_); }
  bool Send(const std::string& data) {
    // MSG_NOSIGNAL turns a send on a connection the server has closed into an error instead of a
    // SIGPIPE that would end the test process; a short send also counts as failure.
    return connected_ && ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Whether the server has closed the connection (a read sees its end).
  bool ClosedByPeer() {
    // Bounds the wait for the server's close at 30 seconds.
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char c;
    // recv gives 0 on an orderly close and a negative value on a reset; both count.
    return recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  // Empty tables make Rows() count only this test's records and let Node() insert host names
  // again; capturing the log lets LogLines count the receiver's warnings.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(support::PanelEnv::Get().Configure());
    ASSERT_TRUE(db::Exec("DELETE FROM syslog"));
    ASSERT_TRUE(db::Exec("DELETE FROM nodes"));
    base::CaptureLog(true);
  }
  void TearDown() override {
    // The server is destroyed, which stops its threads, while the log is still captured.
    server_.reset();
    base::CaptureLog(false);
  }

  // A node row holding the stored form of its token; the token.
  static std::string Node(const std::string& host, int64_t* id = nullptr) {
    // The fixed secret and issue time give the same host the same token each time; only its hash
    // is stored, and the token itself goes back to the test.
    std::string token = MakeNodeToken(host, "s3cretS3cretS3cr", kStart);
    auto made = db::Insert("nodes", {{"hostname", host}, {"secret", StoredTokenForm(token)}});
    EXPECT_TRUE(made);
    if (id && made) *id = *made;
    return token;
  }
  static std::string Element(const std::string& token) { return "[tavrinx secret=\"" + token + "\"]"; }

  // Loopback and port 0 give each test free ports, the fake clock lets tests step past token_ttl
  // and the windows, and a 20 ms writer tick makes rows appear quickly.
  void Start(ServerOptions o = {}) {
    o.address = "127.0.0.1";
    o.port = 0;
    o.clock = clock_.Fn();
    o.writer.tick = 20ms;
    server_ = std::make_unique<Server>(o);
    // Intake threads call this concurrently, so events_ is guarded by mu_; each event is kept as
    // "name filter json".
    server_->SetBroadcaster(
        [this](const std::string& event, const boost::json::value& data, const std::string& filter) {
          std::lock_guard lock(mu_);
          events_.push_back(event + " " + filter + " " + boost::json::serialize(data));
        });
    ASSERT_TRUE(server_->Start());
    ASSERT_NE(server_->TCPPort(), 0);
    ASSERT_NE(server_->UDPPort(), 0);
  }

  // A failed query yields -1, which never equals a count being waited for.
  static int64_t Rows() { return db::Get<int64_t>("SELECT COUNT(*) FROM syslog").value_or(-1); }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Log() {
    // Lines are kept in log_ so every call sees all lines captured so far.
    for (auto& l : base::CapturedLog()) log_.push_back(std::move(l));
    return log_;
  }
  size_t LogLines(const std::string& text) {
    size_t n = 0;
    for (const auto& l : Log()) n += l.find(text) != std::string::npos;
    return n;
  }

  support::FakeClock clock_{kStart};
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> log_;
};

TEST_F(ServerTest, AcceptedRecordsBecomeRowsAndEventsForAllNodesAndTheirNode) {
  int64_t id = 0;
  std::string token = Node("n1", &id);
  ASSERT_NO_FATAL_FAILURE(Start());
  Client tcp(SOCK_STREAM, server_->TCPPort());
  // Two TCP lines, one ending in CRLF and one bare element with LF; the first line's +02:00 offset
  // is removed and its fraction dropped, giving kStart + 1.
  ASSERT_TRUE(tcp.Send("<28>1 2026-06-15T14:00:01.5+02:00 n1 qemu 77 - " + Element(token) + " disk full\r\n" +
                       Element(token) + " plain words\n"));
  Client udp(SOCK_DGRAM, server_->UDPPort());
  // This header has no year or zone; the row shows it read as one hour before the fake clock.
  ASSERT_TRUE(udp.Send("<13>Jun 15 11:00:00 n1 sshd[5]: " + Element(token) + " over udp"));
  ASSERT_TRUE(support::WaitUntil([] { return Rows() == 3; })) << Rows();

  // Ordering by message fixes the indices: "disk full", "over udp", "plain words".
  auto rows =
      db::Query("SELECT \"time\", server_id, hostname, app_name, message, subsystem FROM syslog ORDER BY message");
  ASSERT_TRUE(rows);
  auto row = [&](size_t i) {
    const auto& r = rows->rows[i];
    return fmt::format("{} {} {} {} {} {}", r[0].Int(), r[1].Int(), r[2].Text(), r[3].Text(), r[4].Text(), r[5].Text());
  };
  // The app name qemu becomes subsystem qemu; sshd and a missing app both give "system".
  EXPECT_EQ(row(0), fmt::format("{} {} n1 qemu disk full qemu", kStart + 1, id));
  EXPECT_EQ(row(1), fmt::format("{} {} n1 sshd over udp system", kStart - 3600, id));
  // No host name in the record: the node's registered one.
  EXPECT_EQ(row(2), fmt::format("{} {} n1  plain words system", kStart, id));

  // Each record is published after it is queued: the rows can be first.
  ASSERT_TRUE(support::WaitUntil([&] { return Events().size() >= 6; }));
  auto events = Events();
  // Two events per record: one under the filter "syslog" for all nodes and one under "syslog:n1"
  // for the record's node.
  ASSERT_EQ(events.size(), 6u);
  std::vector<std::string> disk_full;
  for (const auto& e : events)
    if (e.find("disk full") != std::string::npos) disk_full.push_back(e);
  EXPECT_THAT(disk_full,
              ElementsAre(fmt::format("syslog syslog {{\"time\":\"2026-06-15T12:00:01Z\",\"server_id\":{},\"hostname\":"
                                      "\"n1\",\"facility\":3,\"severity\":4,\"app_name\":\"qemu\",\"proc_id\":\"77\","
                                      "\"message\":\"disk full\",\"subsystem\":\"qemu\"}}",
                                      id),
                          HasSubstr("syslog syslog:n1 {\"time\":\"2026-06-15T12:00:01Z\"")));
  // The token element is removed from every published message.
  for (const auto& e : events) EXPECT_THAT(e, ::testing::Not(HasSubstr("secret"))) << e;
}

TEST_F(ServerTest, RefusedRecordsAreDroppedWithOneWarningPerSourceAMinute) {
  std::string token = Node("n1");
  ASSERT_NO_FATAL_FAILURE(Start());
  Client tcp(SOCK_STREAM, server_->TCPPort());
  std::string wrong_secret = MakeNodeToken("n1", "another", kStart);
  // Five refusals on one connection: no element, text that is not Base64, an unknown host, n1 with
  // the wrong secret, and a token expected to fail as missing parts.
  ASSERT_TRUE(tcp.Send("<13>1 - n1 cron 1 - no token at all\n" + Element("%%%") + " x\n" +
                       Element(MakeNodeToken("ghost", "s", 1)) + " x\n" + Element(wrong_secret) + " x\n" +
                       Element("bm9kZTpuMQ==") + " x\n"));
  ASSERT_TRUE(support::WaitUntil([&] { return server_->GetCounts().refused == 5; }));
  // Only the first refusal from a source within warn_interval gets the warning line; each reason
  // is still logged.
  EXPECT_EQ(LogLines("Syslog: [WARN] Invalid message from 127.0.0.1:"), 1u);
  EXPECT_EQ(LogLines("no token provided"), 1u);
  EXPECT_EQ(LogLines("Syslog: invalid token encoding: "), 1u);
  EXPECT_EQ(LogLines("Syslog: unknown server ghost in token validation"), 1u);
  EXPECT_EQ(LogLines("Syslog: invalid token format (missing parts)"), 1u);

  // 61 seconds passes the 60-second warn_interval, so the same source may warn again.
  clock_.Advance(61);
  ASSERT_TRUE(tcp.Send(Element(wrong_secret) + " again\n"));
  ASSERT_TRUE(support::WaitUntil([&] { return server_->GetCounts().refused == 6; }));
  EXPECT_EQ(LogLines("Syslog: [WARN] Invalid message from 127.0.0.1:"), 2u);
  EXPECT_THAT(Log().back(), HasSubstr(": invalid token"));
  // Blank lines yield no record and no refusal, so refused stays at 6.
  ASSERT_TRUE(tcp.Send("   \n\n"));  // blank lines: no record, no warning
  ASSERT_TRUE(tcp.Send(Element(token) + " fine\n"));
  ASSERT_TRUE(support::WaitUntil([] { return Rows() == 1; }));
  EXPECT_EQ(server_->GetCounts().refused, 6u);
  EXPECT_TRUE(support::WaitUntil([&] { return Events().size() == 2; }));
}

// Only cheap forms of a node's secret are read: an Argon2id hash would make
// every forged record naming the node cost a slow check. The older
// reversible form is read once and rewritten.
TEST_F(ServerTest, OnlyCheapSecretFormsAreReadAndTheReversibleOneIsRewritten) {
  const std::string key = "k3y";
  ServerOptions o;
  o.encryption_key = [key] { return key; };
  ASSERT_NO_FATAL_FAILURE(Start(o));
  std::string token = MakeNodeToken("n1", "s3cretS3cretS3cr", kStart);
  struct Case {
    std::string stored;
    bool accepted;
    std::string storedAfter;
  } cases[] = {
      {StoredTokenForm(token), true, StoredTokenForm(token)},
      {services::LegacyEncrypt(token, key), true, StoredTokenForm(token)},
      {services::HashPassword(token), false, ""},
      {services::LegacyEncrypt(token, "another key"), false, ""},
      {base::ToUpper(StoredTokenForm(token)), false, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db::Exec("DELETE FROM nodes"));
    ASSERT_TRUE(db::Insert("nodes", {{"hostname", "n1"}, {"secret", c.stored}}));
    // Never started: HandleMessage counts synchronously, and the empty cache forces every case to
    // read the row.
    Server fresh(o);  // an empty token cache
    fresh.HandleMessage(Element(token) + " x", "src:1");
    EXPECT_EQ(fresh.GetCounts().accepted, c.accepted ? 1u : 0u) << c.stored;
    auto now = db::Get<std::string>("SELECT secret FROM nodes WHERE hostname = 'n1'");
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, c.storedAfter.empty() ? c.stored : c.storedAfter) << c.stored;
  }
}

// A sender that keeps offering tokens that fail is not looked up again for a
// while; its address counts, not its changing ports.
TEST_F(ServerTest, FailedTokensAreLimitedPerSourceAddress) {
  std::string token = Node("n1");
  ASSERT_NO_FATAL_FAILURE(Start());
  // Twenty-five failing tokens from one address, each on a different port.
  for (int i = 0; i < 25; i++)
    server_->HandleMessage(Element(MakeNodeToken(fmt::format("ghost{}", i), "s", 1)) + " x",
                           fmt::format("10.0.0.9:{}", 1000 + i));
  EXPECT_EQ(server_->GetCounts().refused, 25u);
  // Only the first ten, the max_failures default, are looked up and reach the unknown-server log;
  // the other fifteen are refused unchecked.
  EXPECT_EQ(LogLines("Syslog: unknown server ghost"), 10u);
  // Another address is looked up as before.
  server_->HandleMessage(Element(token) + " y", "10.0.0.10:1");
  EXPECT_EQ(server_->GetCounts().accepted, 1u);
  // Once the window has passed the address is heard again.
  server_->HandleMessage(Element(MakeNodeToken("ghost99", "s", 1)) + " x", "10.0.0.9:1");
  // Still inside the failure window, so no lookup is logged.
  EXPECT_EQ(LogLines("Syslog: unknown server ghost99"), 0u);
  // 60 seconds is the failure_window, after which the address is looked up again.
  clock_.Advance(60);
  server_->HandleMessage(Element(MakeNodeToken("ghost99", "s", 1)) + " x", "10.0.0.9:1");
  EXPECT_EQ(LogLines("Syslog: unknown server ghost99"), 1u);
}

// A node's token makes a record that node's, whatever its header claims.
TEST_F(ServerTest, RecordsAreStoredUnderTheTokensNode) {
  std::string token = Node("n1");
  ASSERT_NO_FATAL_FAILURE(Start());
  // The header claims host n2, but the stored host and the per-node filter follow the token's
  // node.
  server_->HandleMessage("<28>1 - n2 qemu 7 - " + Element(token) + " claimed", "src:1");
  ASSERT_TRUE(support::WaitUntil([] { return Rows() == 1; }));
  EXPECT_EQ(db::Get<std::string>("SELECT hostname FROM syslog").value_or(""), "n1");
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0], HasSubstr("\"hostname\":\"n1\""));
  EXPECT_THAT(events[1], HasSubstr("syslog syslog:n1 "));
}

TEST_F(ServerTest, AnAcceptedTokenIsTrustedForItsTimeOnly) {
  std::string token = Node("n1");
  ASSERT_NO_FATAL_FAILURE(Start());
  server_->HandleMessage(Element(token) + " one", "src:1");
  // The node is set up again: a new token in its row.
  ASSERT_TRUE(db::Exec("UPDATE nodes SET secret = ? WHERE hostname = 'n1'", StoredTokenForm("other")));
  // 299 seconds is under the 300-second token_ttl, so the cached entry is used without reading the
  // row.
  clock_.Advance(299);
  server_->HandleMessage(Element(token) + " two", "src:1");
  EXPECT_EQ(server_->GetCounts().accepted, 2u);
  // At exactly 300 seconds the entry is no longer trusted; the row no longer matches, so the
  // record is refused.
  clock_.Advance(1);
  server_->HandleMessage(Element(token) + " three", "src:1");
  EXPECT_EQ(server_->GetCounts().accepted, 2u);
  EXPECT_EQ(server_->GetCounts().refused, 1u);
}

TEST_F(ServerTest, TheTokenCacheIsBoundedAndCleaned) {
  ServerOptions o;
  o.max_cached_tokens = 2;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  for (const char* host : {"a", "b"}) server_->HandleMessage(Element(Node(host)) + " x", "src:1");
  EXPECT_EQ(server_->CachedTokens(), 2u);
  std::string c = Node("c");
  server_->HandleMessage(Element(c) + " x", "src:1");
  // A third token arriving with the cache full leaves only that token cached.
  EXPECT_EQ(server_->CachedTokens(), 1u);
  clock_.Advance(400);
  // Past token_ttl the row is read again, which also refreshes the entry's time.
  server_->HandleMessage(Element(c) + " x", "src:1");  // checked again, kept fresh
  server_->CleanupCaches();
  // Used 0 seconds ago, it is within token_expiry (600 s) and survives the cleaning.
  EXPECT_EQ(server_->CachedTokens(), 1u);
  // 601 seconds unused exceeds token_expiry, so the cleaning forgets it.
  clock_.Advance(601);
  server_->CleanupCaches();
  EXPECT_EQ(server_->CachedTokens(), 0u);
  // Four records: a, b, and c twice.
  EXPECT_EQ(server_->GetCounts().accepted, 4u);
}

TEST_F(ServerTest, AnOverlongLineEndsOnlyItsConnection) {
  std::string token = Node("n1");
  ASSERT_NO_FATAL_FAILURE(Start());
  Client a(SOCK_STREAM, server_->TCPPort()), b(SOCK_STREAM, server_->TCPPort());
  std::string head = Element(token) + " ";
  // 8192 bytes with its line end is the longest line taken.
  ASSERT_TRUE(a.Send(head + std::string(8191 - head.size(), 'x') + "\n"));
  ASSERT_TRUE(support::WaitUntil([] { return Rows() == 1; }));
  // One byte longer than the limit: this connection is closed and the error logged, while b keeps
  // being served.
  ASSERT_TRUE(a.Send(head + std::string(8192 - head.size(), 'y') + "\n"));
  EXPECT_TRUE(a.ClosedByPeer());
  EXPECT_EQ(LogLines("Syslog: [ERROR] TCP read error from 127.0.0.1:"), 1u);
  ASSERT_TRUE(b.Send(head + "still here\n"));
  ASSERT_TRUE(support::WaitUntil([] { return Rows() == 2; }));
  EXPECT_EQ(server_->GetCounts().accepted, 2u);
}

TEST_F(ServerTest, ConnectionsOverTheLimitAreClosedAtOnce) {
  std::string token = Node("n1");
  ServerOptions o;
  o.max_connections = 2;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  Client a(SOCK_STREAM, server_->TCPPort()), b(SOCK_STREAM, server_->TCPPort());
  // Waiting until both are counted ensures c is the third connection the server sees.
  ASSERT_TRUE(support::WaitUntil([&] { return server_->GetCounts().open_connections == 2; }));
  Client c(SOCK_STREAM, server_->TCPPort());
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(server_->GetCounts().connections_refused, 1u);
  EXPECT_EQ(LogLines("Syslog: [WARN] Connection limit of 2 reached, refusing 127.0.0.1:"), 1u);
  // The admitted connections are served.
  ASSERT_TRUE(b.Send(Element(token) + " from b\n"));
  ASSERT_TRUE(support::WaitUntil([] { return Rows() == 1; }));
}

TEST_F(ServerTest, StopEndsIdleConnectionsAndWritesWhatWasQueued) {
  std::string token = Node("n1");
  ServerOptions o;
  // A one-hour tick keeps the writer from storing anything before Stop, so rows appear only from
  // Stop's final write; no broadcaster is set, so records are stored but not published.
  o.writer.tick = std::chrono::hours(1);
  o.address = "127.0.0.1";
  o.port = 0;
  o.clock = clock_.Fn();
  server_ = std::make_unique<Server>(o);
  ASSERT_TRUE(server_->Start());
  Client idle(SOCK_STREAM, server_->TCPPort()), busy(SOCK_STREAM, server_->TCPPort());
  ASSERT_TRUE(busy.Send(Element(token) + " one\n" + Element(token) + " two\n"));
  ASSERT_TRUE(support::WaitUntil([&] { return server_->GetCounts().accepted == 2; }));
  EXPECT_EQ(Rows(), 0);
  auto t0 = std::chrono::steady_clock::now();
  server_->Stop();
  // Stop must not wait for the idle peer, which never sends or closes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(Rows(), 2);
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_EQ(LogLines("Syslog: Server stopped"), 1u);
}

}  // namespace
}  // namespace syslog
