// The pool on the panel's own tables (as the schema runner makes them) and
// its stored-secret reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/node/ssh/sshpool.h"
#include "panel/services/secrets.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "tests/harness/test_node.h"
#include "tests/support/support.h"

namespace sshpool {
namespace {

using namespace std::chrono_literals;

// Each test starts from emptied nodes and ssh_host_keys tables and a freshly started test node,
// registered as node "n1" with its private key sealed by services::Encrypt, so the pool reaches it
// only through DefaultOptions' node lookup and decrypting reader.
class TablesTest : public ::testing::Test {
 protected:
  // A panel installation as its first start leaves it: the schema with every
  // migration, and a generated master key in the configuration. Made once:
  // the first start hashes an administrator password.
  static void SetUpTestSuite() {
    install_ = new dbupdate::testing::Install("domain = panel.test\n");
    ASSERT_NO_FATAL_FAILURE(install_->Start());
    // SetUp seals the node key with this configured key, so it must exist before any test runs.
    ASSERT_FALSE(config::Get()->EncryptionKey.empty());
  }
  static void TearDownTestSuite() { delete install_; }

  void SetUp() override {
    ASSERT_TRUE(db::Exec("DELETE FROM nodes"));
    ASSERT_TRUE(db::Exec("DELETE FROM ssh_host_keys"));
    // Started before the insert, because the row takes its address, user, port and key from the
    // running node.
    ASSERT_TRUE(node_.Start()) << node_.LogText();
    auto sealed = services::Encrypt(node_.PrivateKeyPEM());
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sealed->starts_with("AESGCM$"));
    ASSERT_TRUE(
        db::Exec("INSERT INTO nodes (hostname, ip_address_public, ssh_user, ssh_port, ssh_privatekey) "
                 "VALUES (?, ?, ?, ?, ?)",
                 "n1", node_.Address(), node_.User(), node_.Port(), *sealed));
  }
  Options Fast() {
    Options o = DefaultOptions();
    // Everything else stays as DefaultOptions gives it; only the clock is swapped, so first_seen
    // and last_seen hold the test's values.
    o.clock = [this] { return now_.load(); };
    return o;
  }

  struct Row {
    std::string key, fingerprint;
    int64_t first_seen = 0, last_seen = 0;
    int count = 0;
  };
  // Only the first row is read; count lets tests check that there is exactly one. The key column
  // is read as blob or text, since Insert stores it as a blob.
  Row HostKeyRow() {
    Row r;
    auto rows = db::Query("SELECT host_key, fingerprint, first_seen, last_seen FROM ssh_host_keys");
    EXPECT_TRUE(rows);
    r.count = static_cast<int>(rows->rows.size());
    if (r.count == 0) return r;
    auto& row = rows->rows[0];
    r.key = row[0].kind() == db::Value::Kind::kBlob ? row[0].Bytes().bytes : row[0].Text();
    r.fingerprint = row[1].Text();
    r.first_seen = row[2].Int();
    r.last_seen = row[3].Int();
    return r;
  }

  static inline dbupdate::testing::Install* install_ = nullptr;
  harness::TestNode node_;
  std::atomic<int64_t> now_{1000};
};

TEST_F(TablesTest, ReadsTheSealedKeyAndKeepsHostKeysInTheTable) {
  {
    // Scoped so the pool's destructor stops and joins its connection thread before the table is
    // read.
    Pool pool(Fast());
    auto r = pool.Execute("n1", "echo hello");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->StdOut, std::vector<std::string>{"hello"});
  }
  Row row = HostKeyRow();
  EXPECT_EQ(row.count, 1);
  EXPECT_EQ(row.key, node_.HostKeyWire());
  EXPECT_EQ(row.fingerprint, node_.HostKeyFingerprint());
  EXPECT_EQ(row.first_seen, 1000);
  EXPECT_EQ(row.last_seen, 1000);
  auto port = db::Get<std::string>("SELECT port FROM ssh_host_keys");
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, std::to_string(node_.Port()));

  // A second pool with a later clock finds a matching key, so Touch moves last_seen to 1500 while
  // first_seen stays 1000.
  now_ = 1500;
  {
    Pool pool(Fast());
    ASSERT_TRUE(pool.Execute("n1", "true"));
  }
  row = HostKeyRow();
  EXPECT_EQ(row.first_seen, 1000);
  EXPECT_EQ(row.last_seen, 1500);

  // The node now presents a different host key; the check refuses it, and since Touch runs only on
  // a match, the row keeps the old key and last_seen 1500.
  ASSERT_TRUE(node_.Reinstall());
  now_ = 2000;
  Options quick = Fast();
  quick.start_poll = 20ms;  // the refusal waits out the whole start window
  Pool pool(quick);
  auto refused = pool.Execute("n1", "true");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(pool.IsConnected("n1"));
  row = HostKeyRow();
  EXPECT_EQ(row.count, 1);
  EXPECT_NE(row.key, node_.HostKeyWire());
  EXPECT_EQ(row.last_seen, 1500);
}

// Four pools race the first contact. ON CONFLICT DO NOTHING leaves one row, and each loser looks
// it up and matches the same key, so all four succeed.
TEST_F(TablesTest, ConcurrentFirstContactsShareOneRow) {
  std::vector<std::unique_ptr<Pool>> pools;
  for (int i = 0; i < 4; ++i) pools.push_back(std::make_unique<Pool>(Fast()));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (auto& p : pools) threads.emplace_back([&, pool = p.get()] { ok += pool->Execute("n1", "true").has_value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(HostKeyRow().count, 1);
}

// Sealed under another key, the stored secret makes read_key return empty, so Connect fails before
// dialling and no host-key row is written.
TEST_F(TablesTest, KeysThatDoNotDecryptAreRefusedBeforeDialling) {
  base::CaptureLog(true);
  ASSERT_TRUE(db::Exec("UPDATE nodes SET ssh_privatekey = ? WHERE hostname = ?",
                       services::Encrypt(node_.PrivateKeyPEM(), "another-key").value(), "n1"));
  Options quick = Fast();
  quick.start_poll = 20ms;
  Pool pool(quick);
  EXPECT_FALSE(pool.Execute("n1", "true"));
  // Polled, because the message is logged by the connection thread, not by Execute.
  bool seen = support::WaitUntil([] {
    return std::ranges::count(base::CapturedLog(), "[SSH:n1] Initial connection failed: failed to decrypt SSH key") > 0;
  });
  base::CaptureLog(false);
  EXPECT_TRUE(seen);
  EXPECT_EQ(HostKeyRow().count, 0);
}

// The two-argument-free overload uses the database store and system clock: the first call stores
// the key, and a different key for the same address is then refused.
TEST_F(TablesTest, PackageLevelCheckUsesTheTable) {
  ssh::HostKey key{"ssh-ed25519", "wire bytes"};
  ASSERT_TRUE(HostKeyCallbackTOFU("10.1.1.1:22", "10.1.1.1:22", key));
  EXPECT_EQ(HostKeyRow().key, "wire bytes");
  key.wire = "other bytes";
  EXPECT_FALSE(HostKeyCallbackTOFU("10.1.1.1:22", "10.1.1.1:22", key));
}

}  // namespace
}  // namespace sshpool
