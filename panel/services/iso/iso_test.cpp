/*
 * Tests iso::List against a freshly installed database. Each test starts from the same fixture:
 * three nodes inserted out of name order, VMs that give alice access to n1 only, quota rows for
 * two accounts, one running task, and four images. One of those images points at a task that does
 * not exist. Names joins the listed filenames with commas, so a single string shows both which
 * images appear and their order.
 */
#include "panel/services/iso/iso.h"

#include <gtest/gtest.h>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"

namespace iso {
namespace {

// Installs the database schema once for every test in this binary.
auto* env = ::testing::AddGlobalTestEnvironment(new dbupdate::testing::InstallEnvironment);

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"isos", "iso_quotas", "vm", "nodes", "tasks"})
      ASSERT_TRUE(db::Exec(std::string("DELETE FROM ") + t)) << t;
    // Inserted out of order so the hostname sort in List is what puts n1 first.
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname) VALUES ('n2'), ('n1'), ('n3')"));
    // alice owns two VMs on n1, which checks that the DISTINCT collapses them to one server.
    // carol's VM has username 'bob'.
    ASSERT_TRUE(db::Exec("INSERT INTO vm (username, node, owner) VALUES ('web', 'n1', 'alice'), "
                         "('web2', 'n1', 'alice'), ('bob', 'n2', 'carol')"));
    // The 'bob' quota row never applies here, because quota rows are read by the listing account's
    // name.
    ASSERT_TRUE(db::Exec("INSERT INTO iso_quotas (username, node, quota_bytes) VALUES ('alice', 'n1', 1000), "
                         "('bob', 'n1', 7)"));
    ASSERT_TRUE(db::Exec("INSERT INTO tasks (id, description, status, percent) VALUES (40, 'x', 'In Progress', 37)"));
    // The uploaded values give newest-first order d, b, c, a. d.iso names task 41, which has no
    // row, so the LEFT JOIN yields an empty status for it.
    ASSERT_TRUE(db::Exec(
        "INSERT INTO isos (filename, node, owner, size, uploaded, task_id) VALUES ('a.iso', 'n1', 'alice', 100, 1, 0), "
        "('b.iso', 'n1', 'carol', 50, 3, 0), ('c.iso', 'n2', 'alice', 0, 2, 40), ('d.iso', 'n3', 'alice', 9, 4, 41)"));
  }
  static std::string Names(const ListResult& r) {
    std::string out;
    for (const auto& i : r.isos) out += (out.empty() ? "" : ",") + i.Filename;
    return out;
  }
};

TEST_F(Listing, AnAccountSeesItsImagesAndTheNodesOfItsVMs) {
  auto r = List("", false, "alice", 0);
  ASSERT_TRUE(r) << r.error().message();
  // carol's b.iso is left out; alice sees only her own images, including c.iso and d.iso on nodes
  // where she has no VM.
  EXPECT_EQ(Names(*r), "d.iso,c.iso,a.iso");
  ASSERT_EQ(r->servers.size(), 1u);
  EXPECT_EQ(r->servers[0].Hostname, "n1");
  ASSERT_EQ(r->quotas.size(), 1u);
  // Every account's images count as used on the node.
  EXPECT_EQ(r->quotas[0].Node, "n1");
  EXPECT_EQ(r->quotas[0].Quota, 1000);
  // 150 = alice's a.iso (100) + carol's b.iso (50).
  EXPECT_EQ(r->quotas[0].Used, 150);
  EXPECT_EQ(r->total_quota, 1000);
  EXPECT_EQ(r->total_used, 150);
  // The download in progress carries its task's state; a vanished task none.
  EXPECT_EQ(r->isos[1].TaskStatus, "In Progress");
  EXPECT_EQ(r->isos[1].TaskPercent, 37);
  EXPECT_TRUE(r->isos[1].IsDownloading());
  // isos[0] is d.iso; its status is empty although TaskID 41 still makes IsDownloading true.
  EXPECT_EQ(r->isos[0].TaskStatus, "");

  // The node filter narrows the images only.
  r = List("n2", false, "alice", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(Names(*r), "c.iso");
  // Still only n1, even though the one image listed lives on n2.
  EXPECT_EQ(r->servers.size(), 1u);
}

TEST_F(Listing, AdminSeesAllNodesWithDefaultQuotas) {
  auto r = List("", true, "root", 2048);
  ASSERT_TRUE(r) << r.error().message();
  // An admin sees every owner's images, again newest first.
  EXPECT_EQ(Names(*r), "d.iso,b.iso,c.iso,a.iso");
  ASSERT_EQ(r->quotas.size(), 3u);
  EXPECT_EQ(r->quotas[0].Node, "n1");
  EXPECT_EQ(r->quotas[1].Node, "n2");
  EXPECT_EQ(r->quotas[2].Node, "n3");
  EXPECT_EQ(r->quotas[1].Quota, 2048);
  // root has no quota rows, so each of the three nodes takes the 2048 default.
  EXPECT_EQ(r->total_quota, 3 * 2048);
  // 159 = 100 + 50 + 0 + 9, the sizes of all four images.
  EXPECT_EQ(r->total_used, 159);
}

TEST_F(Listing, AnAccountWithoutVMs) {
  // dave has no VM, so no servers are listed and the usage and quota queries are skipped, leaving
  // both totals at 0.
  auto r = List("", false, "dave", -1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->servers.empty());
  EXPECT_TRUE(r->quotas.empty());
  EXPECT_EQ(r->total_quota, 0);
  EXPECT_EQ(r->total_used, 0);
  EXPECT_TRUE(r->isos.empty());
  // The default below a byte falls back to 5 GiB.
  ASSERT_TRUE(db::Exec("INSERT INTO vm (username, node, owner) VALUES ('dave', 'n3', 'x')"));
  r = List("", false, "dave", 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->quotas.size(), 1u);
  EXPECT_EQ(r->quotas[0].Quota, 5368709120);
}

}  // namespace
}  // namespace iso
