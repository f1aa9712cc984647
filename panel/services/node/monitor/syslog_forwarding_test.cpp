// The node's syslog forwarding step against a fake node: the token in the
// node's row and in its rsyslog file.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/node/monitor/node_test.h"
#include "panel/services/secrets.h"
#include "panel/services/syslog/token.h"

namespace servermon {
namespace {

using testing::Log;
using testing::OneNode;

std::string TokenOf(const std::string& file) {
  std::string t;
  RE2::PartialMatch(file, R"re(\[tavrinx secret=\\"([^"\\]+)\\"\])re", &t);
  return t;
}

TEST(SyslogForwarding, EachRunGivesTheNodeANewTokenInItsRowAndFile) {
  OneNode n;
  ASSERT_NO_FATAL_FAILURE(n.Start());
  Log log;
  std::string previous;
  for (int run = 0; run < 2; ++run) {
    n.server->ConfigureSyslog();
    std::string file = n.File("/etc/rsyslog.d/tavrinx.conf");
    std::string token = TokenOf(file);
    ASSERT_FALSE(token.empty()) << file;
    EXPECT_NE(token, previous);
    previous = token;
    EXPECT_EQ(file + "\n", RsyslogForwardingFile(token, config::Get()->Domain));
    EXPECT_EQ(n.Mode("/etc/rsyslog.d/tavrinx.conf"), "600");
    EXPECT_EQ(syslog::TokenHostname(token), "a");
    // The row holds a digest that the receiver's check accepts, never the token.
    std::string stored = n.fleet.Text("a", "secret");
    EXPECT_EQ(stored, syslog::StoredTokenForm(token));
    EXPECT_TRUE(services::VerifyPassword(token, stored));
    EXPECT_EQ(log.Count(token), 0u);
    for (const std::string& secret : {token, file})
      EXPECT_EQ(n.fleet.CommandsHolding(secret), std::vector<std::string>{}) << "no token on a command line";
  }
  EXPECT_EQ(n.CallsOf("systemctl", "restart rsyslog"), 2u);
  EXPECT_EQ(n.Run("grep -c 'Target=\"panel.test\" Port=\"1514\" Protocol=\"tcp\"' /etc/rsyslog.d/tavrinx.conf"), "2");
}

// A node seen before whose secret is in a form the receiver no longer reads
// gets a new token at its monitor's start; the forms it reads stay.
TEST(SyslogForwarding, AnOutdatedSecretIsRenewedAtTheMonitorsStart) {
  OneNode n;
  ASSERT_NO_FATAL_FAILURE(n.Start());
  n.server->needsInit = false;
  std::string legacy = services::LegacyEncrypt(syslog::MakeNodeToken("a", "x", 1));
  std::string fast = syslog::StoredTokenForm("t");
  for (const std::string& kept : {fast, legacy, std::string()}) {
    ASSERT_TRUE(db::Exec("UPDATE nodes SET secret = ? WHERE hostname = 'a'", kept));
    n.server->InitInfo("InitInfo", {});
    EXPECT_EQ(n.fleet.Text("a", "secret"), kept);
  }
  EXPECT_EQ(n.CallsOf("systemctl", "restart rsyslog"), 0u);

  ASSERT_TRUE(db::Exec("UPDATE nodes SET secret = ? WHERE hostname = 'a'", services::HashPassword("lost")));
  n.server->InitInfo("InitInfo", {});
  std::string token = TokenOf(n.File("/etc/rsyslog.d/tavrinx.conf"));
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(n.fleet.Text("a", "secret"), syslog::StoredTokenForm(token));
  EXPECT_EQ(n.CallsOf("systemctl", "restart rsyslog"), 1u);
}

TEST(SyslogForwarding, ATokenThatCannotBeStoredIsNeverWrittenToTheNode) {
  OneNode n;
  ASSERT_NO_FATAL_FAILURE(n.Start());
  ASSERT_TRUE(db::Exec("UPDATE nodes SET secret = 'kept' WHERE hostname = 'a'"));
  ASSERT_TRUE(
      db::Exec("CREATE TRIGGER refuse_secret BEFORE UPDATE OF secret ON nodes BEGIN "
               "SELECT RAISE(FAIL, 'secret is read-only'); END"));
  Log log;
  n.server->ConfigureSyslog();
  ASSERT_TRUE(db::Exec("DROP TRIGGER refuse_secret"));
  EXPECT_EQ(log.Count("[a] Failed to update server secret for syslog: "), 1u) << log.All();
  EXPECT_EQ(n.fleet.Text("a", "secret"), "kept");
  EXPECT_EQ(n.File("/etc/rsyslog.d/tavrinx.conf"), "<none>");
  EXPECT_EQ(n.CallsOf("systemctl", "restart rsyslog"), 0u);
}

TEST(SyslogForwarding, RandStrDrawsLettersAndDigits) {
  auto s = RandStr(4096);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 4096u);
  EXPECT_TRUE(RE2::FullMatch(*s, "[a-zA-Z0-9]+"));
  // Every character of the alphabet turns up in this many draws.
  for (char c : std::string("azAZ09")) EXPECT_NE(s->find(c), std::string::npos) << c;
}

}  // namespace
}  // namespace servermon
