// The VM read routes through the real router and server on loopback: what
// each kind of caller gets from every route, and each route's parameters.
// No metrics store is installed, so stored figures read 0.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/route_fixture_test.h"
#include "panel/services/secrets.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

namespace json = boost::json;
using support::Reply;

// Each test starts from the same seeded panel. SetUp empties the tables, inserts five accounts,
// one node and four VMs, then starts the server. The helpers turn replies into single strings, so
// one EXPECT_EQ checks the status and the body together.
class VMReadRoutesTest : public testing::RouteTest {
 protected:
  // Env() is called once before any test so the shared environment exists before each SetUp calls
  // Configure and Reset on it.
  static void SetUpTestSuite() { Env(); }
  void SetUp() override {
    Env().Configure();
    // Clearing these tables keeps rows added by an earlier test, such as audit or backup rows, out
    // of the next one; the streamed table name shows which DELETE failed.
    for (const char* t : {"vm", "vm_disks", "tasks", "logs_vmaction", "backups", "nodes", "ports", "ipv6", "vm_pci"})
      ASSERT_TRUE(db::Exec(std::string("DELETE FROM ") + t)) << t;
    Env().Reset();
    // res and res2 resellers; plain and other plain accounts; web1 is also
    // the login of the VM of that name.
    ASSERT_TRUE(
        db::Exec("INSERT INTO users (id, username, level, can_create_resources, login_status) VALUES "
                 "(1, 'root', 'admin', 0, ''), (2, 'res', 'reseller', 1, ''), (3, 'res2', 'reseller', 1, ''), "
                 "(4, 'plain', 'user', 0, ''), (5, 'other', 'user', 0, '')"));
    // DetailJSON expects this node back as cpu_ghz 2.5 with diskpaths split into the array
    // ["dir:/vz"].
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname, cpu_ghz, diskpaths) VALUES ('n1', 2.5, 'dir:/vz')"));
    // Sorting these hostnames ascending gives odd, plain, shop, www, so sort_by=hostname lists
    // stats,mine,web2,web1. web2's created_at of 200 is the cut-off that AuditLogStartsWithTheVM
    // relies on, and web1's vnc_display 7 is the port that the vnc route reports.
    ASSERT_TRUE(db::Exec(
        "INSERT INTO vm (id, username, owner, status, node, hostname, ip_addresses, created_at, vnc_display, "
        "kvm_password, password, status_arp) VALUES "
        "(1, 'web1', 'res', 'running', 'n1', 'www.example.test', '10.0.0.1', 300, 7, 'vncpass', 'AESGCM$eA==', 1), "
        "(2, 'web2', 'res', 'stopped', 'n1', 'shop.example.test', '10.0.0.2', 200, 8, 'x', '', 0), "
        "(3, 'mine', 'plain', 'running', 'n1', 'plain.example.test', '10.0.0.3', 100, 9, 'y', '', 0), "
        "(4, 'stats', 'res2', 'running', 'n1', 'odd.example.test', '10.0.0.4', 50, 10, 'z', '', 0)"));
    StartPanel();
  }

  // An empty user sends no login arguments, so the request is anonymous; the 401 checks depend on
  // this.
  Reply Get(const std::string& path, const std::string& user) {
    std::vector<std::string> args;
    if (!user.empty()) args = As(user);
    return panel_->Get("/api/v1/vms" + path, args);
  }
  // Trimming the body and Error()'s output lets the two be compared as plain strings despite
  // trailing whitespace.
  static std::string Text(const Reply& r) { return std::to_string(r.status) + " " + base::Trim(r.body); }
  static std::string Err(int status, const std::string& code, const std::string& message) {
    return base::Trim(Error(status, code, message));
  }
  // json::value::at throws when "data" is absent, so an error envelope fails the test instead of
  // yielding a null.
  static json::value Data(const Reply& r) { return json::parse(r.body).at("data"); }
  // A non-200 reply returns its Text, so a failure shows the error rather than an empty list. A
  // "rows" that is not an array, like the null that plain's empty list gives, yields "".
  static std::string Names(const Reply& r, const char* key) {
    if (r.status != 200) return Text(r);
    json::value rows = Data(r).at("rows");
    std::string out;
    if (rows.is_array())
      for (const auto& row : rows.as_array()) out += (out.empty() ? "" : ",") + std::string(row.at(key).as_string());
    return out;
  }
};

// Who reaches web1 (owned by the reseller res) through each per-VM route.
TEST_F(VMReadRoutesTest, EveryPerVMRouteAnswersEachRole) {
  // Each route fixes one of two 404 texts. A missing VM and an out-of-reach VM must get the same
  // text on a given route.
  const std::string missing = Err(404, "vm_not_found", "VM not found");
  const std::string hidden = Err(404, "vm_not_found", "VM not found or not accessible");
  struct Route {
    std::string path, notFound;
  } routes[] = {
      {"/web1", missing},        {"/web1/audit-log", missing},     {"/web1/bandwidth-p95", missing},
      {"/web1/backups", hidden}, {"/web1/graph?type=cpu", hidden}, {"/web1/vnc", hidden},
  };
  struct Role {
    std::string user;
    // True when the role should get 200 from every per-VM route for web1.
    bool reaches;
  } roles[] = {
      {"root", true},   {"res", true},    {"res2", false},  // another reseller
      {"plain", false}, {"other", false}, {"web1", true},   // the VM's own login
  };
  for (const auto& route : routes) {
    for (const auto& role : roles) {
      SCOPED_TRACE(route.path + " as " + role.user);
      Reply r = Get(route.path, role.user);
      if (role.reaches) {
        EXPECT_EQ(r.status, 200) << r.body;
      } else {
        EXPECT_EQ(Text(r), route.notFound);
      }
    }
    // Without a login every route answers 401 before any VM lookup.
    EXPECT_EQ(Text(Get(route.path, "")), Err(401, "unauthorized", "Authentication required")) << route.path;
    // A name that does not exist reads like one out of reach.
    std::string gone = "/gone" + route.path.substr(5);
    EXPECT_EQ(Text(Get(gone, "root")), route.notFound) << gone;
    EXPECT_EQ(Text(panel_->Get("/api/v1/vms" + route.path,
                               [&] {
                                 auto a = As("root");
                                 // "-X POST" is put ahead of root's login arguments, so the
                                 // request is logged in and only the method is wrong.
                                 a.insert(a.begin(), {"-X", "POST"});
                                 return a;
                               }())),
              Err(405, "method_not_allowed", "Method not allowed"))
        << route.path;
  }
  // An owning account without reseller rights reaches only a VM that is
  // its own login, not the VMs it owns.
  EXPECT_EQ(Text(Get("/mine", "plain")), missing);
  // The VM login "mine" reaches its VM even though the account plain owns it.
  EXPECT_EQ(Get("/mine", "mine").status, 200);
}

TEST_F(VMReadRoutesTest, DetailJSON) {
  // With size 2048 and lv_alloc 1024 the detail is expected to report capacity "2.0 GB" and
  // disk_usage 50, which is half.
  ASSERT_TRUE(
      db::Exec("INSERT INTO vm_disks (owner, size, lv_alloc, dir, file, disk_type) VALUES "
               "('web1', 2048, 1024, 'dir:/vz', 'web1.qcow2', 'os')"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO tasks (id, owner, task_type, description, status) VALUES (41, 'web1', 'vm', "
               "'Starting VM', 'Complete')"));
  Reply r = Get("/web1", "res");
  ASSERT_EQ(r.status, 200) << r.body;
  json::value d = Data(r);
  EXPECT_EQ(d.at("vm").at("username"), "web1");
  // The detail must not carry console_privatekey.
  EXPECT_FALSE(d.at("vm").as_object().contains("console_privatekey"));
  ASSERT_EQ(d.at("tasks").as_array().size(), 1u) << d.at("tasks");
  EXPECT_EQ(d.at("tasks").at(0).at("id"), 41);
  EXPECT_EQ(d.at("disks"), json::parse(R"([{"id":1,"path":"dir:/vz/web1.qcow2","capacity":"2.0 GB","size":2048,)"
                                       R"("dir":"dir:/vz","file":"web1.qcow2","type":"os"}])"))
      << r.body;
  EXPECT_EQ(d.at("stats").at("disk_usage"), 50);
  // Even with no metrics store the CPU history has 36 entries.
  EXPECT_EQ(d.at("history").at("cpu_history").as_array().size(), 36u);
  EXPECT_EQ(d.at("bandwidth").at("limit"), "unlimited");
  EXPECT_EQ(d.at("node"), json::parse(R"({"cpu_ghz":2.5,"cpu_model":"","diskpaths":["dir:/vz"]})"));
  EXPECT_EQ(d.at("password_recoverable"), true);
  // The detail envelope has no "meta" member.
  EXPECT_FALSE(json::parse(r.body).as_object().contains("meta"));
}

// In the limit=0&offset=-3 case both values fall back, to 50 rows and offset 0, so all four VMs
// come back. Owner and search are trimmed, so " res " matches res.
TEST_F(VMReadRoutesTest, ListShowsEachCallerTheirOwn) {
  struct Case {
    std::string user, query, want;
  } cases[] = {
      {"root", "", "web1,web2,mine,stats"},
      {"root", "?owner=%20res%20", "web1,web2"},
      {"root", "?owner=res&status=stopped", "web2"},
      {"root", "?status=other", ""},
      {"root", "?search=%20shop%20", "web2"},
      {"root", "?node=n1&sort_by=hostname&sort_dir=asc", "stats,mine,web2,web1"},
      {"root", "?limit=2&offset=1", "web2,mine"},
      {"root", "?limit=0&offset=-3", "web1,web2,mine,stats"},
      {"res", "", "web1,web2"},
      {"res", "?owner=res2", "web1,web2"},  // a reseller's owner is always itself
      {"res2", "", "stats"},
      {"plain", "", ""},               // owns mine, but is not a reseller
      {"web1", "?owner=res", "web1"},  // a VM login sees itself, whatever owner it names
      {"mine", "?owner=other", "mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + c.query);
    EXPECT_EQ(Names(Get(c.query, c.user), "username"), c.want);
  }
  Reply r = Get("?search=www", "root");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Data(r).at("total"), 1);
  json::value row = Data(r).at("rows").at(0);
  EXPECT_EQ(row.at("online"), true);
  EXPECT_EQ(row.at("ipaddresses"), "10.0.0.1");
  EXPECT_EQ(Data(Get("?limit=1", "root")).at("total"), 4) << "the total ignores paging";
  // An empty list serialises its rows as null, not [].
  EXPECT_EQ(Text(Get("", "plain")), R"(200 {"data":{"rows":null,"total":0}})");

  // At 65 characters the node and owner filters are refused; the 64-character node on the next
  // check passes.
  std::string long65(65, 'n');
  struct Bad {
    std::string query, want;
  } bad[] = {
      {"?status=paused", Err(400, "invalid_status_filter", "status must be one of: running, stopped, other")},
      {"?status=%20running", Err(400, "invalid_status_filter", "status must be one of: running, stopped, other")},
      {"?node=" + long65, Err(400, "invalid_node_filter", "node must be 64 characters or fewer")},
      {"?owner=" + long65, Err(400, "invalid_owner_filter", "owner must be 64 characters or fewer")},
  };
  for (const auto& b : bad) EXPECT_EQ(Text(Get(b.query, "root")), b.want) << b.query;
  EXPECT_EQ(Get("?node=" + long65.substr(1), "root").status, 200);
  EXPECT_EQ(Text(Get("", "")), Err(401, "unauthorized", "Authentication required"));
  // The method is checked before the login, so an anonymous PUT gets 405 rather than 401.
  EXPECT_EQ(Text(panel_->Get("/api/v1/vms", {"-X", "PUT"})), Err(405, "method_not_allowed", "Method not allowed"));
}

// Empty and blank names are dropped but duplicates are kept, so "web1,,web2,%20,web1" gives
// web1,web2,web1. Unknown names and names out of scope are left out silently.
TEST_F(VMReadRoutesTest, UsageOfTheNamedVMsInScope) {
  struct Case {
    std::string user, names, want;
  } cases[] = {
      {"root", "web1,,web2,%20,web1", "web1,web2,web1"},
      {"root", "%20gone%20,stats", "stats"},
      {"res", "web1,stats,web2", "web1,web2"},
      {"res2", "web1", ""},
      {"web1", "web1,web2", "web1"},
      {"plain", "mine", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.names);
    EXPECT_EQ(Names(Get("/stats?usernames=" + c.names, c.user), "username"), c.want);
  }
  Reply r = Get("/stats?usernames=web1", "root");
  ASSERT_EQ(r.status, 200);
  // With no metrics store the usage figures read 0.
  EXPECT_EQ(Data(r).at("rows").at(0).at("cpu_usage"), 0);

  std::string many;
  // Each name is followed by a comma. The trailing empty piece is dropped, leaving 201 names, one
  // over the 200 limit.
  for (int i = 0; i < 201; ++i) many += "v" + std::to_string(i) + ",";
  EXPECT_EQ(Text(Get("/stats?usernames=" + many, "root")),
            Err(400, "too_many_usernames", "usernames query parameter accepts at most 200 entries"));
  // Cutting the string at "v200" leaves v0 to v199, exactly 200 names, which is accepted.
  EXPECT_EQ(Get("/stats?usernames=" + many.substr(0, many.find("v200")), "root").status, 200);
  // A VM named stats has its usage route in the way of its detail.
  for (const char* q : {"/stats", "/stats?usernames=,%20,"})
    EXPECT_EQ(Text(Get(q, "root")), Err(400, "missing_usernames", "usernames query parameter is required")) << q;
  // Only the bare /stats path goes to the usage route; /stats/vnc still reaches the VM named
  // stats.
  EXPECT_EQ(Get("/stats/vnc", "root").status, 200);
}

TEST_F(VMReadRoutesTest, AuditLogByDayAndAction) {
  // 2024-01-31 23:59:59, 2024-02-01 00:00:00, 2024-02-01 23:59:59, 2024-02-02 00:00:00 (UTC)
  ASSERT_TRUE(
      db::Exec("INSERT INTO logs_vmaction (id, object, username, action, date, task_id) VALUES "
               "(1, 'web1', 'res', 'Start', 1706745599, NULL), (2, 'web1', 'res', 'Reboot', 1706745600, 7), "
               "(3, 'web1', 'root', 'Stop', 1706831999, NULL), (4, 'web1', 'res', 'Start', 1706832000, NULL), "
               "(5, 'web2', 'res', 'Start', 1706745600, NULL)"));
  // Renders the returned ids, newest first, followed by the total in brackets.
  auto ids = [&](const std::string& query) {
    Reply r = Get("/web1/audit-log" + query, "res");
    if (r.status != 200) return Text(r);
    std::string out;
    json::value rows = Data(r).at("rows");
    for (const auto& row : rows.as_array()) out += (out.empty() ? "" : ",") + std::to_string(row.at("id").as_int64());
    return out + " (" + std::to_string(Data(r).at("total").as_int64()) + ")";
  };
  struct Case {
    std::string query, want;
  } cases[] = {
      {"", "4,3,2,1 (4)"},
      {"?start=2024-02-01&end=2024-02-01", "3,2 (2)"},
      {"?start=2024-02-01", "4,3,2 (3)"},
      {"?end=2024-01-31", "1 (1)"},
      {"?action=%20start%20", "4,1 (2)"},
      {"?limit=1&offset=1", "3 (4)"},
      {"?limit=0", "4,3,2,1 (4)"},
      {"?limit=abc&offset=-2", "4,3,2,1 (4)"},
      {"?start=2024-02-01&end=2024-01-31", Err(400, "invalid_date_range", "end must not be before start")},
      {"?start=2024-2-1", Err(400, "invalid_date_range", "start must be YYYY-MM-DD")},
      {"?start=2024-02-30", Err(400, "invalid_date_range", "start must be YYYY-MM-DD")},
      {"?start=2024-02-01x", Err(400, "invalid_date_range", "start must be YYYY-MM-DD")},
      {"?end=01/02/2024", Err(400, "invalid_date_range", "end must be YYYY-MM-DD")},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.want) << c.query;
  Reply r = Get("/web1/audit-log?start=2024-02-01&end=2024-02-01", "res");
  ASSERT_EQ(r.status, 200);
  // Rows come newest first, so row 2 is index 1; its task_id 7 is shown, and a NULL task_id leaves
  // the key out.
  EXPECT_EQ(Data(r).at("rows").at(1).at("task_id"), 7);
  EXPECT_FALSE(Data(r).at("rows").at(0).as_object().contains("task_id"));

  // These rows are dated 201, after web2's created_at of 200, so the creation cut-off does not
  // hide them.
  for (int i = 0; i < 120; ++i)
    ASSERT_TRUE(db::Exec("INSERT INTO logs_vmaction (object, action, date) VALUES ('web2', 'Ping', 201)"));
  // A limit of 500 returns only 100 rows, so the list is capped below what the route passes on;
  // limit=0 falls back to 20.
  EXPECT_EQ(Data(Get("/web2/audit-log?limit=500", "root")).at("rows").as_array().size(), 100u);
  EXPECT_EQ(Data(Get("/web2/audit-log?limit=0", "root")).at("rows").as_array().size(), 20u);
}

// A VM that took a deleted VM's name (web2, created at 200) starts with an
// empty log: the rows of the name's earlier VM are not its history. A VM
// of an older panel without a creation time keeps its whole log.
TEST_F(VMReadRoutesTest, AuditLogStartsWithTheVM) {
  // Rows 1 and 2 are dated before web2's created_at of 200 and are hidden. Row 3, dated exactly
  // 200, is kept.
  ASSERT_TRUE(
      db::Exec("INSERT INTO logs_vmaction (id, object, action, date) VALUES (1, 'web2', 'Created', 100), "
               "(2, 'web2', 'Deletion of VM web2', 199), (3, 'web2', 'Created', 200), (4, 'web2', 'Reboot', 250)"));
  auto ids = [&](const std::string& query) {
    Reply r = Get("/web2/audit-log" + query, "res");
    if (r.status != 200) return Text(r);
    std::string out;
    json::value data = Data(r);
    for (const auto& row : data.at("rows").as_array())
      out += (out.empty() ? "" : ",") + std::to_string(row.at("id").as_int64());
    return out + " (" + std::to_string(data.at("total").as_int64()) + ")";
  };
  EXPECT_EQ(ids(""), "4,3 (2)");
  // A start of 0 is raised to 200 by the creation time.
  EXPECT_EQ(ids("?start=1970-01-01"), "4,3 (2)");
  // An end of 1970-01-01 means to = 86399. The from bound becomes 200, which is still below it, so
  // both later rows remain.
  EXPECT_EQ(ids("?end=1970-01-01"), "4,3 (2)");
  // A created_at of 0 turns off the cut-off, so the whole log returns.
  ASSERT_TRUE(db::Exec("UPDATE vm SET created_at = 0 WHERE username = 'web2'"));
  EXPECT_EQ(ids(""), "4,3,2,1 (4)");
}

TEST_F(VMReadRoutesTest, SmallRoutes) {
  // Stored in the clear by an older panel, then sealed: shown alike.
  EXPECT_EQ(Text(Get("/web1/vnc", "web1")), R"(200 {"data":{"node":"n1","port":7,"password":"vncpass"}})");
  // Once the password is sealed with services::Encrypt, RevealSealed must give the same text as
  // the clear value.
  ASSERT_TRUE(db::Exec("UPDATE vm SET kvm_password = ? WHERE username = 'web1'", services::Encrypt("vncpass").value()));
  EXPECT_EQ(Text(Get("/web1/vnc", "web1")), R"(200 {"data":{"node":"n1","port":7,"password":"vncpass"}})");
  // limit=0 falls back to 12 months. With no stored figures the history is empty and "current" is
  // left out.
  EXPECT_EQ(Text(Get("/web1/bandwidth-p95?limit=0", "res")), R"(200 {"data":{"username":"web1","history":[]}})");
  // 121 and "x" fall back to the default and 120 is accepted, so all three answer 200.
  for (const char* limit : {"121", "x", "120"})
    EXPECT_EQ(Get(std::string("/web1/bandwidth-p95?limit=") + limit, "res").status, 200) << limit;

  ASSERT_TRUE(
      db::Exec("INSERT INTO backups (owner, filename, backup_type, node, created_at) VALUES "
               "('web1', 'web1-a.tar', 'archive', 'n1', 10), ('web1', 'web1-b.tar', 'archive', 'n1', 20), "
               "('web2', 'web2.tar', 'archive', 'n1', 30)"));
  Reply r = Get("/web1/backups", "res");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r).at("total"), 2);
  // Only web1's two backups count, and the newer one, created at 20, comes first.
  EXPECT_EQ(Data(r).at("rows").at(0).at("filename"), "web1-b.tar");

  // The type is trimmed, so " cpu " loads the cpu graph.
  r = Get("/web1/graph?type=%20cpu%20&time=1h", "res");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r).at("type"), "cpu");
  EXPECT_EQ(Data(r).at("time_range"), "1h");
  EXPECT_EQ(Text(Get("/web1/graph", "res")), Err(400, "invalid_graph_type", "type is required"));
  // LoadGraph refuses the time range "9y", which the route reports as 400 invalid_graph.
  r = Get("/web1/graph?type=cpu&time=9y", "res");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body).at("error").at("code"), "invalid_graph");
  EXPECT_EQ(json::parse(Get("/web1/graph?type=nope", "res").body).at("error").at("code"), "invalid_graph");
}

}  // namespace
}  // namespace apiv1
