// A VM's notes and tags and VM creation through the real router and server
// on loopback, curl as the client, with the task engine replaced by a
// queue that only stores the task rows: who may call each route, the exact
// answers and error envelopes, what is stored, and the audit rows written.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/vm_extra_fixture_test.h"
#include "panel/services/fake_nodes_test.h"
#include "panel/services/vmops/vmops.h"

namespace apiv1 {
namespace {

using support::Reply;

class VMExtraRoutesTest : public testing::VMExtraRouteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpAccounts());
    ASSERT_TRUE(db::Exec(
        "INSERT INTO plans (name, cpu_num, cpu_clock, memory, disk_quota, disk_iops, disk_speed, bandwidth, "
        "port_speed) VALUES ('small', '1', '0', '512', '1', '', '', '', ''), "
        "('res_small', '1', '0', '512', '1', '', '', '', ''), ('res2_small', '1', '0', '512', '1', '', '', '', '')"));
    // What the nodes answer when asked for their accounts and groups.
    nodes_.On("", 0, "root:x:0:0:root:/root:/bin/bash\nsudo:x:27:\n");
    // The stored row is all the creation route answers with.
    submitter_.emplace([this](const tasks::AddTaskRequest& t) -> base::Result<models::Task> {
      if (fail_queue_) return base::Fail("task creation failed: engine stopped");
      return services::testing::StoreTask(t);
    });
    StartPanel();
  }
  void TearDown() override {
    RouteTest::TearDown();
    submitter_.reset();
  }

  std::string Notes(const std::string& vm) {
    auto v = db::Get<std::string>("SELECT description FROM vm WHERE username = ?", vm);
    return v ? *v : "<" + v.error().message() + ">";
  }
  std::string StoredTags(const std::string& vm) {
    auto v = db::Get<std::string>(
        "SELECT COALESCE(group_concat(tag, '|'), '') FROM (SELECT tag FROM vm_tags WHERE username = ? ORDER BY tag)",
        vm);
    return v ? *v : "<" + v.error().message() + ">";
  }
  void SetTags(const std::string& vm, std::initializer_list<const char*> tags) {
    ASSERT_TRUE(db::Exec("DELETE FROM vm_tags WHERE username = ?", vm));
    for (const char* t : tags)
      ASSERT_TRUE(db::Exec("INSERT INTO vm_tags (username, tag, created_at) VALUES (?, ?, 1)", vm, t));
  }

  std::atomic<bool> fail_queue_ = false;
  services::testing::FakeNodes nodes_;
};

// Every route of this file for each kind of caller: the status, and the
// error code of a refusal. web belongs to the reseller res, app to the plain
// account plain; a plain account reaches only a VM bearing its own name.
TEST_F(VMExtraRoutesTest, RolesOfEveryRoute) {
  struct Row {
    std::string method, path, body;
    std::map<std::string, std::string> want;  // role ("" anonymous) -> "status" or "status code"
  };
  const std::string seen = "200", hidden = "404 vm_not_found", refused = "403 forbidden", anon = "401 unauthorized";
  std::vector<Row> rows = {
      {"GET", "/vms/web/notes", "",
       {{"root", seen}, {"res", seen}, {"res2", hidden}, {"plain", hidden}, {"other", hidden}, {"web", seen},
        {"", anon}}},
      {"PUT", "/vms/web/notes", "body=x",
       {{"root", seen}, {"res", seen}, {"res2", hidden}, {"plain", refused}, {"other", refused}, {"web", refused},
        {"", anon}}},
      {"GET", "/vms/web/tags", "",
       {{"root", seen}, {"res", seen}, {"res2", hidden}, {"plain", hidden}, {"other", hidden}, {"web", seen},
        {"", anon}}},
      {"PUT", "/vms/web/tags", "tags=a",
       {{"root", seen}, {"res", seen}, {"res2", hidden}, {"plain", refused}, {"other", refused}, {"web", refused},
        {"", anon}}},
      {"GET", "/vms/app/notes", "",
       {{"root", seen}, {"res", hidden}, {"res2", hidden}, {"plain", hidden}, {"other", hidden}, {"web", hidden},
        {"", anon}}},
      {"PUT", "/vms/app/tags", "tags=a",
       {{"root", seen}, {"res", hidden}, {"res2", hidden}, {"plain", refused}, {"other", refused}, {"web", refused},
        {"", anon}}},
      // Creating needs the right to create resources, and a plan of the
      // caller's own unless the caller is an administrator.
      {"POST",
       "/vms",
       "username=c{user}&plan=small&node=n1&password=abcdefg1!",
       {{"root", seen},
        {"res", "400 vm_create_failed"},
        {"res2", "400 vm_create_failed"},
        {"plain", "400 vm_create_failed"},
        {"other", "400 vm_create_failed"},
        {"web", "400 vm_create_failed"},
        {"", anon}}},
      {"POST",
       "/vms",
       "username=d{user}&plan=res_small&node=n1&password=abcdefg1!",
       {{"root", seen},
        {"res", seen},
        {"res2", "400 vm_create_failed"},
        {"plain", "400 vm_create_failed"},
        {"other", "400 vm_create_failed"},
        {"web", "400 vm_create_failed"},
        {"", anon}}},
  };
  for (const auto& row : rows) {
    for (const std::string user : kRoles) {
      SCOPED_TRACE(row.method + " " + row.path + " as " + (user.empty() ? "anonymous" : user));
      std::string body = row.body;
      if (auto at = body.find("{user}"); at != std::string::npos) body.replace(at, 6, user.empty() ? "anon" : user);
      Reply r = Do(row.method, row.path, user, Form(body));
      EXPECT_EQ(StatusAndCode(r), row.want.at(user)) << r.body;
    }
  }
  // Only the three creations wrote audit rows; notes and tags write none.
  EXPECT_EQ(AuditCount(), 3);
  for (const char* made : {"croot", "droot", "dres"}) EXPECT_EQ(Audit(made), std::vector<std::string>{"Created|-"});
}

// The plan rules of a plan change hold at creation, for each role: a
// reseller creates only with its own plans and never with custom sizes; no
// VM takes a node's host name or a name the node's accounts or groups use;
// a reseller's limits bound what it creates.
TEST_F(VMExtraRoutesTest, CreationKeepsThePlanRulesAndTheNodesNames) {
  const std::string ok = "200", denied = "access denied", not_owned = "you do not own that resource plan",
                    custom = "only an administrator may choose custom sizes";
  struct Row {
    std::string body;
    std::map<std::string, std::string> want;  // role -> "200" or the refusal's message
  };
  const std::vector<Row> rows = {
      {"plan=res2_small", {{"root", ok}, {"res", not_owned}, {"res2", ok}, {"plain", denied}}},
      {"plan=-custom-&memory=1048576&disk_quota=1&cpu_num=64",
       {{"root", ok}, {"res", custom}, {"res2", custom}, {"plain", denied}}},
      {"plan=res_small&username=n1",
       {{"root", "Username n1 is the name of a server"},
        {"res", "Username n1 is the name of a server"},
        {"res2", "Username n1 is the name of a server"},
        {"plain", denied}}},
      {"plan=res_small&username=sudo",
       {{"root", R"(an account or group named "sudo" already exists on this node)"},
        {"res", R"(an account or group named "sudo" already exists on this node)"},
        {"res2", not_owned},
        {"plain", denied}}},
      // plain's container on n1: its home would become the VM's.
      {"plan=res_small&username=shop",
       {{"root", R"(a container named "shop" already exists on this node)"},
        {"res", R"(a container named "shop" already exists on this node)"},
        {"res2", not_owned},
        {"plain", denied}}},
  };
  ASSERT_TRUE(db::Exec("DELETE FROM containers"));
  ASSERT_TRUE(db::Exec("INSERT INTO containers (node_id, user_id, name) VALUES (1, 4, 'shop')"));
  int n = 0;
  for (const auto& row : rows) {
    for (const auto& [user, want] : row.want) {
      SCOPED_TRACE(row.body + " as " + user);
      std::string body = "node=n1&password=abcdefg1!&" + row.body;
      if (row.body.find("username=") == std::string::npos) body += "&username=v" + std::to_string(++n);
      Reply r = Do("POST", "/vms", user, Form(body));
      std::string got =
          r.status == 200 ? "200" : std::string(boost::json::parse(r.body).at("error").at("message").as_string());
      EXPECT_EQ(got, want) << r.body;
    }
  }
  // At its VM limit (res owns web already) the reseller creates nothing more.
  ASSERT_TRUE(db::Exec("UPDATE users SET plan_vm_limit = '1' WHERE username = 'res'"));
  EXPECT_EQ(Text(Do("POST", "/vms", "res", Form("username=more&plan=res_small&node=n1&password=abcdefg1!"))),
            Err(400, "vm_create_failed", "the owner's plan limit does not allow this: at most 1 VMs"));
}

// Where each role may place a VM: only on the nodes of the pools its pool
// list shows, named or chosen within a pool. res owns p1 (node n3), res2
// owns p2 (n4) and here no longer takes pools without owner; n5 is in no
// pool.
TEST_F(VMExtraRoutesTest, VMsGoOnlyToTheNodesOfThePoolsTheCallerIsShown) {
  ASSERT_TRUE(db::Exec("INSERT INTO server_pools (name, owner) VALUES ('p1', 'res'), ('p2', 'res2')"));
  ASSERT_TRUE(db::Exec(
      "INSERT INTO nodes (id, hostname, arch, diskpaths, enabled, pool, node_type) VALUES "
      "(3, 'n3', '', '', 1, 'p1', 'qemu'), (4, 'n4', '', '', 1, 'p2', 'qemu'), (5, 'n5', '', '', 1, '', 'qemu')"));
  ASSERT_TRUE(db::Exec("UPDATE users SET allow_unowned_pools = 0 WHERE username = 'res2'"));
  const std::map<std::string, std::string> plan = {
      {"root", "small"}, {"res", "res_small"}, {"res2", "res2_small"}, {"plain", "small"}};
  const std::string ok = "200", invalid = "Invalid server", denied = "access denied";
  struct Row {
    std::string where;
    std::map<std::string, std::string> want;  // role -> the pools listed, "200", or the refusal's message
  };
  const std::vector<Row> rows = {
      {"list", {{"root", "p1 p2 shared"}, {"res", "p1 shared"}, {"res2", "p2"}, {"plain", "403 forbidden"}}},
      {"node=n3", {{"root", ok}, {"res", ok}, {"res2", invalid}, {"plain", denied}}},
      {"node=n4", {{"root", ok}, {"res", invalid}, {"res2", ok}, {"plain", denied}}},
      {"node=(Automatic)&pool=p2",
       {{"root", ok}, {"res", "No available servers in pool p2"}, {"res2", ok}, {"plain", denied}}},
      {"node=(Automatic)&pool=p1",
       {{"root", ok}, {"res", ok}, {"res2", "No available servers in pool p1"}, {"plain", denied}}},
      {"node=n5", {{"root", ok}, {"res", invalid}, {"res2", invalid}, {"plain", denied}}},
      {"node=n1", {{"root", ok}, {"res", ok}, {"res2", invalid}, {"plain", denied}}},
  };
  int n = 0;
  for (const auto& row : rows) {
    for (const auto& [user, want] : row.want) {
      SCOPED_TRACE(row.where + " as " + user);
      std::string got;
      if (row.where == "list") {
        Reply r = Do("GET", "/server-pools", user);
        got = StatusAndCode(r);
        if (r.status == 200) {
          std::vector<std::string> names;
          const boost::json::value pools = Data(r);
          for (const auto& p : pools.as_array()) names.emplace_back(p.at("name").as_string());
          got = base::Join(names, " ");
        }
      } else {
        Reply r = Do("POST", "/vms", user,
                     Form(fmt::format("username=p{}&plan={}&password=abcdefg1!&{}", ++n, plan.at(user), row.where)));
        got = r.status == 200 ? "200" : std::string(boost::json::parse(r.body).at("error").at("message").as_string());
      }
      EXPECT_EQ(got, want);
    }
  }
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM vm WHERE node IN ('n4', 'n5') AND owner = 'res'"), 0);
}

TEST_F(VMExtraRoutesTest, Refusals) {
  struct Case {
    std::string method, path, user, body, want;
  } cases[] = {
      {"DELETE", "/vms/web/notes", "root", "", Err(405, "method_not_allowed", "Method not allowed")},
      {"POST", "/vms/web/tags", "root", "", Err(405, "method_not_allowed", "Method not allowed")},
      {"DELETE", "/vms/web/tags", "", "", Err(405, "method_not_allowed", "Method not allowed")},
      {"PATCH", "/vms", "root", "", Err(405, "method_not_allowed", "Method not allowed")},
      {"GET", "/vms/nosuch/notes", "root", "", Err(404, "vm_not_found", "VM not found")},
      {"PUT", "/vms/nosuch/tags", "root", "tags=a", Err(404, "vm_not_found", "VM not found")},
      {"GET", "/vms/web/notes", "", "", Err(401, "unauthorized", "Authentication required")},
      {"PUT", "/vms/web/notes", "web", "body=x", Err(403, "forbidden", "Only admin or reseller can edit notes")},
      {"PUT", "/vms/web/tags", "web", "tags=a", Err(403, "forbidden", "Only admin or reseller can edit tags")},
      // A stranger's VM and a missing one look alike.
      {"PUT", "/vms/web/notes", "res2", "body=x", Err(404, "vm_not_found", "VM not found")},
      {"PUT", "/vms/web/notes", "root", "body=%zz", Err(400, "invalid_form", "Failed to parse body")},
      {"PUT", "/vms/web/tags", "root", "tags=%zz", Err(400, "invalid_form", "Failed to parse body")},
      {"POST", "/vms", "", "", Err(401, "unauthorized", "Authentication required")},
      {"POST", "/vms", "root", "username=%zz", Err(400, "invalid_form", "Failed to parse form")},
      {"POST", "/vms", "web", "username=x", Err(400, "vm_create_failed", "access denied")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " as " + c.user + " " + c.body);
    EXPECT_EQ(Text(Do(c.method, c.path, c.user, Form(c.body))), c.want);
  }
  EXPECT_EQ(Notes("web"), "");
  EXPECT_EQ(StoredTags("web"), "");
}

TEST_F(VMExtraRoutesTest, NotesAreStoredAsSentUpToTheirByteLimit) {
  EXPECT_EQ(Text(Do("GET", "/vms/web/notes", "web")), R"(200 {"data":{"body":"","updated_at":0}})");

  const std::string three_byte = "\xe2\x82\xac";  // one character, three bytes
  std::string thousands;
  for (int i = 0; i < 3000; ++i) thousands += three_byte;
  struct Case {
    std::string body;  // the notes as sent
    int status;
  } cases[] = {
      {"  spaced <b> & kept  ", 200},
      {std::string(8192, 'a'), 200},
      {std::string(8193, 'a'), 400},
      {thousands, 400},  // 3000 characters, 9000 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    const std::string before = Notes("web");
    Reply r = Do("PUT", "/vms/web/notes", "res", {"--data-urlencode", "body=" + c.body});
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(Notes("web"), c.body);
      EXPECT_EQ(Data(r), (boost::json::value{{"body", c.body}, {"updated_at", 0}}));
      EXPECT_EQ(Data(Do("GET", "/vms/web/notes", "web")), Data(r));
    } else {
      EXPECT_EQ(Text(r), Err(400, "invalid_notes", "Notes too long (max 8192 chars)"));
      EXPECT_EQ(Notes("web"), before);
    }
  }
  // The body may come in the query too; no body at all empties the notes.
  EXPECT_EQ(Text(Do("PUT", "/vms/web/notes?body=from%20query", "root")),
            R"(200 {"data":{"body":"from query","updated_at":0}})");
  EXPECT_EQ(Text(Do("PUT", "/vms/web/notes", "root")), R"(200 {"data":{"body":"","updated_at":0}})");
  EXPECT_EQ(Notes("web"), "");
  EXPECT_EQ(AuditCount(), 0);
}

TEST_F(VMExtraRoutesTest, TagsReplaceTheWholeSetOrNothing) {
  static const std::string kPattern =
      " is invalid (allowed: letters, digits, space, underscore, dot, hyphen; max 64 chars)";
  std::string many = "t0";
  for (int i = 1; i < 33; ++i) many += ",t" + std::to_string(i % 5);  // 33 pieces, most of them repeated
  struct Case {
    std::vector<std::string> fields;  // as curl sends them, in order
    std::string want;                 // the answer, or "400 <message>"
    std::string stored;               // the set afterwards, "|"-joined
  } cases[] = {
      {{"tags=web, db ,web"}, R"(["db","web"])", "db|web"},
      {{"tags[]=a", "tags=b"}, R"(["a"])", "a"},
      {{"tags[]=x,y", "tags[]=z"}, R"(["x","y","z"])", "x|y|z"},
      {{"tags=web", "tags=Web"}, R"(["Web","web"])", "Web|web"},
      {{"tags= ok-1.2_x y "}, R"(["ok-1.2_x y"])", "ok-1.2_x y"},
      {{"tags=" + std::string(64, 'a')}, "[\"" + std::string(64, 'a') + "\"]", std::string(64, 'a')},
      {{}, "[]", ""},
      {{"tags="}, "400 tag at index 0 is empty", "old|set"},
      {{"tags=a,,b"}, "400 tag at index 1 is empty", "old|set"},
      {{"tags=a, ,b"}, "400 tag at index 1 is empty", "old|set"},
      {{"tags=" + many}, "400 too many tags (max 32)", "old|set"},
      {{"tags=" + std::string(65, 'a')}, "400 tag \"" + std::string(65, 'a') + "\"" + kPattern, "old|set"},
      {{"tags=a/b"}, "400 tag \"a/b\"" + kPattern, "old|set"},
      {{"tags=ok", "tags=caf\xc3\xa9"}, "400 tag \"caf\xc3\xa9\"" + kPattern, "old|set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.empty() ? "no field" : c.fields[0]);
    ASSERT_NO_FATAL_FAILURE(SetTags("web", {"old", "set"}));
    std::vector<std::string> args;
    for (const auto& f : c.fields) args.insert(args.end(), {"--data-urlencode", f});
    Reply r = Do("PUT", "/vms/web/tags", "res", args);
    if (c.want.starts_with("400 ")) {
      auto msg = c.want.substr(4);
      EXPECT_EQ(r.status, 400) << r.body;
      auto err = boost::json::parse(r.body).at("error");
      EXPECT_EQ(err.at("code"), "invalid_tags");
      EXPECT_EQ(err.at("message").as_string(), msg);
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(boost::json::serialize(Data(r)), R"({"tags":)" + c.want + "}");
      EXPECT_EQ(Data(Do("GET", "/vms/web/tags", "web")), Data(r));
    }
    EXPECT_EQ(StoredTags("web"), c.stored);
  }
  // Tags are per VM: app's set never moved.
  EXPECT_EQ(StoredTags("app"), "");
  EXPECT_EQ(AuditCount(), 0);
}

TEST_F(VMExtraRoutesTest, CreationForwardsTheFormAndAnswersTheTasks) {
  // One VM: the single form, with the creation task as stored.
  Reply one = Do("POST", "/vms", "root",
                 Form("username=solo&quantity=0&plan=-custom-&memory=512&disk_quota=2&cpu_num=1&node=n1&"
                      "password=abcdefg1!&email=ops%40example.test&hostname=solo.example.test"));
  ASSERT_EQ(one.status, 200) << one.body;
  auto data = Data(one).as_object();
  EXPECT_EQ(data.size(), 2u) << one.body;
  EXPECT_EQ(data.at("status"), "ok");
  auto task = data.at("task").as_object();
  EXPECT_EQ(task.at("description"), "Creating VM");
  EXPECT_EQ(task.at("owner"), "solo");
  EXPECT_EQ(task.at("node"), "n1");
  EXPECT_EQ(task.at("status"), "Scheduled");
  EXPECT_FALSE(task.contains("cmd"));
  auto row = db::Query("SELECT owner, plan, plan_memory, plan_disk_quota, plan_cpu_num, email, hostname FROM vm "
                       "WHERE username = 'solo'");
  ASSERT_TRUE(row);
  ASSERT_EQ(row->rows.size(), 1u);
  std::vector<std::string> got;
  for (const auto& v : row->rows[0])
    got.push_back(v.kind() == db::Value::Kind::kInt ? std::to_string(v.Int()) : v.Text());
  EXPECT_EQ(got,
            (std::vector<std::string>{"root", "-custom-", "512", "2", "1", "ops@example.test", "solo.example.test"}));

  // Several: the list form, in creation order.
  Reply batch = Do("POST", "/vms?quantity=3", "root", Form("username=farm&plan=small&node=n1&password=abcdefg1!"));
  ASSERT_EQ(batch.status, 200) << batch.body;
  auto list = Data(batch).as_object();
  EXPECT_EQ(list.at("status"), "ok");
  EXPECT_EQ(list.at("quantity"), 3);
  ASSERT_EQ(list.at("tasks").as_array().size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(list.at("tasks").as_array()[i].at("owner").as_string(), "farm_" + std::to_string(i + 1));
  EXPECT_FALSE(list.contains("task"));

  EXPECT_EQ(Audit("solo"), std::vector<std::string>{"Created|-"});
  for (const char* vm : {"farm_1", "farm_2", "farm_3"}) EXPECT_EQ(Audit(vm), std::vector<std::string>{"Created|-"});
}

TEST_F(VMExtraRoutesTest, EveryCreationFailureIsABadRequestWithItsOwnText) {
  const std::string ok = "plan=small&node=n1&password=abcdefg1!";
  struct Case {
    std::string body, message;
  } cases[] = {
      {"username=big&quantity=51&" + ok, "Maximum 50 VMs can be created at once"},
      // Not a whole number: memory 0, which the custom plan refuses.
      {"username=mem&plan=-custom-&memory=2G&disk_quota=1&cpu_num=1&node=n1&password=abcdefg1!",
       "Memory must be at least 256 MB"},
      {"username=nonode&plan=small&password=abcdefg1!", "Invalid server"},
      {"username=web&" + ok, "Username web already exists"},
      {"username=nonode&quantity=x&plan=small&node=nosuch&password=abcdefg1!", "Invalid server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Text(Do("POST", "/vms", "root", Form(c.body))), Err(400, "vm_create_failed", c.message));
  }
  // A failure past the checks is still the caller's 400, not a 500; the VM
  // written before it stays.
  fail_queue_ = true;
  Reply r = Do("POST", "/vms", "root", Form("username=late&" + ok));
  EXPECT_EQ(r.status, 400) << r.body;
  auto err = boost::json::parse(r.body).at("error");
  EXPECT_EQ(err.at("code"), "vm_create_failed");
  EXPECT_TRUE(std::string(err.at("message").as_string()).starts_with("Failed to create task")) << r.body;
  EXPECT_EQ(Audit("late"), std::vector<std::string>{"Created|-"});
  EXPECT_EQ(AuditCount(), 1);

  // So is a store that fails under the checks: the route's documented
  // answer, whatever the failure's kind.
  fail_queue_ = false;
  ASSERT_TRUE(db::Exec("ALTER TABLE vm RENAME TO vm_away"));
  Reply down = Do("POST", "/vms", "root", Form("username=down&" + ok));
  ASSERT_TRUE(db::Exec("ALTER TABLE vm_away RENAME TO vm"));
  EXPECT_EQ(down.status, 400) << down.body;
  auto cause = boost::json::parse(down.body).at("error");
  EXPECT_EQ(cause.at("code"), "vm_create_failed");
  EXPECT_TRUE(std::string(cause.at("message").as_string()).starts_with("database error: ")) << down.body;
}

}  // namespace
}  // namespace apiv1
