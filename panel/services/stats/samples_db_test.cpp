#include <gtest/gtest.h>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/stats/samples.h"

namespace stats {
namespace {

[[maybe_unused]] const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new dbupdate::testing::InstallEnvironment);

TEST(SamplesPlanMemory, EveryVMOfTheDatabaseIsKnown) {
  // More VMs than one page of any listing; the last one inserted is read too.
  ASSERT_TRUE(
      db::Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
               "INSERT INTO vm (username, plan_memory) SELECT 'vm' || i, CAST(i * 2 AS TEXT) FROM n"));
  SamplesOptions o;
  o.Store = [] { return std::shared_ptr<FileStore>(); };
  Samples s(o);
  EXPECT_EQ(s.GetVMPlanMemory("vm1"), 2);
  EXPECT_EQ(s.GetVMPlanMemory("vm1500"), 3000);
  EXPECT_EQ(s.GetVMPlanMemory("vm1501"), 0);
}

}  // namespace
}  // namespace stats
