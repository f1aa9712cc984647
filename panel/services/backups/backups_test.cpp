/*
 * Runs List against an installed test database. Each test starts from one VM and four backups
 * whose ids run in a different order from their times. The tests then check filters, paging and
 * totals, and the orphan and predating flags.
 */
#include "panel/services/backups/backups.h"

#include <gtest/gtest.h>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"

namespace backups {
namespace {

// Registers the environment that installs the test database before any test runs.
auto* env = ::testing::AddGlobalTestEnvironment(new dbupdate::testing::InstallEnvironment);

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::Exec("DELETE FROM backups"));
    ASSERT_TRUE(db::Exec("DELETE FROM vm"));
    ASSERT_TRUE(db::Exec("INSERT INTO vm (username, node, owner, created_at) VALUES ('web', 'lab1', 'a', 1000)"));
    // id order differs from time order, so the sort is seen.
    for (auto [owner, node, created] : std::vector<std::tuple<std::string, std::string, int>>{
             {"web", "lab1", 900},     // before the VM
             {"web", "LAB1", 3000},    // upper case node
             {"gone", "prod2", 2000},  // no VM
             {"web_x", "pr_d", 1500}})
      ASSERT_TRUE(db::Exec(
          "INSERT INTO backups (owner, filename, backup_type, node, created_at) VALUES (?, ?, 's3', ?, ?)", owner,
          owner + std::to_string(created), node, created));
  }
  // Filenames in row order, comma-joined, such as "web3000,gone2000".
  static std::string Files(const Page& p) {
    std::string out;
    for (const auto& b : p.Rows) out += (out.empty() ? "" : ",") + b.Filename;
    return out;
  }
};

// "AB" matches both lab1 and LAB1 because both sides are lower-cased. "WEB" matches three owners,
// and limit 1 keeps the newest. "pr_d" matches prod2 through the "_" wildcard.
TEST_F(Listing, FiltersPagesAndTotals) {
  struct Case {
    std::string node, owner;
    int64_t limit, offset;
    std::string files;
    int64_t total;
  } cases[] = {
      {"", "", 0, 0, "web3000,gone2000,web_x1500,web900", 4},
      {"", "", 0, 3, "web3000,gone2000,web_x1500,web900", 4},  // no limit: from the start
      {"", "", 2, 1, "gone2000,web_x1500", 4},
      {"", "", 2, -5, "web3000,gone2000", 4},
      {"AB", "", 0, 0, "web3000,web900", 2},
      {"", "WEB", 1, 0, "web3000", 3},
      {"pr_d", "", 0, 0, "gone2000,web_x1500", 2},  // "_" is a wildcard
      {"", "%", 0, 0, "web3000,gone2000,web_x1500,web900", 4},
      {"lab", "gone", 0, 0, "", 0},
  };
  for (const auto& c : cases) {
    auto p = List(c.node, c.owner, c.limit, c.offset);
    ASSERT_TRUE(p) << p.error().message();
    const std::string label = c.node + "|" + c.owner + "|" + std::to_string(c.limit) + "|" + std::to_string(c.offset);
    EXPECT_EQ(Files(*p), c.files) << label;
    EXPECT_EQ(p->Total, c.total) << label;
  }
}

TEST_F(Listing, OrphanedAndPredatingRows) {
  auto p = List("", "", 0, 0);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Rows.size(), 4u);
  // Rows come newest first: web3000 made after the VM, gone2000 and web_x1500 with no VM of that
  // name, and web900 made before the VM.
  struct Want {
    bool orphaned;
    int64_t vm_created;
    bool predates;
  } want[] = {{false, 1000, false}, {true, 0, false}, {true, 0, false}, {false, 1000, true}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p->Rows[i].Orphaned, want[i].orphaned) << p->Rows[i].Filename;
    EXPECT_EQ(p->Rows[i].VMCreated, want[i].vm_created) << p->Rows[i].Filename;
    EXPECT_EQ(p->Rows[i].PredatesVM, want[i].predates) << p->Rows[i].Filename;
  }
  // The node comes back as stored, upper case kept; only the filter ignores case.
  EXPECT_EQ(p->Rows[0].Server, "LAB1");
  EXPECT_EQ(p->Rows[0].Type, "s3");
}

}  // namespace
}  // namespace backups
