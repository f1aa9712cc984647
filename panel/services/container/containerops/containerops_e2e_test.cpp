// Container tasks run for real: the task engine runs each script over SSH on
// a fake node whose container manager is the harness's stand-in (it keeps
// instances, devices and volumes as files), and the completion hooks then
// settle the containers rows. Each test judges the task's outcome, the rows
// and what stands on the node afterwards.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <ctime>
#include <filesystem>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/container/autoupdate.h"
#include "panel/services/container/containerops/containerops.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/node/ssh/sshpool.h"
#include "panel/services/secrets.h"
#include "panel/services/tasks/hooks.h"
#include "panel/services/tasks/manager.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "tests/harness/test_node.h"
#include "tests/support/support.h"

namespace containerops {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

std::string Str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

// gtest takes ownership of the environment and runs its SetUp before any test of this binary, so
// every test starts on a database prepared by the install environment; the variable exists only to
// make the registration happen at static initialization.
auto* env = ::testing::AddGlobalTestEnvironment(new dbupdate::testing::InstallEnvironment);

class ContainerTasks : public ::testing::Test {
 protected:
  // The node is started once, before any test of this suite, and every test reuses it; a start
  // failure prints the node's log text.
  static void SetUpTestSuite() {
    node_ = new harness::TestNode({.own_network = true});
    ASSERT_TRUE(node_->Start()) << node_->LogText();
  }
  // The pooled SSH connection to "n1" is stopped before the node is deleted, so the pool keeps no
  // connection to a node that no longer exists.
  static void TearDownTestSuite() {
    sshpool::GetPool().StopConnection("n1");
    delete node_;
  }

  // Tables are emptied in this order: the log, task, volume and container rows go before the nodes
  // and users rows that they point at.
  void SetUp() override {
    for (const char* t : {"logs_vmaction", "tasks", "container_volumes", "containers", "nodes", "users"})
      ASSERT_TRUE(db::Exec(fmt::format("DELETE FROM {}", t))) << t;
    fs::remove_all(node_->StateDir() + "/incus");
    // The folders earlier tests' containers left on the node.
    ASSERT_TRUE(node_->Shell("rm -rf /home/* /srv/*-sockets"));
    // The nodes row keeps the node's private key only in its sealed form. If Encrypt fails, the
    // test stops here.
    auto sealed = services::Encrypt(node_->PrivateKeyPEM());
    ASSERT_TRUE(sealed);
    // The hostname 'n1' is the name that TearDownTestSuite stops the pooled connection by.
    // Provisioned always uses node id 1.
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (id, hostname, ip_address_public, ssh_user, ssh_port, ssh_privatekey) "
                         "VALUES (1, 'n1', ?, ?, ?, ?)",
                         node_->Address(), node_->User(), node_->Port(), *sealed));
    ASSERT_TRUE(db::Exec("INSERT INTO users (id, username, level) VALUES (7, 'alice', 'user')"));

    // The completion hooks must be registered before the engine runs a task, because they settle
    // the containers rows that each test checks after Finish.
    tasks::RegisterCompletionHooks();
    tasks::Options o;
    // Task logs go to a temporary directory that belongs to this fixture instance. Finish reads
    // the file named by the task id from it.
    o.log_dir = logs_.File("tasks");
    o.idle_pass = 200ms;
    engine_ = std::make_unique<tasks::Manager>(o);
    ASSERT_TRUE(engine_->Start());
    // Provision and the lifecycle functions submit their tasks through this hook. Routing it to
    // the engine makes them run for real; TearDown clears the hook before the engine is destroyed,
    // so no submission can reach a freed engine.
    services::SetTaskSubmitter([this](const tasks::AddTaskRequest& r) { return engine_->CreateTask(r); });
  }
  void TearDown() override {
    services::SetTaskSubmitter(nullptr);
    engine_.reset();
  }

  // The task's final status once its hook has run; its log is kept in log_.
  std::string Finish(int64_t id) {
    std::string status;
    // A row counts as done only when its finished column is nonzero and the engine no longer
    // returns the task from GetTask. A finished row that the engine still holds is not read yet.
    bool done = support::WaitUntil(
        [&] {
          auto row = db::Query("SELECT status, finished FROM tasks WHERE id = ?", id);
          if (!row || row->rows.empty() || row->rows[0][1].Int() == 0 || engine_->GetTask(id)) return false;
          status = row->rows[0][0].Text();
          return true;
        },
        240s);
    // The log is read even after a timeout, and it is empty when no file was written. The status
    // "timed out" matches no expected value, so the assertion fails and shows this log.
    log_ = base::ReadFile(logs_.File("tasks") + "/" + std::to_string(id)).value_or("");
    return done ? status : "timed out";
  }

  // This fixes node 1 and owner 7. A refusal comes back as "provision: <message>" rather than a
  // status, so ASSERT_EQ against "Complete" or "Failed" prints the reason.
  std::string Provisioned(ProvisionRequest req) {
    req.NodeID = 1;
    req.UserID = 7;
    auto r = Provision(req);
    if (!r) return "provision: " + r.error().message();
    return Finish(r->TaskID);
  }

  // An instance on the node that no row of the panel knows.
  void NodeInstance(const std::string& name) {
    fs::create_directories(node_->StateDir() + "/incus/instances");
    ASSERT_TRUE(base::WriteFileAtomic(Instance(name),
                                      R"({"status":"Running","address":"10.143.0.9","config":{}})", 0644));
  }
  std::string Instance(const std::string& name) { return node_->StateDir() + "/incus/instances/" + name + ".json"; }
  // This returns an empty object when the instance file is missing, which the tests use to mean
  // that nothing was launched.
  json::object InstanceState(const std::string& name) {
    auto text = base::ReadFile(Instance(name));
    if (!text) return {};
    return json::parse(*text).as_object();
  }
  // The node holds images:debian/13 with this fingerprint.
  void NodeImage(const std::string& fingerprint) {
    fs::create_directories(node_->StateDir() + "/incus");
    ASSERT_TRUE(base::WriteFileAtomic(
        node_->StateDir() + "/incus/images.json",
        R"([{"fingerprint":")" + fingerprint + R"(","aliases":[{"name":"images:debian/13"}]}])", 0644));
  }
  // Makes one verb of the stand-in refuse with text.
  void Refuse(const std::string& verb, const std::string& text) {
    // The fail directory lies under the state that SetUp removes, so a refusal lasts only until
    // the next test, or until a test removes the state itself.
    fs::create_directories(node_->StateDir() + "/incus/fail");
    ASSERT_TRUE(base::WriteFileAtomic(node_->StateDir() + "/incus/fail/" + verb, text, 0644));
  }

  // Cells are joined with "," and rows with ";". NULL prints as "NULL" and integers print as
  // decimals, so rows (cache,0) and (data,5) give "cache,0;data,5". A query error comes back as
  // text and fails the comparison visibly. The function is static so that capture-free lambdas can
  // call it.
  static std::string Row(const std::string& sql) {
    auto rows = db::Query(sql);
    if (!rows) return "error: " + rows.error().message();
    std::vector<std::string> out;
    for (auto& r : rows->rows) {
      std::vector<std::string> cells;
      for (auto& v : r)
        cells.push_back(v.IsNull() ? "NULL" : v.kind() == db::Value::Kind::kInt ? std::to_string(v.Int()) : v.Text());
      out.push_back(base::Join(cells, ","));
    }
    return base::Join(out, ";");
  }

  static inline harness::TestNode* node_ = nullptr;
  // gtest builds a new fixture for each test, so each test writes its task logs to its own
  // temporary directory.
  support::TempDir logs_;
  std::unique_ptr<tasks::Manager> engine_;
  std::string log_;
};

TEST_F(ContainerTasks, CreateLaunchesConfiguresAndAttachesVolumes) {
  // Another instance whose name ends in the new one's must not stop it.
  ASSERT_NO_FATAL_FAILURE(NodeInstance("myweb"));
  // The second volume has size 0. The row check below shows that this zero is stored as given.
  ASSERT_EQ(Provisioned({.Name = "web",
                         .Volumes = {{"data", "/srv/data", 1073741824, ""}, {"cache", "/var/cache", 0, ""}}}),
            "Complete")
      << log_;

  auto inst = InstanceState("web");
  ASSERT_FALSE(inst.empty()) << log_;
  EXPECT_EQ(Str(inst["image"]), "images:debian/13");
  EXPECT_EQ(Str(inst["pool"]), "tavrinx-pool");
  EXPECT_EQ(Str(inst["network"]), "incusbr0");
  EXPECT_EQ(Str(inst["status"]), "Running");
  auto& config = inst["config"].as_object();
  // The request sets no limits or security options, so these values are the ones provisioning
  // fills in by itself.
  for (auto [key, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"limits.cpu", "2"},
           {"limits.memory", "2GiB"},
           {"raw.idmap", "both 10000 10000"},
           {"security.privileged", "false"},
           {"security.nesting", "false"},
           {"environment.HOME", "/home/web"},
           {"security.syscalls.deny", "keyctl"}})
    EXPECT_EQ(Str(config[key]), want) << key;
  // Each attached volume appears as a device named "vol-" followed by the volume name, next to the
  // home and socket devices.
  for (const char* device : {"homedir", "app-sockets", "vol-data", "vol-cache"})
    EXPECT_TRUE(fs::exists(node_->StateDir() + "/incus/devices/web/" + device)) << device;
  // Volumes on the pool are named <volume>--ct<container_id>. For example, container 5's "data"
  // volume is data--ct5.
  const std::string id = Row("SELECT container_id FROM containers WHERE name = 'web'");
  auto data = base::ReadFile(node_->StateDir() + "/incus/volumes/tavrinx-pool/data--ct" + id);
  ASSERT_TRUE(data);
  EXPECT_EQ(Str(json::parse(*data).at("size")), "1073741824");
  EXPECT_EQ(Str(json::parse(*data).at("type")), "filesystem");

  EXPECT_EQ(Row("SELECT status, ip_address FROM containers WHERE name = 'web'"),
            "running," + std::string(inst["address"].as_string()));
  EXPECT_EQ(Row("SELECT v.name, v.container_path, v.incus_volume, v.size_bytes, v.source FROM container_volumes v "
                "JOIN containers c USING (container_id) ORDER BY v.name"),
            fmt::format("cache,/var/cache,cache--ct{0},0,manual;data,/srv/data,data--ct{0},1073741824,manual", id));
  // The other instance, whose name merely ends in "web", must still exist after the create.
  EXPECT_TRUE(fs::exists(Instance("myweb")));
}

// res1's "ab" with volume "c-d" and res2's "ab-c" with volume "d" once
// both got the node's volume ab-c-d; now each gets a volume of its own.
TEST_F(ContainerTasks, VolumesOfTwoContainersNeverMeet) {
  // A second owner makes the two containers belong to different users.
  ASSERT_TRUE(db::Exec("INSERT INTO users (id, username, level) VALUES (8, 'bob', 'user')"));
  ASSERT_EQ(Provisioned({.Name = "ab", .Volumes = {{"c-d", "/srv/data", 0, ""}}}), "Complete") << log_;
  // This calls Provision directly, because Provisioned always sets owner 7.
  auto second = Provision({.NodeID = 1, .UserID = 8, .Name = "ab-c", .Volumes = {{"d", "/srv/data", 0, ""}}});
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(Finish(second->TaskID), "Complete") << log_;

  // This returns the pool volume that a device file attaches, or a text naming the device when the
  // file is missing.
  auto source = [&](const std::string& device) {
    auto text = base::ReadFile(node_->StateDir() + "/incus/devices/" + device);
    return text ? Str(json::parse(*text).at("source")) : "missing " + device;
  };
  EXPECT_NE(source("ab/vol-c-d"), source("ab-c/vol-d"));
  // Exactly two volume files must exist on the pool, one for each container.
  size_t volumes = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(node_->StateDir() + "/incus/volumes/tavrinx-pool"))
    ++volumes;
  EXPECT_EQ(volumes, 2u);
  EXPECT_EQ(Row("SELECT COUNT(DISTINCT incus_volume) FROM container_volumes"), "2");
  // Each container's row must name the volume that its own device attaches. Because the container
  // id is in the name, for example c-d--ct1 and d--ct2, the two never coincide.
  EXPECT_EQ(Row("SELECT c.name || ':' || v.incus_volume FROM container_volumes v JOIN containers c USING "
                "(container_id) ORDER BY c.name"),
            "ab:" + source("ab/vol-c-d") + ";ab-c:" + source("ab-c/vol-d"));
}

// A new container owns no volume yet: a volume of the name its own would
// take that stands on the node already (or one of the older name) is never
// attached as its own.
TEST_F(ContainerTasks, CreateNeverTakesAVolumeThatStandsOnTheNode) {
  // This predicts the next container_id: the larger of the table's AUTOINCREMENT sequence and its
  // highest existing id, plus one. For example, sequence 12 with no rows gives 13. The test can
  // then place the volume the new container would take before the create runs.
  auto next = db::Get<int64_t>(
      "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'containers'), 0), "
      "(SELECT COALESCE(MAX(container_id), 0) FROM containers)) + 1");
  ASSERT_TRUE(next);
  fs::create_directories(node_->StateDir() + "/incus/volumes/tavrinx-pool");
  // Both names are placed on the pool: "web-data" in the older <container>-<volume> form, and the
  // current data--ct<id> form.
  for (const std::string& name : {std::string("web-data"), "data--ct" + std::to_string(*next)})
    ASSERT_TRUE(base::WriteFileAtomic(node_->StateDir() + "/incus/volumes/tavrinx-pool/" + name,
                                      R"({"type": "filesystem"})", 0644));
  EXPECT_EQ(Provisioned({.Name = "web", .Volumes = {{"data", "/srv/data", 0, ""}}}), "Failed") << log_;
  // The failed row keeps the predicted id, which confirms that the prepared volume was the one the
  // create would name.
  EXPECT_EQ(Row("SELECT container_id FROM containers WHERE name = 'web'"), std::to_string(*next));
  EXPECT_NE(log_.find("storage volume create data--ct" + std::to_string(*next) + " failed"), std::string::npos) << log_;
  EXPECT_FALSE(fs::exists(node_->StateDir() + "/incus/devices/web/vol-data"));
  // No volume row is written for a volume that the create could not make.
  EXPECT_EQ(Row("SELECT COUNT(*) FROM container_volumes"), "0");
}

// The home and socket folders mounted into a new container are made for
// it: a VM's home (its config disk, its console login's keys), a node
// account's, or one a deleted container left, is never mounted, and the
// name of a node account is refused.
TEST_F(ContainerTasks, CreateNeverMountsAHomeThatIsNotItsOwn) {
  // Each case gives the container name, the shell setup that puts something of that name on the
  // node, and the text the task log must contain.
  struct Case {
    std::string name, setup, log;
  } cases[] = {
      {"vmx", "useradd -m -d /home/vmx vmx && echo secret > /home/vmx/config.img",
       "an account named vmx already exists on the node"},
      {"old", "mkdir /home/old && echo secret > /home/old/config.img", "/home/old already exists on the node"},
      {"gone", "mkdir /srv/gone-sockets", "/srv/gone-sockets already exists on the node"},
      {"svc", "useradd -M -d /var/lib/svc svc", "an account named svc already exists on the node"},
  };
  const size_t seen = node_->Calls("incus").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Appending "&& echo ok" means that "ok\n" proves every command of the setup succeeded.
    ASSERT_EQ(node_->Shell(c.setup + " && echo ok").value_or(""), "ok\n");
    EXPECT_EQ(Provisioned({.Name = c.name}), "Failed") << log_;
    EXPECT_NE(log_.find(c.log), std::string::npos) << log_;
    EXPECT_EQ(Row("SELECT status FROM containers WHERE name = '" + c.name + "'"), "failed");
    EXPECT_FALSE(fs::exists(Instance(c.name))) << "nothing was launched";
    EXPECT_FALSE(fs::exists(node_->StateDir() + "/incus/devices/" + c.name + "/homedir"));
  }
  auto calls = node_->Calls("incus");
  // Any call with no arguments, or whose first argument is not "launch", passes. A single launch
  // call fails the test and prints its arguments.
  for (size_t i = seen; i < calls.size(); ++i)
    EXPECT_TRUE(calls[i].args.empty() || calls[i].args[0] != "launch") << base::Join(calls[i].args, " ");
  EXPECT_EQ(node_->Shell("cat /home/vmx/config.img /home/old/config.img").value_or(""), "secret\nsecret\n");
  // Deleting the refused containers leaves what was never theirs.
  for (const auto& c : cases) {
    // An empty actor is passed here, as in the other delete calls of this suite.
    auto del = DeleteAsync(c.name, "");
    ASSERT_TRUE(del) << del.error().message();
    EXPECT_EQ(Finish(del->Task.ID), "Complete") << log_;
  }
  EXPECT_EQ(node_->Shell("cat /home/vmx/config.img /home/old/config.img && test -d /srv/gone-sockets && echo ok")
                .value_or(""),
            "secret\nsecret\nok\n");
}

// A deleted container's folders go with it, whether the delete removed
// the instance or found it gone already, so its name can be created again
// and the new container's home holds nothing of the old one's. A delete
// that fails leaves them to the instance that still mounts them, and the
// home of a node account of the name (a VM's, where an older panel let a
// VM and a container share it) is the account's.
TEST_F(ContainerTasks, DeleteFreesTheNameOnTheNode) {
  // ls -A prints a header for each folder and nothing for an empty one. Two empty folders
  // therefore give "/home/web:\n\n/srv/web-sockets:\n", while a missing folder gives an error
  // line.
  const std::string folders = "ls -A /home/web /srv/web-sockets 2>&1";
  struct Case {
    std::string name;
    bool drop_instance, refuse_delete, account;
    std::string status;
  } cases[] = {
      {"delete removes the instance", false, false, false, "Complete"},
      {"instance gone already", true, false, false, "Complete"},
      {"delete fails", false, true, false, "Failed"},
      {"home of a node account", false, false, true, "Complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(node_->Shell("userdel web 2>/dev/null; rm -rf /home/web /srv/web-sockets"));
    ASSERT_TRUE(db::Exec("DELETE FROM containers"));
    fs::remove_all(node_->StateDir() + "/incus");
    ASSERT_EQ(Provisioned({.Name = "web"}), "Complete") << log_;
    // The planted file marks the first container's home. The last check shows whether a later
    // container still sees it.
    ASSERT_EQ(node_->Shell("echo old > /home/web/secret && echo ok").value_or(""), "ok\n");
    // Removing the instance file makes the delete find the instance already gone.
    if (c.drop_instance) fs::remove(Instance("web"));
    if (c.refuse_delete) {
      ASSERT_NO_FATAL_FAILURE(Refuse("delete", "Error: Failed to delete"));
    }
    if (c.account) {
      // The account is created without a home (-M) and pointed at the container's existing home,
      // so that folder now belongs to an account.
      ASSERT_EQ(node_->Shell("useradd -M -d /home/web web && echo ok").value_or(""), "ok\n");
    }
    auto del = DeleteAsync("web", "");
    ASSERT_TRUE(del) << del.error().message();
    EXPECT_EQ(Finish(del->Task.ID), c.status) << log_;
    // For a refused delete, both folders stay. For the account case, the home with its file stays
    // but the socket folder is removed, which is why "" is expected there.
    if (c.refuse_delete || c.account) {
      EXPECT_EQ(node_->Shell("cat /home/web/secret && echo ok").value_or(""), "old\nok\n");
      EXPECT_EQ(node_->Shell("test -d /srv/web-sockets && echo kept").value_or(""), c.account ? "" : "kept\n");
      // The account is removed before the next case. These cases skip the re-create below because
      // the folders still exist.
      ASSERT_TRUE(node_->Shell("userdel web 2>/dev/null; true"));
      continue;
    }
    EXPECT_EQ(node_->Shell("test -e /home/web || test -e /srv/web-sockets || echo gone").value_or(""), "gone\n");
    ASSERT_EQ(Provisioned({.Name = "web"}), "Complete") << log_;
    // The re-created container's folders exist and are empty, so nothing of the first container's
    // home survived.
    EXPECT_EQ(node_->Shell(folders).value_or(""), "/home/web:\n\n/srv/web-sockets:\n") << "nothing of the first";
  }
}

// A create that fails once it made its folders removes them with its
// instance, so a retry of the name is not refused for them.
TEST_F(ContainerTasks, FailedCreateRemovesItsFoldersAndARetrySucceeds) {
  auto next = db::Get<int64_t>(
      "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'containers'), 0), "
      "(SELECT COALESCE(MAX(container_id), 0) FROM containers)) + 1");
  ASSERT_TRUE(next);
  // This is the volume name the new container would take, placed on the pool beforehand so that
  // the storage step fails after the folders were made.
  const std::string taken = node_->StateDir() + "/incus/volumes/tavrinx-pool/data--ct" + std::to_string(*next);
  fs::create_directories(node_->StateDir() + "/incus/volumes/tavrinx-pool");
  ASSERT_TRUE(base::WriteFileAtomic(taken, R"({"type": "filesystem"})", 0644));
  ASSERT_EQ(Provisioned({.Name = "web", .Volumes = {{"data", "/srv/data", 0, ""}}}), "Failed") << log_;
  ASSERT_NE(log_.find("storage volume create"), std::string::npos) << log_;
  EXPECT_FALSE(fs::exists(Instance("web")));
  EXPECT_EQ(node_->Shell("test -e /home/web || test -e /srv/web-sockets || echo gone").value_or(""), "gone\n");

  // The failed row still holds the name on node 1, and Provision refuses a name that is already on
  // the node. The row is removed so that only folders left on the node could block the retry.
  ASSERT_TRUE(db::Exec("DELETE FROM containers WHERE name = 'web'"));
  EXPECT_EQ(Provisioned({.Name = "web"}), "Complete") << log_;
  EXPECT_TRUE(fs::exists(node_->StateDir() + "/incus/devices/web/homedir"));
}

TEST_F(ContainerTasks, CreateStopsAtAnInstanceOfTheSameNameAndLeavesIt) {
  ASSERT_NO_FATAL_FAILURE(NodeInstance("api"));
  EXPECT_EQ(Provisioned({.Name = "api"}), "Failed") << log_;
  EXPECT_NE(log_.find("container \"api\" already exists"), std::string::npos) << log_;
  EXPECT_EQ(Row("SELECT status FROM containers WHERE name = 'api'"), "failed");
  EXPECT_EQ(Str(InstanceState("api")["address"]), "10.143.0.9") << "the instance that stood there is untouched";
}

TEST_F(ContainerTasks, FailedCreateRemovesTheInstanceItLaunched) {
  struct Case {
    std::string name, verb, error, log;
  } cases[] = {
      {"restart fails", "restart", "Error: Failed to restart", "restart failed"},
      // Only a pool of exactly that name counts, not "tavrinx-pool".
      {"pool missing", "", "", "storage pool \"pool\" not found on node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(node_->StateDir() + "/incus");
    if (!c.verb.empty()) {
      ASSERT_NO_FATAL_FAILURE(Refuse(c.verb, c.error));
    }
    std::string name = c.verb.empty() ? "db" : "cache";
    // The restart case uses the default pool, given as an empty string. The pool case names
    // "pool", which the node lacks even though it holds a pool whose name ends in it.
    EXPECT_EQ(Provisioned({.Name = name, .StoragePool = c.verb.empty() ? "pool" : ""}), "Failed") << log_;
    EXPECT_NE(log_.find(c.log), std::string::npos) << log_;
    EXPECT_EQ(Row("SELECT status FROM containers WHERE name = '" + name + "'"), "failed");
    EXPECT_FALSE(fs::exists(Instance(name)));
  }
}

TEST_F(ContainerTasks, LifecycleTasksSettleTheRow) {
  ASSERT_EQ(Provisioned({.Name = "app"}), "Complete") << log_;
  std::string ip(InstanceState("app")["address"].as_string());
  using Op = base::Result<LifecycleActionResult> (*)(const std::string&, const std::string&);
  struct Case {
    std::string name;
    Op op;
    std::string status, node_status, row;
  } cases[] = {
      {"stop", StopAsync, "Complete", "Stopped", "stopped"},
      {"start", StartAsync, "Complete", "Running", "running," + ip},
      {"start while running", StartAsync, "Failed", "Running", "running," + ip},
      {"restart", RestartAsync, "Complete", "Running", "running," + ip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.op("app", "bob");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Finish(r->Task.ID), c.status) << log_;
    EXPECT_EQ(Str(InstanceState("app")["status"]), c.node_status);
    // A row value without a comma gains the ip. For example, "stopped" becomes "stopped,<ip>",
    // which shows that stopping keeps the address in the row.
    std::string want = c.row.find(',') == std::string::npos ? c.row + "," + ip : c.row;
    EXPECT_EQ(Row("SELECT status, ip_address FROM containers WHERE name = 'app'"), want);
  }

  auto del = DeleteAsync("app", "");
  ASSERT_TRUE(del);
  EXPECT_EQ(Finish(del->Task.ID), "Complete") << log_;
  EXPECT_EQ(Row("SELECT count(*) FROM containers"), "0");
  EXPECT_FALSE(fs::exists(Instance("app")));
  // Every call is audited, including the start that failed while the container was running. The
  // delete gets its own action text.
  EXPECT_EQ(Row("SELECT object, action FROM logs_vmaction ORDER BY id"),
            "app,Stop container: app;app,Start container: app;app,Start container: app;app,Restart container: app;"
            "app,Delete container via API");
}

// A row left from before names were checked ("--all") is refused by name,
// and acted on by its id its name is still never read as an option: the
// node's other instances, anyone's, are not touched.
TEST_F(ContainerTasks, ANameLikeAnOptionReachesNoOtherInstance) {
  ASSERT_NO_FATAL_FAILURE(NodeInstance("theirs"));
  ASSERT_TRUE(
      base::WriteFileAtomic(Instance("parked"), R"({"status":"Stopped","address":"10.143.0.8","config":{}})", 0644));
  // The row is inserted directly, bypassing the name check that Provision applies.
  auto ins = db::Exec("INSERT INTO containers (node_id, user_id, name, status) VALUES (1, 7, '--all', 'running')");
  ASSERT_TRUE(ins);

  // Each by-name operation is refused as not found, before any task is queued.
  for (auto op : {StopAsync, StartAsync, RestartAsync, DeleteAsync}) {
    auto r = op("--all", "bob");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrContainerNotFound)) << r.error().message();
  }
  // By id the task is queued. Its stop step fails because no instance of that name exists, and the
  // other two instances keep their status.
  auto r = RestartByIDAsync(ins->last_insert_id, "bob");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Finish(r->Task.ID), "Failed") << log_;
  EXPECT_NE(log_.find("incus stop failed"), std::string::npos) << log_;
  EXPECT_EQ(Str(InstanceState("theirs")["status"]), "Running");
  EXPECT_EQ(Str(InstanceState("parked")["status"]), "Stopped");
}

TEST_F(ContainerTasks, DeleteTrustsOnlyTheNodesOwnNotFound) {
  // Both rows are written directly, and neither has an instance on the node at this point.
  for (const char* name : {"gone", "kept"})
    ASSERT_TRUE(db::Exec("INSERT INTO containers (node_id, user_id, name, status) VALUES (1, 7, ?, 'running')", name));

  // The instance is gone: the task completes after a NotFound stage.
  auto gone = DeleteAsync("gone", "");
  ASSERT_TRUE(gone);
  EXPECT_EQ(Finish(gone->Task.ID), "Complete") << log_;
  EXPECT_NE(log_.find("> NotFound"), std::string::npos) << log_;
  EXPECT_EQ(Row("SELECT name FROM containers"), "kept");

  // The node cannot say: the task fails and the row stays.
  ASSERT_NO_FATAL_FAILURE(NodeInstance("kept"));
  // The info verb fails with an error that is not a not-found answer, so the delete cannot tell
  // whether the instance exists.
  ASSERT_NO_FATAL_FAILURE(Refuse("info", "Error: Get \"http://unix.socket/1.0\": dial unix: connection refused"));
  auto kept = DeleteAsync("kept", "");
  ASSERT_TRUE(kept);
  EXPECT_EQ(Finish(kept->Task.ID), "Failed") << log_;
  EXPECT_NE(log_.find("connection refused"), std::string::npos) << log_;
  // The row stays with its status unchanged.
  EXPECT_EQ(Row("SELECT name, status FROM containers"), "kept,running");
}

TEST_F(ContainerTasks, ImageUpdateRecordsTheFingerprintOrTheFailure) {
  // The row starts with an old fingerprint and a recorded failure time of 5. A successful update
  // must replace the first and clear the second.
  ASSERT_TRUE(db::Exec(
      "INSERT INTO containers (container_id, node_id, user_id, name, status, image, image_fingerprint, "
      "last_image_pull_failed_at) VALUES (30, 1, 7, 'web', 'running', 'images:debian/13', 'old', 5)"));
  ASSERT_NO_FATAL_FAILURE(NodeImage("f00dcafe"));
  (void)node_->Shell("rm -f /tmp/tavrinx-image-refresh.out");

  auto ok = UpdateImageAsync(30, "");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(Finish(ok->Task.ID), "Complete") << log_;
  auto row = db::Query(
      "SELECT image_fingerprint, last_image_pull_at, last_image_pull_failed_at FROM containers WHERE "
      "container_id = 30");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->rows[0][0].Text(), "f00dcafe") << log_;
  EXPECT_GT(row->rows[0][1].Int(), 0);
  EXPECT_TRUE(row->rows[0][2].IsNull());
  auto saved = node_->Shell("ls /tmp | grep tavrinx-image-refresh");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, "tavrinx-image-refresh.out\n") << "the run's own file became the fixed one";

  ASSERT_NO_FATAL_FAILURE(Refuse("image-refresh", "Error: The remote isn't reachable"));
  auto bad = UpdateImageAsync(30, "");
  ASSERT_TRUE(bad);
  EXPECT_EQ(Finish(bad->Task.ID), "Failed") << log_;
  EXPECT_NE(log_.find("incus image refresh failed"), std::string::npos) << log_;
  // After the failed refresh, the fingerprint from the earlier success stays and a failure time is
  // set. The comparison "> 0" prints as 1.
  EXPECT_EQ(Row("SELECT image_fingerprint, last_image_pull_failed_at > 0 FROM containers"), "f00dcafe,1");
}

// The nightly refresh on a short interval, its commands answered by the
// node's stand-in, with a clock that reads 04:00.
TEST_F(ContainerTasks, NightlyRefreshRecordsTheNodesFingerprint) {
  ASSERT_TRUE(config::Shared().Set("incus_path", "incus")) << "the stand-in is on the node's PATH";
  // Only row 40 has auto_update set. Row 41 must come through the nightly pass untouched.
  ASSERT_TRUE(db::Exec(
      "INSERT INTO containers (container_id, node_id, user_id, name, status, image, auto_update) VALUES "
      "(40, 1, 7, 'web', 'running', 'images:debian/13', 1), (41, 1, 7, 'db', 'running', 'images:debian/13', 0)"));
  ASSERT_NO_FATAL_FAILURE(NodeImage("beef01"));
  // This builds today's local date at 04:00:00. tm_isdst = -1 lets mktime decide whether daylight
  // saving applies, so the result is 04:00 local time on either side of a change.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = 4;
  tm.tm_min = 0;
  tm.tm_isdst = -1;
  int64_t four = std::mktime(&tm);

  std::stop_source stop;
  // The ticker runs every 50ms against a clock that always returns that instant.
  container::StartAutoUpdateTicker(stop.get_token(), {.interval = 50ms, .clock = [four] { return four; }});
  EXPECT_TRUE(support::WaitUntil(
      [] { return Row("SELECT image_fingerprint FROM containers WHERE container_id = 40") == "beef01"; }, 120s));
  stop.request_stop();
  // The ticker must have stopped before row 41 is read, so no later pass can change it after the
  // check.
  ASSERT_TRUE(support::WaitUntil([] { return !container::AutoUpdateTickerRunning(); }, 120s));
  EXPECT_EQ(Row("SELECT image_fingerprint, last_image_pull_at IS NULL FROM containers WHERE container_id = 41"),
            "NULL,1");
  bool refreshed = false;
  // The refresh must have been called with "--" before the image name, in exactly this argument
  // order.
  for (const auto& call : node_->Calls("incus"))
    if (call.args == std::vector<std::string>{"image", "refresh", "--", "images:debian/13"}) refreshed = true;
  EXPECT_TRUE(refreshed);
  ASSERT_TRUE(config::Shared().Set("incus_path", ""));
}

}  // namespace
}  // namespace containerops
