// Provisioning and the lifecycle operations up to the queued task: the rows
// they write, the task they ask for and the refusals, against a real
// installation's database with the engine replaced by a recorder.
#include "panel/services/container/containerops/containerops.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/services/container/containerops/task_recorder_test.h"
#include "panel/services/dbupdate/testinstall.h"

namespace containerops {
namespace {

// The same install environment prepares the database before any test runs.
auto* env = ::testing::AddGlobalTestEnvironment(new dbupdate::testing::InstallEnvironment);

// The fixture's recorder takes every submitted task in place of an engine. Tests read what was
// queued and can make the next submission fail through its refuse flag.
class ContainerOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"logs_vmaction", "tasks", "container_volumes", "containers", "nodes", "users"})
      ASSERT_TRUE(db::Exec(fmt::format("DELETE FROM {}", t))) << t;
    // Node 3 has an empty hostname, and user 8 below has an empty username. The refusal tests rely
    // on both.
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (id, hostname) VALUES (1, 'n1'), (2, 'n2'), (3, '')"));
    ASSERT_TRUE(db::Exec("INSERT INTO users (id, username, level) VALUES (7, 'alice', 'user'), (8, '', 'user')"));
    // The clock that containerops reads is replaced by a fixed instant, so audit dates are known
    // exactly. TearDown restores the saved clock.
    saved_clock_ = now_unix;
    now_unix = [] { return int64_t{1700000000}; };
  }
  void TearDown() override { now_unix = saved_clock_; }

  // Cells are joined with "," and rows with ";". NULL prints as "NULL" and integers as decimals,
  // so two rows give, for example, "web,1;db,2".
  static std::string Rows(const std::string& sql) {
    auto rows = db::Query(sql);
    if (!rows) return "error: " + rows.error().message();
    std::string out;
    for (auto& r : rows->rows) {
      if (!out.empty()) out += ";";
      for (size_t i = 0; i < r.size(); ++i)
        out += (i ? "," : "") + (r[i].IsNull() ? std::string("NULL")
                                 : r[i].kind() == db::Value::Kind::kInt ? std::to_string(r[i].Int())
                                                                         : r[i].Text());
    }
    return out;
  }

  testing::TaskRecorder tasks_;
  std::function<int64_t()> saved_clock_;
};

TEST_F(ContainerOpsTest, ProvisionRecordsAPendingRowAndQueuesItsCreateTask) {
  ProvisionRequest req{.NodeID = 1,
                       .UserID = 7,
                       .Name = "web",
                       .AutoUpdate = true,
                       .Volumes = {{"data", "/srv/data", 1024, "image"}, {"cache", "/var/cache", 0, ""}}};
  auto r = Provision(req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Row);
  EXPECT_EQ(r->Row->Name, "web");
  EXPECT_EQ(r->Row->NodeHostname, "n1");
  EXPECT_EQ(r->Row->Status, "pending");
  // The request names no pool or image, so these are the values Provision fills in.
  EXPECT_EQ(r->Row->StoragePool, "tavrinx-pool");
  EXPECT_EQ(r->Row->Image, "images:debian/13");
  EXPECT_TRUE(r->Row->AutoUpdate);
  EXPECT_GT(r->Row->CreatedAt, 0);
  // The row's incus_name takes the requested name, and the row stays pending until a hook settles
  // it.
  EXPECT_EQ(Rows("SELECT incus_name, status FROM containers"), "web,pending");

  ASSERT_EQ(tasks_.queued.size(), 1u);
  const tasks::AddTaskRequest& q = tasks_.queued[0];
  EXPECT_EQ(q.Type, "ct");
  EXPECT_EQ(q.Desc, "Create container: web");
  EXPECT_EQ(q.Server, "n1");
  EXPECT_EQ(q.Owner, "alice");
  EXPECT_EQ(q.Admin, "alice") << "no actor: the owner acts";
  EXPECT_EQ(q.Status, "Scheduled");
  // The task id returned to the caller is the id of the single tasks row.
  EXPECT_EQ(r->TaskID, *db::Get<int64_t>("SELECT id FROM tasks"));
  EXPECT_EQ(q.Script,
            BuildCreateScript(
                r->Row->ID,
                {.Name = "web", .StoragePool = "tavrinx-pool", .Image = "images:debian/13", .Volumes = req.Volumes}));
  // Each volume in the vars carries incus_volume <name>--ct<id>, for example data--ct4 for id 4.
  // The fourth field given in the request does not appear among the vars.
  EXPECT_EQ(
      boost::json::parse(q.Vars),
      boost::json::parse(fmt::format(
          R"({{"container_id":{0},"node_id":1,"user_id":7,"name":"web","storage_pool":"tavrinx-pool",)"
          R"("image":"images:debian/13","volumes":[{{"name":"data","container_path":"/srv/data","size_bytes":1024,)"
          R"("incus_volume":"data--ct{0}"}},{{"name":"cache","container_path":"/var/cache","size_bytes":0,)"
          R"("incus_volume":"cache--ct{0}"}}]}})",
          r->Row->ID)));
  EXPECT_EQ(Rows("SELECT count(*) FROM logs_vmaction"), "0") << "a creation writes no audit row";

  // Without volumes the key is left out; the actor is the task's admin.
  auto second = Provision({.NodeID = 2, .UserID = 7, .Name = "web", .Image = "docker:nginx", .Actor = "root"});
  ASSERT_TRUE(second) << "the same name on another node: " << second.error().message();
  ASSERT_EQ(tasks_.queued.size(), 2u);
  EXPECT_EQ(tasks_.queued[1].Admin, "root");
  EXPECT_FALSE(boost::json::parse(tasks_.queued[1].Vars).as_object().contains("volumes"));
}

TEST_F(ContainerOpsTest, ProvisionRefusals) {
  ASSERT_TRUE(Provision({.NodeID = 1, .UserID = 7, .Name = "web"}));
  struct Case {
    std::string name;
    ProvisionRequest req;
    std::string want;
    // This holds the sentinel that the error must match, or stays null when the case expects only
    // the message.
    const base::Sentinel* is = nullptr;
  } cases[] = {
      {"no name", {.NodeID = 1, .UserID = 7}, "name is required", &ErrNameRequired},
      {"no node", {.UserID = 7, .Name = "x"}, "node_id is required"},
      {"no owner", {.NodeID = 1, .Name = "x"}, "user_id is required"},
      {"unknown node", {.NodeID = 9, .UserID = 7, .Name = "x"}, "container not found: node 9 not found",
       &ErrContainerNotFound},
      {"node without host name", {.NodeID = 3, .UserID = 7, .Name = "x"}, "node 3 has empty hostname"},
      {"unknown owner", {.NodeID = 1, .UserID = 99, .Name = "x"},
       "look up owning user 99: sql: no rows in result set"},
      {"owner without user name", {.NodeID = 1, .UserID = 8, .Name = "x"}, "user 8 has empty username"},
      {"same name on the same node", {.NodeID = 1, .UserID = 7, .Name = "web"},
       "a container named \"web\" already exists on this node", &ErrNameTaken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Provision(c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    if (c.is) {
      EXPECT_TRUE(base::Is(r.error(), *c.is));
    }
    // Only the unknown-node case may match ErrContainerNotFound. An unknown owner, for example,
    // gives a plain lookup error.
    if (c.is != &ErrContainerNotFound) {
      EXPECT_FALSE(base::Is(r.error(), ErrContainerNotFound));
    }
  }
  EXPECT_EQ(Rows("SELECT name, node_id FROM containers"), "web,1") << "no refusal writes a row";
  EXPECT_EQ(tasks_.queued.size(), 1u);

  // A task that cannot be queued leaves no pending row behind.
  tasks_.refuse = true;
  auto r = Provision({.NodeID = 2, .UserID = 7, .Name = "api"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "enqueue create task: task creation failed: server not provided");
  EXPECT_EQ(Rows("SELECT name FROM containers"), "web");
}

TEST_F(ContainerOpsTest, LifecycleQueuesOneTaskByIdAndAudits) {
  auto made = Provision({.NodeID = 1, .UserID = 7, .Name = "web"});
  ASSERT_TRUE(made);
  int64_t id = made->Row->ID;
  struct Case {
    std::string name;
    std::function<base::Result<LifecycleActionResult>()> run;
    std::string desc, script, audit;
  } cases[] = {
      {"start", [] { return StartAsync("web", "bob"); }, "Start container: web", BuildStartScript("web"),
       "Start container: web"},
      {"stop", [] { return StopAsync("web", "bob"); }, "Stop container: web",
       StagedScript("Stopping container", BuildStopScriptBody("web")), "Stop container: web"},
      {"restart", [] { return RestartAsync("web", "bob"); }, "Restart container: web",
       StagedScript("Restarting container", BuildStopScriptBody("web") + BuildStartScriptBody("web")),
       "Restart container: web"},
      {"delete", [] { return DeleteAsync("web", "bob"); }, "Delete container: web", BuildDeleteScript("web", true),
       "Delete container via API"},
      {"update image", [id] { return UpdateImageAsync(id, "bob"); }, "Update image: web",
       BuildUpdateImageScript("images:debian/13"), "Update image via API"},
  };
  // Queued tasks and audit rows are cleared for each case, so each case sees only the task and
  // audit row it produced itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tasks_.queued.clear();
    ASSERT_TRUE(db::Exec("DELETE FROM logs_vmaction"));
    auto r = c.run();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(tasks_.queued.size(), 1u);
    EXPECT_EQ(tasks_.queued[0].Desc, c.desc);
    EXPECT_EQ(tasks_.queued[0].Script, c.script);
    EXPECT_EQ(tasks_.queued[0].Server, "n1");
    EXPECT_EQ(tasks_.queued[0].Owner, "alice");
    EXPECT_EQ(tasks_.queued[0].Admin, "bob");
    // Lifecycle tasks carry only the container id in their vars.
    EXPECT_EQ(boost::json::parse(tasks_.queued[0].Vars), boost::json::parse(fmt::format(R"({{"container_id":{}}})", id)));
    EXPECT_EQ(r->Task.Description, c.desc);
    EXPECT_EQ(r->Container.ID, id);
    // The date is the fixed clock and the username column stays empty. The audit row records the
    // queued task's id.
    EXPECT_EQ(Rows("SELECT date, username, object, action, task_id FROM logs_vmaction"),
              fmt::format("1700000000,,web,{},{}", c.audit, r->Task.ID));
  }
  // None of the calls changed the row's status, since no hook ran.
  EXPECT_EQ(Rows("SELECT status FROM containers"), "pending") << "the hooks alone change the row";
}

TEST_F(ContainerOpsTest, LifecycleRefusals) {
  ASSERT_TRUE(Provision({.NodeID = 1, .UserID = 7, .Name = "web"}));
  ASSERT_TRUE(Provision({.NodeID = 1, .UserID = 7, .Name = "db"}));
  // "db" exists on two nodes, so a by-name action on it is ambiguous.
  ASSERT_TRUE(Provision({.NodeID = 2, .UserID = 7, .Name = "db"}));
  tasks_.queued.clear();
  struct Case {
    std::string name;
    std::function<base::Result<LifecycleActionResult>()> run;
    std::string want;
    const base::Sentinel* is = nullptr;
  } cases[] = {
      {"empty name", [] { return StartAsync("", ""); }, "name is required", &ErrNameRequired},
      {"unknown name", [] { return StopAsync("nope", ""); }, "container not found: sql: no rows in result set",
       &ErrContainerNotFound},
      {"a name two nodes hold", [] { return DeleteAsync("db", ""); },
       "container name \"db\" is ambiguous: it exists on several nodes", &ErrAmbiguousName},
      {"no id", [] { return UpdateImageAsync(0, ""); }, "container_id is required"},
      {"unknown id", [] { return UpdateImageAsync(999, ""); },
       "container not found: load container 999: sql: no rows in result set", &ErrContainerNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    if (c.is) {
      EXPECT_TRUE(base::Is(r.error(), *c.is));
    }
  }
  EXPECT_TRUE(tasks_.queued.empty());
  EXPECT_EQ(Rows("SELECT count(*) FROM logs_vmaction"), "0");

  // The owner's account is gone: nothing is queued.
  ASSERT_TRUE(db::Exec("UPDATE containers SET user_id = 8 WHERE name = 'web'"));
  auto r = RestartAsync("web", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "user 8 has empty username");

  // The engine took the task but answered no stored row: the action fails
  // and writes no audit row.
  ASSERT_TRUE(db::Exec("UPDATE containers SET user_id = 7 WHERE name = 'web'"));
  // The trigger deletes every tasks row right after its insert, so the recorder accepts the task
  // while no stored row exists. It is dropped before the assertions, so a failing assertion cannot
  // leave it in place.
  ASSERT_TRUE(db::Exec("CREATE TEMP TRIGGER lose_tasks AFTER INSERT ON tasks BEGIN DELETE FROM tasks; END"));
  r = StartAsync("web", "");
  ASSERT_TRUE(db::Exec("DROP TRIGGER lose_tasks"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("enqueue start task: ")) << r.error().message();
  // The recorder did see the submission, yet no audit row was written.
  EXPECT_EQ(tasks_.queued.size(), 1u);
  EXPECT_EQ(Rows("SELECT count(*) FROM logs_vmaction"), "0");
}

TEST_F(ContainerOpsTest, ConsoleAuditRows) {
  // Extra text is appended to the action after a space, so an empty extra leaves the action as it
  // is.
  ContainerConsoleAudit("alice", "web", "ct_console_token", "");
  ContainerConsoleAudit("alice", "web", "ct_console_start", "192.0.2.1 browser");
  EXPECT_EQ(Rows("SELECT username, object, action, error FROM logs_vmaction ORDER BY id"),
            "alice,web,ct_console_token,;alice,web,ct_console_start 192.0.2.1 browser,");
}

}  // namespace
}  // namespace containerops
