// What the notes, tags, creation, ISO and backup route tests share: one
// account of every role a VM route meets, two VMs and two nodes of a server
// pool without owner, which both resellers may use. Tests only,
// header-only.
//
//   root   administrator
//   res    reseller owning the VM web (on n1)
//   res2   reseller owning nothing
//   plain  plain account owning the VM app (on n2)
//   other  plain account owning nothing
//   web    the VM web's own login
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/route_fixture_test.h"
#include "panel/services/task_submitter_test.h"
#include "pkg/base/strings.h"

namespace apiv1::testing {

class VMExtraRouteTest : public RouteTest {
 protected:
  // Every role, anonymous ("") last.
  static constexpr const char* kRoles[] = {"root", "res", "res2", "plain", "other", "web", ""};

  static void SetUpTestSuite() { Env(); }
  void SetUpAccounts() {
    Env().Configure();
    for (const char* t : {"DELETE FROM logs_vmaction", "DELETE FROM tasks", "DELETE FROM vm_tags", "DELETE FROM isos",
                          "DELETE FROM backups", "DELETE FROM vm_disks", "DELETE FROM plans", "DELETE FROM nodes",
                          "DELETE FROM server_pools"})
      ASSERT_TRUE(db::Exec(t)) << t;
    Env().Reset();
    ASSERT_TRUE(db::Exec(
        "INSERT INTO users (id, username, level, can_create_resources, login_status, allow_unowned_pools) VALUES "
        "(1, 'root', 'admin', 0, '', NULL), (2, 'res', 'reseller', 1, '', 1), (3, 'res2', 'reseller', 1, '', 1), "
        "(4, 'plain', 'user', 0, '', NULL), (5, 'other', 'user', 0, '', NULL)"));
    ASSERT_TRUE(db::Exec("INSERT INTO server_pools (name) VALUES ('shared')"));
    ASSERT_TRUE(
        db::Exec("INSERT INTO nodes (id, hostname, arch, diskpaths, enabled, pool) VALUES "
                 "(1, 'n1', 'x86_64', '', 1, 'shared'), (2, 'n2', '', '', 1, 'shared')"));
    ASSERT_TRUE(db::Exec("INSERT INTO vm (username, owner, node, status, login_status, created_at) VALUES "
                         "('web', 'res', 'n1', 'running', '', 100), ('app', 'plain', 'n2', 'stopped', '', 100)"));
  }

  // "status" for a success, "status code" for a refusal.
  static std::string StatusAndCode(const support::Reply& r) {
    std::string got = std::to_string(r.status);
    if (r.status >= 400) got += " " + std::string(boost::json::parse(r.body).at("error").at("code").as_string());
    return got;
  }
  static boost::json::value Data(const support::Reply& r) { return boost::json::parse(r.body).at("data"); }

  // The audit rows of the VM as "action|task" ("-" without a task), oldest first.
  static std::vector<std::string> Audit(const std::string& vm) {
    auto rows = db::Query("SELECT action, task_id FROM logs_vmaction WHERE object = ? ORDER BY id", vm);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : rows->rows) out.push_back(r[0].Text() + "|" + (r[1].IsNull() ? "-" : std::to_string(r[1].Int())));
    return out;
  }
  static int64_t AuditCount() {
    auto n = db::Get<int64_t>("SELECT COUNT(*) FROM logs_vmaction");
    EXPECT_TRUE(n);
    return n.value_or(-1);
  }

  // Where the routes' tasks go while a test runs.
  std::optional<services::testing::ScopedTaskSubmitter> submitter_;
};

}  // namespace apiv1::testing
