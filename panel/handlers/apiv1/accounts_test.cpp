// The account, plan and server pool routes on the real router and server on
// loopback, driven by curl as an administrator, a reseller and a plain user.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/route_fixture_test.h"
#include "panel/handlers/apiv1/routes.h"
#include "panel/services/secrets.h"
#include "pkg/base/time.h"

namespace apiv1 {
namespace {

// Fixture that runs a panel with the default API routes against a database reset before each test,
// holding sessions for an administrator, a reseller and a plain user.
class AccountRoutesTest : public testing::RouteTest {
 protected:
  // gtest runs this once before the suite's first test, so the work behind support::PanelEnv::Get
  // is done once and not for every test.
  static void SetUpTestSuite() { support::PanelEnv::Get(); }

  void SetUp() override {
    Env().Configure();
    // Every table the account routes read or write is emptied, so each test starts from the same
    // four accounts and no rows left by an earlier test.
    for (const char* t : {"session", "vm", "users", "plans", "server_pools", "nodes", "vm_disks", "ports",
                          "logs_login", "logs_admin", "reset_pw"})
      ASSERT_TRUE(db::Exec(fmt::format("DELETE FROM {}", t)));
    // boss: administrator; bob and bob_x: resellers; plain: a user without rights.
    ASSERT_TRUE(db::Exec(
        "INSERT INTO users (username, level, can_create_resources, login_status, email, registered) VALUES "
        "('boss', 'admin', 0, 'active', 'boss@example.com', 1700000000), "
        "('bob', 'reseller', 1, 'active', 'bob@example.com', 1700000001), "
        "('bob_x', 'reseller', 1, 'active', 'x@example.com', 1700000002), "
        "('plain', 'user', 0, 'active', 'plain@example.org', 1700000003)"));
    // Sessions exist only for boss, bob and plain; tests that need bob_x, or an account they
    // insert themselves, call Session on their own.
    admin_ = Session("boss");
    reseller_ = Session("bob");
    user_ = Session("plain");
    // The panel starts after the sessions are stored, so the first request of a test can already
    // use them.
    StartPanel(Opts());
  }

  // Every session of this suite passes 72000, that is 20 * 3600, as the second argument of
  // RouteTest::Session.
  static std::string Session(const std::string& user) { return RouteTest::Session(user, 20 * 3600); }

  static router::Options Opts() {
    router::Options o = PanelOptions();
    // files_root points at the environment's directory, and api at the suite's route table, whose
    // address must stay valid while the panel runs.
    o.files_root = Env().Dir().string();
    o.api = &routes_;
    return o;
  }

  // method path as the session's account (none: anonymous), with curl's extra arguments.
  Reply Call(const std::string& method, const std::string& path, const std::string& session,
             std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"-X", method};
    // The session travels as the tavrinx_auth cookie through curl's -b; an empty session sends no
    // cookie, so the request is anonymous.
    if (!session.empty()) args.insert(args.end(), {"-b", "tavrinx_auth=" + session});
    args.insert(args.end(), extra.begin(), extra.end());
    return panel_->Get(path, args);
  }
  // A form body of name=value pairs (curl encodes each).
  static std::vector<std::string> Form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<std::string> out;
    // --data-urlencode makes curl post a urlencoded form and encode each value, so blanks and "&"
    // arrive as sent, as the password " s3cret&more " shows.
    for (const auto& [k, v] : fields) out.insert(out.end(), {"--data-urlencode", k + "=" + v});
    return out;
  }
  static std::vector<std::string> JSONBody(const std::string& body) {
    // --data-binary sends the body byte for byte, so deliberately broken JSON reaches the server
    // unchanged.
    return {"-H", "Content-Type: application/json", "--data-binary", body};
  }

  static boost::json::value Body(const Reply& r) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    // A body that is not JSON is recorded as a non-fatal failure with the status and body, and a
    // null value is returned so that the test goes on.
    EXPECT_FALSE(ec) << r.status << " " << r.body;
    return ec ? boost::json::value() : v;
  }
  static boost::json::value Data(const Reply& r) {
    auto b = Body(r);
    // Error replies carry no "data" member, so this gives null for them.
    return b.is_object() && b.as_object().contains("data") ? b.at("data") : boost::json::value();
  }
  static void ExpectError(const Reply& r, int status, const std::string& code, const std::string& message,
                          const std::string& what = "") {
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
    auto b = Body(r);
    // ASSERT inside a helper ends only this helper, not the calling test, which then goes on with
    // its next case.
    ASSERT_TRUE(b.is_object() && b.as_object().contains("error")) << what << ": " << r.body;
    EXPECT_EQ(b.at("error").at("code").as_string(), code) << what;
    EXPECT_EQ(b.at("error").at("message").as_string(), message) << what;
  }
  static std::string Text(const std::string& sql, const std::string& arg) {
    auto v = db::Get<std::string>(sql, arg);
    return v ? *v : "<none>";
  }
  // The result is dereferenced unchecked, so only queries that always return one row, such as
  // COUNT(*), belong here.
  static int64_t Count(const std::string& sql) { return *db::Get<int64_t>(sql); }
  static std::vector<std::string> Names(const boost::json::value& data, const char* key) {
    std::vector<std::string> out;
    // A non-array value, such as the null data of an empty list, gives an empty vector, which is
    // how the "no match" cases compare equal to {}.
    if (data.is_array())
      for (const auto& v : data.as_array()) out.emplace_back(v.at(key).as_string());
    return out;
  }
  static void AddVM(const std::string& name, const std::string& owner, const std::string& status = "active",
                    const std::string& reason = "") {
    // The VM's name goes into vm.username and the owning account into vm.owner; the status and
    // reason default to an active VM with no reason.
    ASSERT_TRUE(db::Exec("INSERT INTO vm (username, owner, login_status, suspended_reason) VALUES (?, ?, ?, ?)", name,
                         owner, status, reason));
  }
  static void AddPlan(const std::string& name) { ASSERT_TRUE(db::Exec("INSERT INTO plans (name) VALUES (?)", name)); }

  // Built once for the whole suite; Opts stores its address in the panel options.
  static inline Routes routes_ = DefaultRoutes();
  std::string admin_, reseller_, user_;
};

// Every route: no session 401, the wrong role 403, the wrong method 405;
// these come before any parameter is read.
TEST_F(AccountRoutesTest, GuardsAndMethods) {
  struct Case {
    std::string method, path;
    bool admin_only;
  };
  // admin_only picks the expected 403 message: "Admin only" for these routes, "Admin or reseller
  // only" for the routes a reseller may use.
  const Case cases[] = {
      {"GET", "/api/v1/users", false},
      {"POST", "/api/v1/users", true},
      {"POST", "/api/v1/users/batch-action", true},
      {"GET", "/api/v1/users/bob", false},
      {"DELETE", "/api/v1/users/bob", true},
      {"PUT", "/api/v1/users/bob/settings/email", true},
      {"POST", "/api/v1/users/bob/suspend", true},
      {"POST", "/api/v1/users/bob/unsuspend", true},
      {"POST", "/api/v1/users/bob/set-login-password", true},
      {"GET", "/api/v1/plans", false},
      {"POST", "/api/v1/plans", false},
      {"PUT", "/api/v1/plans/bob_small", false},
      {"DELETE", "/api/v1/plans/bob_small", false},
      {"GET", "/api/v1/server-pools", false},
      {"POST", "/api/v1/server-pools", true},
      {"DELETE", "/api/v1/server-pools/p1", true},
  };
  for (const auto& c : cases) {
    std::string what = c.method + " " + c.path;
    // Each route is called three times, anonymously, as a plain user and, for admin-only routes,
    // as a reseller, with no form or body, so a refusal cannot come from a parameter check.
    ExpectError(Call(c.method, c.path, ""), 401, "unauthorized", "Authentication required", what);
    ExpectError(Call(c.method, c.path, user_), 403, "forbidden", c.admin_only ? "Admin only" : "Admin or reseller only",
                what);
    // Routes open to resellers are not called as a reseller here, since the reseller would pass
    // the guards.
    if (c.admin_only) ExpectError(Call(c.method, c.path, reseller_), 403, "forbidden", "Admin only", what);
  }
  // Nothing was changed by any refusal.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE login_status = 'active'"), 4);

  // These calls are anonymous yet answer 405, not 401, so the method check comes before the
  // session check.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", "/api/v1/users"},
           {"PATCH", "/api/v1/plans"},
           {"GET", "/api/v1/plans/bob_small"},
           {"PUT", "/api/v1/server-pools"},
           {"GET", "/api/v1/server-pools/p1"}})
    ExpectError(Call(method, path, ""), 405, "method_not_allowed", "Method not allowed", method + " " + path);

  // Paths the account router does not know.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/users/bob"},
           {"PUT", "/api/v1/users/bob/settings"},
           {"GET", "/api/v1/users/bob/suspend"},
           {"PUT", "/api/v1/users/bob/other/email"},
           {"POST", "/api/v1/users/bob/suspend/x"}})
    ExpectError(Call(method, path, admin_), 404, "not_found", "API route not found", method + " " + path);
  // An unknown action under a known user path has its own 404 message.
  ExpectError(Call("POST", "/api/v1/users/bob/disable", admin_), 404, "not_found", "Unknown user action");
  // GET of "batch-action" is the detail of an account of that name.
  ExpectError(Call("GET", "/api/v1/users/batch-action", admin_), 404, "user_not_found", "User not found");
}

TEST_F(AccountRoutesTest, ListAsAdmin) {
  AddVM("vm1", "bob");
  AddVM("vm2", "bob");
  AddVM("vm3", "plain");
  auto r = Call("GET", "/api/v1/users", admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = Body(r);
  // Rows are sorted by username in byte order: "_" sorts before "s", so bob_x comes before boss.
  EXPECT_EQ(Names(body.at("data"), "username"), (std::vector<std::string>{"bob", "bob_x", "boss", "plain"}));
  EXPECT_EQ(boost::json::serialize(body.at("meta")), R"({"count":4,"total":4})");
  // Key order and types of one row: registered is a string here.
  EXPECT_EQ(boost::json::serialize(body.at("data").at(0)),
            fmt::format(R"({{"id":{},"username":"bob","level":"reseller","email":"bob@example.com",)"
                        R"("login_status":"active","registered":"1700000001","plan_vm_limit":"","plan_memory":"",)"
                        R"("plan_disk_quota":"","plan_bandwidth":"","plan_ip_limit":"","vm_count":2}})",
                        *db::Get<int64_t>("SELECT id FROM users WHERE username = 'bob'")));
  // vm_count counts the VMs an account owns: bob_x owns none and plain one.
  EXPECT_EQ(body.at("data").at(1).at("vm_count").as_int64(), 0);
  EXPECT_EQ(body.at("data").at(3).at("vm_count").as_int64(), 1);

  struct Case {
    std::string query;
    std::vector<std::string> names;
    int64_t total;
  };
  const Case cases[] = {
      {"?level=reseller", {"bob", "bob_x"}, 2},
      {"?level=admin", {"boss"}, 1},
      {"?limit=2", {"bob", "bob_x"}, 4},
      {"?limit=2&offset=3", {"plain"}, 4},
      {"?offset=%20%202", {"boss", "plain"}, 4},
      {"?q=EXAMPLE.ORG", {"plain"}, 1},
      {"?q=example.com&status=suspended", {}, 0},
      {"?q=_", {"bob", "bob_x", "boss", "plain"}, 4},  // "_" is a wildcard
      {"?q=%20OB_X%20", {"bob_x"}, 1},                 // trimmed, any letter case
      {"?limit=0", {"bob", "bob_x", "boss", "plain"}, 4},
      {"?level=%20admin%20&status=active", {"boss"}, 1},
  };
  for (const auto& c : cases) {
    auto rr = Call("GET", "/api/v1/users" + c.query, admin_);
    ASSERT_EQ(rr.status, 200) << c.query << rr.body;
    auto b = Body(rr);
    EXPECT_EQ(Names(b.at("data"), "username"), c.names) << c.query;
    EXPECT_EQ(b.at("meta").at("total").as_int64(), c.total) << c.query;
    EXPECT_EQ(b.at("meta").at("count").as_int64(), static_cast<int64_t>(c.names.size())) << c.query;
  }
  // No match: data null, not an empty list.
  EXPECT_EQ(Call("GET", "/api/v1/users?q=nobody-here", admin_).body,
            "{\"data\":null,\"meta\":{\"count\":0,\"total\":0}}\n");

  const std::pair<std::string, std::string> refusals[] = {
      {"?limit=-1", "invalid_limit"},        {"?limit=abc", "invalid_limit"},
      {"?offset=-3", "invalid_offset"},      {"?offset=1.5", "invalid_offset"},
      {"?level=user", "invalid_level_filter"}, {"?status=Active", "invalid_status_filter"},
  };
  const std::map<std::string, std::string> messages = {
      {"invalid_limit", "limit must be a non-negative integer"},
      {"invalid_offset", "offset must be a non-negative integer"},
      {"invalid_level_filter", "level must be one of: admin, reseller"},
      {"invalid_status_filter", "status must be one of: active, suspended"}};
  for (const auto& [query, code] : refusals)
    ExpectError(Call("GET", "/api/v1/users" + query, admin_), 400, code, messages.at(code), query);
}

TEST_F(AccountRoutesTest, ListPagingBounds) {
  // The recursive CTE inserts 205 resellers named u001 to u205, which makes 209 accounts with the
  // four of SetUp.
  ASSERT_TRUE(db::Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
      "INSERT INTO users (username, level, login_status) SELECT printf('u%03d', i), 'reseller', 'active' FROM n"));
  auto b = Body(Call("GET", "/api/v1/users", admin_));
  // Without limit a page holds 50 rows, while total still counts all 209.
  EXPECT_EQ(b.at("data").as_array().size(), 50u);
  EXPECT_EQ(b.at("meta").at("total").as_int64(), 209);
  b = Body(Call("GET", "/api/v1/users?limit=500", admin_));
  // A limit of 500 is cut down to 200 rows and count reports the cut size.
  EXPECT_EQ(b.at("data").as_array().size(), 200u);
  EXPECT_EQ(b.at("meta").at("count").as_int64(), 200);
}

// A caller that is not an admin sees its own account, and only while it owns a VM.
TEST_F(AccountRoutesTest, ListAsReseller) {
  // bob owns no VM yet, so even its own account is not listed for it.
  EXPECT_EQ(Call("GET", "/api/v1/users", reseller_).body, "{\"data\":null,\"meta\":{\"count\":0,\"total\":0}}\n");
  AddVM("vm1", "bob");
  AddVM("vm2", "bob");
  AddVM("vm3", "bob_x");
  auto b = Body(Call("GET", "/api/v1/users", reseller_));
  // bob_x's VM does not make bob_x visible to bob; only the caller's own row comes back.
  EXPECT_EQ(Names(b.at("data"), "username"), std::vector<std::string>{"bob"});
  EXPECT_EQ(b.at("data").at(0).at("vm_count").as_int64(), 2);
  EXPECT_EQ(boost::json::serialize(b.at("meta")), R"({"count":1,"total":1})");
  // Filters still apply to it.
  b = Body(Call("GET", "/api/v1/users?status=suspended", reseller_));
  EXPECT_TRUE(b.at("data").is_null());
}

TEST_F(AccountRoutesTest, CreateUser) {
  int64_t before = base::UnixNow();
  // Username and email are sent with surrounding blanks and stored trimmed, as the reply and the
  // email column show.
  auto r = Call("POST", "/api/v1/users", admin_, Form({{"username", "  shop1 "}, {"email", " s@x.io "}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"data\":{\"status\":\"ok\",\"username\":\"shop1\"}}\n");
  auto row = db::Query(
      "SELECT email, level, login_status, suspended_reason, registered, can_create_resources, password, "
      "plan_vm_limit, plan_disk_quota, plan_cpu_percent, plan_ip_limit, plan_ipv6_limit, plan_disk_speed, "
      "plan_disk_iops, plan_memory, plan_bandwidth, plan_port_speed FROM users WHERE username = 'shop1'");
  ASSERT_TRUE(row && row->rows.size() == 1);
  const auto& v = row->rows[0];
  EXPECT_EQ(v[0].Text(), "s@x.io");
  EXPECT_EQ(v[1].Text(), "reseller");
  EXPECT_EQ(v[2].Text(), "active");
  EXPECT_EQ(v[3].Text(), "");
  EXPECT_GE(v[4].Int(), before);
  EXPECT_EQ(v[5].Int(), 1) << "a reseller gets reseller rights";
  EXPECT_EQ(v[6].Text(), "") << "no password until one is set";
  // Every plan column from index 7 onward starts as "unlimited"; the column name is printed with
  // any mismatch.
  for (size_t i = 7; i < v.size(); i++) EXPECT_EQ(v[i].Text(), "unlimited") << row->columns[i];

  // The new reseller can act as one at once.
  std::string shop = Session("shop1");
  EXPECT_EQ(Call("GET", "/api/v1/plans", shop).status, 200);

  ASSERT_EQ(Call("POST", "/api/v1/users", admin_, Form({{"username", "chief"}, {"level", "admin"}})).status, 200);
  // An administrator is created with can_create_resources 0, unlike a reseller's 1.
  EXPECT_EQ(Text("SELECT level || ':' || can_create_resources FROM users WHERE username = ?", "chief"), "admin:0");
  // Two-letter names are fine here (the batch pattern does not apply).
  EXPECT_EQ(Call("POST", "/api/v1/users", admin_, Form({{"username", "ab"}})).status, 200);
  // Listed as active, found by the status filter; registered a string there, a number in the detail.
  auto b = Body(Call("GET", "/api/v1/users?status=active&q=shop1", admin_));
  EXPECT_EQ(b.at("data").at(0).at("login_status").as_string(), "active");
  EXPECT_TRUE(b.at("data").at(0).at("registered").is_string());
  AddVM("vmshop", "shop1");
  // The same registered value is a string in the list but an integer in the detail.
  EXPECT_TRUE(Data(Call("GET", "/api/v1/users/shop1", admin_)).at("user").at("registered").is_int64());

  AddVM("vmname1", "bob");
  const std::string k254 = std::string(250, 'e') + "@x.i";
  // 250 letters plus "@x.i" give 254 characters, the longest accepted email; the surrounding
  // blanks do not count because they are trimmed.
  ASSERT_EQ(k254.size(), 254u);
  EXPECT_EQ(Call("POST", "/api/v1/users", admin_, Form({{"username", "mail1"}, {"email", " " + k254 + " "}})).status,
            200);
  struct Case {
    std::string name, email, level;
    int status;
    std::string code, message;
  };
  const std::string invalid = "users: name must contain only letters, numbers, underscores and start with a letter";
  const Case cases[] = {
      {"   ", "", "", 400, "missing_username", "username is required"},
      {"1abc", "", "", 400, "invalid_username", invalid},
      {"a-b", "", "", 400, "invalid_username", invalid},
      {"a b", "", "", 400, "invalid_username", invalid},
      {std::string(21, 'a'), "", "", 400, "invalid_username", "users: name is too long (max 20 characters)"},
      // 11 two-byte letters: 22 bytes.
      {"\xd0\xb0\xd0\xb1\xd0\xb2\xd0\xb3\xd0\xb4\xd0\xb5\xd0\xb6\xd0\xb7\xd0\xb8\xd0\xb9\xd0\xba", "", "", 400,
       "invalid_username", "users: name is too long (max 20 characters)"},
      {"Root", "", "", 400, "invalid_username", "users: the username is reserved"},
      {"BACKUP", "", "", 400, "invalid_username", "users: the username is reserved"},
      {"Demo", "", "", 400, "invalid_username", "users: the username is reserved"},
      {"bob", "", "", 409, "user_name_in_use", "Username already exists"},
      {"vmname1", "", "", 409, "user_name_in_use", "Username already exists"},
      {"newone", "", "user", 400, "invalid_level", "users: level must be 'reseller' or 'admin'"},
      {"newone", k254 + "x", "", 400, "invalid_email", "users: email is too long (max 254 characters)"},
  };
  for (const auto& c : cases)
    ExpectError(Call("POST", "/api/v1/users", admin_,
                     Form({{"username", c.name}, {"email", c.email}, {"level", c.level}})),
                c.status, c.code, c.message, c.name);
  // None of the refused cases left a row behind for "newone".
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username = 'newone'"), 0);
  // Letters of other scripts are letters.
  EXPECT_EQ(Call("POST", "/api/v1/users", admin_, Form({{"username", "\xd0\xb0\xd0\xb1\xd0\xb2_1"}})).status, 200);
}

TEST_F(AccountRoutesTest, Detail) {
  // bob gets a distinct value in every detail field, so the expected body shows where each one is
  // reported.
  ASSERT_TRUE(db::Exec(
      "UPDATE users SET suspended_reason = 'r', plan_vm_limit = '3', plan_disk_quota = 'dq', plan_memory = 'm', "
      "plan_cpu_percent = 'c', plan_bandwidth = 'b', plan_port_speed = 'ps', plan_ip_limit = 'ip', "
      "plan_ipv6_limit = 'ip6', plan_disk_speed = 'ds', plan_disk_iops = 'di', allow_unowned_pools = 1, "
      "permissions = 'create_vm,delete_vm' WHERE username = 'bob'"));
  AddVM("vm1", "bob");
  AddVM("vm2", "bob");
  AddVM("vmother", "plain");
  ASSERT_TRUE(db::Exec("UPDATE vm SET plan_memory = CASE username WHEN 'vm1' THEN '2048' WHEN 'vm2' THEN '8' END "
                       "WHERE owner = 'bob'"));
  ASSERT_TRUE(db::Exec("UPDATE vm SET plan_memory = '4096' WHERE username = 'vmother'"));
  // Disk sizes of bob's VMs total 13240; the expected "disk":12 equals 13240 / 1024 in integer
  // division, and vmother's 9999 stays out.
  ASSERT_TRUE(db::Exec("INSERT INTO vm_disks (owner, size) VALUES ('vm1', 10240), ('vm2', 3000), ('vmother', 9999)"));
  // ipv4 is 3 because vm1 has two ports and vm2 one; vmother's port belongs to plain.
  ASSERT_TRUE(db::Exec("INSERT INTO ports (owner) VALUES ('vm1'), ('vm1'), ('vm2'), ('vmother')"));
  // One owned pool of three nodes, one unowned (null) pool, one of another account, one empty name.
  ASSERT_TRUE(db::Exec("INSERT INTO server_pools (name, owner) VALUES ('p1', 'bob'), ('p2', NULL), ('p3', 'plain'), "
                       "('', 'bob')"));
  ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname, pool) VALUES ('n1', 'p1'), ('n2', 'p1'), ('n3', 'p1'), "
                       "('n4', 'p2'), ('n5', 'p3'), ('n6', '')"));
  ASSERT_TRUE(db::Exec("INSERT INTO logs_login (date, username, ip_address) VALUES (1700000000, 'bob', '10.0.0.1'), "
                       "(1700003600, 'bob', '10.0.0.2'), (1800000000, 'plain', '10.9.9.9')"));

  auto r = Call("GET", "/api/v1/users/bob", admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  int64_t id = *db::Get<int64_t>("SELECT id FROM users WHERE username = 'bob'");
  EXPECT_EQ(r.body,
            fmt::format(
                R"({{"data":{{"user":{{"id":{},"username":"bob","email":"bob@example.com","level":"reseller",)"
                R"("login_status":"active","suspended_reason":"r","registered":1700000001,"plan_vm_limit":"3",)"
                R"("plan_disk_quota":"dq","plan_memory":"m","plan_cpu_percent":"c","plan_bandwidth":"b",)"
                R"("plan_port_speed":"ps","plan_ip_limit":"ip","plan_ipv6_limit":"ip6","plan_disk_speed":"ds",)"
                R"("plan_disk_iops":"di","allow_unowned_pools":"1","permissions":["create_vm","delete_vm"],)"
                R"("last_login_date":"{}","last_login_ipaddress":"10.0.0.2",)"
                R"("usage":{{"physical_nodes":2,"disk":12,"ram":2048,"ipv4":3}}}},"vm_count":2}}}})"
                "\n",
                id, base::FormatLocal(1700003600, "%Y/%m/%d %H:%M")));

  // Without unowned pools only p1 counts (three nodes, one pool); no
  // permissions is null; no login is never/none.
  ASSERT_TRUE(db::Exec("UPDATE users SET allow_unowned_pools = NULL, permissions = '' WHERE username = 'bob'"));
  ASSERT_TRUE(db::Exec("DELETE FROM logs_login"));
  auto d = Data(Call("GET", "/api/v1/users/bob", admin_));
  EXPECT_EQ(d.at("user").at("usage").at("physical_nodes").as_int64(), 1);
  EXPECT_EQ(d.at("user").at("allow_unowned_pools").as_string(), "0");
  EXPECT_TRUE(d.at("user").at("permissions").is_null());
  EXPECT_EQ(d.at("user").at("last_login_date").as_string(), "never");
  EXPECT_EQ(d.at("user").at("last_login_ipaddress").as_string(), "none");

  // The reseller sees its own account while it owns a VM, and never another.
  EXPECT_EQ(Call("GET", "/api/v1/users/bob", reseller_).status, 200);
  ExpectError(Call("GET", "/api/v1/users/plain", reseller_), 404, "user_not_found", "User not found");
  std::string bobx = Session("bob_x");
  // bob_x owns no VM, so it cannot see even its own account.
  ExpectError(Call("GET", "/api/v1/users/bob_x", bobx), 404, "user_not_found", "User not found");
  ExpectError(Call("GET", "/api/v1/users/nobody", admin_), 404, "user_not_found", "User not found");
}

TEST_F(AccountRoutesTest, DeleteUser) {
  // shop, shops and Shop differ only by a suffix or by case, to show which plans a deletion takes.
  ASSERT_TRUE(db::Exec("INSERT INTO users (username, level) VALUES ('shop', 'reseller'), ('shops', 'reseller'), "
                       "('Shop', 'reseller')"));
  for (const char* p : {"shop_small", "shop_x", "shops_small", "Shop_small", "shop", "bob_small", "bob_x_small"})
    AddPlan(p);
  ASSERT_TRUE(db::Exec("INSERT INTO reset_pw (username, \"table\") VALUES ('shop', 'users'), ('shop', 'vm'), "
                       "('bob', 'users')"));
  AddVM("bossvm", "boss");
  // boss owns a VM, yet the self-delete refusal is the answer, so that check comes first.
  ExpectError(Call("DELETE", "/api/v1/users/boss", admin_), 400, "self_delete", "Cannot delete your own account");
  AddVM("bobvm", "bob");
  ExpectError(Call("DELETE", "/api/v1/users/bob", admin_), 400, "user_has_vms", "User has VMs and cannot be deleted");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plans WHERE name = 'bob_small'"), 1);
  // The refused deletion left bob's plan and reset entry untouched.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reset_pw WHERE username = 'bob'"), 1);
  ExpectError(Call("DELETE", "/api/v1/users/nobody", admin_), 404, "user_not_found", "User not found");

  auto r = Call("DELETE", "/api/v1/users/shop", admin_);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  auto left = db::Select<std::string>("SELECT name FROM plans ORDER BY name");
  // Only shop_small and shop_x went: plans named "shop_" plus more, matched case-sensitively;
  // "shop" itself and the plans of shops and Shop stay.
  EXPECT_EQ(*left, (std::vector<std::string>{"Shop_small", "bob_small", "bob_x_small", "shop", "shops_small"}));
  // Only the reset entry of the users table went; the one for the vm table is kept.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reset_pw WHERE username = 'shop'"), 1) << "the vm entry stays";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username = 'shop'"), 0);

  // bob's plans go with bob; bob_x's stay, though they begin with "bob_".
  ASSERT_TRUE(db::Exec("DELETE FROM vm WHERE owner = 'bob'"));
  EXPECT_EQ(Call("DELETE", "/api/v1/users/bob", admin_).status, 204);
  left = db::Select<std::string>("SELECT name FROM plans WHERE name LIKE 'bob%' ORDER BY name");
  // bob_small went with bob, while bob_x_small stayed because bob_x still exists.
  EXPECT_EQ(*left, std::vector<std::string>{"bob_x_small"});
  // Once bob_x is gone nothing claims it: it is an ordinary admin plan.
  EXPECT_EQ(Call("DELETE", "/api/v1/users/bob_x", admin_).status, 204);
  // Deleting bob_x then removes bob_x_small as well.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plans WHERE name = 'bob_x_small'"), 0);
}

TEST_F(AccountRoutesTest, SaveSetting) {
  auto put = [&](const std::string& path, const std::string& value) {
    return Call("PUT", "/api/v1/users/bob/settings/" + path, admin_, Form({{"value", value}}));
  };
  // The setting key is trimmed and matched without regard to case, and the value is trimmed before
  // it is stored.
  auto r = put("%20Plan_Memory%20", " 2048 ");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(Text("SELECT plan_memory FROM users WHERE username = ?", "bob"), "2048");
  EXPECT_EQ(put("plan_disk_quota", "10GB").status, 204);
  EXPECT_EQ(Text("SELECT plan_disk_quota FROM users WHERE username = ?", "bob"), "10GB");
  EXPECT_EQ(put("plan_vm_limit", "unlimited").status, 204);
  // "unlimited" and a signed "+3" are both accepted for limit settings.
  EXPECT_EQ(put("plan_ip_limit", "+3").status, 204);
  // An empty email is accepted and stored empty, unlike an empty plan value.
  EXPECT_EQ(put("email", "").status, 204);
  EXPECT_EQ(Text("SELECT email FROM users WHERE username = ?", "bob"), "");
  EXPECT_EQ(put("permissions", "a,b").status, 204);
  EXPECT_EQ(put("allow_unowned_pools", "1").status, 204);
  EXPECT_EQ(Text("SELECT allow_unowned_pools FROM users WHERE username = ?", "bob"), "1");

  const std::string bad_value = "users: invalid value for setting";
  const std::string bad_level = "users: level must be 'reseller' or 'admin'";
  struct Case {
    std::string key, value, code, message;
  };
  const Case cases[] = {
      {"plan_memory", "-1", "invalid_value", bad_value},
      {"plan_memory", "abc", "invalid_value", bad_value},
      {"plan_memory", "", "invalid_value", bad_value},
      {"plan_memory", "Unlimited", "invalid_value", bad_value},
      {"plan_memory", "99999999999999999999", "invalid_value", bad_value},
      {"allow_unowned_pools", "2", "invalid_value", bad_value},
      {"level", "user", "invalid_value", bad_level},
      {"password", "x", "invalid_setting", "Unknown setting: password"},
      {"quota", "1", "invalid_setting", "Unknown setting: quota"},
      {"can_create_resources", "1", "invalid_setting", "Unknown setting: can_create_resources"},
  };
  for (const auto& c : cases) ExpectError(put(c.key, c.value), 400, c.code, c.message, c.key + "=" + c.value);
  // None of the refused writes changed the value stored earlier.
  EXPECT_EQ(Text("SELECT plan_memory FROM users WHERE username = ?", "bob"), "2048");
  ExpectError(Call("PUT", "/api/v1/users/nobody/settings/email", admin_, Form({{"value", "x"}})), 404,
              "user_not_found", "User not found");

  // An administrator made a reseller gets reseller rights with the level.
  ASSERT_TRUE(db::Exec("INSERT INTO users (username, level) VALUES ('chief', 'admin')"));
  EXPECT_EQ(Call("PUT", "/api/v1/users/chief/settings/level", admin_, Form({{"value", "reseller"}})).status, 204);
  // The level change also sets can_create_resources to 1 in the same request.
  EXPECT_EQ(Text("SELECT level || ':' || can_create_resources FROM users WHERE username = ?", "chief"), "reseller:1");
}

TEST_F(AccountRoutesTest, SuspendUnsuspendAndPassword) {
  AddVM("vm1", "bob");
  AddVM("vm2", "bob", "suspended", "abuse");
  AddVM("vm3", "plain");
  auto vm = [](const std::string& name) {
    // Each VM is shown as "status/reason", so the reason left by a suspension is checked along
    // with the status.
    return Text("SELECT login_status || '/' || suspended_reason FROM vm WHERE username = ?", name);
  };
  // Without the flag the VMs stay as they are.
  auto r = Call("POST", "/api/v1/users/bob/suspend", admin_);
  EXPECT_EQ(r.body, "{\"data\":{\"status\":\"ok\"}}\n");
  EXPECT_EQ(Text("SELECT login_status FROM users WHERE username = ?", "bob"), "suspended");
  EXPECT_EQ(vm("vm1"), "active/");
  // The suspended reseller is logged out by the front on its next request.
  ExpectError(Call("GET", "/api/v1/plans", reseller_), 403, "account_suspended",
              "You have been logged out because your account is suspended. Reason: ");

  EXPECT_EQ(Call("POST", "/api/v1/users/bob/suspend", admin_, Form({{"suspend_vms", "1"}})).status, 200);
  // Only active VMs are suspended, with owner_suspended as their reason; vm2 keeps its own reason
  // and plain's vm3 is untouched.
  EXPECT_EQ(vm("vm1"), "suspended/owner_suspended");
  EXPECT_EQ(vm("vm2"), "suspended/abuse");
  EXPECT_EQ(vm("vm3"), "active/");
  EXPECT_EQ(Call("POST", "/api/v1/users/bob/unsuspend", admin_, Form({{"unsuspend_vms", "1"}})).status, 200);
  EXPECT_EQ(Text("SELECT login_status FROM users WHERE username = ?", "bob"), "active");
  // Unsuspending with the flag brings back only the VMs suspended for the owner; vm2, suspended
  // for abuse, stays suspended.
  EXPECT_EQ(vm("vm1"), "active/");
  EXPECT_EQ(vm("vm2"), "suspended/abuse");

  // "true" is not "1" on these routes.
  EXPECT_EQ(Call("POST", "/api/v1/users/bob/suspend", admin_, Form({{"suspend_vms", "true"}})).status, 200);
  // The account is suspended again, but vm1 stays active because "true" is not read as the flag
  // here.
  EXPECT_EQ(vm("vm1"), "active/");

  ExpectError(Call("POST", "/api/v1/users/boss/suspend", admin_), 400, "self_suspend",
              "Cannot suspend your own account");
  EXPECT_EQ(Text("SELECT login_status FROM users WHERE username = ?", "boss"), "active");
  ExpectError(Call("POST", "/api/v1/users/nobody/suspend", admin_), 404, "user_not_found", "User not found");
  ExpectError(Call("POST", "/api/v1/users/nobody/unsuspend", admin_), 404, "user_not_found", "User not found");

  r = Call("POST", "/api/v1/users/plain/set-login-password", admin_, Form({{"password", " s3cret&more "}}));
  EXPECT_EQ(r.status, 200) << r.body;
  std::string hash = Text("SELECT password FROM users WHERE username = ?", "plain");
  EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;
  // The stored hash is an argon2id hash of the password as sent, blanks and "&" included, and the
  // change is written to the admin log.
  EXPECT_TRUE(services::VerifyPassword(" s3cret&more ", hash)) << "the password is kept as sent";
  EXPECT_EQ(Text("SELECT action FROM logs_admin WHERE object = ?", "plain"), "Password changed");
  ExpectError(Call("POST", "/api/v1/users/plain/set-login-password", admin_, Form({{"password", ""}})), 400,
              "missing_password", "users: password is required");
  ExpectError(Call("POST", "/api/v1/users/nobody/set-login-password", admin_, Form({{"password", "x"}})), 404,
              "user_not_found", "User not found");
  // A body that does not decode.
  ExpectError(Call("POST", "/api/v1/users/plain/set-login-password", admin_,
                   {"-H", "Content-Type: application/x-www-form-urlencoded", "--data-binary", "password=%zz"}),
              400, "invalid_form", "Failed to parse form");
}

TEST_F(AccountRoutesTest, BatchOfFiftySuspensions) {
  std::vector<std::string> names;
  // Fifty resellers, each owning exactly one VM, fill the largest batch the route accepts.
  for (int i = 0; i < 50; i++) {
    names.push_back(fmt::format("shop{:02d}", i));
    ASSERT_TRUE(db::Exec("INSERT INTO users (username, level, login_status) VALUES (?, 'reseller', 'active')",
                         names.back()));
    AddVM(names.back() + "vm", names.back());
  }
  boost::json::object req;
  req["usernames"] = boost::json::value_from(names);
  req["action"] = "suspend";
  req["suspend_vms"] = true;
  // JSON needs suspend_vms as a boolean; the string "1" is refused as invalid JSON further down.
  auto r = Call("POST", "/api/v1/users/batch-action", admin_, JSONBody(boost::json::serialize(req)));
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = Data(r).at("results").as_array();
  ASSERT_EQ(rows.size(), 50u);
  for (size_t i = 0; i < rows.size(); i++)
    EXPECT_EQ(boost::json::serialize(rows[i]), fmt::format(R"({{"username":"{}","status":"ok"}})", names[i]));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE login_status = 'suspended'"), 50);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vm WHERE suspended_reason = 'owner_suspended'"), 50);

  // The same fifty back, as a form; the one flag serves both actions.
  std::vector<std::pair<std::string, std::string>> form = {{"action", " unsuspend "}, {"suspend_vms", "true"}};
  for (const auto& n : names) form.emplace_back("usernames", n);
  r = Call("POST", "/api/v1/users/batch-action", admin_, Form(form));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r).at("results").as_array().size(), 50u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE login_status = 'suspended'"), 0);
  // All fifty VMs are active again with an empty reason.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vm WHERE login_status = 'active' AND suspended_reason = ''"), 50);

  // Fifty-one is one too many, in either form.
  names.push_back("shop50");
  req["usernames"] = boost::json::value_from(names);
  ExpectError(Call("POST", "/api/v1/users/batch-action", admin_, JSONBody(boost::json::serialize(req))), 400,
              "too_many_usernames", "Batch size cannot exceed 50");
  form.emplace_back("usernames", "shop50");
  ExpectError(Call("POST", "/api/v1/users/batch-action", admin_, Form(form)), 400, "too_many_usernames",
              "Batch size cannot exceed 50");
  // Neither oversized batch changed any account.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE login_status = 'suspended'"), 0);
}

TEST_F(AccountRoutesTest, BatchRowsAndRefusals) {
  ASSERT_TRUE(db::Exec("INSERT INTO users (username, level, login_status) VALUES ('shop1', 'reseller', 'active'), "
                       "('shop2', 'reseller', 'active')"));
  auto batch = [&](const std::string& json) {
    return Call("POST", "/api/v1/users/batch-action", admin_, JSONBody(json));
  };
  // Blanks trimmed, repeats once at their first place, the caller refused row-wise.
  auto r = batch(R"({"usernames": [" shop1 ", "shop1", "", "boss", "shop2", "ghost"], "action": "suspend",
                     "other": 1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(boost::json::serialize(Data(r)),
            R"({"results":[{"username":"shop1","status":"ok"},)"
            R"({"username":"boss","status":"failed","code":"self_suspend","message":"Cannot suspend your own account"},)"
            R"({"username":"shop2","status":"ok"},)"
            R"({"username":"ghost","status":"failed","code":"user_not_found","message":"User not found"}]})");
  EXPECT_EQ(Text("SELECT login_status FROM users WHERE username = ?", "boss"), "active");
  EXPECT_EQ(Text("SELECT login_status FROM users WHERE username = ?", "shop2"), "suspended");
  // Unsuspending oneself is allowed.
  r = batch(R"({"usernames": ["boss", "shop2"], "action": "unsuspend"})");
  EXPECT_EQ(boost::json::serialize(Data(r)),
            R"({"results":[{"username":"boss","status":"ok"},{"username":"shop2","status":"ok"}]})");

  struct Case {
    std::string body;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {R"({"usernames": ["shop1", "Al"], "action": "suspend"})", 400, "invalid_username", R"(Invalid username: "Al")"},
      {R"({"usernames": ["ab"], "action": "suspend"})", 400, "invalid_username", R"(Invalid username: "ab")"},
      {R"({"usernames": ["a\"b\\c\n"], "action": "suspend"})", 400, "invalid_username",
       R"(Invalid username: "a\"b\\c")"},
      // The name is checked before the action.
      {R"({"usernames": ["Al"], "action": "explode"})", 400, "invalid_username", R"(Invalid username: "Al")"},
      {R"({"usernames": ["shop1"], "action": "explode"})", 404, "not_found", "Unknown user action"},
      {R"({"usernames": ["shop1"], "action": " suspend"})", 404, "not_found", "Unknown user action"},
      {R"({"usernames": [], "action": "suspend"})", 400, "empty_usernames", "At least one username is required"},
      {R"({"action": "suspend"})", 400, "empty_usernames", "At least one username is required"},
      {R"({"usernames": ["", "  "], "action": "suspend"})", 400, "empty_usernames",
       "At least one non-empty username is required"},
      {R"({"usernames": ["shop1"], "action": "suspend", "suspend_vms": "1"})", 400, "invalid_json",
       "Failed to parse JSON body"},
      {R"({"usernames": "shop1", "action": "suspend"})", 400, "invalid_json", "Failed to parse JSON body"},
      {R"(["shop1"])", 400, "invalid_json", "Failed to parse JSON body"},
      {R"({"usernames": ["shop1"],)", 400, "invalid_json", "Failed to parse JSON body"},
  };
  for (const auto& c : cases) ExpectError(batch(c.body), c.status, c.code, c.message, c.body);
  // None of the refused requests changed shop1, still suspended from the first batch.
  EXPECT_EQ(Text("SELECT login_status FROM users WHERE username = ?", "shop1"), "suspended");

  // Fifty-one entries of which some are empty still count as fifty-one in JSON.
  std::vector<std::string> many(49, "");
  many.push_back("shop1");
  many.push_back("shop2");
  boost::json::object req;
  req["usernames"] = boost::json::value_from(many);
  req["action"] = "unsuspend";
  // The JSON list has 51 entries, 49 of them empty, and is refused by its raw length.
  ExpectError(batch(boost::json::serialize(req)), 400, "too_many_usernames", "Batch size cannot exceed 50");
  // A form drops empty values before counting.
  std::vector<std::pair<std::string, std::string>> form = {{"action", "unsuspend"}};
  for (const auto& n : many) form.emplace_back("usernames", n);
  r = Call("POST", "/api/v1/users/batch-action", admin_, Form(form));
  // The same names as a form leave two non-empty values, so the request passes.
  EXPECT_EQ(r.status, 200) << r.body;
  ExpectError(Call("POST", "/api/v1/users/batch-action", admin_, Form({{"action", "suspend"}})), 400,
              "empty_usernames", "At least one username is required");
}

TEST_F(AccountRoutesTest, PlansCreateAndNaming) {
  // An empty plan list is null, not an empty array.
  EXPECT_EQ(Call("GET", "/api/v1/plans", admin_).body, "{\"data\":null}\n");
  auto plan = [](const std::string& name, std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> f = {{"name", name}, {"type", "vm"}, {"cpu_cores", "2"},
                                                          {"cpu_clock", "50"}};
    for (auto& e : extra) {
      // An extra field replaces the default field of the same name, so a case can change one value
      // and keep the rest valid.
      std::erase_if(f, [&](const auto& x) { return x.first == e.first; });
      f.push_back(e);
    }
    return Form(f);
  };
  // A reseller's name gets its prefix once.
  auto r = Call("POST", "/api/v1/plans", reseller_,
                plan("small", {{"type", " VM "}, {"description", " d "}, {"cpu_cores", "007"}, {"memory", " 1 GB"},
                               {"disk_quota", "10"}, {"disk_iops", "i"}, {"disk_speed", "s"}, {"bandwidth", "b"},
                               {"port_speed", "p"}, {"bw_throttle_enabled", "true"},
                               {"bw_throttle_speed_mbps", "-5"}, {"bw_limit_mbps", ""},
                               {"bw_limit_bytes", "9000000000"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // Throttle fields are typed: "true" becomes true, -5 stays negative, an empty value becomes null
  // and 9000000000 is kept in full.
  EXPECT_EQ(r.body,
            R"({"data":{"name":"bob_small","type":"vm","description":" d ","cpu_cores":"7","cpu_clock":"50",)"
            R"("memory":" 1 GB","disk_quota":"10","disk_iops":"i","disk_speed":"s","bandwidth":"b","port_speed":"p",)"
            R"("bw_throttle_enabled":true,"bw_throttle_speed_mbps":-5,"bw_limit_mbps":null,)"
            R"("bw_limit_bytes":9000000000}})"
            "\n");
  // Stored as answered.
  EXPECT_EQ(Call("GET", "/api/v1/plans", admin_).body, "{\"data\":[" + r.body.substr(8, r.body.size() - 10) + "]}\n");
  // "bob_small" from bob gets no second prefix and clashes with the stored plan.
  ExpectError(Call("POST", "/api/v1/plans", reseller_, plan("bob_small")), 409, "name_in_use",
              "That name is already in use");
  // An administrator's names are kept.
  ASSERT_EQ(Call("POST", "/api/v1/plans", admin_, plan("bob_big")).status, 200);
  // An administrator may create "-CUSTOM-", while the lower-case " -custom- " below is refused.
  ASSERT_EQ(Call("POST", "/api/v1/plans", admin_, plan("-CUSTOM-")).status, 200);
  // Throttle fields that do not parse.
  r = Call("POST", "/api/v1/plans", admin_,
           plan("odd", {{"bw_limit_bytes", "12x"}, {"bw_throttle_enabled", "yes"}, {"bw_limit_mbps", "7"}}));
  // Fields that do not parse fall back: "12x" becomes null, "yes" becomes false, and "7" is read
  // as 7.
  auto d = Data(r);
  EXPECT_TRUE(d.at("bw_limit_bytes").is_null());
  EXPECT_FALSE(d.at("bw_throttle_enabled").as_bool());
  EXPECT_EQ(d.at("bw_limit_mbps").as_int64(), 7);
  EXPECT_EQ(Text("SELECT COALESCE(bw_limit_bytes, 'null') FROM plans WHERE name = ?", "odd"), "null");

  struct Case {
    std::vector<std::string> form;
    std::string message;
  };
  const Case cases[] = {
      {plan(""), "Invalid name"},
      {plan(" -custom- "), "Invalid name"},
      {plan("p", {{"type", "lxc"}}), "Invalid Plan Type"},
      {plan("p", {{"cpu_cores", "abc"}}), "At least one CPU core is required"},
      {Form({{"name", "p"}, {"type", "vm"}, {"cpu_clock", "50"}}), "At least one CPU core is required"},
      {plan("p", {{"cpu_cores", "0"}}), "At least one CPU core is required"},
      {plan("p", {{"cpu_clock", "4"}}), "At least 5% CPU limit is required"},
  };
  for (const auto& c : cases)
    ExpectError(Call("POST", "/api/v1/plans", admin_, c.form), 400, "invalid_input", c.message, c.message);
  // A broken escape gives this route's own message, which differs from the users route's "Failed
  // to parse form".
  ExpectError(Call("POST", "/api/v1/plans", admin_,
                   {"-H", "Content-Type: application/x-www-form-urlencoded", "--data-binary", "name=%g"}),
              400, "invalid_form", "Could not parse form body");

  // A reseller whose name ends in "_" keeps whole control of what it creates.
  ASSERT_TRUE(db::Exec("INSERT INTO users (username, level, can_create_resources) VALUES ('ann_', 'reseller', 1)"));
  std::string ann = Session("ann_");
  // ann_ gets "ann_" as its prefix, so "x" becomes "ann__x" with two underscores.
  EXPECT_EQ(Data(Call("POST", "/api/v1/plans", ann, plan("x"))).at("name").as_string(), "ann__x");
  EXPECT_EQ(Names(Data(Call("GET", "/api/v1/plans", ann)), "name"), std::vector<std::string>{"ann__x"});
  // The update succeeds with an empty name field, because the plan is taken from the path.
  EXPECT_EQ(Call("PUT", "/api/v1/plans/ann__x", ann, plan("")).status, 200);
  EXPECT_EQ(Call("DELETE", "/api/v1/plans/ann__x", ann).status, 204);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plans WHERE name LIKE 'ann%'"), 0);

  // bob may not take a name that bob_x's prefix claims.
  ExpectError(Call("POST", "/api/v1/plans", reseller_, plan("x_small")), 403, "forbidden",
              "You can not create a plan you do not own");
  ExpectError(Call("POST", "/api/v1/plans", reseller_, plan("bob_x_small")), 403, "forbidden",
              "You can not create a plan you do not own");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plans WHERE name = 'bob_x_small'"), 0);
  std::string bobx = Session("bob_x");
  EXPECT_EQ(Data(Call("POST", "/api/v1/plans", bobx, plan("small"))).at("name").as_string(), "bob_x_small");
}

TEST_F(AccountRoutesTest, PlansOwnership) {
  for (const char* p : {"bob_small", "bob_big", "bobby_small", "bobXsmall", "bob_x_small", "bob", "other"})
    AddPlan(p);
  ASSERT_TRUE(db::Exec("INSERT INTO users (username, level, can_create_resources) VALUES ('bobby', 'reseller', 1)"));
  auto names = [&](const std::string& session) { return Names(Data(Call("GET", "/api/v1/plans", session)), "name"); };
  // bob sees only plans that start with "bob_" and are not claimed by bob_x; bobby_small,
  // bobXsmall and the bare "bob" are not its plans.
  EXPECT_EQ(names(reseller_), (std::vector<std::string>{"bob_big", "bob_small"}));
  std::string bobx = Session("bob_x");
  EXPECT_EQ(names(bobx), std::vector<std::string>{"bob_x_small"});
  EXPECT_EQ(names(admin_).size(), 7u);

  auto update = [&](const std::string& session, const std::string& name) {
    return Call("PUT", "/api/v1/plans/" + name, session,
                Form({{"type", "container"}, {"cpu_cores", "4"}, {"cpu_clock", "100"}, {"memory", "4G"},
                      {"name", "renamed"}}));
  };
  auto r = update(reseller_, "bob_small");
  ASSERT_EQ(r.status, 200) << r.body;
  // The name field in the form is ignored, so the plan keeps its name.
  EXPECT_EQ(Data(r).at("name").as_string(), "bob_small") << "the name never changes";
  // The concatenation shows type, cores, clock and memory all stored from the form.
  EXPECT_EQ(Text("SELECT plan_type || cpu_num || cpu_clock || memory FROM plans WHERE name = ?", "bob_small"),
            "container41004G");
  // Not bob's: other prefixes, and bob_x's plan although it begins with "bob_".
  for (const char* name : {"bobby_small", "bobXsmall", "bob", "other", "bob_x_small"}) {
    ExpectError(update(reseller_, name), 403, "forbidden", "You can not modify a plan you do not own", name);
    ExpectError(Call("DELETE", std::string("/api/v1/plans/") + name, reseller_), 403, "forbidden",
                "You can not delete a plan you do not own", name);
  }
  // The refused update left bob_x's plan unchanged.
  EXPECT_EQ(Text("SELECT plan_type FROM plans WHERE name = ?", "bob_x_small"), "");
  // Its owner may.
  EXPECT_EQ(update(bobx, "bob_x_small").status, 200);
  // The ownership check comes before the form: a bad form of a foreign plan is a 403.
  ExpectError(Call("PUT", "/api/v1/plans/other", reseller_, {"-H", "Content-Type: application/x-www-form-urlencoded",
                                                             "--data-binary", "type=%zz"}),
              403, "forbidden", "You can not modify a plan you do not own");

  // Update checks as create does; an unknown plan is 404.
  ExpectError(Call("PUT", "/api/v1/plans/bob_small", reseller_, Form({{"type", "vm"}, {"cpu_clock", "50"}})), 400,
              "invalid_input", "At least one CPU core is required");
  ExpectError(update(admin_, "nothing"), 404, "not_found", "Plan not found");
  // bob_nothing carries bob's prefix, so it passes the ownership check and is then not found.
  ExpectError(update(reseller_, "bob_nothing"), 404, "not_found", "Plan not found");
  // A blank name or one with a slash, raw or encoded, is refused before any lookup.
  ExpectError(update(admin_, "%20"), 400, "invalid_name", "Plan name is required");
  ExpectError(update(admin_, "a/b"), 400, "invalid_name", "Plan name is required");
  ExpectError(Call("DELETE", "/api/v1/plans/a%2Fb", admin_), 400, "invalid_name", "Plan name is required");
  ExpectError(Call("DELETE", "/api/v1/plans/nothing", admin_), 404, "not_found", "Plan not found");

  r = Call("DELETE", "/api/v1/plans/bob_big", reseller_);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Call("DELETE", "/api/v1/plans/bobby_small", admin_).status, 204);
  // Five plans remain, after bob deleted bob_big and the administrator deleted bobby_small.
  EXPECT_EQ(names(admin_), (std::vector<std::string>{"bob", "bobXsmall", "bob_small", "bob_x_small", "other"}));
}

TEST_F(AccountRoutesTest, ServerPools) {
  EXPECT_EQ(Call("GET", "/api/v1/server-pools", admin_).body, "{\"data\":null}\n");
  // The name is trimmed; an administrator's pool has no owner, stored as NULL and shown as "".
  auto r = Call("POST", "/api/v1/server-pools", admin_, Form({{"name", " p1 "}}));
  EXPECT_EQ(r.body, "{\"data\":{\"name\":\"p1\",\"owner\":\"\"}}\n");
  EXPECT_EQ(Text("SELECT COALESCE(owner, 'null') FROM server_pools WHERE name = ?", "p1"), "null");
  ExpectError(Call("POST", "/api/v1/server-pools", admin_, Form({{"name", "p1"}})), 409, "name_in_use",
              "A pool with that name already exists");
  ExpectError(Call("POST", "/api/v1/server-pools", admin_, Form({{"name", "  "}})), 400, "invalid_input",
              "Name is required");
  // p3's owner is the empty string, not NULL, and p4 belongs to bob_x.
  ASSERT_TRUE(db::Exec("INSERT INTO server_pools (name, owner) VALUES ('p2', 'bob'), ('p3', ''), ('p4', 'bob_x')"));

  EXPECT_EQ(Call("GET", "/api/v1/server-pools", admin_).body,
            R"({"data":[{"name":"p1","owner":""},{"name":"p2","owner":"bob"},{"name":"p3","owner":""},)"
            R"({"name":"p4","owner":"bob_x"}]})"
            "\n");
  // bob sees only its own pool; bob_x's p4 is not shown to it.
  EXPECT_EQ(Names(Data(Call("GET", "/api/v1/server-pools", reseller_)), "name"), std::vector<std::string>{"p2"});
  // Unowned pools (null or empty owner) once the account may use them; the
  // front loads the account afresh on every request.
  ASSERT_TRUE(db::Exec("UPDATE users SET allow_unowned_pools = 1 WHERE username = 'bob'"));
  // With allow_unowned_pools set, bob also sees p1 (NULL owner) and p3 (empty owner), and the
  // change applies without a new session.
  EXPECT_EQ(Names(Data(Call("GET", "/api/v1/server-pools", reseller_)), "name"),
            (std::vector<std::string>{"p1", "p2", "p3"}));
  std::string bobx = Session("bob_x");
  ASSERT_TRUE(db::Exec("DELETE FROM server_pools WHERE owner = 'bob_x'"));
  // bob_x has no pool left and gets a null list.
  EXPECT_EQ(Call("GET", "/api/v1/server-pools", bobx).body, "{\"data\":null}\n");

  ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname, pool) VALUES ('n1', 'p2'), ('n2', 'p2'), ('n3', 'p1')"));
  // The encoded blanks around p2 are trimmed before the delete.
  r = Call("DELETE", "/api/v1/server-pools/%20p2%20", admin_);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM server_pools WHERE name = 'p2'"), 0);
  // p2's two nodes are left without a pool, with an empty pool name, while n3 stays in p1.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE pool = ''"), 2);
  EXPECT_EQ(Text("SELECT pool FROM nodes WHERE hostname = ?", "n3"), "p1");
  // Deleting a pool that does not exist still answers 204.
  EXPECT_EQ(Call("DELETE", "/api/v1/server-pools/nothing", admin_).status, 204);
  ExpectError(Call("DELETE", "/api/v1/server-pools/a%2Fb", admin_), 400, "invalid_name", "Pool name is required");
  ExpectError(Call("DELETE", "/api/v1/server-pools/%20", admin_), 400, "invalid_name", "Pool name is required");
}

}  // namespace
}  // namespace apiv1
