// A panel database for the VM operation tests and a task queue that only
// stores the task rows, as the engine does before it runs them. Tests
// only, header-only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "panel/db/db.h"
#include "panel/models/models.h"
#include "panel/services/task_submitter_test.h"
#include "panel/services/vmops/vmops.h"
#include "panel/services/vmscript/fixture_test.h"

namespace vmops::testing {

using vmscript::testing::AddRow;
using vmscript::testing::Columns;
using vmscript::testing::Env;
using vmscript::testing::LoadVM;

inline std::string Cell(const std::string& sql, const std::string& arg) {
  auto v = db::Get<std::string>(sql, arg);
  return v ? *v : "<" + v.error().message() + ">";
}

inline int64_t Count(const std::string& sql, const std::string& arg) {
  auto v = db::Get<int64_t>(sql, arg);
  EXPECT_TRUE(v) << sql;
  return v.value_or(-1);
}

// Each text occurs in script, after the one before it.
inline void ExpectInOrder(const std::string& script, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const auto& text : texts) {
    auto found = script.find(text, at);
    ASSERT_NE(found, std::string::npos) << text << "\n" << script;
    at = found + text.size();
  }
}

// Every table the operations read or write, emptied.
inline void ClearTables() {
  for (const char* t :
       {"vm", "vm_disks", "tasks", "logs_vmaction", "ip_addresses", "ippools", "ipv6", "ipv6_pools", "containers",
        "nodes", "plans", "templates", "template_status", "users", "ports", "vm_pci", "pci_devices", "server_pools"})
    ASSERT_TRUE(db::Exec(std::string("DELETE FROM ") + t)) << t;
}

// Stores each queued task as a "Scheduled" row and keeps the requests;
// fail makes the next requests fail as the engine would.
class StoredQueue {
 public:
  StoredQueue()
      : submitter_([this](const tasks::AddTaskRequest& r) -> base::Result<models::Task> {
          std::lock_guard lock(mu_);
          if (fail_) return base::Fail("task creation failed: engine stopped");
          auto stored = services::testing::StoreTask(r);
          if (stored) requests_.push_back(r);
          return stored;
        }) {}

  void Fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  std::vector<tasks::AddTaskRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  tasks::AddTaskRequest Last() {
    std::lock_guard lock(mu_);
    return requests_.empty() ? tasks::AddTaskRequest{} : requests_.back();
  }

 private:
  std::mutex mu_;
  bool fail_ = false;
  std::vector<tasks::AddTaskRequest> requests_;
  services::testing::ScopedTaskSubmitter submitter_;
};

}  // namespace vmops::testing
