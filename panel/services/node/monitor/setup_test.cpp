// The first-time setup and the statistics token against a fake node: real
// sshd, lvmconfig, iptables and ip on the node, the stand-in systemctl
// keeping the units' state.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/node/monitor/node_test.h"
#include "panel/services/sealed.h"
#include "panel/services/secrets.h"
#include "pkg/base/shell.h"

namespace servermon {
namespace {

using namespace std::chrono_literals;
using testing::Log;
using testing::OneNode;

// A node's lvm.conf as installed: settings commented out.
constexpr const char* kLVMConf =
    "devices {\n"
    "\t# Configuration option devices/issue_discards.\n"
    "\t# issue_discards = 0\n"
    "}\n"
    "backup {\n"
    "\t# Configuration option backup/retain_min.\n"
    "\t# retain_min = 10\n"
    "\t# retain_days = 30\n"
    "}\n";

// Returns what follows "stats_token=" on the first line that starts with exactly that text, or
// empty if no line does; (?m) lets ^ and $ match at each line. A line spelled "stats_token = x"
// therefore yields nothing, which is how the node's awk read treats it as well.
std::string Token(const std::string& file) {
  std::string t;
  RE2::PartialMatch(file, "(?m)^stats_token=(.*)$", &t);
  return t;
}

// The rules of the raw table, for IPv4 or IPv6.
std::string RawRules(OneNode& n, const char* tool) {
  // Lists the raw table's rules in -S form, keeping only NOTRACK lines. The "|| true" makes the
  // pipeline exit zero when grep finds nothing, so a table without such rules reads as an empty
  // string.
  return n.Run(fmt::format("{} -t raw -S | grep NOTRACK || true", tool));
}

// Each test gets a new node whose row says installed and qemu. needsInit is set so that InitInfo
// takes its full path instead of the skip branch.
struct Setup : ::testing::Test {
  void SetUp() override {
    // Stops SetUp if the node cannot start, so no test runs against a half-made node.
    ASSERT_NO_FATAL_FAILURE(n.Start("installed = 100, node_type = 'qemu'"));
    // A node as its installer leaves it: host keys, the distribution's
    // sshd and PAM files, an lvm.conf, S3 settings already in place.
    n.Run("ssh-keygen -A >/dev/null && mkdir -p /etc/lvm /etc/tavrinx && echo '{}' > /etc/tavrinx/s3.conf && echo " +
          base::ShellQuote(kLVMConf) + " > /etc/lvm/lvm.conf");
    auto& s = *n.server;
    s.NodeType = "qemu";
    // Shows up in the backup unit's ExecStart as "--full-interval 15", which the first test
    // checks.
    s.BackupFullInterval = 15;
    s.needsInit = true;
  }
  // Passes a default stop_token; the setup path never consults it.
  void InitInfo() { n.server->InitInfo("InitInfo", {}); }
  OneNode n;
};

TEST_F(Setup, AFreshNodeGetsItsFilesServicesAndHostSettings) {
  Log log;
  InitInfo();

  std::string stored = n.fleet.Text("a", "stats_token");
  // The row must hold the sealed form, never the bare token.
  EXPECT_TRUE(stored.starts_with("AESGCM$")) << "sealed at rest: " << stored;
  std::string token = services::RevealSealed(stored);
  // 32 random bytes hex-encoded give exactly 64 lowercase hex digits.
  EXPECT_TRUE(RE2::FullMatch(token, "[0-9a-f]{64}")) << token;
  EXPECT_EQ(n.server->StatsToken, token);
  EXPECT_EQ(n.File("/etc/tavrinx/config.ini"),
            "domain=panel.test\nport_http=\nport_https=" + config::Shared().Value("port_https") +
                "\nphy_hostname=a\nstats_token=" + token);
  // The temporary file is made 0600 before anything is written, and mv carries that mode over to
  // config.ini.
  EXPECT_EQ(n.Mode("/etc/tavrinx/config.ini"), "600");
  EXPECT_EQ(log.Count(token), 0u) << "no token in the log";
  // The token reaches the node only on standard input, so no recorded command line may contain it.
  EXPECT_EQ(n.fleet.CommandsHolding(token), std::vector<std::string>{}) << "no token on a command line";
  for (const char* unit : {"vm-stats", "vm-vnc"}) {
    EXPECT_EQ(n.File(std::string("$STANDIN_STATE/units/") + unit), "active") << unit;
    EXPECT_EQ(n.File(std::string("$STANDIN_STATE/enabled/") + unit), "") << unit;
  }
  EXPECT_NE(n.File("/etc/systemd/system/vm-vnc.service").find("\nExecStart=/usr/bin/vm vnc\n"), std::string::npos);

  // The daemon accepts its new settings; the message of the day is static.
  std::string sshd = n.File("/etc/ssh/sshd_config");
  // The last line has no trailing newline in the pattern because that setting may end the file.
  for (const char* line : {"\nLogLevel QUIET\n", "\nMaxStartups 10:30:60\n", "\nPrintMotd no\n", "\nPrintLastLog no"})
    EXPECT_NE(sshd.find(line), std::string::npos) << line;
  // Runs the daemon's own syntax test on the written file.
  n.Run("sshd -t -f /etc/ssh/sshd_config");
  EXPECT_EQ(n.CallsOf("systemctl", "restart sshd"), 1u);
  EXPECT_EQ(n.Run("grep -E '^session.*pam_motd' /etc/pam.d/sshd"),
            "session    optional     pam_motd.so motd=/etc/motd");
  EXPECT_EQ(n.Run("head -1 /etc/motd"), " Powered By");

  // LVM: retention in the backup section, discards on, and lvmconfig takes it.
  std::string lvm = n.File("/etc/lvm/lvm.conf");
  // The retention lines are inserted at the top of the backup section with four-space indent.
  // issue_discards replaces the commented line and keeps its tab.
  EXPECT_NE(lvm.find("backup {\n    retain_days = 3\n    retain_min = 1\n"), std::string::npos) << lvm;
  EXPECT_NE(lvm.find("\n\tissue_discards = 1\n"), std::string::npos) << lvm;
  // lvmconfig validates a copy in a temporary directory, found through LVM_SYSTEM_DIR.
  n.Run("d=$(mktemp -d) && cp /etc/lvm/lvm.conf $d/ && LVM_SYSTEM_DIR=$d lvmconfig --validate >/dev/null 2>&1");
  EXPECT_EQ(log.Count("[a] LVM configured (retain_min=1, retain_days=3, issue_discards=1)"), 1u) << log.All();

  EXPECT_EQ(n.Mode("/usr/bin/console_login"), "755");
  EXPECT_EQ(n.Run("sed -n 2p /usr/bin/console_login"), "# Tavrinx Console Login Shell");

  // S3 settings found at the first setup: the timer comes with it.
  EXPECT_EQ(n.fleet.Column("a", "s3_configured"), 1);
  EXPECT_EQ(n.Run("grep ExecStart /etc/systemd/system/tavrinx-backups.service"),
            "ExecStart=/usr/bin/vm backup all --full-interval 15");
  EXPECT_EQ(n.File("$STANDIN_STATE/units/tavrinx-backups.timer"), "active");

  EXPECT_EQ(n.fleet.Text("a", "interface_public"), "eth0");
  // The empty old value appears as two spaces before the arrow.
  EXPECT_EQ(log.Count("[a] Updated public interface:  -> eth0"), 1u);
  EXPECT_EQ(n.fleet.Column("a", "archive_path_valid"), 0);

  // A second setup (the node reinstalled, say) changes none of the settings
  // and piles up no rules.
  std::string pam = n.File("/etc/pam.d/sshd"), motd = n.File("/etc/motd");
  InitInfo();
  EXPECT_EQ(n.File("/etc/ssh/sshd_config"), sshd);
  EXPECT_EQ(n.File("/etc/pam.d/sshd"), pam);
  EXPECT_EQ(n.File("/etc/motd"), motd);
  EXPECT_EQ(n.File("/etc/lvm/lvm.conf"), lvm);
  // Still one restart: a second pass that writes an identical sshd_config does not restart the
  // daemon again.
  EXPECT_EQ(n.CallsOf("systemctl", "restart sshd"), 1u);
  EXPECT_EQ(log.Count("Deployed console_login script"), 1u);
  // One pair per table after two setups shows the NOTRACK rules are not appended twice.
  EXPECT_EQ(RawRules(n, "iptables"), "-A PREROUTING -j NOTRACK\n-A OUTPUT -j NOTRACK");
  EXPECT_EQ(RawRules(n, "ip6tables"), "-A PREROUTING -j NOTRACK\n-A OUTPUT -j NOTRACK");
}

TEST_F(Setup, ASecondSetupKeepsTheLinesThePanelDoesNotWrite) {
  InitInfo();
  // The agent's endpoint aliases and an operator's note, added after the
  // first setup; old panel lines in another spelling; no final newline.
  n.Run(
      "printf '# aliases for the backup bucket\\ns3_alias_domain=store.example\\n  domain = old.example\\n"
      "stats_token = stale\\n\\ns3_alias_fra=https://fra.provider.example' >> /etc/tavrinx/config.ini");
  // The appended "  domain = old.example" and "stats_token = stale" match the owned-key pattern,
  // which allows spaces around the key, so they are dropped. The comment, blank and alias lines
  // are kept in their order.
  InitInfo();
  std::string token = services::RevealSealed(n.fleet.Text("a", "stats_token"));
  ASSERT_EQ(n.server->StatsToken, token);
  EXPECT_EQ(n.File("/etc/tavrinx/config.ini"),
            "domain=panel.test\nport_http=\nport_https=" + config::Shared().Value("port_https") +
                "\nphy_hostname=a\nstats_token=" + token +
                "\n# aliases for the backup bucket\ns3_alias_domain=store.example\n\n"
                "s3_alias_fra=https://fra.provider.example");
  // Nine lines counting the blank one. wc counts newlines, so 9 shows grep ended the appended last
  // line with a newline.
  EXPECT_EQ(n.Run("wc -l < /etc/tavrinx/config.ini"), "9") << "every line ends";
  EXPECT_EQ(n.Mode("/etc/tavrinx/config.ini"), "600");
  // The temporary file must be gone after the mv.
  EXPECT_EQ(n.File("/etc/tavrinx/config.ini.new"), "<none>");
  EXPECT_EQ(n.fleet.CommandsHolding(token), std::vector<std::string>{}) << "no token on a command line";
  // The agent's statistics service reads the token the panel holds.
  EXPECT_EQ(n.Run("awk -F= '/^stats_token=/ {print $2; exit}' /etc/tavrinx/config.ini"), token);
}

TEST_F(Setup, ANodeSeenBeforeIsLeftAsItIs) {
  // With needsInit false, InitInfo only renews an outdated syslog token and returns.
  n.server->needsInit = false;
  n.Run("echo keep > /etc/tavrinx/config.ini");
  Log log;
  InitInfo();
  EXPECT_EQ(log.Count("[a] Server not reinstalled, skipping InitInfo setup"), 1u);
  EXPECT_EQ(n.File("/etc/tavrinx/config.ini"), "keep");
  // No token is generated on the skip path, so the row stays empty.
  EXPECT_EQ(n.fleet.Text("a", "stats_token"), "");
}

TEST_F(Setup, SSHSettingsTheDaemonRefusesOrCannotStartWithAreNotKept) {
  // A directive this daemon does not know makes the new file fail its test.
  n.Run("echo 'NoSuchDirective yes' >> /etc/ssh/sshd_config");
  std::string before = n.File("/etc/ssh/sshd_config");
  Log log;
  n.server->ConfigureSSHD();
  EXPECT_EQ(log.Count("[a] SSH config syntax error, skipped"), 1u) << log.All();
  EXPECT_EQ(n.File("/etc/ssh/sshd_config"), before);
  EXPECT_EQ(n.File("/etc/ssh/sshd_config.new"), "<none>");

  // A daemon that does not come back gets the previous file.
  n.Run(
      "sed -i '/NoSuchDirective/d' /etc/ssh/sshd_config && mkdir -p $STANDIN_STATE/answers && "
      "echo 1 > $STANDIN_STATE/answers/systemctl.rc && : > $STANDIN_STATE/answers/systemctl");
  before = n.File("/etc/ssh/sshd_config");
  n.server->ConfigureSSHD();
  EXPECT_EQ(log.Count("[a] SSH restart failed, restored backup"), 1u) << log.All();
  EXPECT_EQ(n.File("/etc/ssh/sshd_config"), before);
}

TEST_F(Setup, AnLVMFileThatFailsValidationIsRestored) {
  // retain_days of the wrong type is rewritten, but the one elsewhere stays.
  n.Run(
      "printf 'backup {\\n\\tretain_days = \"thirty\"\\n}\\nglobal {\\n\\tumask = \"wide\"\\n}\\n' > "
      "/etc/lvm/lvm.conf");
  std::string before = n.File("/etc/lvm/lvm.conf");
  Log log;
  n.server->ConfigureLVM();
  EXPECT_EQ(log.Count("[a] LVM config validation failed, restored backup"), 1u) << log.All();
  EXPECT_EQ(n.File("/etc/lvm/lvm.conf"), before);
  EXPECT_EQ(n.File("/etc/lvm/lvm.conf.new"), "<none>");

  // Retention already set: only the discards line is rewritten.
  n.Run("printf 'devices {\\n\\t# issue_discards = 0\\n}\\nbackup {\\n\\tretain_min = 1\\n}\\n' > /etc/lvm/lvm.conf");
  n.server->ConfigureLVM();
  EXPECT_EQ(n.File("/etc/lvm/lvm.conf"), "devices {\n\tissue_discards = 1\n}\nbackup {\n\tretain_min = 1\n}");
  EXPECT_EQ(log.Count("[a] Enabled issue_discards in lvm.conf"), 1u);
}

TEST_F(Setup, ThePublicInterfaceFollowsTheDefaultRoute) {
  n.server->InterfacePublic = "eth0";
  // A veth pair gives bond0 a link that can be up, and the default route is moved onto it.
  n.Run(
      "ip link add bond0 type veth peer name bond0p && ip link set bond0p up && ip link set bond0 up && "
      "ip addr add 10.99.0.1/24 dev bond0 && ip route replace default via 10.99.0.2 dev bond0");
  Log log;
  n.server->DetectPublicInterface();
  EXPECT_EQ(n.server->InterfacePublic, "bond0");
  EXPECT_EQ(n.fleet.Text("a", "interface_public"), "bond0");
  EXPECT_EQ(log.Count("[a] Updated public interface: eth0 -> bond0"), 1u);

  n.Run("ip route del default");
  // With no default route, detection logs and leaves the last known interface in place.
  n.server->DetectPublicInterface();
  EXPECT_EQ(log.Count("[a] Could not detect default route interface"), 1u);
  EXPECT_EQ(n.server->InterfacePublic, "bond0");
}

TEST_F(Setup, ConnectionTrackingFollowsPortForwarding) {
  n.server->PortFwd = false;
  // Called twice with forwarding off to show the NOTRACK rules are added once per family, not once
  // per call.
  n.server->ConfigureConntrack();
  n.server->ConfigureConntrack();
  EXPECT_EQ(RawRules(n, "iptables"), "-A PREROUTING -j NOTRACK\n-A OUTPUT -j NOTRACK");
  EXPECT_EQ(RawRules(n, "ip6tables"), "-A PREROUTING -j NOTRACK\n-A OUTPUT -j NOTRACK");
  n.server->PortFwd = true;
  n.server->ConfigureConntrack();
  // Turning forwarding on removes the rules from both IPv4 and IPv6 raw tables.
  EXPECT_EQ(RawRules(n, "iptables"), "");
  EXPECT_EQ(RawRules(n, "ip6tables"), "");
}

TEST_F(Setup, TheConsoleShellLetsOnlyVMAccountsAttach) {
  n.server->DeployConsoleLogin();
  // The agent's console client, as far as this shell is concerned.
  n.Run(
      "printf '#!/bin/sh\\necho attach \"$@\"\\n' > /usr/bin/vm && chmod 0755 /usr/bin/vm && "
      "useradd -u 2001 -U vm_1 && useradd -u 2004 -N -g 100 low && useradd -u 2002 -U a.b");
  struct Case {
    const char* user;
    const char* out;
    int rc;
  } cases[] = {
      {"vm_1",
       "Connected as: vm_1\nConsole log replay enabled - you will see output from VM startup.\n\nattach "
       "console-attach vm_1",
       0},
      {"root", "Access denied: system users not allowed", 1},
      {"low", "Access denied: system users not allowed", 1},
      {"a.b", "Invalid username format", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    // Runs through the pool rather than n.Run so that the exit status can be checked. A status of
    // 1 reads "exit code: 1", success reads "".
    auto r = n.fleet.Pool().Execute("a", std::string("USER=") + c.user + " /usr/bin/console_login");
    ASSERT_TRUE(r);
    EXPECT_EQ(base::Join(r->StdOut, "\n"), c.out);
    EXPECT_EQ(r->Status, c.rc ? "exit code: 1" : "");
  }
  // Accounts on the old path move to the new one, on a deployment only.
  n.Run("useradd -u 2003 -U -s /usr/local/vm/bin/console_login vm_2");
  // With the script already present, DeployConsoleLogin changes nothing, so vm_2 keeps the old
  // shell path. Only after the script is removed does a deployment move the account.
  n.server->DeployConsoleLogin();
  EXPECT_EQ(n.Run("getent passwd vm_2 | cut -d: -f7"), "/usr/local/vm/bin/console_login");
  n.Run("rm /usr/bin/console_login");
  n.server->DeployConsoleLogin();
  EXPECT_EQ(n.Run("getent passwd vm_2 | cut -d: -f7"), "/usr/bin/console_login");
}

// One pass of the token job from each starting state. The row holds the
// token sealed; one stored in the clear before is read, and sealed.
TEST_F(Setup, TheTokenIsReconciledAfterAnEditOnEitherSide) {
  const std::string a(64, 'a'), b(64, 'b');
  const std::string sealed_a = services::Encrypt(a).value_or("");
  struct Case {
    std::string name, row, file;
    std::string want_row, want_file;  // want_file "" = any token equal to the row
    bool restarted;
  } cases[] = {
      {"equal", a, "domain=panel.test\nstats_token=" + a + "\n", a, "domain=panel.test\nstats_token=" + a, false},
      {"equal sealed", sealed_a, "domain=panel.test\nstats_token=" + a + "\n", a, "domain=panel.test\nstats_token=" + a,
       false},
      {"node edited", a, "domain=panel.test\n  stats_token = " + b + "\nstats_token=" + b + "\nport_http=80\n", a,
       "domain=panel.test\nport_http=80\nstats_token=" + a, true},
      {"row cleared", "", "domain=panel.test\nstats_token=" + b + "\n", b, "domain=panel.test\nstats_token=" + b,
       false},
      {"spaced line is no token", "", "stats_token = " + b + "\n", "", "", true},
      {"no file", "", "", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written directly, bypassing sealing, to set each case's starting row exactly.
    ASSERT_TRUE(db::Exec("UPDATE nodes SET stats_token = ? WHERE hostname = 'a'", c.row));
    // echo -n writes the case's text byte for byte, including whether it ends in a newline.
    n.Run(c.file.empty() ? "rm -f /etc/tavrinx/config.ini"
                         : "echo -n " + base::ShellQuote(c.file) + " > /etc/tavrinx/config.ini");
    // Restarts are counted before the pass so that only this pass's restart is compared.
    size_t restarts = n.CallsOf("systemctl", "restart vm-stats");
    n.server->ReconcileStatsToken();
    std::string stored = n.fleet.Text("a", "stats_token");
    EXPECT_TRUE(stored.starts_with("AESGCM$")) << stored;
    std::string row = services::RevealSealed(stored);
    std::string file = n.File("/etc/tavrinx/config.ini");
    // An empty want_row marks cases where a fresh token is expected. Its value is unknown, so only
    // its form and its agreement with the file are checked.
    if (c.want_row.empty()) {
      EXPECT_TRUE(RE2::FullMatch(row, "[0-9a-f]{64}")) << row;
      EXPECT_EQ(Token(file), row);
      EXPECT_EQ(n.Run("grep -c stats_token= /etc/tavrinx/config.ini"), "1") << file;
    } else {
      EXPECT_EQ(row, c.want_row);
      EXPECT_EQ(file, c.want_file);
    }
    EXPECT_EQ(n.fleet.CommandsHolding(row), std::vector<std::string>{}) << "no token on a command line";
    EXPECT_EQ(n.CallsOf("systemctl", "restart vm-stats") - restarts, c.restarted ? 1u : 0u);
    EXPECT_EQ(n.File("$STANDIN_STATE/units/vm-stats"), "active");
    if (c.file.empty()) {
      // A config.ini created by the pass must be private.
      EXPECT_EQ(n.Mode("/etc/tavrinx/config.ini"), "600");
    }
  }
}

TEST_F(Setup, AnAgreeingTokenOnlyStartsAStoppedService) {
  const std::string a(64, 'a');
  ASSERT_TRUE(db::Exec("UPDATE nodes SET stats_token = ? WHERE hostname = 'a'", a));
  n.Run("echo stats_token=" + a + " > /etc/tavrinx/config.ini && systemctl stop vm-stats");
  // The tokens agree, so nothing is written. The service is found inactive and started, not
  // restarted.
  n.server->ReconcileStatsToken();
  EXPECT_EQ(n.CallsOf("systemctl", "start vm-stats"), 1u);
  EXPECT_EQ(n.File("$STANDIN_STATE/units/vm-stats"), "active");
  // On a second pass is-active reports active, so no further start is issued.
  n.server->ReconcileStatsToken();
  EXPECT_EQ(n.CallsOf("systemctl", "start vm-stats"), 1u) << "running: not started again";
  EXPECT_EQ(n.CallsOf("systemctl", "restart vm-stats"), 0u);
}

}  // namespace
}  // namespace servermon
