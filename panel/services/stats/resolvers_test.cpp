/*
 * Runs both database-backed resolvers against a freshly installed test database seeded with one
 * user, one node, two VMs and one container. The tests move the clock forward by hand to drive the
 * caches. Rows change between lookups to show which answers come from the cache and which from the
 * database.
 */
#include "panel/services/stats/resolvers.h"

#include <gtest/gtest.h>

#include <atomic>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/stats/samples.h"

namespace stats {
namespace {

class ResolversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(install_.Start());
    ASSERT_TRUE(db::Exec("INSERT INTO users (id, username) VALUES (3, 'alice')"));
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (id, hostname) VALUES (5, 'n1')"));
    ASSERT_TRUE(db::Exec("INSERT INTO vm (username, node, owner) VALUES ('web01', 'n1', 'alice'), ('lone', 'n1', '')"));
    ASSERT_TRUE(db::Exec("INSERT INTO containers (container_id, node_id, user_id, name, incus_name) "
                         "VALUES (9, 5, 3, 'shop', 'u3-shop')"));
  }
  dbupdate::testing::Install install_;
  // The clock lambda reads this counter, so adding to it ages every cache entry without waiting.
  std::atomic<int64_t> now_{1700000000};
  base::Clock clock_ = [this] { return now_.load(); };
};

TEST_F(ResolversTest, VMAnswersAreCachedForAMinute) {
  PostgresVMResolver r(clock_);
  EXPECT_EQ(r.VMNode("web01"), "n1");
  EXPECT_EQ(r.VMOwner("web01"), "alice");
  EXPECT_EQ(r.VMOwner("lone"), "");
  // An unknown VM answers empty, the same as a VM whose owner is empty.
  EXPECT_EQ(r.VMNode("nobody"), "");
  ASSERT_TRUE(db::Exec("DELETE FROM vm WHERE username = 'web01'"));
  // Exactly 60 seconds later the entry is still fresh, so the deleted row still answers n1.
  now_ += 60;
  EXPECT_EQ(r.VMNode("web01"), "n1");
  now_ += 1;
  // One second more and the entry is stale; the new query finds no row.
  EXPECT_EQ(r.VMNode("web01"), "");
}

TEST_F(ResolversTest, ContainersByIncusNameAndByName) {
  PostgresContainerResolver r(clock_);
  auto c = r.ByIncusName("u3-shop");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "shop");
  EXPECT_EQ(c->Host, "n1");
  EXPECT_EQ(c->Owner, "alice");
  EXPECT_FALSE(r.ByIncusName("missing"));
  // The Incus-name entry does not answer by name: that asks the database
  // once and then caches under both names.
  ASSERT_TRUE(db::Exec("UPDATE nodes SET hostname = 'n2' WHERE id = 5"));
  EXPECT_EQ(r.ByIncusName("u3-shop")->Host, "n1");
  // The bare entity "shop" misses the entity cache, asks the database and sees the renamed node.
  EXPECT_EQ(r.ContainerNode("shop"), "n2");
  ASSERT_TRUE(db::Exec("UPDATE nodes SET hostname = 'n3' WHERE id = 5"));
  EXPECT_EQ(r.ContainerNode("shop"), "n2");
  // That entity lookup also replaced the Incus-name entry, which now answers n2.
  EXPECT_EQ(r.ByIncusName("u3-shop")->Host, "n2");
  EXPECT_EQ(r.ByContainerName("shop")->Host, "n3");  // never cached
  EXPECT_EQ(r.ContainerOwner("nobody"), "");
}

// A series entity holds the node: same-named containers of two nodes, and
// a VM of that name, each resolve to their own node and owner.
TEST_F(ResolversTest, ContainerEntitiesResolveByNameAndNode) {
  ASSERT_TRUE(db::Exec("INSERT INTO users (id, username) VALUES (4, 'bob')"));
  ASSERT_TRUE(db::Exec("INSERT INTO nodes (id, hostname) VALUES (6, 'n2')"));
  ASSERT_TRUE(db::Exec("INSERT INTO vm (username, node, owner) VALUES ('web', 'n1', 'alice')"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO containers (container_id, node_id, user_id, name, incus_name) "
               "VALUES (10, 5, 3, 'web', 'u3-web'), (11, 6, 4, 'web', 'u4-web')"));
  PostgresContainerResolver r(clock_);
  EXPECT_EQ(r.ContainerNode("web@n2"), "n2");
  EXPECT_EQ(r.ContainerOwner("web@n2"), "bob");
  EXPECT_EQ(r.ContainerNode("web@n1"), "n1");
  EXPECT_EQ(r.ContainerOwner("web@n1"), "alice");
  // No container "web" runs on n3, so the owner is empty.
  EXPECT_EQ(r.ContainerOwner("web@n3"), "");
  EXPECT_EQ(r.ContainerNode("shop"), "n1");  // a series stored under its bare name
  EXPECT_EQ(SplitContainerEntity("web@n2"), (std::pair<std::string, std::string>{"web", "n2"}));
  EXPECT_EQ(SplitContainerEntity("web"), (std::pair<std::string, std::string>{"web", ""}));
}

}  // namespace
}  // namespace stats
