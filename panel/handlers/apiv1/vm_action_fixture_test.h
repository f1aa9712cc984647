// What the VM action route tests share: the panel on loopback with the real
// VM operations, whose task engine only stores the task rows and whose node
// commands answer what the test says. Tests only, header-only.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "panel/handlers/apiv1/route_fixture_test.h"
#include "panel/services/fake_nodes_test.h"
#include "panel/services/task_submitter_test.h"
#include "panel/services/vmops/vmops.h"

namespace apiv1::testing {

class VMRouteTest : public RouteTest {
 protected:
  static void SetUpTestSuite() { Env(); }
  void SetUp() override {
    Env().Configure();
    Env().Reset();
    submitter_.emplace([this](const tasks::AddTaskRequest& t) -> base::Result<models::Task> {
      std::lock_guard lock(mu_);
      if (queue_down_) return base::Fail("engine stopped");
      requests_.push_back(t);
      return services::testing::StoreTask(t);
    });
    nodes_.On("", 0, "QMP_CMD_SUCCESS\n");
  }
  void TearDown() override {
    RouteTest::TearDown();
    submitter_.reset();
  }

  Reply Do(const std::string& method, const std::string& path, const std::string& user,
           std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-X", method});
    if (!user.empty()) {
      auto as = As(user);
      extra.insert(extra.begin(), as.begin(), as.end());
    }
    return panel_->Get(path, extra);
  }
  static std::string Ok(const std::string& data) { return "200 {\"data\":" + data + "}\n"; }
  std::vector<tasks::AddTaskRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void SetQueueDown(bool down) {
    std::lock_guard lock(mu_);
    queue_down_ = down;
  }
  void SetNodeAnswer(const std::string& answer) { nodes_.On("", 0, answer); }

 private:
  std::mutex mu_;
  std::vector<tasks::AddTaskRequest> requests_;
  services::testing::FakeNodes nodes_;
  bool queue_down_ = false;
  std::optional<services::testing::ScopedTaskSubmitter> submitter_;
};

}  // namespace apiv1::testing
