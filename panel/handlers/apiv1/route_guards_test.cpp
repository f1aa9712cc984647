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

}  // namespace
}  // namespace apiv1
