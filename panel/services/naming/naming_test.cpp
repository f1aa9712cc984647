/*
 * Tests CheckFreeOnNode against a database that is reset before each test and seeded with two
 * nodes, each with its own login account, one VM and one container. The table-driven test covers
 * names taken on the same node, matching regardless of case, the node's own accounts, names that
 * are free because they belong to the other node, and a batch stopping at its first clash. The
 * second test makes a lookup fail and checks that the failure is not reported as a taken name.
 */
#include "panel/services/naming/naming.h"

#include <gtest/gtest.h>

#include "panel/db/db.h"
#include "tests/support/panel_env.h"

namespace naming {
namespace {

class Naming : public ::testing::Test {
 protected:
  void SetUp() override {
    support::PanelEnv::Get().Configure();
    support::PanelEnv::Get().Reset();
    // Containers are cleared before nodes, since container rows point at nodes through node_id.
    for (const char* t : {"DELETE FROM containers", "DELETE FROM nodes"}) ASSERT_TRUE(db::Exec(t));
    // User 4 is the owner that both seeded containers refer to through user_id.
    ASSERT_TRUE(db::Exec("INSERT INTO users (id, username) VALUES (4, 'plain')"));
    // The two nodes log in as different accounts, so "admin" is taken on n1 only; "root" is
    // refused on both anyway as a system account.
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (id, hostname, ssh_user) VALUES (1, 'n1', 'admin'), (2, 'n2', 'root')"));
    // One VM per node: "vmx" on n1 and "far" on n2.
    ASSERT_TRUE(
        db::Exec("INSERT INTO vm (username, owner, node, password, email, login_status, suspended_reason) VALUES "
                 "('vmx', 'res2', 'n1', '', '', '', ''), ('far', 'res2', 'n2', '', '', '', '')"));
    // One container per node: "web" on n1 and "away" on n2.
    ASSERT_TRUE(
        db::Exec("INSERT INTO containers (node_id, user_id, name, status) VALUES (1, 4, 'web', 'running'), "
                 "(2, 4, 'away', 'running')"));
  }
};

TEST_F(Naming, ANameOnANodeBelongsToOneInstanceAndNeverToTheNodesAccounts) {
  // The "VMX" case shows that the lookup ignores case while the message quotes the name exactly as
  // it was given.
  struct Case {
    const char* host;
    std::vector<std::string> names;
    std::string refusal;  // empty: free
  } cases[] = {
      {"n1", {"vmx"}, R"(a VM named "vmx" already exists on this node)"},
      {"n1", {"VMX"}, R"(a VM named "VMX" already exists on this node)"},
      {"n1", {"web"}, R"(a container named "web" already exists on this node)"},
      {"n1", {"root"}, R"(an account or group named "root" already exists on this node)"},
      {"n1", {"www-data"}, R"(an account or group named "www-data" already exists on this node)"},
      {"n1", {"hugetlbfs"}, R"(an account or group named "hugetlbfs" already exists on this node)"},
      {"n1", {"sshd"}, R"(an account or group named "sshd" already exists on this node)"},
      // The account the panel logs in as, on its own node only.
      {"n1", {"admin"}, R"(an account or group named "admin" already exists on this node)"},
      {"n2", {"admin"}, ""},
      // Another node's instances take nothing here.
      {"n2", {"vmx"}, ""},
      {"n2", {"web"}, ""},
      {"n1", {"far"}, ""},
      {"n1", {"away"}, ""},
      {"n1", {"fresh", "fresh_2"}, ""},
      // A batch is refused at its first taken name.
      {"n1", {"fresh", "web", "vmx"}, R"(a container named "web" already exists on this node)"},
  };
  for (const auto& c : cases) {
    // Tags any failure with the host and the first name of the batch.
    SCOPED_TRACE(std::string(c.host) + " " + c.names[0]);
    auto st = CheckFreeOnNode(c.host, c.names);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    // ASSERT rather than EXPECT, because error() is read on the next lines.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.refusal);
    EXPECT_TRUE(base::Is(st.error(), ErrNameTaken));
  }
}

TEST_F(Naming, AFailedLookUpIsNoAnswer) {
  // With the table renamed, the container query fails after the account and VM checks pass; it is
  // renamed back before any assertion, so the schema is restored whatever the outcome.
  ASSERT_TRUE(db::Exec("ALTER TABLE containers RENAME TO containers_away"));
  auto st = CheckFreeOnNode("n1", {"fresh"});
  ASSERT_TRUE(db::Exec("ALTER TABLE containers_away RENAME TO containers"));
  ASSERT_FALSE(st);
  // A failed lookup must surface as an error of its own, not as ErrNameTaken.
  EXPECT_FALSE(base::Is(st.error(), ErrNameTaken)) << st.error().message();
}

}  // namespace
}  // namespace naming
