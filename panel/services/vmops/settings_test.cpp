/*
 * Tests the settings, reset and suspension operations, and the owner's plan limits, against a
 * database cleared before each test and fake nodes that record every node command. Each test loads
 * the fixture VM "web" on node "n1", calls an operation, then reads the row back through LoadVM
 * and the audit rows through Audit(). The PowerReset tests script the fake nodes' replies. One of
 * them runs the real command through bash and the built node agent against a local Unix socket
 * that plays the guest.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "panel/services/fake_nodes_test.h"
#include "panel/services/vmops/fixture_test.h"
#include "panel/services/vmops/vmops.h"
#include "pkg/base/shell.h"
#include "tests/support/support.h"

namespace vmops {
namespace {

using namespace testing;

// Registers Env with gtest at static initialisation; the pointer is kept only so that the call
// runs.
auto* env = ::testing::AddGlobalTestEnvironment(new Env);

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClearTables());
    // Every test starts from empty tables and this one row, so loaded values and audit rows depend
    // only on the test's own calls. The throttle starts at 40, so clearing it to NULL can be seen.
    ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "web"},
                                          {"node", "n1"},
                                          {"owner", "alice"},
                                          {"hostname", "old.example"},
                                          {"bw_throttle_speed_mbps", 40}}));
  }

  static std::vector<std::string> Audit() {
    // One text per audit row of "web", the action and task_id joined by '|', with 'none' for NULL,
    // in insertion order. These operations pass task id 0, which is stored as none.
    auto rows = db::Select<std::string>(
        "SELECT action || '|' || COALESCE(task_id, 'none') FROM logs_vmaction WHERE object = 'web' ORDER BY id");
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<std::string>{});
  }

  // Built anew for each test; tests set its replies with On, Broken and Respond and read back
  // Calls and Sent.
  services::testing::FakeNodes nodes_;
};

TEST_F(Settings, SaveSettingWritesOnlyKnownNamesAndAuditsThem) {
  auto vm = LoadVM("web");
  // Names that differ by case or whitespace, or carry SQL, fail the exact-name check; "0", "-5"
  // and "fast" fail the throttle parse.
  struct {
    std::string name, value, err;
  } refused[] = {
      {"Hostname", "x", "invalid setting"},
      {" hostname", "x", "invalid setting"},
      {"hostname = 'x', owner", "x", "invalid setting"},
      {"bw_throttle_speed_mbps", "0", "bw_throttle_speed_mbps must be a positive integer or empty"},
      {"bw_throttle_speed_mbps", "-5", "bw_throttle_speed_mbps must be a positive integer or empty"},
      {"bw_throttle_speed_mbps", "fast", "bw_throttle_speed_mbps must be a positive integer or empty"},
  };
  for (const auto& c : refused) {
    auto st = SaveSetting(&vm, c.name, c.value);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.err);
  }
  // Refusals leave both the row and the audit log untouched.
  EXPECT_EQ(LoadVM("web").Hostname, "old.example");
  EXPECT_EQ(Audit(), std::vector<std::string>{});

  ASSERT_TRUE(SaveSetting(&vm, "hostname", "new.example"));
  // "server" writes the node column, read back below as Node "n2".
  ASSERT_TRUE(SaveSetting(&vm, "server", "n2"));
  ASSERT_TRUE(SaveSetting(&vm, "bw_throttle_speed_mbps", "25"));
  EXPECT_EQ(LoadVM("web").BWThrottleSpeedMbps, 25);
  // An empty throttle stores NULL, which loads as nullopt, and is still audited as an update.
  ASSERT_TRUE(SaveSetting(&vm, "bw_throttle_speed_mbps", ""));
  auto after = LoadVM("web");
  EXPECT_EQ(after.Hostname, "new.example");
  EXPECT_EQ(after.Node, "n2");
  EXPECT_EQ(after.BWThrottleSpeedMbps, std::nullopt);
  EXPECT_EQ(Audit(), (std::vector<std::string>{"Updated hostname|none", "Updated server|none",
                                               "Updated bw_throttle_speed_mbps|none",
                                               "Updated bw_throttle_speed_mbps|none"}));
  EXPECT_EQ(SaveSetting(nullptr, "hostname", "x").error().message(), "vm not found");
}

TEST_F(Settings, SuspendAndUnsuspendRewriteTheLoginLock) {
  auto vm = LoadVM("web");
  // An empty reason still locks. The second Suspend only replaces the reason, and a repeated
  // Unsuspend succeeds; every call is audited.
  ASSERT_TRUE(Suspend(&vm, ""));
  EXPECT_EQ(LoadVM("web").LoginStatus, "suspended");
  ASSERT_TRUE(Suspend(&vm, "unpaid"));
  EXPECT_EQ(LoadVM("web").SuspendedReason, "unpaid");
  ASSERT_TRUE(Unsuspend(&vm));
  ASSERT_TRUE(Unsuspend(&vm));
  auto after = LoadVM("web");
  EXPECT_EQ(after.LoginStatus, "");
  EXPECT_EQ(after.SuspendedReason, "");
  EXPECT_EQ(Audit(), (std::vector<std::string>{"Suspended: |none", "Suspended: unpaid|none", "Unsuspended|none",
                                               "Unsuspended|none"}));
}

TEST_F(Settings, PowerResetNeedsTheMarker) {
  auto vm = LoadVM("web");
  // The reply contains the marker, so the reset counts as done.
  nodes_.On("", 0, "QMP_CMD_SUCCESS\n");
  ASSERT_TRUE(PowerReset(&vm));
  ASSERT_EQ(nodes_.Calls().size(), 1u);
  // Each sent entry is prefixed by its node. The path for "web" needs no quoting.
  EXPECT_EQ(nodes_.Sent()[0],
            "n1: echo '{ \"execute\": \"qmp_capabilities\" }\n{ \"execute\": \"system_reset\" }\n' | "
            "vm qmp /tmp/qmp/web.sock >/dev/null 2>&1 && echo QMP_CMD_SUCCESS;");

  // A command that succeeds but lacks the marker yields ErrPowerReset.
  nodes_.On("", 0, "");
  EXPECT_EQ(PowerReset(&vm).error().message(), "failed to press power reset button");
  // A broken connection surfaces as ErrSSHCommand, with the fake layer's message after the
  // sentinel text.
  nodes_.Broken("", "connection refused");
  auto st = PowerReset(&vm);
  EXPECT_TRUE(base::Is(st.error(), ErrSSHCommand));
  EXPECT_EQ(st.error().message(), "ssh command failed: SSH error for n1: connection refused");

  // An empty node is refused before any command is sent. No PowerReset path writes an audit row.
  vm.Node = "";
  st = PowerReset(&vm);
  EXPECT_TRUE(base::Is(st.error(), ErrDatabase));
  EXPECT_EQ(st.error().message(), "database error: vm has no node assigned");
  EXPECT_EQ(Audit(), std::vector<std::string>{});
}

// The command itself, run by bash with the real node agent against a
// socket that answers as the guest's QMP socket does.
TEST_F(Settings, PowerResetTalksToTheQMPSocket) {
  models::VM vm = LoadVM("web");
  // A per-process name keeps the socket path apart from other runs of this test at the same time.
  vm.Username = fmt::format("rst{}", getpid());
  const std::string path = "/tmp/qmp/" + vm.Username + ".sock";
  ::mkdir("/tmp/qmp", 0755);
  ::unlink(path.c_str());
  // Listens at the exact path PowerReset builds, standing in for the guest's QMP socket.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  std::string got;
  // Sends the QMP greeting, then answers each newline-ended command with an empty return until the
  // client closes, collecting all it read in got.
  std::thread guest([&] {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 60 s, so a command that never connects cannot hang the test; got then stays
    // empty.
    if (::poll(&p, 1, 60'000) != 1) return;
    int c = ::accept(fd, nullptr, nullptr);
    auto say = [c](std::string_view s) { (void)!::write(c, s.data(), s.size()); };
    say("{\"QMP\": {\"version\": {}, \"capabilities\": []}}\n");
    char buf[512];
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
      got.append(buf, n);
      for (ssize_t i = 0; i < n; ++i)
        if (buf[i] == '\n') say("{\"return\": {}}\n");
    }
    ::close(c);
  });
  support::TempDir bin;
  // The built agent goes first on PATH as vm, so the command's "vm qmp" runs the real binary.
  std::filesystem::create_symlink(support::BuildPath("agent/vm"), bin.File("vm"));
  // Every node command runs locally in bash, and its output is returned with status 0, so the
  // marker check sees the real output.
  nodes_.Respond("", [&bin](const services::testing::FakeNodes::Call& call) -> base::Result<sshpool::SSHResponse> {
    return services::testing::FakeNodes::Answer(
        0,
        support::RunCommand(fmt::format("PATH={}:$PATH bash -c {}", bin.Path(), base::ShellQuote(call.command))).first);
  });
  auto st = PowerReset(&vm);
  // Joined before got is read, since the thread writes it.
  guest.join();
  ::close(fd);
  ::unlink(path.c_str());
  EXPECT_TRUE(st) << st.error().message();
  // The socket received exactly the two piped commands, in order.
  EXPECT_EQ(got, "{ \"execute\": \"qmp_capabilities\" }\n{ \"execute\": \"system_reset\" }\n");
  // No socket: a stopped VM.
  EXPECT_EQ(PowerReset(&vm).error().message(), "failed to press power reset button");
}

// alice may hold 2 IPv4 addresses and 1 IPv6 block. web already has 1 address and 15*1024 of disk
// in a quota of 20. So adding 1 address fits and 2 do not, the first block fits and a second does
// not, and 5 more fit while 6 exceed.
TEST_F(Settings, OwnerLimitsBoundAdditions) {
  ASSERT_NO_FATAL_FAILURE(AddRow("users", {{"username", "alice"}, {"plan_ip_limit", "2"}, {"plan_ipv6_limit", "1"}}));
  ASSERT_NO_FATAL_FAILURE(AddRow("users", {{"username", "bob"}, {"plan_ip_limit", "unlimited"}}));
  ASSERT_TRUE(db::Exec("UPDATE vm SET ip_addresses = '10.0.0.1', plan_disk_quota = '20' WHERE username = 'web'"));
  ASSERT_NO_FATAL_FAILURE(AddRow("vm_disks", {{"owner", "web"}, {"size", 15 * 1024}, {"file", "web_disk1"}}));
  auto vm = LoadVM("web");
  EXPECT_TRUE(CheckIPv4Limit(vm, 1));
  EXPECT_EQ(CheckIPv4Limit(vm, 2).error().message(),
            "the owner's plan limit does not allow this: at most 2 IPv4 addresses");
  EXPECT_TRUE(CheckIPv6Limit(vm));
  ASSERT_NO_FATAL_FAILURE(AddRow("ipv6", {{"vm", "web"}, {"ip", "2001:db8::"}, {"cidr", 64}}));
  EXPECT_TRUE(base::Is(CheckIPv6Limit(vm).error(), ErrOwnerLimit));
  EXPECT_TRUE(CheckDiskLimit(vm, 5));
  EXPECT_TRUE(base::Is(CheckDiskLimit(vm, 6).error(), ErrOwnerLimit));

  // bob's limit "unlimited" is not a number and his IPv6 limit is unset, so neither sets a bound;
  // an empty quota lifts the disk bound.
  vm.Owner = "bob";
  vm.PlanDiskQuota = "";
  EXPECT_TRUE(CheckIPv4Limit(vm, 50));
  EXPECT_TRUE(CheckIPv6Limit(vm));
  EXPECT_TRUE(CheckDiskLimit(vm, 500));
}

}  // namespace
}  // namespace vmops
