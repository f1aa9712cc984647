// The one way services queue a task: the process's engine, unless a test
// stands in for it.
#include "panel/services/tasks_create.h"

#include <gtest/gtest.h>

#include <vector>

#include "panel/services/task_submitter_test.h"
#include "panel/services/tasks/manager.h"

namespace services {
namespace {

// The process's engine, never started here, refuses at once in the words
// callers show; a stand-in's answer and error reach the caller untouched,
// and once it is gone the process's engine is back.
TEST(SubmitTask, GoesToTheProcessEngineOrTheStandIn) {
  const tasks::AddTaskRequest req{
      .Type = "vm", .Desc = "Starting VM", .Server = "n1", .Owner = "web", .Admin = "alice", .Script = "echo"};
  auto down = SubmitTask(req);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "task creation failed: failed to create task");
  EXPECT_TRUE(base::Is(down.error(), tasks::ErrCreateFailed));
  {
    std::vector<tasks::AddTaskRequest> seen;
    testing::ScopedTaskSubmitter stand_in([&](const tasks::AddTaskRequest& r) -> base::Result<models::Task> {
      seen.push_back(r);
      if (r.Desc == "refused") return base::Fail("engine stopped");
      models::Task t;
      t.ID = 9;
      t.Status = "In Progress";
      t.Node = r.Server;
      return t;
    });
    auto t = SubmitTask(req);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->ID, 9);
    EXPECT_EQ(t->Status, "In Progress");
    EXPECT_EQ(t->Node, "n1");
    auto refused = SubmitTask({.Type = "vm", .Desc = "refused", .Server = "n1", .Owner = "web", .Script = "echo"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "engine stopped");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Script, "echo") << "the script goes as plain text";
  }
  auto again = SubmitTask(req);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), tasks::ErrCreateFailed));
}

}  // namespace
}  // namespace services
