// The completion hooks against a real installation's database: one row per
// hook and final status, with the rows each must leave and the events it
// must publish. The container hooks' node commands go to a private sshd
// whose PATH holds a stand-in incus.
#include "panel/services/tasks/hooks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/node/ssh/sshpool.h"
#include "panel/services/node_command.h"
#include "panel/services/secrets.h"
#include "panel/services/tasks/descriptions.h"
#include "panel/services/tasks/manager.h"
#include "panel/services/tasks/template_queue.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "tests/harness/test_node.h"
#include "tests/support/support.h"

namespace tasks {
namespace {

// Every Manager here reads its clock from this value, so each timestamp a hook writes (vm action
// log dates, verification times, volume creation times, backup metric times, image pull times) is
// compared against exactly 1700000000.
constexpr int64_t kNow = 1700000000;
// The id of the task each case runs. Reset seeds a tasks row with this id ('In Progress', owner
// u1, node n1) and ties iso row 3 to it, and the task's log file is named by it under the log
// directory.
constexpr int64_t kTaskID = 500;

// Stand-in for the node's container tool: every call is written down, one
// line of arguments joined by "|"; "info" prints the state file the test
// left for that name (the last word, after "--"), "delete" fails when told to.
constexpr const char* kIncus = R"SH(
echo "$(IFS='|'; echo "$*")" >> "$STANDIN_STATE/incus.log"
case "$1" in
  info)
    f="$STANDIN_STATE/info-${*: -1}.json"
    [ -f "$f" ] || { echo "Error: Instance not found" >&2; exit 1; }
    cat "$f" ;;
  delete)
    [ -f "$STANDIN_STATE/delete-fails" ] && { echo "Error: busy" >&2; exit 1; }
    exit 0 ;;
esac
)SH";

// Stand-in for the node's rm: written down in the same log, after the
// container tool's calls, and never run, so no test removes the machine's
// own files.
constexpr const char* kRm = R"SH(echo "rm|$(IFS='|'; echo "$*")" >> "$STANDIN_STATE/incus.log")SH";

constexpr const char* kInfoEth0 =
    R"({"name":"c1","state":{"status":"Running","network":{)"
    R"("lo":{"addresses":[{"family":"inet","address":"127.0.0.1"}]},)"
    R"("eth0":{"addresses":[{"family":"inet6","address":"fd42::5"},{"family":"inet","address":"10.1.2.3"}]}}}})";

// One query run after the hook, with the text Dump must give for it. An empty want means the query
// returns no rows.
struct Check {
  std::string sql = {};  // rows become "a,b;c,d", NULL cells "NULL"
  std::string want = {};
};

// One hook run: the task's fields, what the world holds before it, and everything that must hold
// after. The default server "n1" matches the hostname of the only node row Reset inserts.
struct Case {
  std::string name = {};
  // status is the final status the hook sees (kComplete, kFailed or kCancelled). RunCase also
  // asserts that the hook leaves it unchanged.
  std::string type = {}, desc = {}, owner = {}, server = "n1", status = {};
  // vars is the JSON the task carried for its hook, and may be empty or not JSON at all. cmd is
  // the task's script text, which the migration hook reads.
  std::string vars = {}, cmd = {};
  std::vector<std::string> log = {};    // finishedLog, each line with its newline
  std::vector<std::string> setup = {};  // extra statements before the hook
  std::string logfile = {};             // the task's log file, when set
  std::vector<Check> checks = {};
  // Compared whole and in order with what was published. An empty list therefore demands that no
  // event was published at all.
  std::vector<std::string> events = {};  // "event|filter|data"
  // Compared with the whole call log on the node. An empty string means the node ran neither
  // command, because the log file is then never created.
  std::string incus = {};                // the stand-ins' call log
  std::string node_info = {};            // what the node's "incus info" prints for c1
  bool delete_fails = false;             // the node's "incus delete" fails
  // When left empty, subjects are not checked, so only cases that give them test who an event is
  // about.
  std::vector<std::string> abouts = {};  // whose each event is (About), when given
};

// An event's subject as the cases write it.
std::string About(const acl::EventSubject& s) {
  // Renders a subject in the words the cases use, so one string comparison covers both the kind
  // and the identity carried with it.
  switch (s.kind) {
    case acl::EventSubject::Kind::kAnyone:
      return "anyone";
    case acl::EventSubject::Kind::kVM:
      // A VM subject can arrive without its record. It then gets its own text, so a case can tell
      // that apart from a VM whose owner is simply empty.
      return s.vm ? "vm " + s.vm->Username + " of " + s.vm->Owner : "vm without record";
    case acl::EventSubject::Kind::kContainer:
      // Only the owner's user id is shown. The unknown-container case expects 0 here.
      return "container of " + std::to_string(s.container_owner);
    case acl::EventSubject::Kind::kNodes:
      return "nodes";
  }
  // Reached only if kind holds a value outside the enumerators handled above.
  return "?";
}

// Suite-wide resources (installation database, SSH-reachable node, connection pool, node shell)
// are built once. Each test gets a fresh Manager, and each case gets freshly reset rows.
class HooksTest : public ::testing::Test {
 protected:
  // The order matters. The database and node come first, then the two scripts on the node's PATH,
  // then the pool and the shell that node commands go through, and the hooks are registered last.
  // A failed ASSERT here only leaves this function.
  static void SetUpTestSuite() {
    // The installation is started with a single configuration line that sets its domain.
    install_ = new dbupdate::testing::Install("domain = panel.test\n");
    ASSERT_NO_FATAL_FAILURE(install_->Start());
    node_ = new harness::TestNode();
    ASSERT_TRUE(node_->Start()) << node_->LogText();
    ASSERT_TRUE(node_->AddStandIn("incus", kIncus));
    ASSERT_TRUE(node_->AddStandIn("rm", kRm));
    pool_ = new sshpool::Pool(sshpool::DefaultOptions());
    shell_ = new services::PoolShell(*pool_);
    // A process-wide setting: every node command a hook issues from here on goes through this
    // shell, and so over SSH to the test node.
    services::SetNodeShell(shell_);
    // Registered once for the suite. RunCase then only checks, through HookName, that the case's
    // type and description select one of these hooks.
    RegisterCompletionHooks();
  }
  // Undone in reverse order. The global shell is cleared before the object it points to is
  // deleted, and the pool outlives the shell that was built on it.
  static void TearDownTestSuite() {
    services::SetNodeShell(nullptr);
    delete shell_;
    delete pool_;
    delete node_;
    delete install_;
  }

  // Each test gets a Manager whose clock is fixed at kNow and whose task logs live in the
  // installation's tasks directory, the place RunCase writes a case's log file.
  void SetUp() override {
    Options o;
    o.clock = [] { return kNow; };
    o.log_dir = (install_->dir / "tasks").string();
    ASSERT_TRUE(base::MakeDirs(o.log_dir, 0700));
    m_ = std::make_unique<Manager>(o);
    // Every publication is recorded as "event|filter|data" together with its rendered subject,
    // under mu_, because RunCase reads both vectors under the same lock.
    m_->SetBroadcast([this](const std::string& ev, const boost::json::value& data, const std::string& filter,
                            const acl::EventSubject& about) {
      std::lock_guard lock(mu_);
      events_.push_back(fmt::format("{}|{}|{}", ev, filter, boost::json::serialize(data)));
      abouts_.push_back(About(about));
    });
    // The VM deletion statistics hook is global. Writing its call into events_ lets kDeletedEvents
    // check that it runs, and that it runs after vm_deleted is published.
    SetVMDeleteStatsHook([this](const std::string& vm) -> base::Status {
      std::lock_guard lock(mu_);
      events_.push_back("stats hook|" + vm);
      return {};
    });
  }
  // Cleared so the global hook never outlives the fixture whose this it captured.
  void TearDown() override { SetVMDeleteStatsHook(nullptr); }

  // The same rows before every case.
  void Reset() {
    // The tables the hooks touch, all emptied before every case. container_volumes goes before
    // containers and containers before nodes, so rows that name another table's row are removed
    // first.
    for (const char* t : {"ip_addresses", "ipv6", "logs_vmaction", "vm_disks", "vm", "session", "tasks", "reset_pw",
                          "ports", "api", "vm_cpupin", "migration_disks", "backups", "backup_metrics",
                          "template_status", "isos", "container_volumes", "containers", "nodes"})
      ASSERT_TRUE(db::Exec(fmt::format("DELETE FROM {}", t))) << t;
    // Clears the node's call log, info files and delete-fails flag, so nothing a previous case
    // left on the node can answer for this one.
    std::filesystem::remove_all(node_->StateDir());
    std::filesystem::create_directories(node_->StateDir());
    // Removes the task's log file, so one exists only when the case gives logfile.
    std::filesystem::remove(install_->dir / "tasks" / std::to_string(kTaskID));

    // The node's private key is stored sealed, as the nodes table keeps it. The hooks must unseal
    // it to reach the node over SSH.
    auto sealed = services::Encrypt(node_->PrivateKeyPEM());
    ASSERT_TRUE(sealed);
    // Rows chosen to catch matching that is too broad. ip 'u2x' must survive u1's deletion, disk 9
    // is u2's but shares u1's file name, backup 41 is u9's but shares snap-1.img with 42, template
    // rows span two arches and two nodes, and only iso 3 belongs to task 500. u1 starts with
    // status_arp 1, u2 with backup_retention 0.
    std::vector<std::string> rows = {
        "INSERT INTO vm (username, node, status, status_arp) VALUES ('u1', 'n1', 'stopped', 1)",
        "INSERT INTO vm (username, node, status, backup_retention) VALUES ('u2', 'n1', 'stopped', 0)",
        "INSERT INTO ip_addresses (vm, ip) VALUES ('u1', '10.0.0.5'), ('u1', '10.0.0.6'), ('u2x', '10.0.0.9')",
        "INSERT INTO ipv6 (vm, ip, cidr) VALUES ('u1', '2001:db8::', 64)",
        "INSERT INTO vm_disks (id, owner, size, dir, file, disk_type) VALUES (7, 'u1', 10240, '/dev/vg0', 'u1-os', "
        "'OS'),"
        " (8, 'u1', 5120, '/dev/vg0', 'u1-data', 'D'), (9, 'u2', 5120, '/dev/vg0', 'u1-data', 'D')",
        "INSERT INTO session (id, username) VALUES ('s1', 'u1'), ('s2', 'admin')",
        "INSERT INTO tasks (id, owner, node, status, task_type) VALUES (500, 'u1', 'n1', 'In Progress', 'vm'),"
        " (501, 'u1', 'n1', 'Complete', 'vm'), (502, 'u2', 'n1', 'Complete', 'vm')",
        "INSERT INTO reset_pw (username) VALUES ('u1')",
        "INSERT INTO ports (owner, port) VALUES ('u1', 2222)",
        "INSERT INTO api (owner, api_key) VALUES ('u1', 'k')",
        "INSERT INTO vm_cpupin (owner, vcpu) VALUES ('u1', 0)",
        "INSERT INTO migration_disks (id, owner, src, dst) VALUES (7, 'u1', '/dev/vg0', '/dev/vg9'),"
        " (8, 'u1', '/dev/vg0', '/dev/vg8'), (9, 'u2', '/dev/vg0', '/dev/vg7')",
        "INSERT INTO backups (id, owner, filename, backup_type, node) VALUES (41, 'u9', 'snap-1.img', 'snapshot', "
        "'n1'),"
        " (42, 'u1', 'snap-1.img', 's3', 'n1'), (43, 'u1', 'old.img', 'snapshot', 'n1')",
        "INSERT INTO template_status (name, node, arch, status) VALUES ('debian-12', 'n1', 'amd64', 'downloading'),"
        " ('debian-12', 'n1', 'arm64', 'downloading'), ('debian-12', 'n2', 'amd64', 'downloading')",
        "INSERT INTO isos (id, filename, node, owner, uploaded, task_id) VALUES (3, 'x.iso', 'n1', 'alice', 1, 500),"
        " (4, 'y.iso', 'n1', 'alice', 1, 77)",
    };
    for (auto& sql : rows) ASSERT_TRUE(db::Exec(sql)) << sql;
    // Node id 1 is named 'n1', the task's default server, and points at the test node's own
    // address, user and port.
    ASSERT_TRUE(
        db::Exec("INSERT INTO nodes (id, hostname, ip_address_public, ssh_user, ssh_port, ssh_privatekey) "
                 "VALUES (1, 'n1', ?, ?, ?, ?)",
                 node_->Address(), node_->User(), node_->Port(), *sealed));
    // Containers need a user id, so the first user the installation already holds is borrowed. The
    // ASSERT fails the case if there is none.
    auto user = db::Get<int64_t>("SELECT id FROM users ORDER BY id LIMIT 1");
    ASSERT_TRUE(user);
    ASSERT_TRUE(
        db::Exec("INSERT INTO containers (container_id, node_id, user_id, name, status, ip_address) VALUES "
                 "(21, 1, ?, 'c1', 'pending', '10.9.9.9'), (22, 1, ?, 'c2', 'running', '10.9.9.8')",
                 *user, *user));
    // c1's existing 'data' volume. The create-complete case expects this row to take the new path
    // and size from the task but keep source 'import' and created_at 5, while the new 'logs' row
    // gets source 'manual' and created_at kNow.
    ASSERT_TRUE(
        db::Exec("INSERT INTO container_volumes (container_id, name, container_path, incus_volume, size_bytes,"
                 " source, created_at) VALUES (21, 'data', '/old', 'c1-data', 1, 'import', 5)"));
    // Cleared last, so anything published while rows were being seeded does not count against the
    // case.
    std::lock_guard lock(mu_);
    events_.clear();
    abouts_.clear();
  }

  // Renders a result as "a,b;c,d", with NULL cells as "NULL" and other kinds as "?". No rows gives
  // "". A failed query gives "error: " and its message, so a mistyped check fails and shows why.
  static std::string Dump(const std::string& sql) {
    auto rows = db::Query(sql);
    if (!rows) return "error: " + rows.error().message();
    std::vector<std::string> out;
    for (auto& row : rows->rows) {
      std::vector<std::string> cells;
      for (auto& v : row) {
        switch (v.kind()) {
          case db::Value::Kind::kNull:
            cells.push_back("NULL");
            break;
          case db::Value::Kind::kInt:
            cells.push_back(std::to_string(v.Int()));
            break;
          case db::Value::Kind::kText:
            cells.push_back(v.Text());
            break;
          default:
            cells.push_back("?");
        }
      }
      out.push_back(base::Join(cells, ","));
    }
    return base::Join(out, ";");
  }

  // A case runs in this order: Reset, the case's own statements, the node's files, the task log,
  // then the hook, then every check. Each ASSERT stops only the current case.
  void RunCase(const Case& c) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Reset());
    for (auto& sql : c.setup) ASSERT_TRUE(db::Exec(sql)) << sql;
    // The script reads info-<last argument>.json, so this answers only for the name c1.
    if (!c.node_info.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(node_->StateDir() + "/info-c1.json", c.node_info, 0644));
    }
    // Only the file's presence matters to the script, so it is written empty.
    if (c.delete_fails) {
      ASSERT_TRUE(base::WriteFileAtomic(node_->StateDir() + "/delete-fails", "", 0644));
    }
    if (!c.logfile.empty()) {
      // The task log lives at <log_dir>/<task id>, the directory given to the Manager in SetUp.
      ASSERT_TRUE(base::WriteFileAtomic((install_->dir / "tasks" / std::to_string(kTaskID)).string(), c.logfile, 0600));
    }
    Task t;
    t.Id = kTaskID;
    t.Type = c.type;
    t.Desc = c.desc;
    t.Owner = c.owner;
    t.Server = c.server;
    t.vars = c.vars;
    t.cmd = c.cmd;
    t.finishedLog = c.log;
    // The status is set before the hook runs, because the hooks choose what to do by the final
    // status.
    t.SetStatus(c.status);
    // Without this, a case with a wrong type or description would select no hook. A case expecting
    // no changes and no events would then pass without testing anything.
    ASSERT_FALSE(HookName(t.Type, t.Desc).empty()) << "no hook selected";
    // The checks follow directly, so this relies on RunHook having finished the hook's database
    // writes, publications and node commands when it returns.
    m_->RunHook(t);
    EXPECT_EQ(t.GetStatus(), c.status) << "a hook changed the task's status";
    for (auto& ch : c.checks) EXPECT_EQ(Dump(ch.sql), ch.want) << ch.sql;
    {
      std::lock_guard lock(mu_);
      // Compared as whole vectors, so an extra, missing or reordered event fails the case.
      EXPECT_EQ(events_, c.events);
      if (!c.abouts.empty()) {
        EXPECT_EQ(abouts_, c.abouts);
      }
    }
    // A missing log file reads as "", which means the node ran no command for this case.
    auto calls = base::ReadFile(node_->StateDir() + "/incus.log");
    EXPECT_EQ(calls ? *calls : "", c.incus);
  }

  // Shared by every test in the suite. They are created in SetUpTestSuite and deleted in
  // TearDownTestSuite.
  static inline dbupdate::testing::Install* install_ = nullptr;
  static inline harness::TestNode* node_ = nullptr;
  static inline sshpool::Pool* pool_ = nullptr;
  static inline services::PoolShell* shell_ = nullptr;
  std::unique_ptr<Manager> m_;
  // Guards events_ and abouts_, which the broadcast callback and the statistics hook write and
  // RunCase reads.
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> abouts_;
};

// The rows a VM deletion leaves, whatever the task's outcome.
std::vector<Check> DeletedU1() {
  return {
      {"SELECT vm, ip FROM ip_addresses ORDER BY id", ",10.0.0.5;,10.0.0.6;u2x,10.0.0.9"},
      {"SELECT date, username, object, action, task_id FROM logs_vmaction ORDER BY id",
       "1700000000,System,u1,IPv4 recycled 10.0.0.5, 10.0.0.6,500;"
       "1700000000,System,u1,IPv6 recycled 2001:db8::/64,500"},
      {"SELECT count(*) FROM ipv6", "0"},
      {"SELECT id FROM vm_disks ORDER BY id", "9"},
      {"SELECT username FROM vm", "u2"},
      {"SELECT id FROM session", "s2"},
      {"SELECT id, owner FROM tasks ORDER BY id", "500,sys;501,sys;502,u2"},
      {"SELECT (SELECT count(*) FROM reset_pw) + (SELECT count(*) FROM ports) + (SELECT count(*) FROM api) + "
       "(SELECT count(*) FROM vm_cpupin)",
       "0"},
  };
}

// vm_deleted goes out without a filter, and the statistics hook is called after it.
const std::vector<std::string> kDeletedEvents = {R"(vm_deleted||{"username":"u1"})", "stats hook|u1"};
// A running VM is announced twice with the same data: once without a filter and once filtered to
// the account. status_arp is reported as 0.
const std::vector<std::string> kRunningU1 = {R"(vm_update||{"username":"u1","status":"running","status_arp":0})",
                                             R"(vm_update|account:u1|{"username":"u1","status":"running","status_arp":0})"};
const std::vector<std::string> kStoppedU1 = {R"(vm_update||{"username":"u1","status":"stopped","status_arp":0})",
                                             R"(vm_update|account:u1|{"username":"u1","status":"stopped","status_arp":0})"};
// The values Reset gave u1. Used where a hook must leave the VM row alone.
const Check kU1Unchanged = {"SELECT status, status_arp, node FROM vm WHERE username = 'u1'", "stopped,1,n1"};
// All three disk rows exactly as Reset inserted them. Used where no disk may change.
const Check kDisks = {"SELECT id, owner, size, dir, file, disk_type FROM vm_disks ORDER BY id",
                      "7,u1,10240,/dev/vg0,u1-os,OS;8,u1,5120,/dev/vg0,u1-data,D;9,u2,5120,/dev/vg0,u1-data,D"};

TEST_F(HooksTest, VMHooks) {
  // With DataDisk set, a completed install adds one disk row (owner u1, size 20480, dir /dev/vg1,
  // file u1-old, type D, drbd_active 0) whose id is above Reset's 9.
  InstallVars keep;
  keep.Template = "debian-12";
  keep.OldDiskID = 7;
  keep.DataDisk = "u1-old";
  keep.DiskSize = 20480;
  keep.DiskDir = "/dev/vg1";
  // The same install with no data disk. The count of 3 in its case shows that no disk row is
  // added.
  InstallVars drop = keep;
  drop.DataDisk.clear();
  // Deletion cleans up on every outcome. Cancelling u2's, which has no addresses, still logs both
  // lines with an empty list. A failed disk delete removes the row only when the log, despite
  // colour codes, shows the volume is already gone. Disk 9 is u2's, so u1's task keeps it yet
  // still publishes. [0] publishes disk_id 0, while a missing or overflowing id publishes nothing.
  std::vector<Case> cases = {
      {.name = "delete complete",
       .type = "vm",
       .desc = DescDeleteVM("u1"),
       .owner = "u1",
       .status = kComplete,
       .checks = DeletedU1(),
       .events = kDeletedEvents},
      {.name = "delete failed",
       .type = "vm",
       .desc = DescDeleteVM("u1"),
       .owner = "u1",
       .status = kFailed,
       .checks = DeletedU1(),
       .events = kDeletedEvents},
      {.name = "delete cancelled, no addresses",
       .type = "vm",
       .desc = DescDeleteVM("u2"),
       .owner = "u2",
       .status = kCancelled,
       .checks = {{"SELECT action FROM logs_vmaction ORDER BY id", "IPv4 recycled ;IPv6 recycled "},
                  {"SELECT username FROM vm", "u1"},
                  {"SELECT id, owner FROM tasks ORDER BY id", "500,u1;501,u1;502,sys"}},
       .events = {R"(vm_deleted||{"username":"u2"})", "stats hook|u2"}},

      {.name = "disk delete complete",
       .type = "vm",
       .desc = DescDiskDelete("u1-data", 8),
       .owner = "u1",
       .status = kComplete,
       .checks = {{"SELECT id FROM vm_disks ORDER BY id", "7;9"}},
       .events = {R"(vm_disk_deleted||{"username":"u1","disk_id":8})"}},
      {.name = "disk delete failed, volume already gone",
       .type = "vm",
       .desc = DescDiskDelete("u1-data", 8),
       .owner = "u1",
       .status = kFailed,
       .log = {"\x1b[31m  Failed to find logical volume \"vg0/u1-data\"\x1b[0m\n", "Task Aborted: lvremove\n"},
       .checks = {{"SELECT id FROM vm_disks ORDER BY id", "7;9"}},
       .events = {R"(vm_disk_deleted||{"username":"u1","disk_id":8})"}},
      {.name = "disk delete failed otherwise",
       .type = "vm",
       .desc = DescDiskDelete("u1-data", 8),
       .owner = "u1",
       .status = kFailed,
       .log = {"Task Aborted: volume busy\n"},
       .checks = {kDisks}},
      {.name = "disk delete of another owner's disk",
       .type = "vm",
       .desc = DescDiskDelete("u1-data", 9),
       .owner = "u1",
       .status = kComplete,
       .checks = {kDisks},
       .events = {R"(vm_disk_deleted||{"username":"u1","disk_id":9})"}},
      {.name = "disk delete [0]",
       .type = "vm",
       .desc = "Disk_Delete u1-data [0]",
       .owner = "u1",
       .status = kComplete,
       .checks = {kDisks},
       .events = {R"(vm_disk_deleted||{"username":"u1","disk_id":0})"}},
      {.name = "disk delete without id",
       .type = "vm",
       .desc = "Disk_Delete u1-data",
       .owner = "u1",
       .status = kComplete,
       .checks = {kDisks}},
      {.name = "disk delete id out of range",
       .type = "vm",
       .desc = "Disk_Delete u1-data [99999999999999999999]",
       .owner = "u1",
       .status = kComplete,
       .checks = {kDisks}},

      {.name = "install keeping the old disk",
       .type = "vm",
       .desc = DescInstall("debian-12"),
       .owner = "u1",
       .status = kComplete,
       .vars = keep.ToJSON(),
       .checks = {{"SELECT owner, size, dir, file, disk_type, drbd_active FROM vm_disks WHERE id > 9",
                   "u1,20480,/dev/vg1,u1-old,D,0"},
                  {"SELECT status FROM vm WHERE username = 'u1'", "running"}},
       .events = kRunningU1},
      {.name = "install without the old disk",
       .type = "vm",
       .desc = DescInstall("debian-12"),
       .owner = "u1",
       .status = kComplete,
       .vars = drop.ToJSON(),
       .checks = {{"SELECT count(*) FROM vm_disks", "3"}, {"SELECT status FROM vm WHERE username = 'u1'", "running"}},
       .events = kRunningU1},
      {.name = "install rerun without vars",
       .type = "vm",
       .desc = DescInstall("debian-12"),
       .owner = "u1",
       .status = kComplete,
       .checks = {kU1Unchanged, kDisks}},
      {.name = "install with vars that are not JSON",
       .type = "vm",
       .desc = DescInstall("debian-12"),
       .owner = "u1",
       .status = kComplete,
       .vars = "{not json",
       .checks = {kU1Unchanged, kDisks}},
      {.name = "install failed",
       .type = "vm",
       .desc = DescInstall("debian-12"),
       .owner = "u1",
       .status = kFailed,
       .vars = keep.ToJSON(),
       .checks = {kU1Unchanged, kDisks}},

      {.name = "start complete",
       .type = "vm",
       .desc = kDescStartingVM,
       .owner = "u1",
       .status = kComplete,
       .checks = {{"SELECT status FROM vm WHERE username = 'u1'", "running"}},
       .events = kRunningU1},
      {.name = "start failed",
       .type = "vm",
       .desc = kDescStartingVM,
       .owner = "u1",
       .status = kFailed,
       .checks = {kU1Unchanged}},
      {.name = "reboot complete",
       .type = "vm",
       .desc = kDescReboot,
       .owner = "u1",
       .status = kComplete,
       .checks = {{"SELECT status FROM vm WHERE username = 'u1'", "running"}},
       .events = kRunningU1},
      {.name = "reboot cancelled",
       .type = "vm",
       .desc = kDescReboot,
       .owner = "u1",
       .status = kCancelled,
       .checks = {kU1Unchanged}},
      {.name = "stop complete",
       .type = "vm",
       .desc = kDescStoppingVM,
       .owner = "u1",
       .status = kComplete,
       .setup = {"UPDATE vm SET status = 'running' WHERE username = 'u1'"},
       .checks = {{"SELECT status, status_arp FROM vm WHERE username = 'u1'", "stopped,0"}},
       .events = kStoppedU1},
      {.name = "stop failed",
       .type = "vm",
       .desc = kDescStoppingVM,
       .owner = "u1",
       .status = kFailed,
       .setup = {"UPDATE vm SET status = 'running' WHERE username = 'u1'"},
       .checks = {{"SELECT status, status_arp FROM vm WHERE username = 'u1'", "running,1"}}},

      {.name = "expand failed still stores the size",
       .type = "vm",
       .desc = DescResize(true, "/dev/vg0/u1-data", 5120, 10240),
       .owner = "u1",
       .status = kFailed,
       .checks = {{"SELECT id, size FROM vm_disks ORDER BY id", "7,10240;8,10240;9,5120"}},
       .events = {R"(vm_resized||{"username":"u1"})"}},
      {.name = "shrink complete",
       .type = "vm",
       .desc = DescResize(false, "/dev/vg0/u1-os", 10240, 8192),
       .owner = "u1",
       .status = kComplete,
       .checks = {{"SELECT id, size FROM vm_disks ORDER BY id", "7,8192;8,5120;9,5120"}},
       .events = {R"(vm_resized||{"username":"u1"})"}},

      {.name = "transfer complete",
       .type = "vm",
       .desc = DescTransfer("u1", "n2", true),
       .owner = "u1",
       .status = kComplete,
       .cmd = "migrate\necho 'u1 will be started after migration'\n",
       .checks = {{"SELECT status, node FROM vm WHERE username = 'u1'", "stopped,n2"},
                  {"SELECT id, dir FROM vm_disks ORDER BY id", "7,/dev/vg9;8,/dev/vg8;9,/dev/vg0"},
                  {"SELECT id FROM migration_disks ORDER BY id", "9"}},
       .events = {R"(vm_migrated||{"username":"u1"})"}},
      {.name = "transfer without target",
       .type = "vm",
       .desc = "Transfer u1",
       .owner = "u1",
       .status = kComplete,
       .checks = {{"SELECT status, node FROM vm WHERE username = 'u1'", "stopped,n1"},
                  {"SELECT id FROM migration_disks ORDER BY id", "7;8;9"}}},
      {.name = "transfer failed rolls back",
       .type = "vm",
       .desc = DescTransfer("u1", "n2", false),
       .owner = "u1",
       .status = kFailed,
       .checks = {{"SELECT status, node FROM vm WHERE username = 'u1'", "stopped,n1"},
                  {"SELECT id, dir FROM vm_disks ORDER BY id", "7,/dev/vg0;8,/dev/vg0;9,/dev/vg0"},
                  {"SELECT id FROM migration_disks ORDER BY id", "9"}},
       .events = kStoppedU1},
  };
  // The cases above run in order. A resize matches its disk by dir, file and owner, so u2's
  // same-named disk 9 keeps 5120, and a failed expand still stores the new size. A completed
  // transfer moves u1 to n2 and points u1's disks at their migration targets. A failed one keeps
  // n1 and the disks but still drops u1's migration rows and announces a stop.
  for (auto& c : cases) RunCase(c);
}

// One result line of the node agent's backup command.
std::string ResultLine(const std::string& key, int64_t size, int64_t duration_ms) {
  return fmt::format(
      R"({{"tvr_backup":{{"lv":"vg0/u1-os","s3_key":"{}","type":"os","size":{},"timestamp":1699990000,)"
      R"("duration_ms":{},"source_bytes":10737418240,"disk_read_bps":500,"s3_upload_bps":400,"disk_read_iops":30}}}})"
      "\n",
      key, size, duration_ms);
}

TEST_F(HooksTest, BackupAndNodeHooks) {
  // A completed snapshot or archive backup inserts one row per entry. created_at comes from
  // Timestamp, compressed and size come from the entry, and deletable is 1 while delete_after_time
  // and task_id are 0.
  SnapshotBackupVars snap;
  snap.Backups = {{.Filename = "u1-os-1.img.zst", .Type = "snapshot", .Compressed = true, .Size = 2048},
                  {.Filename = "u1-data-1.img", .Type = "snapshot", .Compressed = false, .Size = 4096}};
  snap.Timestamp = "1699990000";
  // Backup 41 belongs to u9, yet u1's completed delete removes it. The row is chosen by this id
  // alone, not by owner or file name.
  DeleteBackupVars del41;
  del41.BackupID = 41;
  // BackupID left at its default. The id 0 case expects every backup row to stay.
  DeleteBackupVars del0;

  // Two volumes backed up, the second without timing; a line that only
  // mentions the key, a coloured error line and one without an S3 key are
  // passed over.
  std::vector<std::string> s3log = {
      "\x1b[94mTavrinx\x1b[0m> Backup\n",
      ResultLine("u1/os-1699990000.zst", 1073741824, 61000),
      "tvr_backup: starting upload\n",
      "\x1b[31m" + ResultLine("u1/bad", 1, 1) + "\x1b[0m",
      ResultLine("", 5, 5),
      ResultLine("u1/data-1699990000.zst", 52428800, 0),
      "Backup Complete\n",
  };
  // Reset's backups end at id 43, so this selects only the rows the hook added.
  static const std::string kBackups =
      "SELECT owner, filename, backup_type, node, created_at, deletable, compressed, comment, delete_after_time, "
      "task_id, size FROM backups WHERE id > 43 ORDER BY id";
  // The last column is 1 when the metric points at the first backup row the hook added.
  static const std::string kMetrics =
      "SELECT time, server, owner, backup_type, duration_ms, source_bytes, compressed_bytes, disk_read_bps, "
      "s3_upload_bps, disk_read_iops, lv_name, s3_key, backup_id = (SELECT min(id) FROM backups WHERE id > 43) "
      "FROM backup_metrics";
  static const Check kBackupsKept = {"SELECT id FROM backups ORDER BY id", "41;42;43"};
  // n2's row is always expected untouched, because the hooks change only the task's own node.
  // Every arch on n1 is changed together.
  auto templates = [](const std::string& n1) {
    return Check{
        "SELECT node, arch, status, verified_at, verified_by, verified_ok FROM template_status "
        "ORDER BY node, arch",
        n1 + ";n2,amd64,downloading,NULL,NULL,NULL"};
  };
  static const Check kIsosKept = {"SELECT id, size, task_id FROM isos ORDER BY id", "3,0,500;4,0,77"};
  // The expected size 734003200 shows that percentage lines, the earlier 4096 and the later -5 and
  // 0 are all passed over. Completion also sets task_id to 0. Failure or cancellation deletes iso
  // 3, while iso 4, tied to task 77, stays.
  std::vector<std::string> isolog = {"\x1b[94mTavrinx\x1b[0m> Downloading\n",
                                     "  10%\n",
                                     "4096\n",
                                     " 100% \n",
                                     "  734003200 \n",
                                     "-5\n",
                                     "0\n",
                                     "\x1b[94mTavrinx\x1b[0m> Done\n",
                                     "ISO Download Complete\n"};

  // A restore of a snapshot file consumes it even when it fails: u9's 41 goes while the s3 row 42
  // of the same name stays, and erase removes both. A completed template download marks n1's rows
  // complete, verified by system. A failed one requeues them with verified_ok 0. A verify only
  // records admin and the outcome, leaving the download status as it was.
  std::vector<Case> cases = {
      {.name = "delete backup complete",
       .type = "vm",
       .desc = DescDeleteBackup("snap-1.img"),
       .owner = "u1",
       .status = kComplete,
       .vars = del41.ToJSON(),
       .checks = {{"SELECT id FROM backups ORDER BY id", "42;43"}}},
      {.name = "delete backup failed",
       .type = "vm",
       .desc = DescDeleteBackup("snap-1.img"),
       .owner = "u1",
       .status = kFailed,
       .vars = del41.ToJSON(),
       .checks = {kBackupsKept}},
      {.name = "delete backup rerun without vars",
       .type = "vm",
       .desc = DescDeleteBackup("snap-1.img"),
       .owner = "u1",
       .status = kComplete,
       .checks = {kBackupsKept}},
      {.name = "delete backup id 0",
       .type = "vm",
       .desc = DescDeleteBackup("snap-1.img"),
       .owner = "u1",
       .status = kComplete,
       .vars = del0.ToJSON(),
       .checks = {kBackupsKept}},

      {.name = "s3 complete, 30 days retention",
       .type = "vm",
       .desc = kDescS3Backup,
       .owner = "u1",
       .status = kComplete,
       .log = s3log,
       .checks = {{kBackups,
                   "u1,u1/os-1699990000.zst,s3,n1,1699990000,1,1,,1702592000,500,1073741824;"
                   "u1,u1/data-1699990000.zst,s3,n1,1699990000,1,1,,1702592000,500,52428800"},
                  {kMetrics,
                   "1700000000,n1,u1,os,61000,10737418240,1073741824,500,400,30,vg0/u1-os,"
                   "u1/os-1699990000.zst,1"}}},
      {.name = "s3 complete, no retention",
       .type = "vm",
       .desc = kDescS3Backup,
       .owner = "u2",
       .status = kComplete,
       .log = {ResultLine("u2/os.zst", 7, 0)},
       .checks = {{kBackups, "u2,u2/os.zst,s3,n1,1699990000,1,1,,0,500,7"}, {kMetrics, ""}}},
      {.name = "s3 complete, no vm row",
       .type = "vm",
       .desc = kDescS3Backup,
       .owner = "u3",
       .status = kComplete,
       .log = {ResultLine("u3/os.zst", 7, 0)},
       .checks = {{kBackups, "u3,u3/os.zst,s3,n1,1699990000,1,1,,1702592000,500,7"}}},
      {.name = "s3 failed",
       .type = "vm",
       .desc = kDescS3Backup,
       .owner = "u1",
       .status = kFailed,
       .log = s3log,
       .checks = {kBackupsKept, {kMetrics, ""}}},

      {.name = "snapshot backup complete",
       .type = "vm",
       .desc = kDescBackup,
       .owner = "u1",
       .status = kComplete,
       .vars = snap.ToJSON(),
       .checks = {{kBackups,
                   "u1,u1-os-1.img.zst,snapshot,n1,1699990000,1,1,,0,0,2048;"
                   "u1,u1-data-1.img,snapshot,n1,1699990000,1,0,,0,0,4096"}}},
      {.name = "archive backup complete",
       .type = "vm",
       .desc = kDescArchiveBackup,
       .owner = "u1",
       .status = kComplete,
       .vars = snap.ToJSON(),
       .checks = {{kBackups,
                   "u1,u1-os-1.img.zst,snapshot,n1,1699990000,1,1,,0,0,2048;"
                   "u1,u1-data-1.img,snapshot,n1,1699990000,1,0,,0,0,4096"}}},
      {.name = "archive backup failed",
       .type = "vm",
       .desc = kDescArchiveBackup,
       .owner = "u1",
       .status = kFailed,
       .vars = snap.ToJSON(),
       .checks = {kBackupsKept}},
      {.name = "snapshot backup rerun without vars",
       .type = "vm",
       .desc = kDescBackup,
       .owner = "u1",
       .status = kComplete,
       .checks = {kBackupsKept}},
      {.name = "snapshot backup cancelled",
       .type = "vm",
       .desc = kDescBackup,
       .owner = "u1",
       .status = kCancelled,
       .vars = snap.ToJSON(),
       .checks = {kBackupsKept}},

      {.name = "restore failed still consumes the snapshot",
       .type = "vm",
       .desc = DescRestoreBackup("snap-1.img"),
       .owner = "u1",
       .status = kFailed,
       .checks = {{"SELECT id FROM backups ORDER BY id", "42;43"}}},
      {.name = "restore from s3 keeps rows",
       .type = "vm",
       .desc = DescRestoreBackup("u1/os.zst"),
       .owner = "u1",
       .status = kComplete,
       .checks = {kBackupsKept}},
      {.name = "erase",
       .type = "vm",
       .desc = DescEraseBackup("snap-1.img"),
       .owner = "u1",
       .status = kCancelled,
       .checks = {{"SELECT id FROM backups ORDER BY id", "43"}}},

      {.name = "template download complete",
       .type = "server",
       .desc = DescTemplateDownload("debian-12"),
       .owner = "n1",
       .status = kComplete,
       .checks = {templates("n1,amd64,complete,1700000000,system,1;n1,arm64,complete,1700000000,system,1")}},
      {.name = "template download failed",
       .type = "server",
       .desc = DescTemplateDownload("debian-12"),
       .owner = "n1",
       .status = kFailed,
       .checks = {templates("n1,amd64,queued,1700000000,system,0;n1,arm64,queued,1700000000,system,0")}},
      {.name = "verify complete",
       .type = "server",
       .desc = DescVerifyTemplate("debian-12"),
       .owner = "n1",
       .status = kComplete,
       .checks = {templates("n1,amd64,downloading,1700000000,admin,1;n1,arm64,downloading,1700000000,admin,1")}},
      {.name = "re-verify failed",
       .type = "server",
       .desc = DescReVerifyTemplate("debian-12"),
       .owner = "n1",
       .status = kFailed,
       .checks = {templates("n1,amd64,downloading,1700000000,admin,0;n1,arm64,downloading,1700000000,admin,0")}},

      {.name = "iso complete",
       .type = "server",
       .desc = DescISODownload("x.iso"),
       .owner = "alice",
       .status = kComplete,
       .log = isolog,
       .checks = {{"SELECT id, size, task_id FROM isos ORDER BY id", "3,734003200,0;4,0,77"}}},
      {.name = "iso complete without size line",
       .type = "server",
       .desc = DescISODownload("x.iso"),
       .owner = "alice",
       .status = kComplete,
       .log = {"  10%\n", "ISO Download Complete\n"},
       .checks = {{"SELECT id, size, task_id FROM isos ORDER BY id", "3,0,0;4,0,77"}}},
      {.name = "iso failed",
       .type = "server",
       .desc = DescISODownload("x.iso"),
       .owner = "alice",
       .status = kFailed,
       .log = isolog,
       .checks = {{"SELECT id FROM isos ORDER BY id", "4"}}},
      {.name = "iso cancelled",
       .type = "server",
       .desc = DescISODownload("x.iso"),
       .owner = "alice",
       .status = kCancelled,
       .checks = {{"SELECT id FROM isos ORDER BY id", "4"}}},
      {.name = "iso complete without its row",
       .type = "server",
       .desc = DescISODownload("x.iso"),
       .owner = "alice",
       .status = kComplete,
       .log = isolog,
       .setup = {"UPDATE isos SET task_id = 0 WHERE id = 3"},
       .checks = {{"SELECT id, size, task_id FROM isos ORDER BY id", "3,0,0;4,0,77"}}},
  };
  // An ISO row whose task_id no longer names this task is left as it is, so its size stays 0 even
  // after a completed download.
  for (auto& c : cases) RunCase(c);
}

// A completed download wakes the template queue; a failed one does not.
TEST_F(HooksTest, TemplateDownloadWakesTheQueue) {
  // Atomic because the queue's passes run on its own thread while the test thread reads the count.
  std::atomic<int> passes{0};
  Options o;
  o.clock = [] { return kNow; };
  o.log_dir = (install_->dir / "tasks").string();
  // A one-hour idle pass means no timed pass can happen during the test, so any pass counted comes
  // from a wake.
  o.idle_pass = std::chrono::hours(1);
  // Tasks are never actually run, so starting the Manager launches no task work.
  o.run_task = [](Manager&, std::shared_ptr<Task>) {};
  ASSERT_NO_FATAL_FAILURE(Reset());
  // The tasks table is emptied before the Manager starts, so Start finds no task rows.
  ASSERT_TRUE(db::Exec("DELETE FROM tasks"));
  Manager m(o);
  ASSERT_TRUE(m.Start());
  TemplateQueue queue(m, [&](Manager&) { ++passes; });
  queue.Start();
  // The failed and cancelled downloads come first. If either woke the queue, the count would reach
  // 2 once the complete one did.
  for (const char* status : {kFailed, kCancelled, kComplete}) {
    Task t;
    t.Id = kTaskID;
    t.Type = "server";
    t.Desc = DescTemplateDownload("debian-12");
    t.Server = t.Owner = "n1";
    t.SetStatus(status);
    m.RunHook(t);
  }
  // Nothing else wakes the queue: the completed download makes its one pass.
  EXPECT_TRUE(support::WaitUntil([&] { return passes.load() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a wrong second pass to show
  EXPECT_EQ(passes.load(), 1);
  // The queue stops before the Manager it was built on.
  queue.Stop();
  m.Stop();
}

TEST_F(HooksTest, ContainerHooks) {
  // The bridge address wins over eth0 and over the order of the text.
  static const std::string kInfoBridge =
      R"({"state":{"network":{"eth0":{"addresses":[{"family":"inet","address":"10.1.2.4"}]},)"
      R"("incusbr0":{"addresses":[{"family":"inet6","address":"fd42::1"},{"family":"inet","address":"10.7.0.1"}]}}}})";
  // Only a loopback address: taken as the last resort.
  static const std::string kInfoLoopback =
      R"({"state":{"network":{"lo":{"addresses":[{"family":"inet","address":"127.0.0.1"}]}}}})";

  static const std::string kC1 = "SELECT status, ip_address FROM containers WHERE container_id = 21";
  static const std::string kVolumes =
      "SELECT name, container_path, incus_volume, size_bytes, source, created_at FROM container_volumes "
      "WHERE container_id = 21 ORDER BY name";
  static const std::string kImage =
      "SELECT image_fingerprint, last_image_pull_at, last_image_pull_failed_at FROM containers WHERE container_id = 21";
  // Neither volume names its node volume, so the names fall back to the container name joined to
  // the volume name: c1-data and c1-logs.
  const std::string vars21 =
      R"({"container_id":21,"volumes":[{"name":"data","container_path":"/srv","size_bytes":1073741824},)"
      R"({"name":"logs","container_path":"/var/log","size_bytes":5}]})";
  const std::string created = R"(container_created||{"username":"c1"})";
  const std::string updated = R"(container_update||{"username":"c1"})";
  // The lines the script logs: arguments joined by "|", with "--" before the name, so a name is
  // never read as an option.
  const std::string info_call = "info|--format=json|--|c1\n";
  const std::string delete_call = "delete|--force|--|c1\n";
  const std::string stopped = "UPDATE containers SET status = 'stopped' WHERE container_id = 21";
  // The state an image update starts from: an old fingerprint and an earlier failure time, so the
  // checks show which of them the hook changes.
  const std::string image_before =
      "UPDATE containers SET image_fingerprint = 'old', last_image_pull_failed_at = 5 WHERE container_id = 21";

  // What a create script prints once it is past its name check.
  const std::string launched = "\x1b[94mTavrinx\x1b[0m> Resolving image and storage pool\n\n"
                               "\x1b[94mTavrinx\x1b[0m> Launching container\nTask Aborted: incus launch failed\n";
  // A second c1 on node 2 with the same owner. Names are unique only per node, so this row is
  // allowed.
  const std::vector<std::string> other_node_c1 = {
      "INSERT INTO nodes (id, hostname) VALUES (2, 'n2')",
      "INSERT INTO containers (container_id, node_id, user_id, name) SELECT 24, 2, user_id, 'c1' FROM containers "
      "WHERE container_id = 21"};
  // A create for unknown id 99 changes nothing, runs nothing on the node and publishes an empty
  // username. A failed create whose node delete fails never removes the folders. A stop runs
  // nothing on the node, and a cancelled stop still publishes. A restart whose task row is gone
  // gets no node to ask, so the IP becomes NULL.
  std::vector<Case> cases = {
      {.name = "create complete",
       .type = "ct",
       .desc = DescCreateContainer("c1"),
       .owner = "admin",
       .status = kComplete,
       .vars = vars21,
       .setup = {},
       .checks = {{kC1, "running,10.1.2.3"},
                  {kVolumes, "data,/srv,c1-data,1073741824,import,5;logs,/var/log,c1-logs,5,manual,1700000000"}},
       .events = {created},
       .incus = info_call,
       .node_info = kInfoEth0},
      // The variables name each volume on the node; those of tasks queued
      // before they did (above) get the older names.
      {.name = "create complete, volumes named by the task",
       .type = "ct",
       .desc = DescCreateContainer("c1"),
       .owner = "admin",
       .status = kComplete,
       .vars = R"({"container_id":21,"volumes":[{"name":"data","container_path":"/srv","size_bytes":1073741824,)"
               R"("incus_volume":"data--ct21"},{"name":"logs","container_path":"/var/log","size_bytes":5,)"
               R"("incus_volume":"logs--ct21"}]})",
       .setup = {},
       .checks = {{kC1, "running,10.1.2.3"},
                  {kVolumes, "data,/srv,data--ct21,1073741824,import,5;logs,/var/log,logs--ct21,5,manual,1700000000"}},
       .events = {created},
       .incus = info_call,
       .node_info = kInfoEth0},
      {.name = "create complete, instance unknown to the node",
       .type = "ct",
       .desc = DescCreateContainer("c1"),
       .owner = "admin",
       .status = kComplete,
       .vars = R"({"container_id":21})",
       .checks = {{kC1, "running,NULL"}, {kVolumes, "data,/old,c1-data,1,import,5"}},
       .events = {created},
       .incus = info_call},
      // The folders the create made go once its instance is gone.
      {.name = "create failed",
       .type = "ct",
       .desc = DescCreateContainer("c1"),
       .owner = "admin",
       .status = kFailed,
       .vars = vars21,
       .logfile = launched,
       .checks = {{kC1, "failed,10.9.9.9"}, {kVolumes, "data,/old,c1-data,1,import,5"}},
       .events = {updated},
       .incus = delete_call + "rm|-rf|--|/home/c1|/srv/c1-sockets\n",
       .node_info = kInfoEth0},
      {.name = "create cancelled, cleanup fails",
       .type = "ct",
       .desc = DescCreateContainer("c1"),
       .owner = "admin",
       .status = kCancelled,
       .vars = vars21,
       .logfile = launched,
       .checks = {{kC1, "failed,10.9.9.9"}},
       .events = {updated},
       .incus = delete_call,
       .delete_fails = true},
      // The script stopped at its name check: the instance on the node is
      // someone else's and stays.
      {.name = "create failed before the launch",
       .type = "ct",
       .desc = DescCreateContainer("c1"),
       .owner = "admin",
       .status = kFailed,
       .vars = vars21,
       .logfile = "\x1b[94mTavrinx\x1b[0m> Resolving image and storage pool\n"
                  "Task Aborted: container \"c1\" already exists\n",
       .checks = {{kC1, "failed,10.9.9.9"}},
       .events = {updated},
       .node_info = kInfoEth0},
      {.name = "create of an unknown container",
       .type = "ct",
       .desc = DescCreateContainer("c1"),
       .owner = "admin",
       .status = kComplete,
       .vars = R"({"container_id":99})",
       .checks = {{kC1, "pending,10.9.9.9"}},
       .events = {R"(container_update||{"username":""})"}},
      {.name = "create rerun without vars",
       .type = "ct",
       .desc = DescCreateContainer("c1"),
       .owner = "admin",
       .status = kComplete,
       .checks = {{kC1, "running,10.7.0.1"}},
       .events = {created},
       .incus = info_call,
       .node_info = kInfoBridge},
      {.name = "create with broken vars, by name",
       .type = "ct",
       .desc = DescCreateContainer("c1"),
       .owner = "admin",
       .status = kComplete,
       .vars = "{bad",
       .checks = {{kC1, "running,127.0.0.1"}},
       .events = {created},
       .incus = info_call,
       .node_info = kInfoLoopback},
      {.name = "create rerun failed, every row of the name",
       .type = "ct",
       .desc = DescCreateContainer("c1"),
       .owner = "admin",
       .status = kFailed,
       .setup = {"INSERT INTO nodes (id, hostname) VALUES (2, 'n2')",
                 "INSERT INTO containers (container_id, node_id, user_id, name) "
                 "SELECT 24, 2, user_id, 'c1' FROM containers WHERE container_id = 21"},
       .checks = {{"SELECT container_id, status FROM containers ORDER BY container_id",
                   "21,failed;22,running;24,failed"}},
       .events = {updated}},

      {.name = "start complete",
       .type = "ct",
       .desc = DescStartContainer("c1"),
       .owner = "admin",
       .status = kComplete,
       .setup = {stopped},
       .checks = {{kC1, "running,10.1.2.3"}},
       .events = {updated},
       .incus = info_call,
       .node_info = kInfoEth0},
      {.name = "start failed",
       .type = "ct",
       .desc = DescStartContainer("c1"),
       .owner = "admin",
       .status = kFailed,
       .setup = {stopped},
       .checks = {{kC1, "stopped,10.9.9.9"}},
       .events = {updated}},
      {.name = "restart complete",
       .type = "ct",
       .desc = DescRestartContainer("c1"),
       .owner = "admin",
       .status = kComplete,
       .checks = {{kC1, "running,10.7.0.1"}},
       .events = {updated},
       .incus = info_call,
       .node_info = kInfoBridge},
      {.name = "restart complete, task row without node",
       .type = "ct",
       .desc = DescRestartContainer("c1"),
       .owner = "admin",
       .status = kComplete,
       .setup = {"DELETE FROM tasks WHERE id = 500"},
       .checks = {{kC1, "running,NULL"}},
       .events = {updated},
       .node_info = kInfoBridge},
      {.name = "stop complete",
       .type = "ct",
       .desc = DescStopContainer("c1"),
       .owner = "admin",
       .status = kComplete,
       .checks = {{kC1, "stopped,10.9.9.9"}},
       .events = {updated}},
      {.name = "stop cancelled",
       .type = "ct",
       .desc = DescStopContainer("c1"),
       .owner = "admin",
       .status = kCancelled,
       .checks = {{kC1, "pending,10.9.9.9"}},
       .events = {updated}},
      // A name is unique per node only: the id in the variables decides.
      {.name = "start of a name two nodes hold, by id",
       .type = "ct",
       .desc = DescStartContainer("c1"),
       .owner = "admin",
       .status = kComplete,
       .vars = R"({"container_id":24})",
       .setup = other_node_c1,
       .checks = {{"SELECT container_id, status, ip_address FROM containers WHERE name = 'c1' ORDER BY container_id",
                   "21,pending,10.9.9.9;24,running,10.1.2.3"}},
       .events = {updated},
       .incus = info_call,
       .node_info = kInfoEth0},
      {.name = "stop of a name two nodes hold, without id",
       .type = "ct",
       .desc = DescStopContainer("c1"),
       .owner = "admin",
       .status = kComplete,
       .setup = other_node_c1,
       .checks = {{"SELECT container_id, status FROM containers WHERE name = 'c1' ORDER BY container_id",
                   "21,pending;24,pending"}}},
      {.name = "delete by id",
       .type = "ct",
       .desc = DescDeleteContainer("c1"),
       .owner = "admin",
       .status = kComplete,
       .vars = R"({"container_id":24})",
       .setup = other_node_c1,
       .checks = {{"SELECT container_id FROM containers ORDER BY container_id", "21;22"}},
       .events = {R"(container_deleted||{"username":"c1"})"}},
      {.name = "start of an unknown container",
       .type = "ct",
       .desc = DescStartContainer("nope"),
       .owner = "admin",
       .status = kComplete,
       .checks = {{kC1, "pending,10.9.9.9"}}},

      {.name = "delete complete",
       .type = "ct",
       .desc = DescDeleteContainer("c1"),
       .owner = "admin",
       .status = kComplete,
       .checks = {{"SELECT container_id FROM containers ORDER BY container_id", "22"},
                  {"SELECT count(*) FROM container_volumes", "0"}},
       .events = {R"(container_deleted||{"username":"c1"})"}},
      {.name = "delete failed",
       .type = "ct",
       .desc = DescDeleteContainer("c1"),
       .owner = "admin",
       .status = kFailed,
       .checks = {{"SELECT container_id FROM containers ORDER BY container_id", "21;22"}},
       .events = {updated},
       .incus = delete_call,
       .node_info = kInfoEth0},
      // A stored name that would be a command if it reached the shell bare.
      {.name = "delete failed, name quoted on the node",
       .type = "ct",
       .desc = DescDeleteContainer("c3;echo injected >>$STANDIN_STATE/incus.log"),
       .owner = "admin",
       .status = kFailed,
       .setup = {"INSERT INTO containers (container_id, node_id, user_id, name) SELECT 23, 1, user_id, "
                 "'c3;echo injected >>$STANDIN_STATE/incus.log' FROM containers WHERE container_id = 21"},
       .checks = {{"SELECT count(*) FROM containers", "3"}},
       .events = {R"(container_update||{"username":"c3;echo injected >>$STANDIN_STATE/incus.log"})"},
       .incus = "delete|--force|--|c3;echo injected >>$STANDIN_STATE/incus.log\n"},

      {.name = "image update complete",
       .type = "ct",
       .desc = DescUpdateImage("c1"),
       .owner = "admin",
       .status = kComplete,
       .vars = R"({"container_id":21})",
       .setup = {image_before},
       .logfile = "pulling\n   TAVRINX_FINGERPRINT=ab12cd34 \nTAVRINX_FINGERPRINT=later\nUpdate Complete\n",
       .checks = {{kImage, "ab12cd34,1700000000,NULL"}},
       .events = {updated}},
      {.name = "image update complete without fingerprint",
       .type = "ct",
       .desc = DescUpdateImage("c1"),
       .owner = "admin",
       .status = kComplete,
       .vars = R"({"container_id":21})",
       .setup = {image_before},
       .logfile = "Update Complete\n",
       .checks = {{kImage, "old,1700000000,NULL"}},
       .events = {updated}},
      {.name = "image update without log file",
       .type = "ct",
       .desc = DescUpdateImage("c1"),
       .owner = "admin",
       .status = kComplete,
       .vars = R"({"container_id":21})",
       .setup = {image_before},
       .checks = {{kImage, "old,1700000000,NULL"}},
       .events = {updated}},
      {.name = "image update failed",
       .type = "ct",
       .desc = DescUpdateImage("c1"),
       .owner = "admin",
       .status = kFailed,
       .vars = R"({"container_id":21})",
       .setup = {image_before},
       .logfile = "TAVRINX_FINGERPRINT=ab12cd34\n",
       .checks = {{kImage, "old,NULL,1700000000"}},
       .events = {updated}},
      {.name = "image update without container id",
       .type = "ct",
       .desc = DescUpdateImage("c1"),
       .owner = "admin",
       .status = kComplete,
       .setup = {image_before},
       .checks = {{kImage, "old,NULL,5"}}},
  };
  // In the quoting case the whole stored name arrives as the last argument of one logged call and
  // no separate "injected" line appears, so the name never reached the shell unquoted. A completed
  // image update takes the first fingerprint line, trimmed, and clears the failure time. A failed
  // one only records the failure. Without a container id, nothing changes and nothing is
  // published.
  for (auto& c : cases) RunCase(c);
}

// Every VM or container event names whose it is, so only those who may see
// that hear it; a deletion names the owner its row had.
TEST_F(HooksTest, EventsNameWhoseTheyAre) {
  // Makes 'res' u1's owner, so the subjects must read "vm u1 of res" and the deletion's subject
  // carries the owner the row had.
  const std::string owners = "UPDATE vm SET owner = 'res' WHERE username = 'u1'";
  // INSERT OR IGNORE keeps an existing user 42 if the installation already has one. Every
  // container is then given to 42, so each container subject must read "container of 42".
  const std::vector<std::string> ct_owner = {
      "INSERT OR IGNORE INTO users (id, username, level, login_status) VALUES (42, 'ctowner', 'user', '')",
      "UPDATE containers SET user_id = 42"};
  const std::string updated = R"(container_update||{"username":"c1"})";
  // The deletion cases check that the row is gone and that the subject still names its owner, so
  // the owner must be read before the delete. The unknown container's subject has owner 0.
  std::vector<Case> cases = {
      {.name = "VM start",
       .type = "vm",
       .desc = kDescStartingVM,
       .owner = "u1",
       .status = kComplete,
       .setup = {owners},
       .events = kRunningU1,
       .abouts = {"vm u1 of res", "vm u1 of res"}},
      {.name = "VM deletion",
       .type = "vm",
       .desc = DescDeleteVM("u1"),
       .owner = "u1",
       .status = kComplete,
       .setup = {owners},
       .checks = {{"SELECT count(*) FROM vm WHERE username = 'u1'", "0"}},
       .events = kDeletedEvents,
       .abouts = {"vm u1 of res"}},
      {.name = "container stop",
       .type = "ct",
       .desc = DescStopContainer("c1"),
       .owner = "admin",
       .status = kComplete,
       .setup = ct_owner,
       .events = {updated},
       .abouts = {"container of 42"}},
      {.name = "container deletion",
       .type = "ct",
       .desc = DescDeleteContainer("c1"),
       .owner = "admin",
       .status = kComplete,
       .setup = ct_owner,
       .checks = {{"SELECT count(*) FROM containers WHERE name = 'c1'", "0"}},
       .events = {R"(container_deleted||{"username":"c1"})"},
       .abouts = {"container of 42"}},
      {.name = "container image update",
       .type = "ct",
       .desc = DescUpdateImage("c1"),
       .owner = "admin",
       .status = kFailed,
       .vars = R"({"container_id":21})",
       .setup = ct_owner,
       .events = {updated},
       .abouts = {"container of 42"}},
      {.name = "container creation rerun failed, by name",
       .type = "ct",
       .desc = DescCreateContainer("c1"),
       .owner = "admin",
       .status = kFailed,
       .setup = ct_owner,
       .events = {updated},
       .abouts = {"container of 42"}},
      {.name = "creation of an unknown container: administrators only",
       .type = "ct",
       .desc = DescCreateContainer("c1"),
       .owner = "admin",
       .status = kComplete,
       .vars = R"({"container_id":99})",
       .setup = ct_owner,
       .events = {R"(container_update||{"username":""})"},
       .abouts = {"container of 0"}},
  };
  // Each case again starts from Reset, so the owner changes made by one case's setup never reach
  // the next case.
  for (auto& c : cases) RunCase(c);
}

// A migration that asks for a start leaves it to the operator: nothing is
// sent to the panel's own port.
TEST_F(HooksTest, PostMigrationStartIsLogged) {
  // Captures log lines from here on, so the hook's message about the start can be searched after
  // the run.
  base::CaptureLog(true);
  // The cmd text asks for a start after migration. The VM still ends up stopped on n2, and only
  // vm_migrated is published, with no running event.
  RunCase({.name = "transfer with start",
           .type = "vm",
           .desc = DescTransfer("u1", "n2", true),
           .owner = "u1",
           .status = kComplete,
           .cmd = "echo 'VM will be started after migration'\n",
           .checks = {{"SELECT status, node FROM vm WHERE username = 'u1'", "stopped,n2"}},
           .events = {R"(vm_migrated||{"username":"u1"})"}});
  auto log = base::CapturedLog();
  // Capturing is switched off as soon as the lines are taken, before any expectation can fail, so
  // later tests log normally.
  base::CaptureLog(false);
  std::string all = base::Join(log, "\n");
  // Both phrases must appear: the message names the VM and states that the start is left to the
  // operator.
  EXPECT_NE(all.find("Tasks Manager: Post-migration VM start for u1"), std::string::npos) << all;
  EXPECT_NE(all.find("left to the operator"), std::string::npos) << all;
}

}  // namespace
}  // namespace tasks
