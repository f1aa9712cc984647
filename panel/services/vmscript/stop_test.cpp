// The stop script's graceful path with stand-ins for QEMU's socket and the
// process list, and the console key's life in the VM row.
#include "panel/services/vmscript/stop.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "panel/services/secrets.h"
#include "panel/services/vmscript/fixture_test.h"
#include "pkg/base/file.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "tests/support/support.h"

namespace vmscript {
namespace {

using testing::AddRow;
using testing::LoadVM;

auto* env = ::testing::AddGlobalTestEnvironment(new testing::Env);

class Stop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::Exec("DELETE FROM vm"));
    ASSERT_TRUE(db::Exec("DELETE FROM nodes"));
    ASSERT_NO_FATAL_FAILURE(AddRow("nodes", {{"hostname", "n1"}}));
    ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "vm_7"}, {"node", "n1"}, {"vnc_display", 6}}));
  }

  // Runs script with stand-ins first on PATH: the node agent's QMP relay
  // answers as QEMU's QMP socket does (status qmp_rc) and logs its input; ps shows the VM's QEMU
  // process for the first `alive` calls and logs "ps alive" or "ps gone";
  // everything that would touch the machine (kill, ip, iptables, tc, nft,
  // rmdir, sleep) only logs. want_rc is the script's expected status.
  std::pair<std::string, std::string> RunStop(const std::string& script, int qmp_rc, int alive, int want_rc = 0) {
    auto bin = dir_.File("bin");
    std::filesystem::create_directories(bin);
    auto stub = [&](const std::string& name, const std::string& body) {
      auto p = dir_.Write("bin/" + name, "#!/bin/bash\n" + body + "\n");
      std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    };
    std::string log = dir_.File("calls");
    std::filesystem::remove(log);
    std::filesystem::remove(log + ".ps");
    stub("vm", fmt::format("echo \"vm $* $(cat | tr '\\n' ' ')\" >> {}; exit {}", log, qmp_rc));
    stub("ps", fmt::format("n=$(cat {0}.ps 2>/dev/null || echo 0); echo $((n+1)) > {0}.ps;"
                           "if [ $n -lt {1} ]; then echo 'qemu 4242 0.0 qemu-system-x86_64 -name vm_7 -m 1';"
                           "echo 'ps alive' >> {0}; else echo 'ps gone' >> {0}; fi",
                           log, alive));
    for (const char* c : {"kill", "ip", "iptables", "ip6tables", "tc", "nft", "rmdir", "sleep"})
      stub(c, fmt::format("echo \"{} $*\" >> {}", c, log));
    auto file = dir_.Write("stop.sh", "taskFail() { echo \"Task Aborted: $1\"; exit 1; };\n" + script);
    // kill is a builtin: the script's own kill must reach the stand-in.
    auto [out, rc] = support::RunCommand("cd " + dir_.Path() + " && PATH=" + bin +
                                         ":$PATH bash -c 'enable -n kill; . " + file + "' 2>&1");
    EXPECT_EQ(rc, want_rc) << out;
    return {out, base::ReadFile(log).value_or("")};
  }

  support::TempDir dir_;
};

TEST_F(Stop, GuestThatPowersOffInTimeIsNotKilled) {
  auto [out, calls] = RunStop(BuildShutdownCommand(LoadVM("vm_7"), false, true), 0, 2);
  EXPECT_NE(out.find("The server shutdown gracefully"), std::string::npos) << out;
  EXPECT_EQ(out.find("Powering off server"), std::string::npos) << out;
  EXPECT_TRUE(base::TrimView(out).ends_with("> Complete")) << out;
  EXPECT_NE(calls.find("vm qmp /tmp/qmp/vm_7.sock { \"execute\": \"qmp_capabilities\" } { \"execute\": "
                       "\"system_powerdown\" }"),
            std::string::npos)
      << calls;
  EXPECT_EQ(calls.find("kill "), std::string::npos) << calls;
  EXPECT_NE(calls.find("ip link delete tap.vm_7"), std::string::npos) << calls;
  EXPECT_NE(calls.find("iptables -X vm_7"), std::string::npos) << calls;
  EXPECT_NE(calls.find("iptables -D vm_7 -j MARK --set-mark 6"), std::string::npos) << calls;
  EXPECT_NE(calls.find("tc class del dev eth0 parent 1: classid 1:6"), std::string::npos) << calls;
}

TEST_F(Stop, ForcedStopKillsAtOnceAndLeavesNoCompleteWithoutTheFlag) {
  auto script = BuildShutdownCommand(LoadVM("vm_7"), true, false);
  EXPECT_EQ(script.find("system_powerdown"), std::string::npos);
  auto [out, calls] = RunStop(script, 0, 1);
  EXPECT_NE(out.find("Powering off server"), std::string::npos) << out;
  EXPECT_EQ(out.find("Complete"), std::string::npos) << out;
  EXPECT_EQ(calls.find("vm qmp"), std::string::npos) << calls;
  EXPECT_NE(calls.find("kill 4242\nsleep 1\nkill 4242\nsleep 1\nkill -9 4242\n"), std::string::npos) << calls;
}

// A killed QEMU may take a while to exit (a loaded node, much memory to
// give back) and holds its disk locks, tap and sockets until then: the
// script goes on, and a restore or reinstall starts the VM again, only once
// it has gone; one that never goes fails the task.
TEST_F(Stop, ForcedStopWaitsForTheKilledQEMUToExit) {
  auto script = BuildShutdownCommand(LoadVM("vm_7"), true, true);
  // Found, then still listed for three more looks after the kill.
  auto [out, calls] = RunStop(script, 0, 4);
  EXPECT_TRUE(base::TrimView(out).ends_with("> Complete")) << out;
  auto killed = calls.find("kill -9 4242\n");
  auto gone = calls.find("ps gone");
  auto untapped = calls.find("ip link delete tap.vm_7");
  ASSERT_NE(killed, std::string::npos) << calls;
  ASSERT_NE(gone, std::string::npos) << calls;
  ASSERT_NE(untapped, std::string::npos) << calls;
  EXPECT_LT(killed, calls.rfind("ps alive")) << calls;
  EXPECT_LT(gone, untapped) << calls;

  auto [stuck, stuck_calls] = RunStop(script, 0, 100000, 1);
  EXPECT_NE(stuck.find("Task Aborted: VM did not stop"), std::string::npos) << stuck;
  EXPECT_EQ(stuck.find("Complete"), std::string::npos) << stuck;
  EXPECT_EQ(stuck_calls.find("ip link"), std::string::npos) << stuck_calls;
}

TEST_F(Stop, VMThatIsNotRunning) {
  auto [out, calls] = RunStop(BuildShutdownCommand(LoadVM("vm_7"), false, true), 1, 0);
  EXPECT_NE(out.find("Not running"), std::string::npos) << out;
  EXPECT_EQ(out.find("Waiting for VM"), std::string::npos) << out;
  EXPECT_EQ(calls.find("kill"), std::string::npos) << calls;
  EXPECT_TRUE(base::TrimView(out).ends_with("> Complete")) << out;
}

TEST_F(Stop, NodeRowGoneFailsTheTask) {
  ASSERT_TRUE(db::Exec("DELETE FROM nodes"));
  auto script = BuildShutdownCommand(LoadVM("vm_7"), true, true);
  auto [out, rc] = support::RunCommand(
      "bash -c " + base::ShellQuote("taskFail() { echo \"Task Aborted: $1\"; exit 1; };" + script) + " 2>&1");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("Task Aborted: Could not load server n1"), std::string::npos) << out;
  EXPECT_EQ(out.find("Complete"), std::string::npos) << out;
}

TEST_F(Stop, ConsoleKeyIsMadeOnceAndReused) {
  auto vm = LoadVM("vm_7");
  auto first = EnsureConsoleKey(&vm);
  ASSERT_TRUE(first) << first.error().message();
  auto stored = LoadVM("vm_7").ConsolePrivateKey;
  ASSERT_TRUE(stored.starts_with(services::kSecretPrefix)) << stored;
  EXPECT_NE(services::Decrypt(stored).find("BEGIN OPENSSH PRIVATE KEY"), std::string::npos);

  vm = LoadVM("vm_7");
  auto second = EnsureConsoleKey(&vm);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(LoadVM("vm_7").ConsolePrivateKey, stored);

  // The file content the set-up text writes: exactly one line.
  auto b64 = first->substr(first->find("echo ") + 5);
  b64 = b64.substr(0, b64.find(' '));
  auto line = base::Base64Decode(b64);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("command=\"/usr/bin/vm console-attach vm_7\",no-agent-forwarding,no-port-forwarding,"
                                "no-X11-forwarding,no-user-rc ssh-ed25519 "))
      << *line;
  EXPECT_EQ(line->find('\n'), std::string::npos);

  EXPECT_EQ(EnsureConsoleKey(nullptr).value_or("x"), "");
  vm.ConsolePrivateKey = "AESGCM$bm90IGEga2V5";
  auto broken = EnsureConsoleKey(&vm);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "decrypt console key: empty plaintext");
}

TEST(ConsoleKey, ForcedCommandQuotesOddNames) {
  EXPECT_EQ(BuildConsoleAuthorizedKey("a'b", " ssh-ed25519 AAAA k \n"),
            "command=\"/usr/bin/vm console-attach 'a'\\\"'\\\"'b'\",no-agent-forwarding,no-port-forwarding,"
            "no-X11-forwarding,no-user-rc ssh-ed25519 AAAA k");
}

}  // namespace
}  // namespace vmscript
