// The rule each row of the route table states, asked of every row by every
// kind of caller through the real router and server on loopback. The
// handlers are stand-ins, so what answers is the table alone: a rule the
// guard checks refuses there, a rule the handler applies lets every caller
// through to it (the route tests of each handler check that part).
#include <gtest/gtest.h>

#include <set>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/envelope.h"
#include "panel/handlers/apiv1/route_fixture_test.h"
#include "panel/handlers/apiv1/routes.h"

namespace apiv1 {
namespace {

// The callers: an administrator, a reseller, a plain account whose VM that
// reseller owns, a plain account whose VM another reseller owns, a VM's own
// login, and nobody.
constexpr const char* kAdmin = "root";
constexpr const char* kReseller = "res";
constexpr const char* kItsUser = "cust";
constexpr const char* kOtherUser = "other";
constexpr const char* kVMLogin = "vm1";
constexpr const char* kNobody = "";
constexpr const char* kCallers[] = {kAdmin, kReseller, kItsUser, kOtherUser, kVMLogin, kNobody};

TEST(RouteGuards, EveryRowStatesItsRule) {
  for (const Route& row : DefaultRoutes().Rows()) {
    EXPECT_NE(row.guard, Guard::kUnset) << row.name << " " << row.path;
    // A rule left to the handler says what it is and why.
    EXPECT_EQ(row.guard == Guard::kHandlerDecides, !row.why.empty()) << row.name << " " << row.path;
  }
}

class RouteGuardsTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    Env().Configure();
    ASSERT_TRUE(db::Exec("DELETE FROM vm"));
    Env().Reset();
    ASSERT_TRUE(db::Exec(
        "INSERT INTO users (id, username, level, can_create_resources, login_status, email) VALUES "
        "(1, 'root', 'admin', 0, '', 'r@x'), (2, 'res', 'reseller', 1, '', ''), (3, 'res2', 'reseller', 1, '', ''), "
        "(4, 'cust', 'user', 0, '', ''), (5, 'other', 'user', 0, '', '')"));
    ASSERT_TRUE(
        db::Exec("INSERT INTO vm (id, username, owner, password, email, login_status) VALUES "
                 "(4, 'vm1', 'res', '', '', ''), (5, 'cust', 'res', '', '', ''), "
                 "(6, 'other', 'res2', '', '', '')"));
    routes_ = std::make_unique<Routes>(DefaultRoutes());
    routes_->ReplaceAll([](const Route& row) -> RouteHandler {
      return [name = std::string(row.name)](net::Request&, net::ResponseWriter& w, Context&) {
        WriteJSON(w, 200, boost::json::object{{"route", name}});
      };
    });
    router::Options o = PanelOptions();
    o.api = routes_.get();
    StartPanel(std::move(o));
  }

  // A request the row takes: its first method, its path with each "{name}"
  // as "1" and two more segments where it is a prefix (one could be taken
  // by an earlier pattern row).
  static std::pair<std::string, std::string> RequestFor(const Route& row) {
    std::string method(row.methods.substr(0, row.methods.find(' ')));
    if (method.empty()) method = "GET";
    std::string path(row.path);
    for (size_t at; (at = path.find('{')) != std::string::npos;) path.replace(at, path.find('}', at) - at + 1, "1");
    if (row.match == Match::kPrefix) path += "x/y";
    return {method, path};
  }

  // The answer the rule gives the caller before any handler runs; "" when
  // it lets the caller through.
  static std::string Refusal(Guard g, const std::string& caller) {
    const bool admin = caller == kAdmin, reseller = caller == kReseller;
    switch (g) {
      case Guard::kUnset:
      case Guard::kPublic:
      case Guard::kReachesVM:
      case Guard::kHandlerDecides:
        return "";
      case Guard::kLoggedIn:
      case Guard::kReachesContainer:
        return caller.empty() ? AuthRequired() : "";
      case Guard::kAdmin:
        if (caller.empty()) return AuthRequired();
        return admin ? "" : AdminOnly();
      case Guard::kAdminOrReseller:
        if (caller.empty()) return AuthRequired();
        return admin || reseller ? "" : Error(403, "forbidden", "Admin or reseller only");
    }
    return "?";
  }

  std::unique_ptr<Routes> routes_;
};

TEST_F(RouteGuardsTest, EachRowAnswersEachCallerByItsRule) {
  std::set<std::pair<std::string, std::string>> asked;
  for (const Route& row : routes_->Rows()) {
    auto [method, path] = RequestFor(row);
    // A row that shares its path with an earlier one is reached through it
    // only for its own method.
    if (!asked.insert({method, path}).second) continue;
    for (const char* caller : kCallers) {
      auto r = Do(method, path.substr(std::string_view("/api/v1").size()), caller);
      std::string refusal = Refusal(row.guard, caller);
      std::string want = refusal.empty() ? fmt::format("200 {{\"data\":{{\"route\":\"{}\"}}}}\n", row.name) : refusal;
      EXPECT_EQ(Got(r), want) << method << " " << path << " as " << (*caller ? caller : "nobody");
    }
  }
}

// The refusals a handler applies through acl, for the callers a plain
// role check lets through: a VM's login is no account, so it reaches no
// container and no account page.
class HandlerRulesTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    Env().Configure();
    ASSERT_TRUE(db::Exec("DELETE FROM vm"));
    Env().Reset();
    ASSERT_TRUE(
        db::Exec("INSERT INTO users (id, username, level, can_create_resources, login_status) VALUES "
                 "(1, 'root', 'admin', 0, ''), (2, 'res', 'reseller', 1, ''), (4, 'cust', 'user', 0, '')"));
    ASSERT_TRUE(
        db::Exec("INSERT INTO vm (id, username, owner, password, email, login_status) VALUES "
                 "(2, 'vm1', 'res', '', '', ''), (5, 'cust', 'res', '', '', '')"));
    StartPanel();
  }
};

TEST_F(HandlerRulesTest, AccountPages) {
  const std::string unknown = Error(404, "user_not_found", "User not found");
  CallCase cases[] = {
      {"GET", "/users/res", kReseller, ""},  // its own page while it owns a VM
      {"GET", "/users/cust", kReseller, unknown},
      {"GET", "/users/res", kItsUser, Error(403, "forbidden", "Admin or reseller only")},
      {"GET", "/users/res", kVMLogin, Error(403, "forbidden", "Admin or reseller only")},
      {"GET", "/users/res", kNobody, AuthRequired()},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.path, c.user);
    if (c.want.empty())
      EXPECT_EQ(r.status, 200) << c.path << " as " << c.user << ": " << r.body;
    else
      EXPECT_EQ(Got(r), c.want) << c.path << " as " << c.user;
  }
}

// The VM routes' one rule (kReachesVM), through every route on one VM with
// its real handler: a caller out of reach gets the route's own "missing VM"
// answer, a caller in reach gets past it, and an action lands on the VM
// named. Read routes show a plain account the VM of its name that somebody
// else owns; the other routes hold it to a VM it also owns.
class VMReachTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    Env().Configure();
    for (const char* t : {"vm", "logs_vmaction", "vm_pci", "backups", "nodes"})
      ASSERT_TRUE(db::Exec(std::string("DELETE FROM ") + t));
    Env().Reset();
    ASSERT_TRUE(db::Exec(
        "INSERT INTO users (id, username, level, can_create_resources, login_status, email) VALUES "
        "(1, 'root', 'admin', 0, '', 'r@x'), (2, 'res', 'reseller', 1, '', ''), (3, 'res2', 'reseller', 1, '', ''), "
        "(4, 'cust', 'user', 0, '', ''), (5, 'other', 'user', 0, '', '')"));
    ASSERT_TRUE(
        db::Exec("INSERT INTO vm (id, username, owner, node, password, email, login_status, boot) VALUES "
                 "(4, 'vm1', 'res', 'n1', '', '', '', 'd'), (5, 'cust', 'cust', 'n1', '', '', '', 'd'), "
                 "(6, 'other', 'res2', 'n1', '', '', '', 'd')"));
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname, diskpaths) VALUES ('n1', 'dir:/vz')"));
    StartPanel();
  }
};

TEST_F(VMReachTest, EachRouteGetsOnlyAVMInReach) {
  const std::string missing = Error(404, "vm_not_found", "VM not found");
  const std::string hidden = Error(404, "vm_not_found", "VM not found or not accessible");
  struct Route {
    const char* method;
    const char* tail;  // after the VM's name
    bool sees;         // held to MaySeeVM rather than MayReachVM
    std::string out_of_reach;
  };
  const Route routes[] = {
      {"GET", "", true, missing},
      {"GET", "/audit-log", true, missing},
      {"GET", "/bandwidth-p95", true, missing},
      {"GET", "/notes", false, missing},
      {"GET", "/tags", false, missing},
      {"GET", "/pci-available", false, hidden},
      {"GET", "/password", false, hidden},
      {"GET", "/ipv4-available", false, hidden},
      {"GET", "/backups", false, hidden},
      {"GET", "/graph?type=cpu", false, hidden},
      {"GET", "/console-token", false, hidden},
      {"GET", "/vnc", false, hidden},
      {"POST", "/boot-order?order=c", false, hidden},
  };
  // Whom each caller reaches and, for the read routes, sees.
  struct Caller {
    const char* user;
    std::set<std::string> reaches, sees;
  };
  const Caller callers[] = {
      {kAdmin, {"vm1", "cust", "other"}, {"vm1", "cust", "other"}},
      {kReseller, {"vm1"}, {"vm1"}},
      {"res2", {"other"}, {"other"}},
      {kItsUser, {"cust"}, {"cust"}},  // a plain account owning the VM of its name
      {kOtherUser, {}, {"other"}},     // a plain account whose namesake VM another owns
      {kVMLogin, {"vm1"}, {"vm1"}},    // the VM's own login
  };
  for (const Route& route : routes)
    for (const Caller& caller : callers)
      for (const char* vm : {"vm1", "cust", "other"}) {
        const std::string path = fmt::format("/vms/{}{}", vm, route.tail);
        SCOPED_TRACE(fmt::format("{} {} as {}", route.method, path, caller.user));
        const bool in_reach = (route.sees ? caller.sees : caller.reaches).contains(vm);
        auto r = Do(route.method, path, caller.user);
        if (!in_reach) {
          EXPECT_EQ(Got(r), route.out_of_reach);
          continue;
        }
        EXPECT_NE(Got(r), route.out_of_reach);
        EXPECT_NE(r.status, 401) << r.body;
        EXPECT_NE(r.status, 403) << r.body;
        EXPECT_NE(r.status, 500) << r.body;
      }
  // Each boot order was written to the VM named, and only by a caller in reach.
  auto boots = db::Select<std::string>("SELECT username || '=' || boot FROM vm ORDER BY id");
  ASSERT_TRUE(boots);
  EXPECT_EQ(*boots, (std::vector<std::string>{"vm1=c", "cust=c", "other=c"}));
  ASSERT_TRUE(db::Exec("UPDATE vm SET boot = 'd'"));
  for (const char* vm : {"vm1", "cust", "other"}) Do("POST", fmt::format("/vms/{}/boot-order?order=c", vm), kOtherUser);
  boots = db::Select<std::string>("SELECT username || '=' || boot FROM vm ORDER BY id");
  ASSERT_TRUE(boots);
  EXPECT_EQ(*boots, (std::vector<std::string>{"vm1=d", "cust=d", "other=d"}));
}

}  // namespace
}  // namespace apiv1
