// The VM action routes through the real router and the real VM operations,
// with the task engine and the node stood in for: tasks are only stored and
// node commands answer what the test says.
#include "panel/handlers/apiv1/vm_action_routes.h"

#include <gmock/gmock.h>

#include <boost/json.hpp>
#include <map>

#include "panel/handlers/apiv1/vm_action_fixture_test.h"
#include "panel/services/console/console.h"
#include "panel/services/secrets.h"
#include "panel/services/vmops/vmops.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

using ::testing::HasSubstr;
namespace json = boost::json;

// Each test starts from the same users, one node and three stopped VMs, and then starts the panel
// over them.
class VMActionRoutesTest : public testing::VMRouteTest {
 protected:
  void SetUp() override {
    VMRouteTest::SetUp();
    // The tables the actions write are emptied first, so audit rows, tasks and allocations from an
    // earlier test cannot leak into the answers checked here.
    for (const char* t : {"tasks", "logs_vmaction", "nodes", "vm_disks", "ip_addresses", "ippools", "ipv6",
                          "ipv6_pools", "pci_devices", "vm_pci", "ports", "plans", "backups"})
      ASSERT_TRUE(db::Exec(std::string("DELETE FROM ") + t)) << t;
    // root is an administrator, resa and resb are resellers, dave and erin are plain users; only
    // resa has an IPv4 limit, of one address.
    ASSERT_TRUE(db::Exec(
        "INSERT INTO users (username, level, can_create_resources, login_status, plan_ip_limit) VALUES "
        "('root', 'admin', 0, '', ''), ('resa', 'reseller', 1, '', '1'), ('resb', 'reseller', 1, '', ''), "
        "('dave', 'user', 0, '', ''), ('erin', 'user', 0, '', '')"));
    ASSERT_TRUE(db::Exec(
        "INSERT INTO nodes (hostname, ip_address, ip_address_public, ssh_port, diskpaths) VALUES "
        "('n1', '10.0.0.1', '192.0.2.1', 2222, 'lvmthin:/dev/vg0')"));
    // web1 belongs to resa, db2 to resb, and dave's VM shares its owner's name; every VM has a 20
    // GB disk quota.
    ASSERT_TRUE(db::Exec(
        "INSERT INTO vm (username, owner, node, status, hostname, plan_disk_quota, created_at) VALUES "
        "('web1', 'resa', 'n1', 'stopped', 'web1.example', '20', 1), "
        "('dave', 'dave', 'n1', 'stopped', '', '20', 1), ('db2', 'resb', 'n1', 'stopped', '', '20', 1)"));
    StartPanel();
  }
  Reply Post(const std::string& path, const std::string& user, const std::string& form = "") {
    // The form is sent as the raw body.
    return Do("POST", path, user, {"--data-binary", form});
  }
  static std::vector<std::string> Audit(const std::string& vm) {
    // Each audit row as its action text and task id joined by a bar, with a dash when no task is
    // recorded, in the order written.
    auto rows = db::Select<std::string>(
        "SELECT action || '|' || COALESCE(task_id, '-') FROM logs_vmaction WHERE object = ? ORDER BY id", vm);
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<std::string>{});
  }
  static std::string Cell(const std::string& sql) {
    auto v = db::Get<std::string>(sql);
    // A failed query gives its error text in angle brackets, so a mismatch shows why.
    return v ? *v : "<" + v.error().message() + ">";
  }
};

// Who gets past the route's gates, for every action and dialog read: a
// stranger's VM answers like a missing one, and what changes the VM's means
// or its holder is refused to the VM's own login and to plain accounts.
TEST_F(VMActionRoutesTest, RoleTable) {
  struct Role {
    const char* name;
    const char* user;
    const char* vm;
    // kReaches and kOwnerReaches pass the visibility check; kOwnerReaches is also refused by every
    // owners-only action, kHidden sees the VM as missing, and kAnonymous is not logged in.
    enum { kReaches, kOwnerReaches, kHidden, kAnonymous } sight;
  };
  const Role roles[] = {
      {"administrator", "root", "web1", Role::kReaches},
      {"owning reseller", "resa", "web1", Role::kReaches},
      {"other reseller", "resb", "web1", Role::kHidden},
      {"owning user", "dave", "dave", Role::kOwnerReaches},
      {"other user", "erin", "web1", Role::kHidden},
      {"the VM's own login", "web1", "web1", Role::kOwnerReaches},
      {"anonymous", "", "web1", Role::kAnonymous},
  };
  struct Route {
    const char* method;
    const char* tail;
    const char* form;
    // True for the actions wrapped in OwnersOnly or DeviceManagersOnly and for the IPv6 offers,
    // whose role check runs before the VM is loaded.
    bool owners_only;
  };
  const Route routes[] = {
      {"POST", "start", "", false},
      {"POST", "stop", "", false},
      {"POST", "reboot", "", false},
      {"POST", "reset", "", false},
      {"POST", "suspend", "reason=r", true},
      {"POST", "unsuspend", "", true},
      {"POST", "delete", "", false},
      {"POST", "iso-mount", "iso=a.iso", false},
      {"POST", "iso-unmount", "", false},
      {"POST", "boot-order", "order=cd", false},
      {"POST", "hostname", "hostname=h.example", false},
      {"POST", "throttle-speed", "value=5", true},
      {"POST", "pci-attach", "device_id=1", true},
      {"POST", "pci-detach", "allocation_id=1", true},
      {"POST", "owner-change", "username=resa", true},
      {"POST", "plan-change", "plan=none", true},
      {"POST", "password-reset", "password=short", false},
      {"POST", "ipv4-primary", "ip=10.9.9.9", false},
      {"POST", "ipv4-add", "ips[]=10.9.9.9", true},
      {"POST", "ipv4-del", "ips[]=10.9.9.9", false},
      {"POST", "ipv6-add", "pool_id=1", true},
      {"POST", "ipv6-del", "blocks[]=2001:db8::/64", false},
      {"POST", "disk-resize", "disk=1&size=2048", false},
      {"POST", "disk-set-os", "disk_id=1", false},
      {"POST", "disk-delete", "disk_id=1", false},
      {"POST", "disk-add", "size=1&vg=lvmthin:/dev/vg0", true},
      {"POST", "backup-delete", "filename=x", false},
      {"POST", "backup-create", "type=snapshot", false},
      {"POST", "backup-restore", "filename=x", false},
      {"POST", "vm-install", "template=t&password=short", false},
      {"POST", "port-add", "port=2222&dst=22&protocol=tcp", false},
      {"POST", "port-del", "ports[]=TCP:2222", false},
      {"POST", "kernel-boot", "boot_mode=auto", true},
      {"GET", "pci-available", "", false},
      {"GET", "ipv4-available", "", false},
      {"GET", "ipv6-available", "", true},
      {"GET", "password", "", false},
      {"GET", "console-token", "", false},
  };
  const std::string hidden = Error(404, "vm_not_found", "VM not found or not accessible");
  for (const Route& route : routes) {
    for (const Role& role : roles) {
      const std::string path = fmt::format("/api/v1/vms/{}/{}", role.vm, route.tail);
      // Every route is tried by every role, so the test grows with both lists.
      Reply got = Do(route.method, path, role.user, {"--data-binary", route.form});
      // A suspension must not lock the next role out at the front.
      ASSERT_TRUE(db::Exec("UPDATE vm SET login_status = '', suspended_reason = ''"));
      // An action's waiting task would otherwise answer task_in_queue for the next role.
      ASSERT_TRUE(db::Exec("DELETE FROM tasks"));
      SCOPED_TRACE(fmt::format("{} {} as {}", route.method, path, role.name));
      switch (role.sight) {
        case Role::kAnonymous:
          EXPECT_EQ(Got(got), AuthRequired());
          break;
        case Role::kHidden:
          // The IPv6 offers check the role before the VM is loaded, so the plain user erin is
          // refused as forbidden, while the other reseller passes that check and then finds no VM.
          if (std::string_view(route.tail) == "ipv6-available" && std::string_view(role.user) == "erin")
            EXPECT_EQ(Got(got), Error(403, "forbidden", "Admin or reseller only"));
          else
            EXPECT_EQ(Got(got), hidden);
          break;
        case Role::kOwnerReaches:
          if (route.owners_only) {
            // A refused GET answers the dialog's own message, while a refused POST answers the
            // action gate's text.
            EXPECT_EQ(Got(got), std::string_view(route.method) == "GET"
                                    ? Error(403, "forbidden", "Admin or reseller only")
                                    : Error(403, "forbidden", std::string(ErrVMActionNotAllowed.text)));
            break;
          }
          [[fallthrough]];
        case Role::kReaches:
          // A reaching role may still fail for other reasons, such as a short password, so only
          // the login, the VM's visibility and the gates are checked.
          EXPECT_NE(got.status, 401) << got.body;
          EXPECT_NE(Got(got), hidden);
          EXPECT_THAT(got.body, ::testing::Not(HasSubstr("\"forbidden\"")));
          break;
      }
    }
  }
  // Nothing a refused caller asked for was done.
  EXPECT_EQ(Cell("SELECT owner FROM vm WHERE username = 'web1'"), "resa");
}

TEST_F(VMActionRoutesTest, RefusalsBeforeTheVMIsLoaded) {
  // Four valid labels and three dots make 254 characters, one over the limit.
  const std::string long_host = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(62, 'd');  // 254 characters
  const std::string bad_host = Error(400, "invalid_hostname",
                                     "Hostname must be 1-253 chars of labels separated by dots, each label 1-63 chars "
                                     "from [a-zA-Z0-9-], not starting or ending with a hyphen");
  // Each case is refused before the VM is looked up, or by that lookup, and none reaches an
  // operation.
  struct {
    const char* method;
    std::string path, user, form, want;
  } cases[] = {
      {"GET", "/api/v1/vms/web1/start", "root", "", NotAllowed()},
      {"GET", "/api/v1/vms/web1/nosuch", "root", "", NotAllowed()},
      {"POST", "/api/v1/vms/web1/start", "", "", AuthRequired()},
      {"POST", "/api/v1/vms/web1/nosuch", "root", "", Error(404, "not_found", "Unknown VM action")},
      {"POST", "/api/v1/vms/ghost/nosuch", "root", "", Error(404, "not_found", "Unknown VM action")},
      {"POST", "/api/v1/vms/web1/start/", "root", "", Error(404, "not_found", "API route not found")},
      {"POST", "/api/v1/vms/web1/start/x", "root", "", Error(404, "not_found", "API route not found")},
      {"POST", "/api/v1/vms/web1/password", "root", "", NotAllowed()},
      {"POST", "/api/v1/vms/db2/boot-order", "resa", "order=cdx",
       Error(400, "invalid_boot_order", "Boot order must be 1-3 characters from {c,d}")},
      {"POST", "/api/v1/vms/web1/boot-order", "root", "order=", 
       Error(400, "invalid_boot_order", "Boot order must be 1-3 characters from {c,d}")},
      {"POST", "/api/v1/vms/web1/hostname", "root", "hostname=" + long_host, bad_host},
      {"POST", "/api/v1/vms/ghost/hostname", "root", "hostname=-a.example", bad_host},
      {"POST", "/api/v1/vms/ghost/start", "root", "", Error(404, "vm_not_found", "VM not found or not accessible")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + std::string(" ") + c.path + " " + c.form);
    // Among these, db2 is out of resa's reach and ghost does not exist, yet the form check still
    // answers first.
    EXPECT_EQ(Got(Do(c.method, c.path, c.user, {"--data-binary", c.form})), c.want);
  }
  // No refused request left an audit row.
  EXPECT_EQ(Audit("web1"), std::vector<std::string>{});
}

// The answers and audit rows of actions that reach the operations.
TEST_F(VMActionRoutesTest, AnswersAndAuditRows) {
  struct {
    // Each case runs on web1 as root, in order, so later cases see what earlier ones stored.
    std::string path, form, want, audit;  // audit: the row added, "" for none
  } cases[] = {
      {"web1/hostname", "hostname=+++", Ok(R"({"status":"ok"})"), "Updated hostname|-"},  // '+' is a blank in a form
      {"web1/hostname", "hostname=%20new.example%20", Ok(R"({"status":"ok"})"), "Updated hostname|-"},
      {"web1/boot-order", "order=dc", Ok(R"({"status":"ok"})"), "Updated boot|-"},
      {"web1/throttle-speed", "value=0",
       Error(500, "vm_action_failed", "bw_throttle_speed_mbps must be a positive integer or empty"), ""},
      {"web1/throttle-speed", "value=", Ok(R"({"status":"ok"})"), "Updated bw_throttle_speed_mbps|-"},
      {"web1/suspend", "reason=", Ok(R"({"status":"ok"})"), "Suspended: |-"},
      {"web1/unsuspend", "", Ok(R"({"status":"ok"})"), "Unsuspended|-"},
      {"web1/reset", "", Ok(R"({"status":"ok"})"), ""},
      {"web1/iso-mount", "iso=%20a.iso%20,,%20dir/b.iso", Ok(R"({"status":"ok","iso":"a.iso,dir/b.iso"})"),
       "ISO updated: a.iso,dir/b.iso|-"},
      {"web1/iso-mount", "iso=c.iso,../x.iso", Error(500, "vm_action_failed", "invalid iso path: ../x.iso"), ""},
      {"web1/iso-unmount", "", Ok(R"({"status":"ok","iso":""})"), "ISO updated: |-"},
      {"web1/backup-delete", "", Error(400, "backup_not_found", "invalid backup: missing filename"), ""},
      {"web1/disk-resize", "disk=0&size=10", Error(500, "vm_action_failed", "invalid disk id"), ""},
      {"web1/disk-resize", "disk=1&size=big", Error(500, "vm_action_failed", "invalid size format"), ""},
      {"web1/pci-attach", "device_id=x", Error(500, "vm_action_failed", "invalid device id"), ""},
      {"web1/ipv6-add", "pool_id=", Error(500, "vm_action_failed", "invalid pool id"), ""},
      {"web1/port-add", "port=x&dst=22", Error(500, "vm_action_failed", "port must be a number between 1 and 65535"),
       ""},
      {"web1/password-reset", "password=short",
       Error(400, "invalid_password", "password must be at least 8 characters long"), ""},
      {"web1/owner-change", "username=nobody", Error(500, "vm_action_failed", "username does not exist"), ""},
      {"web1/kernel-boot", "boot_mode=%20AUTO%20&kernel_path=/x",
       Ok(R"({"status":"ok","boot_mode":"auto","kernel_path":"","initrd_path":"","cmdline":""})"),
       "Updated kernel-boot: mode=auto|-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.form);
    // Only the rows a case adds are compared; std::min keeps the slice in range should rows ever
    // be fewer than before.
    const size_t before = Audit("web1").size();
    EXPECT_EQ(Got(Post("/api/v1/vms/" + c.path, "root", c.form)), c.want);
    auto rows = Audit("web1");
    std::vector<std::string> added(rows.begin() + std::min(before, rows.size()), rows.end());
    EXPECT_EQ(added, c.audit.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.audit});
  }
  // The second hostname case leaves new.example, the last boot order is dc, unsuspend clears the
  // login status and unmount clears the ISO list.
  EXPECT_EQ(Cell("SELECT hostname || '|' || boot || '|' || login_status || '|' || iso FROM vm WHERE username = 'web1'"),
            "new.example|dc||");
}

// The VM's own login cannot forward the ports the node answers on itself,
// the node row's SSH port among them, to the VM.
TEST_F(VMActionRoutesTest, PortAddRefusesThePortsTheNodeServes) {
  // Port forwarding is switched on for the node, so PortAdd checks forwards against the node's own
  // ports.
  ASSERT_TRUE(db::Exec("UPDATE nodes SET portfwd = 1"));
  // The VM gets an address to forward to.
  ASSERT_TRUE(db::Exec("UPDATE vm SET ip_addresses = '10.0.0.5' WHERE username = 'web1'"));
  const std::string refused = "port is used by the server itself: ";
  struct {
    std::string form, want;
  } cases[] = {
      {"protocol=tcp&port=22&dst=2222", Error(500, "vm_action_failed", refused + "TCP 22 (SSH)")},
      {"protocol=tcp&port=2222&dst=22", Error(500, "vm_action_failed", refused + "TCP 2222 (SSH)")},
      {"protocol=tcp&port=443&dst=443", Error(500, "vm_action_failed", refused + "TCP 443 (console relay)")},
      {"protocol=tcp&port=8080&dst=80", Ok(R"({"status":"ok","ports":[{"proto":"TCP","port":8080,"dst":80}]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(Got(Post("/api/v1/vms/web1/port-add", "web1", c.form)), c.want);
  }
  // Only the one accepted forward was stored.
  EXPECT_EQ(Cell("SELECT group_concat(proto || ' ' || port) FROM ports"), "TCP 8080");
}

// Each action's audit row as the route leaves it: the text, and whether it
// carries the id of the task the action answered with.
TEST_F(VMActionRoutesTest, AuditRowsOfQueuingAndRowActions) {
  // A plan whose name begins with resa's name, which the plan change accepts for resa.
  ASSERT_TRUE(db::Exec("INSERT INTO plans (name, memory, disk_quota, cpu_num) VALUES ('resa_big', '4096', '40', '2')"));
  // Pool 4 serves n1, the node of web1.
  ASSERT_TRUE(db::Exec("INSERT INTO ipv6_pools (id, name, base, cidr, assignments, servers) VALUES "
                       "(4, 'main', '2001:db8::', 48, 64, 'n1')"));
  // resa may hold one IPv6 block, so its first block passes and a second is refused.
  ASSERT_TRUE(db::Exec("UPDATE users SET plan_ipv6_limit = '1' WHERE username = 'resa'"));
  struct {
    std::string user, action, form, audit;
    bool task;
  } cases[] = {
      {"resa", "reboot", "", "Reboot", true},
      {"resa", "password-reset", "password=Passw0rd!x", "admin/root pass reset", true},
      {"resa", "disk-add", "size=1&vg=lvmthin:/dev/vg0", "Added disk web1_disk1 (1 GB)", true},
      {"resa", "plan-change", "plan=resa_big", "Plan changed to resa_big", false},
      {"resa", "ipv6-add", "pool_id=4", "IPv6 block assigned", false},
      {"root", "owner-change", "username=resb", "Owner changed from resa to resb", false},
      {"resb", "delete", "", "Deletion of VM web1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    ASSERT_TRUE(db::Exec("DELETE FROM tasks"));
    ASSERT_TRUE(db::Exec("DELETE FROM logs_vmaction"));
    Reply r = Post("/api/v1/vms/web1/" + c.action, c.user, c.form);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::object data = json::parse(r.body).at("data").as_object();
    // The answer's task id, or a dash, is what the audit row must carry.
    const std::string task_id = data.contains("task") ? std::to_string(data.at("task").at("id").as_int64()) : "-";
    EXPECT_EQ(data.contains("task"), c.task) << r.body;
    EXPECT_EQ(Audit("web1"), std::vector<std::string>{c.audit + "|" + task_id});
  }
  // The reseller's second block passes its plan.
  ASSERT_TRUE(db::Exec("UPDATE vm SET owner = 'resa' WHERE username = 'web1'"));
  // The deletion's waiting task would otherwise refuse the next request with task_in_queue.
  ASSERT_TRUE(db::Exec("DELETE FROM tasks"));
  EXPECT_EQ(Got(Post("/api/v1/vms/web1/ipv6-add", "resa", "pool_id=4")),
            Error(500, "vm_action_failed", "the owner's plan limit does not allow this: at most 1 IPv6 blocks"));
}

// Changes of a VM's owner, plan and IPv6 blocks by each role: a reseller
// gives its VM to no account it does not manage, picks only plans that are
// its own (not those of resa_x, whose name begins with its own) and within
// its limits; no role takes a block of a pool that does not serve the
// VM's node.
TEST_F(VMActionRoutesTest, OwnerPlanAndBlockChangesByRole) {
  // A reseller whose name begins with resa's, so a plan named by prefix alone would seem to be
  // resa's.
  ASSERT_TRUE(
      db::Exec("INSERT INTO users (username, level, can_create_resources, login_status) VALUES "
               "('resa_x', 'reseller', 1, '')"));
  // Both resellers may give a VM at most 2048 MB of memory.
  ASSERT_TRUE(
      db::Exec("UPDATE users SET plan_memory = '2048', plan_vm_limit = '1' WHERE username IN ('resa', 'resb')"));
  // resa_huge is over resa's memory limit, resa_small is within it, and resa_x_big belongs to
  // resa_x.
  ASSERT_TRUE(
      db::Exec("INSERT INTO plans (name, memory, disk_quota, cpu_num) VALUES ('resa_huge', '1048576', "
               "'2048', '64'), ('resa_small', '1024', '10', '1'), ('resa_x_big', '4096', '40', '2')"));
  // Pool 6 serves only n2, while every VM here is on n1.
  ASSERT_TRUE(
      db::Exec("INSERT INTO ipv6_pools (id, name, base, cidr, assignments, servers) VALUES "
               "(6, 'far', '2001:db8:60::', 48, 64, 'n2')"));
  const std::string ok = "200", hidden = Error(404, "vm_not_found", "VM not found or not accessible"),
                    gate = Error(403, "forbidden", "this action needs an administrator or the reseller owning the vm"),
                    not_managed = Error(403, "forbidden", "you may not give a vm to that account"),
                    not_owned = Error(403, "forbidden", "you do not own that resource plan"),
                    no_pool = Error(500, "vm_action_failed", "invalid pool id");
  struct Row {
    std::string action, form;
    // The callers run in name order, as std::map keeps them.
    std::map<std::string, std::string> want;  // caller -> "200" or the answer
  };
  const std::vector<Row> rows = {
      {"owner-change", "username=resb", {{"root", ok}, {"resa", not_managed}, {"resb", hidden}, {"dave", gate}}},
      {"owner-change", "username=dave", {{"root", ok}, {"resa", not_managed}, {"resb", hidden}, {"dave", gate}}},
      {"plan-change", "plan=resa_small", {{"root", ok}, {"resa", ok}, {"resb", hidden}, {"dave", gate}}},
      {"plan-change", "plan=resa_x_big", {{"root", ok}, {"resa", not_owned}, {"resb", hidden}, {"dave", gate}}},
      {"plan-change",
       "plan=resa_huge",
       {{"root", ok},
        {"resa",
         Error(500, "vm_action_failed", "the owner's plan limit does not allow this: at most 2048 MB of memory")},
        {"resb", hidden},
        {"dave", gate}}},
      {"ipv6-add", "pool_id=6", {{"root", no_pool}, {"resa", no_pool}, {"resb", hidden}, {"dave", gate}}},
  };
  for (const auto& row : rows) {
    for (const auto& [user, want] : row.want) {
      SCOPED_TRACE(row.action + " " + row.form + " as " + user);
      // web1 is reset before each caller, so one caller's change cannot affect the next.
      ASSERT_TRUE(db::Exec("UPDATE vm SET owner = 'resa', plan = '', plan_memory = '512' WHERE username = 'web1'"));
      // dave cannot see web1, so it acts on its own VM and meets the action gate instead.
      const std::string vm = user == "dave" ? "dave" : "web1";
      const std::string before = Cell("SELECT owner || ' ' || plan FROM vm WHERE username = '" + vm + "'");
      Reply r = Post("/api/v1/vms/" + vm + "/" + row.action, user, row.form);
      EXPECT_EQ(r.status == 200 ? "200" : Got(r), want);
      // A refused change must leave the owner and the plan as they were.
      if (want != ok) {
        EXPECT_EQ(Cell("SELECT owner || ' ' || plan FROM vm WHERE username = '" + vm + "'"), before);
      }
    }
  }
  // Pool 6 was refused to every caller, so no block was assigned.
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM ipv6"), "0");
}

TEST_F(VMActionRoutesTest, TaskAnswersCarryOnlyTheTask) {
  Reply r = Post("/api/v1/vms/web1/start", "resa");
  ASSERT_EQ(r.status, 200) << r.body;
  json::object data = json::parse(r.body).at("data").as_object();
  // The task is the only field of the answer.
  ASSERT_EQ(data.size(), 1u) << r.body;
  const json::object& task = data.at("task").as_object();
  EXPECT_EQ(task.at("description").as_string(), "Starting VM");
  EXPECT_EQ(task.at("owner").as_string(), "web1");
  EXPECT_EQ(task.at("status").as_string(), "Scheduled");
  // The node command of the task is not in the answer.
  EXPECT_FALSE(task.contains("cmd"));
  // The audit row carries the id of the task the answer returned.
  EXPECT_EQ(Audit("web1"), std::vector<std::string>{fmt::format("Start via API|{}", task.at("id").as_int64())});

  // The first task still waits: the next one is refused, and so is any task
  // while the engine cannot store it.
  EXPECT_EQ(Got(Post("/api/v1/vms/web1/reboot", "root")),
            Error(400, "task_in_queue", "unable to schedule task, there is another task in queue"));
  // With the queue empty, the next refusal comes from the VM's own state.
  ASSERT_TRUE(db::Exec("DELETE FROM tasks"));
  ASSERT_TRUE(db::Exec("UPDATE vm SET status = 'running' WHERE username = 'web1'"));
  EXPECT_EQ(Got(Post("/api/v1/vms/web1/start", "root")), Error(400, "vm_already_running", "vm is already running"));
  // With the engine down, storing a task fails as a database error, which answers 500
  // internal_error.
  SetQueueDown(true);
  EXPECT_EQ(Got(Post("/api/v1/vms/web1/reboot", "root")),
            Error(500, "internal_error", "database error: engine stopped"));
}

TEST_F(VMActionRoutesTest, OnlyYesForcesTheStop) {
  for (const auto& [form, forced] : std::vector<std::pair<std::string, bool>>{
           {"poweroff=yes", true}, {"poweroff=1", false}, {"poweroff=true", false}, {"", false}}) {
    ASSERT_EQ(Post("/api/v1/vms/web1/stop", "root", form).status, 200) << form;
    ASSERT_TRUE(db::Exec("DELETE FROM tasks"));
    // The last node request tells the stop apart: the graceful shutdown text is missing only when
    // the stop is forced.
    EXPECT_EQ(Requests().back().Script.find("Attempting graceful shutdown") == std::string::npos, forced) << form;
  }
}

TEST_F(VMActionRoutesTest, ResetWithoutTheMarkerFails) {
  // The node answers nothing, so the reset fails with ErrPowerReset, answering 400 with the code
  // vm_action_failed.
  SetNodeAnswer("");
  EXPECT_EQ(Got(Post("/api/v1/vms/web1/reset", "root")),
            Error(400, "vm_action_failed", "failed to press power reset button"));
  ASSERT_TRUE(db::Exec("UPDATE vm SET status = 'running' WHERE username = 'web1'"));
  ASSERT_TRUE(db::Exec("INSERT INTO vm_disks (owner, size, file, disk_type, dir) VALUES ('web1', 1024, 'd', 'D', '')"));
  auto id = db::Get<int64_t>("SELECT id FROM vm_disks WHERE owner = 'web1'");
  ASSERT_TRUE(id);
  // The OS disk may only change on a stopped VM; that error is in no row, so it answers 500.
  EXPECT_EQ(Got(Post("/api/v1/vms/web1/disk-set-os", "root", fmt::format("disk_id={}", *id))),
            Error(500, "vm_action_failed", "vm must be stopped to change os disk"));
}

// A reseller adds within its plan's limits; an administrator is not held
// to them.
TEST_F(VMActionRoutesTest, AdditionsRespectTheOwnersLimits) {
  // One IPv4 pool on n1 with three free addresses.
  ASSERT_TRUE(db::Exec("INSERT INTO ippools (id, name, servers, netmask) VALUES (1, 'main', 'n1', '255.255.255.0')"));
  ASSERT_TRUE(db::Exec("INSERT INTO ip_addresses (ip, pool, vm, exclude_reason, route_status) VALUES "
                       "('10.0.0.10', 1, '', '', 'ok'), ('10.0.0.11', 1, '', '', 'ok'), ('10.0.0.12', 1, '', '', 'ok')"));
  // Two addresses asked for by resa are over its limit of one, and the request fails as a whole.
  EXPECT_EQ(Got(Post("/api/v1/vms/web1/ipv4-add", "resa", "ips[]=10.0.0.10&ips[]=10.0.0.11")),
            Error(500, "vm_action_failed", "the owner's plan limit does not allow this: at most 1 IPv4 addresses"));
  EXPECT_EQ(Got(Post("/api/v1/vms/web1/ipv4-add", "resa", "ips[]=10.0.0.10")),
            Ok(R"({"status":"ok","ipv4":"10.0.0.10"})"));
  // web1 already holds one address, so resa cannot add another.
  EXPECT_EQ(Got(Post("/api/v1/vms/web1/ipv4-add", "resa", "ips[]=10.0.0.11")),
            Error(500, "vm_action_failed", "the owner's plan limit does not allow this: at most 1 IPv4 addresses"));
  // The administrator skips the limit check.
  EXPECT_EQ(Got(Post("/api/v1/vms/web1/ipv4-add", "root", "ips[]=10.0.0.11")),
            Ok(R"({"status":"ok","ipv4":"10.0.0.10,10.0.0.11"})"));
  // Only the two successful additions were audited.
  EXPECT_EQ(Audit("web1"), (std::vector<std::string>{"IPv4 added: 10.0.0.10|-", "IPv4 added: 10.0.0.11|-"}));

  // web1 already has a 15 GB OS disk against its 20 GB quota.
  ASSERT_TRUE(db::Exec("INSERT INTO vm_disks (owner, size, file, disk_type, dir) VALUES "
                       "('web1', 15360, 'web1_disk1', 'OS', 'lvmthin:/dev/vg0')"));
  // 6 GB more would make 21 GB, over the quota; 5 GB makes exactly 20 and passes.
  EXPECT_EQ(Got(Post("/api/v1/vms/web1/disk-add", "resa", "size=6&vg=lvmthin:/dev/vg0")),
            Error(500, "vm_action_failed", "the owner's plan limit does not allow this: at most 20 GB of disk"));
  EXPECT_EQ(Post("/api/v1/vms/web1/disk-add", "resa", "size=5&vg=lvmthin:/dev/vg0").status, 200);
}

TEST_F(VMActionRoutesTest, DialogLists) {
  // With nothing to offer, the PCI and IPv4 lists answer null.
  EXPECT_EQ(Got(Do("GET", "/api/v1/vms/web1/pci-available", "resa")), Ok(R"({"status":"ok","devices":null})"));
  EXPECT_EQ(Got(Do("GET", "/api/v1/vms/web1/ipv4-available", "web1")), Ok(R"({"ips":null})"));
  // The IPv6 offers answer an empty array when empty.
  EXPECT_EQ(Got(Do("GET", "/api/v1/vms/web1/ipv6-available", "resa")), Ok(R"({"blocks":[]})"));
  // A dialog read answers GET only.
  EXPECT_EQ(Got(Do("POST", "/api/v1/vms/web1/ipv6-available", "resa")), NotAllowed());
  // Pool 4 lists its servers with blanks around the names, pool 5 has no name, and pool 6 serves
  // n12, which is not n1.
  ASSERT_TRUE(db::Exec(
      "INSERT INTO ipv6_pools (id, name, base, cidr, assignments, servers) VALUES "
      "(4, 'main', '2001:db8::', 48, 64, ' n0 , n1 '), (5, '', '2001:db9::', 40, 56, 'n1'), "
      "(6, 'near', '2001:dba::', 48, 64, 'n12')"));
  // Pool 6 is left out although n12 begins with n1, and the unnamed pool's text has no name before
  // it.
  EXPECT_EQ(Got(Do("GET", "/api/v1/vms/web1/ipv6-available", "root")),
            Ok(R"({"blocks":[{"id":5,"desc":"Add a /56 from 2001:db9::/40"},)"
               R"({"id":4,"desc":"main )" "\u2014" R"( Add a /64 from 2001:db8::/48"}]})"));
}

TEST_F(VMActionRoutesTest, PCIDevices) {
  ASSERT_TRUE(db::Exec(
      "INSERT INTO pci_devices (id, node, pci_address, vendor_id, device_id, description, iommu_group, driver, "
      "last_seen) VALUES (3, 'n1', '0000:01:00.0', '10de', '1eb8', 'GPU', 7, 'vfio-pci', 100)"));
  // The device as the list shows it, without the allocated_vm field it gains once held.
  const std::string device =
      R"({"id":3,"server":"n1","pci_address":"0000:01:00.0","vendor_id":"10de","device_id":"1eb8",)"
      R"("description":"GPU","iommu_group":7,"driver":"vfio-pci","last_seen":100)";
  // The VM's own login can read the list.
  EXPECT_EQ(Got(Do("GET", "/api/v1/vms/web1/pci-available", "web1")),
            Ok(R"({"status":"ok","devices":[)" + device + "}]}"));
  // The VM is stopped, so the attachment needs no reboot.
  EXPECT_EQ(Got(Post("/api/v1/vms/web1/pci-attach", "resa", "device_id=3")),
            Ok(R"({"status":"ok","message":"PCI device allocated","reboot_required":false})"));
  // The device is still listed once held, now with the VM holding it.
  EXPECT_EQ(Got(Do("GET", "/api/v1/vms/web1/pci-available", "resa")),
            Ok(R"({"status":"ok","devices":[)" + device + R"(,"allocated_vm":"web1"}]})"));
  // On a running VM the detachment asks for a reboot.
  ASSERT_TRUE(db::Exec("UPDATE vm SET status = 'running' WHERE username = 'web1'"));
  auto alloc = db::Get<int64_t>("SELECT id FROM vm_pci WHERE vm = 'web1'");
  ASSERT_TRUE(alloc);
  // The VM's own login cannot free what its reseller allocated.
  EXPECT_EQ(Got(Post("/api/v1/vms/web1/pci-detach", "web1", fmt::format("allocation_id={}", *alloc))),
            Error(403, "forbidden", std::string(ErrVMActionNotAllowed.text)));
  EXPECT_EQ(Got(Post("/api/v1/vms/web1/pci-detach", "resa", fmt::format("allocation_id={}", *alloc))),
            Ok(R"({"status":"ok","message":"PCI device removed. Reboot required to apply changes.",)"
               R"("reboot_required":true})"));
  // Both the attachment and the detachment wrote an audit row naming the device.
  EXPECT_EQ(Audit("web1"), (std::vector<std::string>{"PCI device allocated: 0000:01:00.0 (GPU)|-",
                                                      "PCI device removed: 0000:01:00.0 (GPU)|-"}));
}

// Who is shown which holder of a device: a caller sees the names of the
// VMs it may see, and any other holder only as taken.
TEST_F(VMActionRoutesTest, PCIHoldersShownToEachCaller) {
  ASSERT_TRUE(
      db::Exec("INSERT INTO pci_devices (id, node, pci_address, vendor_id, device_id, description) VALUES "
               "(3, 'n1', '0000:01:00.0', '10de', '1eb8', 'GPU'), (4, 'n1', '0000:02:00.0', '10de', '1eb8', 'GPU'), "
               "(5, 'n1', '0000:03:00.0', '8086', '1521', 'NIC')"));
  // Device 3 is held by web1, device 4 by db2, and device 5 is free.
  ASSERT_TRUE(db::Exec("INSERT INTO vm_pci (vm, pci_device_id, created) VALUES ('web1', 3, 1), ('db2', 4, 1)"));
  struct {
    const char* user;
    const char* vm;
    std::string want;  // the holders of devices 3, 4 and 5
  } cases[] = {
      {"root", "web1", "web1,db2,,"},        {"resa", "web1", "web1,(taken),,"},
      {"resb", "db2", "(taken),db2,,"},      {"web1", "web1", "web1,(taken),,"},  // the VM's own login
      {"dave", "dave", "(taken),(taken),,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} on {}", c.user, c.vm));
    Reply r = Do("GET", fmt::format("/api/v1/vms/{}/pci-available", c.vm), c.user);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string holders;
    json::value data = json::parse(r.body);
    for (const auto& d : data.at("data").at("devices").as_array()) {
      // Each device adds its holder, if any, and a comma, so three devices give three commas.
      if (const auto* h = d.as_object().if_contains("allocated_vm")) holders += h->as_string().c_str();
      holders += ",";
    }
    EXPECT_EQ(holders, c.want);
  }
  // Nor does the refusal of a held device name a holder out of sight.
  const std::string held = "pci device is already allocated to another vm: ";
  // resa cannot see db2, so the refusal names its holder only as taken.
  EXPECT_EQ(Got(Post("/api/v1/vms/web1/pci-attach", "resa", "device_id=4")),
            Error(500, "vm_action_failed", held + "(taken)"));
  // resa can see web1, so that holder is named.
  EXPECT_EQ(Got(Post("/api/v1/vms/web1/pci-attach", "resa", "device_id=3")),
            Error(500, "vm_action_failed", held + "web1"));
  EXPECT_EQ(Got(Post("/api/v1/vms/web1/pci-attach", "root", "device_id=4")),
            Error(500, "vm_action_failed", held + "db2"));
}

TEST_F(VMActionRoutesTest, Password) {
  // web1 has no password stored yet.
  EXPECT_EQ(Got(Do("GET", "/api/v1/vms/web1/password", "web1")),
            Error(404, "no_password", "No password stored for this VM"));
  const std::string hashed =
      Error(400, "password_hashed", "Password is stored as a one-way hash and cannot be displayed");
  // Both argon2 forms are refused as one-way hashes.
  for (const char* stored : {"$argon2id$v=19$m=65536,t=1,p=4$c2FsdA$a2V5", "$argon2i$v=19$x"}) {
    ASSERT_TRUE(db::Exec("UPDATE vm SET password = ? WHERE username = 'web1'", std::string(stored)));
    EXPECT_EQ(Got(Do("GET", "/api/v1/vms/web1/password", "resa")), hashed) << stored;
  }
  // A password sealed by services::Encrypt is read back in clear text.
  auto sealed = services::Encrypt("s3cret!pass");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(db::Exec("UPDATE vm SET password = ? WHERE username = 'web1'", *sealed));
  EXPECT_EQ(Got(Do("GET", "/api/v1/vms/web1/password", "resa")), Ok(R"({"password":"s3cret!pass"})"));
}

TEST_F(VMActionRoutesTest, ConsoleToken) {
  const std::string path = "/api/v1/vms/web1/console-token";
  EXPECT_EQ(Got(Do("GET", path, "resa")), Error(400, "console_not_configured", "Console not configured for this VM"));
  // The key is not sealed and the node does not exist; the node is checked first, so
  // node_not_found answers.
  ASSERT_TRUE(db::Exec("UPDATE vm SET console_privatekey = 'not sealed', node = 'gone' WHERE username = 'web1'"));
  EXPECT_EQ(Got(Do("GET", path, "resa")), Error(400, "node_not_found", "Server not found"));
  ASSERT_TRUE(db::Exec("UPDATE vm SET node = 'n1' WHERE username = 'web1'"));
  // With the node found, the unsealed key fails to decrypt.
  EXPECT_EQ(Got(Do("GET", path, "resa")), Error(500, "decrypt_failed", "Failed to decrypt console key"));

  auto sealed = services::Encrypt("-----KEY-----");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(db::Exec("UPDATE vm SET console_privatekey = ? WHERE username = 'web1'", *sealed));
  // The VM's own login can get a console token.
  Reply r = Do("GET", path, "web1");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string token(json::parse(r.body).at("data").at("token").as_string());
  EXPECT_TRUE(console::ValidToken(token)) << token;
  // Consuming the token returns the session it was registered with: the node's public address and
  // SSH port, the VM's username and the decrypted key.
  auto s = console::GetRegistry().Consume(token);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(fmt::format("{}:{} {} {}", s->Host, s->Port, s->User, s->PrivateKey), "192.0.2.1:2222 web1 -----KEY-----");
}

}  // namespace
}  // namespace apiv1
