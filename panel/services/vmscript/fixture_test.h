// A panel database for the script builder's tests, with helpers that store
// node, VM, disk, IPv6 and port rows. Tests only, header-only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "panel/db/db.h"
#include "panel/models/models.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/tasks/manager.h"
#include "pkg/base/file.h"
#include "tests/support/support.h"

namespace vmscript::testing {

using Env = dbupdate::testing::InstallEnvironment;

using Columns = std::map<std::string, db::Value>;

inline void AddRow(const std::string& table, Columns c) {
  auto r = db::Insert(table, c);
  ASSERT_TRUE(r) << table << ": " << r.error().message();
}

inline models::VM LoadVM(const std::string& username) {
  auto vm = db::Get<models::VM>("SELECT * FROM vm WHERE username = ?", username);
  EXPECT_TRUE(vm) << username << ": " << (vm ? "" : vm.error().message());
  return vm.value_or(models::VM{});
}

inline models::Node LoadNode(const std::string& hostname) {
  auto n = db::Get<models::Node>("SELECT * FROM nodes WHERE hostname = ?", hostname);
  EXPECT_TRUE(n) << hostname << ": " << (n ? "" : n.error().message());
  return n.value_or(models::Node{});
}

// The task's final status once the engine has let go of it (its completion
// hook has run), or "timed out"; *output is its log from log_dir.
inline std::string AwaitTask(tasks::Manager& engine, int64_t id, const std::string& log_dir, std::string* output) {
  std::string status;
  bool done = support::WaitUntil(
      [&] {
        auto row = db::Query("SELECT status, finished FROM tasks WHERE id = ?", id);
        if (!row || row->rows.empty() || row->rows[0][1].Int() == 0 || engine.GetTask(id)) return false;
        status = row->rows[0][0].Text();
        return true;
      },
      std::chrono::seconds(240));
  auto log = base::ReadFile(log_dir + "/" + std::to_string(id));
  *output = log ? *log : "";
  return done ? status : "timed out";
}

}  // namespace vmscript::testing
