/*
 * Tests the power operations and the password reset against a stored task queue: the guards that
 * refuse them and the order they apply in, what the queued script holds, the writes left on the VM
 * row and the audit rows added. Every case builds node n1 and one VM, vm1, whose status_arp is 1
 * and shutdown_by_user is "x", so a changed value shows that an operation wrote to the row. queue_
 * records each request handed to the queue; tests compare its count before and after a call, or
 * read its last request.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "panel/services/secrets.h"
#include "panel/services/vmops/fixture_test.h"
#include "panel/services/vmops/vmops.h"

namespace vmops {
namespace {

using namespace testing;

auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// A task row to seed: its status text, and whether it is marked non-blocking (1) or blocking (0).
struct TaskRow {
  const char* status;
  int nonblocking;
};

class Guards : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClearTables());
    ASSERT_NO_FATAL_FAILURE(AddRow("nodes", {{"hostname", "n1"}, {"interface_public", "eth0"}}));
  }

  // Seeds vm1, owned by alice on n1, with the marker values and the given tasks, all owned by vm1,
  // and returns the VM as loaded from the table.
  models::VM AddVM(const std::string& status, const std::vector<TaskRow>& tasks = {}) {
    AddRow("vm", {{"username", "vm1"},
                  {"node", "n1"},
                  {"owner", "alice"},
                  {"status", status},
                  {"status_arp", 1},
                  {"shutdown_by_user", "x"},
                  {"login_status", "active"}});
    for (const auto& t : tasks)
      AddRow("tasks", {{"owner", "vm1"}, {"status", t.status}, {"nonblocking", t.nonblocking}, {"description", "Earlier"}});
    return LoadVM("vm1");
  }

  // Its Requests and Last are read to see what each operation queued; its Fail switch makes
  // queueing fail.
  StoredQueue queue_;
};

using Op = std::function<base::Result<models::Task>(const models::VM*)>;

// One guard case: refused names the sentinel the call must fail with, or is null when the call
// must queue a task.
struct Case {
  const char* name;
  Op op;
  const char* status;
  std::vector<TaskRow> tasks;
  const base::Sentinel* refused;  // null: queued
};

Op StartOp() { return [](const models::VM* vm) { return Start(vm); }; }
Op StopOp() { return [](const models::VM* vm) { return Stop(vm, false); }; }
Op RebootOp() { return [](const models::VM* vm) { return Reboot(vm); }; }
Op ResetOp(std::string pw) {
  return [pw](const models::VM* vm) { return ResetPassword(vm, pw); };
}
// Delete's guards are tested alongside the power actions.
Op DeleteOp() { return [](const models::VM* vm) { return Delete(vm); }; }

TEST_F(Guards, RefuseBeforeWritingAnythingAndInTheirOrder) {
  // Eight bytes holding a letter, a digit and a mark: the shortest length that passes both
  // password rules.
  const std::string good = "abcdef1!";
  // The pairs show the order of checks: Start checks migrating before the queue and Stop does the
  // reverse, while ResetPassword checks the password before either. The cases expect Delete to be
  // refused even behind a non-blocking or running task, yet accepted while migrating.
  const std::vector<Case> cases = {
      {"start running", StartOp(), "running", {}, &ErrAlreadyRunning},
      {"start past a running task", StartOp(), "stopped", {{"In Progress", 0}}, nullptr},
      {"start past a pending non-blocking task", StartOp(), "stopped", {{"Pending", 1}}, nullptr},
      {"start behind a scheduled task", StartOp(), "stopped", {{"Scheduled", 0}}, &ErrTaskQueued},
      {"start behind a pending task", StartOp(), "stopped", {{"Pending", 0}}, &ErrTaskQueued},
      {"start migrating and queued: migration first", StartOp(), "migrating", {{"Scheduled", 0}}, &ErrMigrating},
      {"stop migrating and queued: queue first", StopOp(), "migrating", {{"Scheduled", 0}}, &ErrTaskQueued},
      {"stop migrating", StopOp(), "migrating", {}, &ErrMigrating},
      {"stop stopped", StopOp(), "stopped", {{"Complete", 0}}, nullptr},
      {"reboot queued", RebootOp(), "running", {{"Pending", 0}}, &ErrTaskQueued},
      {"reboot migrating", RebootOp(), "migrating", {}, &ErrMigrating},
      {"reboot running", RebootOp(), "running", {}, nullptr},
      {"reset empty", ResetOp(""), "running", {}, &ErrPasswordLength},
      {"reset seven", ResetOp("abcde1!"), "running", {}, &ErrPasswordLength},
      {"reset letters and digits", ResetOp("abcdefgh1"), "running", {}, &ErrPasswordClasses},
      {"reset digits and marks", ResetOp("12345678!"), "running", {}, &ErrPasswordClasses},
      // Five two-byte letters: ten bytes, and every one of them special.
      {"reset five wide letters", ResetOp("\xc3\x9f\xc3\x9f\xc3\x9f\xc3\x9f\xc3\x9f"), "running", {}, &ErrPasswordClasses},
      {"reset bad password before queue", ResetOp("short"), "running", {{"Scheduled", 0}}, &ErrPasswordLength},
      {"reset queued before migrating", ResetOp(good), "migrating", {{"Scheduled", 0}}, &ErrTaskQueued},
      {"reset migrating", ResetOp(good), "migrating", {}, &ErrMigrating},
      {"reset with a wide letter as the mark", ResetOp("abcdef1\xc3\x9f"), "stopped", {}, nullptr},
      {"reset", ResetOp(good), "running", {}, nullptr},
      {"delete behind a non-blocking task", DeleteOp(), "running", {{"Scheduled", 1}}, &ErrTaskQueued},
      {"delete behind a running task", DeleteOp(), "running", {{"In Progress", 0}}, &ErrTaskQueued},
      {"delete migrating", DeleteOp(), "migrating", {{"Complete", 0}, {"Failed", 1}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty tables and adds the node again, so tasks and audit rows from one
    // case never reach the next.
    ClearTables();
    AddRow("nodes", {{"hostname", "n1"}, {"interface_public", "eth0"}});
    auto vm = AddVM(c.status, c.tasks);
    const size_t queued = queue_.Requests().size();
    auto t = c.op(&vm);
    // On refusal nothing may be queued, and the row keeps its markers: status_arp 1,
    // shutdown_by_user "x", no sealed password and no audit row.
    if (c.refused) {
      ASSERT_FALSE(t);
      EXPECT_TRUE(base::Is(t.error(), *c.refused)) << t.error().message();
      EXPECT_EQ(queue_.Requests().size(), queued);
      EXPECT_EQ(Cell("SELECT status_arp FROM vm WHERE username = ?", "vm1"), "1");
      EXPECT_EQ(Cell("SELECT shutdown_by_user FROM vm WHERE username = ?", "vm1"), "x");
      EXPECT_EQ(Cell("SELECT reset_password FROM vm WHERE username = ?", "vm1"), "");
      EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE object = ?", "vm1"), 0);
    } else {
      ASSERT_TRUE(t) << t.error().message();
      // A queued task is owned by the VM and carries the VM's owner, alice, as Admin.
      EXPECT_EQ(queue_.Requests().size(), queued + 1);
      EXPECT_EQ(t->Owner, "vm1");
      EXPECT_EQ(t->Admin, "alice");
    }
    // Every operation refuses a null VM with ErrVMNotFound, whatever its other arguments.
    EXPECT_FALSE(c.op(nullptr));
    EXPECT_TRUE(base::Is(c.op(nullptr).error(), ErrVMNotFound));
  }
}

// Only Scheduled or Pending tasks with nonblocking 0 that are owned by vm1 count; running,
// finished and non-blocking tasks, and those of another VM, do not.
TEST_F(Guards, HasBlockingTaskCountsOnlyWaitingBlockingTasksOfTheVM) {
  struct {
    std::vector<TaskRow> tasks;
    const char* owner;
    bool blocked;
  } cases[] = {
      {{}, "vm1", false},
      {{{"In Progress", 0}, {"Complete", 0}, {"Failed", 0}, {"Cancelled", 0}}, "vm1", false},
      {{{"Scheduled", 1}, {"Pending", 1}}, "vm1", false},
      {{{"Scheduled", 0}}, "vm1", true},
      {{{"Pending", 0}}, "vm1", true},
      {{{"Pending", 0}}, "vm2", false},
  };
  for (const auto& c : cases) {
    ClearTables();
    for (const auto& t : c.tasks) AddRow("tasks", {{"owner", c.owner}, {"status", t.status}, {"nonblocking", t.nonblocking}});
    auto b = HasBlockingTask("vm1");
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, c.blocked) << c.owner << " " << c.tasks.size();
  }
}

TEST_F(Guards, PowerActionsQueueTheirScriptsAndAuditRows) {
  struct {
    const char* name;
    Op op;
    const char* desc;
    const char* audit;
    std::vector<std::string> in_order;  // texts the script holds, in this order
    std::vector<std::string> absent;
    const char* complete_after;  // the first closing stage comes after this text
  } cases[] = {
      {"start", StartOp(), "Starting VM", "Start via API",
       {"-name vm1", "Setting up console access"},
       {"Attempting graceful shutdown", "Powering off server"},
       "-name vm1"},
      {"graceful stop", StopOp(), "Stopping VM", "Shutdown via API",
       {"Attempting graceful shutdown", "Powering off server", "Tavrinx\\033[0m> %s\\n' 'Complete'"},
       {"-name vm1 "},
       "Powering off server"},
      {"forced stop", [](const models::VM* vm) { return Stop(vm, true); }, "Stopping VM", "Shutdown via API",
       {"Powering off server", "'Complete'"},
       {"Attempting graceful shutdown"},
       "Powering off server"},
      {"reboot", RebootOp(), "Reboot", "Reboot",
       {"Attempting graceful shutdown", "Powering off server", "-name vm1", "Setting up console access"},
       {},
       "-name vm1"},
      {"reset", ResetOp("abcdef1!"), "Reset Password", "admin/root pass reset",
       {"Attempting graceful shutdown", "-name vm1"},
       {"Setting up console access"},
       "-name vm1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearTables();
    AddRow("nodes", {{"hostname", "n1"}, {"interface_public", "eth0"}});
    auto vm = AddVM("stopped");
    auto t = c.op(&vm);
    ASSERT_TRUE(t) << t.error().message();
    auto r = queue_.Last();
    EXPECT_EQ(r.Type, "vm");
    EXPECT_EQ(r.Desc, c.desc);
    EXPECT_EQ(r.Server, "n1");
    EXPECT_EQ(t->Description, c.desc);
    EXPECT_EQ(t->Status, "Scheduled");
    // ExpectInOrder checks that the listed texts appear in the script in that order; the absent
    // texts must not appear at all.
    ASSERT_NO_FATAL_FAILURE(ExpectInOrder(r.Script, c.in_order));
    for (const auto& text : c.absent) EXPECT_EQ(r.Script.find(text), std::string::npos) << text;
    // find takes the first occurrence, so the first 'Complete' must follow the first occurrence of
    // complete_after: the start command for start, reboot and reset, and the power-off for both
    // stops.
    EXPECT_GT(r.Script.find("'Complete'"), r.Script.find(c.complete_after)) << r.Script;
    // Each of the five cases expects status_arp reset to 0, shutdown_by_user emptied and exactly
    // one audit row tied to the new task's id.
    EXPECT_EQ(Cell("SELECT status_arp FROM vm WHERE username = ?", "vm1"), "0");
    EXPECT_EQ(Cell("SELECT shutdown_by_user FROM vm WHERE username = ?", "vm1"), "");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE object = 'vm1' AND action = ? AND task_id = " +
                        std::to_string(t->ID),
                    c.audit),
              1);
  }
}

TEST_F(Guards, ResetPasswordHandsTheNewPasswordToOneStartOnly) {
  auto vm = AddVM("running");
  // The password meets the length rule and all three classes.
  auto t = ResetPassword(&vm, "n3w-Passw0rd");
  ASSERT_TRUE(t) << t.error().message();
  // The start script took it into the configuration disk step and cleared
  // the column: the next start hands nothing over again.
  EXPECT_EQ(Cell("SELECT reset_password FROM vm WHERE username = ?", "vm1"), "");
  EXPECT_EQ(Cell("SELECT password FROM vm WHERE username = ?", "vm1"), "");
  // Only the task's secrets carry it: the stored script never does.
  EXPECT_EQ(Cell("SELECT cmd FROM tasks WHERE id = ?", std::to_string(t->ID)).find("n3w-Passw0rd"), std::string::npos);
  // The password reaches the queue only as the ROOT_PASSWORD secret.
  auto secrets = queue_.Last().Secrets;
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), tasks::TaskSecret{"ROOT_PASSWORD", "n3w-Passw0rd"}),
            secrets.end());
}

// Queueing is made to fail after the ARP status was written. The queue's error comes back wrapped
// as a database error, the write stays, and no audit row is added.
TEST_F(Guards, AFailedTaskCreationLeavesTheWritesButNoAuditRow) {
  auto vm = AddVM("stopped");
  queue_.Fail(true);
  auto t = Start(&vm);
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), ErrDatabase)) << t.error().message();
  EXPECT_EQ(t.error().message(), "database error: task creation failed: engine stopped");
  EXPECT_EQ(Cell("SELECT status_arp FROM vm WHERE username = ?", "vm1"), "0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE object = ?", "vm1"), 0);
}

// The argon2 value is recognised only by its prefix; a stored value that cannot be decrypted is
// expected to give empty text rather than an error.
TEST_F(Guards, GetPasswordShowsOnlyWhatCanBeShown) {
  auto sealed = services::Encrypt("s3cret!pw");
  ASSERT_TRUE(sealed);
  struct {
    std::string stored, text;
    bool hashed;
  } cases[] = {
      {"", "", false},
      {"$argon2id$v=19$m=65536,t=1,p=4$c2FsdA$a2V5", "", true},
      {*sealed, "s3cret!pw", false},
      {"not a stored secret", "", false},
  };
  for (const auto& c : cases) {
    models::VM vm;
    vm.Password = c.stored;
    auto p = GetPassword(&vm);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->text, c.text) << c.stored;
    EXPECT_EQ(p->hashed, c.hashed) << c.stored;
  }
  EXPECT_TRUE(base::Is(GetPassword(nullptr).error(), ErrVMNotFound));
}

// vm1 lives on n1, so asking for it on n2 reads as not found; on n1 a start task is queued for
// vm1.
TEST_F(Guards, RestartOfACrashedVMStartsItOnItsOwnNode) {
  AddVM("stopped");
  auto wrong = RestartCrashed("n2", "vm1");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), ErrVMNotFound));
  ASSERT_TRUE(RestartCrashed("n1", "vm1"));
  EXPECT_EQ(queue_.Last().Desc, "Starting VM");
  EXPECT_EQ(queue_.Last().Owner, "vm1");
}

}  // namespace
}  // namespace vmops
