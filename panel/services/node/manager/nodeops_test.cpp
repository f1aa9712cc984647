/*
 * Tests the NodeOps views and TemplateVerify against a database installed once for the test
 * binary, with node commands going to fake nodes and task submission captured in memory. SetUp
 * empties every table the tests touch, records each submitted task's description and script, and
 * makes rand return only 'x's so generated values are fixed. The tests check how ListCPUPins sizes
 * and fills the core list, how ListTemplates merges every template with its status on one node,
 * what GetNodeDetail counts, and which script TemplateVerify queues and how it fails.
 */
#include "panel/services/node/manager/nodeops.h"

#include <gmock/gmock.h>

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/fake_nodes_test.h"
#include "panel/services/task_submitter_test.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/time.h"
#include "tests/support/support.h"

namespace servermgr {
namespace {

using ::testing::HasSubstr;

// A global environment runs once before any test, so every test here can rely on the installed
// tables.
[[maybe_unused]] const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new dbupdate::testing::InstallEnvironment);

class NodeOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from empty tables, so row counts and the IDs the tests assert on depend
    // only on its own inserts.
    for (const char* t : {"DELETE FROM nodes", "DELETE FROM vm", "DELETE FROM vm_cpupin", "DELETE FROM templates",
                          "DELETE FROM template_status", "DELETE FROM template_groups", "DELETE FROM tasks"})
      ASSERT_TRUE(db::Exec(t));
    nodes_.On("", 0, "out");
    // Every submitted task becomes a (description, script) pair in scripts_ and gets ID 5, which
    // is the task_id TemplateVerify must pass back.
    submitter_.emplace([this](const tasks::AddTaskRequest& r) -> base::Result<models::Task> {
      scripts_.emplace_back(r.Desc, r.Script);
      models::Task t;
      t.ID = 5;
      return t;
    });
    deps_.rand = [](size_t n) { return std::string(n, 'x'); };
  }
  NodeOpsDeps deps_;
  services::testing::FakeNodes nodes_;
  std::vector<std::pair<std::string, std::string>> scripts_;
  std::optional<services::testing::ScopedTaskSubmitter> submitter_;
};

// 'eight' has 4 CPUs with 2 threads each, so 8 cores numbered 0 to 7; 'zero' and 'bare' report no
// CPUs at all.
TEST_F(NodeOpsTest, CPUPinsOnCoresOfTheNode) {
  ASSERT_TRUE(
      db::Exec("INSERT INTO nodes (hostname, cpu_num, cpu_threads, cpu_sockets) VALUES ('zero', 0, 0, 0), "
               "('eight', 4, 2, 0), ('bare', 0, 0, 0)"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO vm_cpupin (owner, node, vcpu, core) VALUES ('a', 'eight', 0, 5), "
               "('a', 'eight', 0, 2), ('b', 'eight', 1, 8), ('c', 'zero', 0, 0)"));
  NodeOps ops(deps_);
  base::CaptureLog(true);
  auto eight = ops.ListCPUPins("eight");
  auto log = base::CapturedLog();
  base::CaptureLog(false);
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->total_cores, 8);
  ASSERT_EQ(eight->cores.size(), 8u);
  // The same owner and vCPU twice: only the lower core keeps it.
  ASSERT_EQ(eight->cores[2].assignments.size(), 1u);
  EXPECT_EQ(eight->cores[2].assignments[0].owner, "a");
  // Core 5 holds the duplicate of owner 'a' vCPU 0 and ends up empty, yet the pin list still
  // reports all three of the node's pins.
  EXPECT_TRUE(eight->cores[5].assignments.empty());
  ASSERT_TRUE(eight->pins);
  EXPECT_EQ(eight->pins->size(), 3u);
  // Owner 'b' is pinned to core 8, outside cores 0 to 7, so it is clamped into range and counted
  // once in the log line.
  EXPECT_THAT(log, ::testing::Contains(HasSubstr("[cpu-pins] eight: clamped 1 out-of-range core pins (>= 8)")));

  auto zero = ops.ListCPUPins("zero");
  ASSERT_TRUE(zero);
  // A node reporting no CPUs still gets one core, and the pin on core 0 lands there.
  EXPECT_EQ(zero->total_cores, 1);
  EXPECT_EQ(zero->cores.at(0).assignments.size(), 1u);
  auto bare = ops.ListCPUPins("bare");
  ASSERT_TRUE(bare);
  // With no pins at all, pins serializes as null rather than an empty list.
  EXPECT_EQ(boost::json::serialize(ToJSON(*bare)), R"({"hostname":"bare","total_cores":1,"cpu_num":0,"cpu_threads":0,)"
                                                   R"("cores":[{"core":0,"assignments":[]}],"pins":null})");
  // Both an empty host name and an unknown one are refused as not found.
  for (const char* h : {"", "nope"}) {
    auto r = ops.ListCPUPins(h);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrNodeViewNotFound));
  }
}

TEST_F(NodeOpsTest, TemplatesWithTheirStatusOnTheNode) {
  ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname, template) VALUES ('n0', 0), ('n2', 2)"));
  ASSERT_TRUE(db::Exec("INSERT INTO template_groups (name, templates) VALUES ('g1', 'a'), ('g2', 'deb,alma')"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO templates (name, arch, icon, settings) VALUES ('deb', 'x86_64', 'ic', "
               "'{\"disk_size\": 1024}'), ('alma', 'x86_64', X'89504E47', NULL), ('odd', 'x86_64', '', 'nope')"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO template_status (name, node, arch, status, created_at, verified_at, verified_ok) "
               "VALUES ('deb', 'n2', 'x86_64', 'complete', 100, 200, 1), ('deb', 'n0', 'x86_64', 'copying', "
               "5, NULL, NULL)"));
  NodeOps ops(deps_);
  auto n2 = ops.ListTemplates("n2");
  ASSERT_TRUE(n2);
  // Every template appears, ordered by name, even 'odd', which is not in the group; one with no
  // status row on this node is "missing", icons of text or bytes both come out as Base64, and NULL
  // or unparsable settings give disk_size 0.
  EXPECT_EQ(boost::json::serialize(ToJSON(*n2)),
            R"({"group_id":2,"group_name":"g2","group_templates":"deb,alma","templates":[)"
            R"({"name":"alma","arch":"x86_64","status":"missing","created":null,"icon":"iVBORw==","disk_size":0,)"
            R"("verified_at":null,"verified_ok":null},)"
            R"({"name":"deb","arch":"x86_64","status":"complete","created":100,"icon":"aWM=","disk_size":1024,)"
            R"("verified_at":200,"verified_ok":true},)"
            R"({"name":"odd","arch":"x86_64","status":"missing","created":null,"icon":"","disk_size":0,)"
            R"("verified_at":null,"verified_ok":null}]})");
  // Template 0 matches no group, so the group fields stay empty while the template list is still
  // complete.
  auto n0 = ops.ListTemplates("n0");
  ASSERT_TRUE(n0);
  EXPECT_EQ(n0->group_name, "");
  EXPECT_EQ(n0->group_templates, "");
  ASSERT_EQ(n0->templates.size(), 3u);
  EXPECT_EQ(n0->templates[1].status, "copying");
}

TEST_F(NodeOpsTest, DetailCountsTheNodesVMsAndTasks) {
  // An unknown node is not an error: the result holds an empty optional.
  auto none = GetNodeDetail("nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname) VALUES ('n1'), ('empty')"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO vm (username, node, status, plan_memory) VALUES ('a', 'n1', 'running', '2048'), "
               "('b', 'n1', 'stopped', 'unlimited'), ('c', 'other', 'running', '512')"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO tasks (node, status) VALUES ('n1', 'Pending'), ('n1', 'In Progress'), "
               "('n1', 'Completed'), ('other', 'Pending')"));
  auto d = GetNodeDetail("n1");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE(*d);
  // Only VMs on 'n1' count: two in all, one running, and RAM of 2048 because the 'unlimited' plan
  // adds nothing.
  EXPECT_EQ((*d)->vm_count, 2);
  EXPECT_EQ((*d)->running_count, 1);
  EXPECT_EQ((*d)->total_ram, 2048);
  // Pending and In Progress tasks count as active; Completed ones and tasks on other nodes do not.
  EXPECT_EQ((*d)->active_tasks, 2);
  auto e = GetNodeDetail("empty");
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->vm_count, 0);
  EXPECT_EQ((*e)->total_ram, 0);
}

TEST_F(NodeOpsTest, TemplateVerifyLooksOnTheNodesThinGroups) {
  // The disk paths list vg0 twice, a dir path and an lvmthin entry with no group, so exactly one
  // thin group should be checked.
  ASSERT_TRUE(
      db::Exec("INSERT INTO nodes (hostname, diskpaths) VALUES ('n1', 'lvmthin:vg0,dir:/x,lvmthin:vg0,lvmthin:'),"
               " ('plain', 'dir:/x')"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO templates (name, arch, settings) VALUES ('My OS', 'x86_64', "
               "'{\"disk_size\": 3221225472, \"created\": 86400}'), ('bad', 'x86_64', '{')"));
  NodeOps ops(deps_);
  auto v = ops.TemplateVerify("n1", "My OS", "x86_64");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->task_id, 5);
  EXPECT_EQ(v->message, "Verification task started");
  ASSERT_EQ(scripts_.size(), 1u);
  EXPECT_EQ(scripts_[0].first, "Verify Template My OS");
  std::string day = base::FormatLocal(86400, "%Y-%m-%d");
  // The single path joins the group, the name with its space turned into a dash, and the creation
  // day formatted in local time.
  EXPECT_THAT(scripts_[0].second, HasSubstr("verify_paths='/dev/vg0/tpl_My-OS_" + day + "'\n"));
  // A disk_size of 3221225472 bytes is written as 3072 MiB.
  EXPECT_THAT(scripts_[0].second, HasSubstr("verify_expected=$((3072 * 1024 * 1024))"));

  // A node with no thin group: the script itself says so and fails.
  ASSERT_TRUE(ops.TemplateVerify("plain", "My OS", "x86_64"));
  // The queued script is run for real with bash to check its own failure path.
  auto [out, rc] = support::RunCommand("bash -c " + base::ShellQuote(scripts_.back().second));
  EXPECT_NE(rc, 0);
  // The double space is the empty path list the plain node leaves.
  EXPECT_THAT(out, HasSubstr("VERIFICATION FAILED: none of  exist on"));

  auto bad = ops.TemplateVerify("n1", "bad", "x86_64");
  ASSERT_FALSE(bad);
  // Settings that are not valid JSON fail with the settings error, its message carrying the
  // parser's reason after the prefix.
  EXPECT_TRUE(base::Is(bad.error(), ErrTemplateSettings));
  EXPECT_THAT(bad.error().message(), HasSubstr("failed to parse template settings: "));
  auto missing = ops.TemplateVerify("n1", "nope", "arm64");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrTemplateNotFound));
  // An unknown template names the requested name and arch as name/arch.
  EXPECT_EQ(missing.error().message(), "template not found: nope/arm64");
}

}  // namespace
}  // namespace servermgr
