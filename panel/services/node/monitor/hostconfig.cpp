// Host configuration steps of the first-time setup. Each can run again: its
// checks make a repeated run change nothing once the node is configured, or
// it removes what it adds before adding it, so rules never pile up.
#include "panel/db/db.h"
#include "panel/services/node/monitor/console_login.h"
#include "panel/services/node/monitor/server.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace servermon {
namespace {

// Substring test: a match anywhere in the text counts, including inside a longer line.
bool Holds(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

std::string Joined(const CmdResult& r) { return base::Join(r.StdOut, "\n"); }

// ConfigureSSHD treats the motd as in place when its first line contains "Powered By", so that
// first line marks it.
constexpr const char* kBanner =
    " Powered By\n"
    "  _____                    _\n"
    " |_   _|_ ___   ___ __ _  | |_ __  __\n"
    "   | |/ _` \\ \\ / / '__| | | '_ \\\\ \\/ /\n"
    "   | | (_| |\\ V /| |  | | | | | |>  <\n"
    "   |_|\\__,_| \\_/ |_|  |_|_|_| |_/_/\\_\\\n";

// The daemon's own syntax test guards the new file, and a daemon that does
// not come back gets the previous file.
constexpr const char* kSSHDScript = R"(
set -e
SSHD_UPDATED=0
PAM_UPDATED=0
CUR=$(grep -E '^(LogLevel|MaxStartups|PrintMotd|PrintLastLog)' /etc/ssh/sshd_config || true)
NEED=0
for want in "LogLevel QUIET" "MaxStartups 10:30:60" "PrintMotd no" "PrintLastLog no"; do
  printf '%s\n' "$CUR" | grep -qxF "$want" || NEED=1
done
if [ "$NEED" = 1 ]; then
  cp /etc/ssh/sshd_config /etc/ssh/sshd_config.tavrinx.bak
  { grep -vE '^#?(LogLevel|MaxStartups|PrintMotd|PrintLastLog)' /etc/ssh/sshd_config || true
    printf '%s\n' "LogLevel QUIET" "MaxStartups 10:30:60" "PrintMotd no" "PrintLastLog no"
  } > /etc/ssh/sshd_config.new
  if ! sshd -t -f /etc/ssh/sshd_config.new; then
    rm -f /etc/ssh/sshd_config.new
    echo SSHD_SYNTAX_ERROR
    exit 1
  fi
  mv /etc/ssh/sshd_config.new /etc/ssh/sshd_config
  SSHD_UPDATED=1
fi
if [ -f /etc/pam.d/sshd ]; then
  if grep -qE '^session.*pam_motd.*(motd=/run/motd\.dynamic|noupdate)' /etc/pam.d/sshd || ! grep -qE '^session.*pam_motd.*motd=/etc/motd' /etc/pam.d/sshd; then
    cp /etc/pam.d/sshd /etc/pam.d/sshd.tavrinx.bak
    sed -E 's/^(session.*pam_motd.*(motd=\/run\/motd\.dynamic|noupdate).*)$/#\1/' /etc/pam.d/sshd > /etc/pam.d/sshd.new
    if ! grep -qE '^session.*pam_motd.*motd=/etc/motd' /etc/pam.d/sshd.new; then
      echo "session    optional     pam_motd.so motd=/etc/motd" >> /etc/pam.d/sshd.new
    fi
    mv /etc/pam.d/sshd.new /etc/pam.d/sshd
    PAM_UPDATED=1
  fi
fi
if [ "$SSHD_UPDATED" = 1 ]; then
  if ! systemctl restart sshd; then
    cp /etc/ssh/sshd_config.tavrinx.bak /etc/ssh/sshd_config
    systemctl restart sshd || true
    echo RESTART_FAILED
    exit 1
  fi
fi
echo SUCCESS
)";

// A working copy that fails validation is never installed. lvmconfig
// validates the configuration it loads, and "--file" only names where its
// output goes, so the copy is checked as the lvm.conf of a folder of its own.
constexpr const char* kLVMScript = R"(
set -e
LVM_CONF=/etc/lvm/lvm.conf
if [ ! -f "$LVM_CONF" ]; then echo NO_LVM_CONF; exit 0; fi
cp "$LVM_CONF" "$LVM_CONF.tavrinx.bak"
cp "$LVM_CONF" "$LVM_CONF.new"
set_option() {
  section=$1; name=$2; value=$3
  sed -i "/${name}/d" "$LVM_CONF.new"
  if grep -qE "^${section} \{|^[[:space:]]*${section}[[:space:]]*\{" "$LVM_CONF.new"; then
    sed -i "/${section}.*{/a\\    ${name} = ${value}" "$LVM_CONF.new"
  fi
}
set_option backup retain_min 1
set_option backup retain_days 3
sed -i -E 's/^[[:space:]]*#*[[:space:]]*issue_discards[[:space:]]*=.*/\tissue_discards = 1/' "$LVM_CONF.new"
CHECK_DIR=$(mktemp -d)
cp "$LVM_CONF.new" "$CHECK_DIR/lvm.conf"
VALID=1
LVM_SYSTEM_DIR="$CHECK_DIR" lvmconfig --validate >/dev/null 2>&1 || VALID=0
rm -rf "$CHECK_DIR"
if [ "$VALID" = 0 ]; then
  cp "$LVM_CONF.tavrinx.bak" "$LVM_CONF"
  rm -f "$LVM_CONF.new"
  echo VALIDATION_FAILED
  exit 1
fi
mv "$LVM_CONF.new" "$LVM_CONF"
echo SUCCESS
)";

// Runs the backups service once a day with a random delay of up to 14400 s. Persistent makes
// systemd start a run that was missed while the node was off.
constexpr const char* kBackupTimer =
    "[Unit]\n"
    "Description=Tavrinx Scheduled Backups Timer\n"
    "\n"
    "[Timer]\n"
    "OnCalendar=daily\n"
    "RandomizedDelaySec=14400\n"
    "Persistent=true\n"
    "Unit=tavrinx-backups.service\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

}  // namespace

// Takes the interface of the first default route. The database is updated first, and
// InterfacePublic changes only after the row is written, so a failed write leaves both at the old
// value.
void Server::DetectPublicInterface() {
  auto r = RunCommand("ip route show default | awk '/default/ {print $5}' | head -n1");
  if (r.StdOut.empty() || r.StdOut.front().empty()) {
    base::Logf("[{}] Could not detect default route interface", Hostname);
    return;
  }
  std::string found = base::Trim(r.StdOut.front());
  // An empty or unchanged name writes nothing.
  if (found.empty() || found == InterfacePublic) return;
  if (auto u = db::Exec("UPDATE nodes SET interface_public =? WHERE hostname =?", found, Hostname); !u) {
    base::Logf("[{}] Failed to update interface_public: {}", Hostname, u.error().message());
    return;
  }
  base::Logf("[{}] Updated public interface: {} -> {}", Hostname, InterfacePublic, found);
  InterfacePublic = found;
}

// Reads the current state first and returns early only when all four sshd settings, a static motd
// PAM line, no dynamic motd line and the banner are all present.
void Server::ConfigureSSHD() {
  std::string settings =
      Joined(RunCommand("grep -E '^LogLevel|^MaxStartups|^PrintMotd|^PrintLastLog' /etc/ssh/sshd_config"));
  std::string pam = Joined(RunCommand("grep -E 'pam_motd' /etc/pam.d/sshd 2>/dev/null || true"));
  auto head = RunCommand("head -1 /etc/motd 2>/dev/null || true");
  // These checks match substrings, but the script matches whole lines, so the script may still
  // find work for a node this check called incomplete. The reverse cannot happen.
  bool complete = Holds(settings, "LogLevel QUIET") && Holds(settings, "MaxStartups 10:30:60") &&
                  Holds(settings, "PrintMotd no") && Holds(settings, "PrintLastLog no");
  bool dynamic = Holds(pam, "motd=/run/motd.dynamic") || Holds(pam, "noupdate");
  bool static_motd = Holds(pam, "motd=/etc/motd");
  bool banner = !head.StdOut.empty() && Holds(head.StdOut.front(), "Powered By");
  if (complete && !dynamic && static_motd && banner) return;

  // The banner is written before the script and stays even when the script later fails.
  if (!banner) RunCommand(WriteFileCommand("/etc/motd", kBanner));
  std::string out = Joined(RunCommand(kSSHDScript));
  // Only the two failure markers are logged; a SUCCESS output logs nothing.
  if (Holds(out, "SSHD_SYNTAX_ERROR"))
    base::Logf("[{}] SSH config syntax error, skipped", Hostname);
  else if (Holds(out, "RESTART_FAILED"))
    base::Logf("[{}] SSH restart failed, restored backup", Hostname);
}

void Server::ConfigureLVM() {
  // An uncommented retain_min = 1 line is taken as a sign that the full script ran before. Lines
  // containing # anywhere are dropped by grep -v.
  std::string retain =
      Joined(RunCommand("grep -E 'retain_min.*=.*1' /etc/lvm/lvm.conf 2>/dev/null | grep -v '#' || true"));
  if (Holds(retain, "retain_min")) {
    auto discards = RunCommand(
        "grep -E '^[[:space:]]*issue_discards[[:space:]]*=[[:space:]]*1' /etc/lvm/lvm.conf 2>/dev/null || true");
    // issue_discards is already 1, so nothing changes.
    if (!discards.StdOut.empty()) return;
    // Patches issue_discards directly in lvm.conf with the same sed expression the script uses,
    // without the script's copy-and-validate steps.
    RunCommand(
        "sed -i -E 's/^[[:space:]]*#*[[:space:]]*issue_discards[[:space:]]*=.*/\\tissue_discards = 1/' "
        "/etc/lvm/lvm.conf");
    base::Logf("[{}] Enabled issue_discards in lvm.conf", Hostname);
    return;
  }
  base::Logf("[{}] Configuring LVM settings", Hostname);
  // Output that matches none of the three markers logs nothing.
  std::string out = Joined(RunCommand(kLVMScript));
  if (Holds(out, "NO_LVM_CONF"))
    base::Logf("[{}] LVM config not found, skipping configuration", Hostname);
  else if (Holds(out, "VALIDATION_FAILED"))
    base::Logf("[{}] LVM config validation failed, restored backup", Hostname);
  else if (Holds(out, "SUCCESS"))
    base::Logf("[{}] LVM configured (retain_min=1, retain_days=3, issue_discards=1)", Hostname);
}

void Server::DeployConsoleLogin() {
  // The marker text in the first three lines means the current script is already deployed.
  if (Holds(Joined(RunCommand("head -3 /usr/bin/console_login 2>/dev/null || true")), "Tavrinx Console Login Shell"))
    return;
  RunCommand(WriteFileCommand("/usr/bin/console_login", kConsoleLogin));
  RunCommand("chmod 0755 /usr/bin/console_login");
  // Users whose login shell is the old path are moved to the new one. This happens before the old
  // file is removed, so no user is left pointing at a deleted shell by this step.
  RunCommand(
      "for user in $(getent passwd | awk -F: '$7 == \"/usr/local/vm/bin/console_login\" {print $1}'); do usermod "
      "--shell /usr/bin/console_login \"$user\" 2>/dev/null || true; done");
  RunCommand("rm -f /usr/local/vm/bin/console_login 2>/dev/null || true");
  base::Logf("[{}] Deployed console_login script", Hostname);
}

void Server::ValidateArchivePath() {
  // With no path set, the node is marked invalid without running anything on it.
  if (ArchivePath.empty()) {
    (void)db::Exec("UPDATE nodes SET archive_path_valid = 0 WHERE hostname =?", Hostname);
    return;
  }
  auto r = RunCommand(
      fmt::format("mountpoint -q {} && echo 'mounted' || echo 'not_mounted'", base::ShellQuoteIfNeeded(ArchivePath)));
  // Only an exact first line of "mounted" counts. Any other output, or none, marks the path
  // invalid.
  bool valid = !r.StdOut.empty() && r.StdOut.front() == "mounted";
  if (valid)
    base::Logf("[{}] Archive path {} is valid (mounted)", Hostname, ArchivePath);
  else
    base::Logf("[{}] Archive path {} is not a valid mount point", Hostname, ArchivePath);
  (void)db::Exec("UPDATE nodes SET archive_path_valid =? WHERE hostname =?", valid ? 1 : 0, Hostname);
}

void Server::ValidateS3Config() {
  auto r = RunCommand("test -f /etc/tavrinx/s3.conf && echo 'exists' || echo 'missing'");
  // As with the archive path, any output other than an exact "exists" counts as missing.
  bool found = !r.StdOut.empty() && r.StdOut.front() == "exists";
  if (found) base::Logf("[{}] S3 backup configuration found", Hostname);
  (void)db::Exec("UPDATE nodes SET s3_configured = ? WHERE hostname = ?", found ? 1 : 0, Hostname);
  // The backup timer step right after this one reads the record: a node set
  // up with its S3 settings already in place gets its timer now.
  S3Configured = found ? 1 : 0;
}

void Server::SetupBackupTimer() {
  // Nodes without S3 get no timer. S3Configured is refreshed by ValidateS3Config, which runs just
  // before this step.
  if (S3Configured != 1) return;
  // Stops, disables and deletes an older timer and service pair before the new units are written.
  RunCommand(
      "systemctl stop lvbackup.timer 2>/dev/null || true; systemctl disable lvbackup.timer 2>/dev/null || true; rm -f "
      "/etc/systemd/system/lvbackup.timer /etc/systemd/system/lvbackup.service 2>/dev/null || true");
  // The flag is added only for a positive interval; for example, 7 gives "/usr/bin/vm backup all
  // --full-interval 7".
  std::string start = BackupFullInterval > 0
                          ? fmt::format("/usr/bin/vm backup all --full-interval {}", BackupFullInterval)
                          : std::string("/usr/bin/vm backup all");
  std::string service = fmt::format(
      "[Unit]\nDescription=Tavrinx Scheduled Backups\nAfter=network.target\n\n[Service]\nType=oneshot\n"
      "ExecStart={}\nNice=10\nIOSchedulingClass=idle\n",
      start);
  auto w = RunCommand(WriteFileCommand("/etc/systemd/system/tavrinx-backups.service", service));
  // A failed write is only warned about; the later steps still run, and the final log line is
  // written regardless.
  WarnOnCommandError(Hostname, "write backup service", w.Status, w.StdOut, w.StdErr);
  auto t = RunCommand(WriteFileCommand("/etc/systemd/system/tavrinx-backups.timer", kBackupTimer));
  WarnOnCommandError(Hostname, "write backup timer", t.Status, t.StdOut, t.StdErr);
  auto e = RunCommand(
      "systemctl daemon-reload && systemctl enable tavrinx-backups.timer && systemctl start "
      "tavrinx-backups.timer");
  WarnOnCommandError(Hostname, "enable backup timer", e.Status, e.StdOut, e.StdErr);
  base::Logf("[{}] Backup timer configured", Hostname);
}

void Server::ConfigureConntrack() {
  // The four deletes come first so a repeated run does not stack NOTRACK rules. Each -D removes a
  // single matching rule, and a missing rule is ignored.
  std::vector<std::string> cmds = {
      "iptables -t raw -D PREROUTING -j NOTRACK 2>/dev/null || true",
      "iptables -t raw -D OUTPUT -j NOTRACK 2>/dev/null || true",
      "ip6tables -t raw -D PREROUTING -j NOTRACK 2>/dev/null || true",
      "ip6tables -t raw -D OUTPUT -j NOTRACK 2>/dev/null || true",
  };
  // With port forwarding, connection tracking stays on and its limits and timeouts are raised.
  // Without it, every packet is exempted from tracking.
  if (PortFwd) {
    cmds.insert(cmds.end(), {
                                "sysctl -w net.netfilter.nf_conntrack_max=1048576",
                                "echo 262144 > /sys/module/nf_conntrack/parameters/hashsize 2>/dev/null || true",
                                "sysctl -w net.netfilter.nf_conntrack_tcp_timeout_established=3600",
                                "sysctl -w net.netfilter.nf_conntrack_tcp_timeout_time_wait=30",
                                "sysctl -w net.netfilter.nf_conntrack_udp_timeout=30",
                                "sysctl -w net.netfilter.nf_conntrack_udp_timeout_stream=60",
                            });
  } else {
    cmds.insert(cmds.end(), {
                                "iptables -t raw -A PREROUTING -j NOTRACK",
                                "iptables -t raw -A OUTPUT -j NOTRACK",
                                "ip6tables -t raw -A PREROUTING -j NOTRACK",
                                "ip6tables -t raw -A OUTPUT -j NOTRACK",
                            });
  }
  // Joined with ";" so one failing command does not stop the rest; the combined result is not
  // checked.
  RunCommand(base::Join(cmds, ";"));
  if (PortFwd)
    base::Logf("[{}] Connection tracking configured with 1M limit", Hostname);
  else
    base::Logf("[{}] Connection tracking disabled (no NAT)", Hostname);
}

void Server::ConfigureFlowtable() {
  // Without nft on the node, the whole flowtable setup is skipped.
  auto which = RunCommand("which nft");
  if (!CommandSucceeded(which.Status) || which.StdOut.empty()) {
    base::Logf("[{}] nft not found, skipping flowtable", Hostname);
    return;
  }
  // Falls back to eth0 when no public interface is recorded.
  std::string device = InterfacePublic.empty() ? "eth0" : InterfacePublic;
  // The device goes into nft's own argument, so that argument is quoted as
  // one word: a name the node reported can never end it early.
  auto r = RunCommand(fmt::format(
      "nft delete table inet tavrinx 2>/dev/null || true;nft add table inet tavrinx;nft add flowtable inet tavrinx "
      "fastpath {};nft add chain inet tavrinx forward '{{ type filter hook forward priority -100; policy accept; "
      "}}';nft add rule inet tavrinx forward meta l4proto '{{ tcp, udp }}' ct state established,related flow add "
      "@fastpath counter",
      base::ShellQuoteIfNeeded(fmt::format("{{ hook ingress priority 0; devices = {{ {} }}; }}", device))));
  if (CommandSucceeded(r.Status))
    base::Logf("[{}] nftables flowtable configured on {}", Hostname, device);
  else
    base::Logf("[{}] flowtable setup failed: {}", Hostname, "[" + base::Join(r.StdErr, " ") + "]");
}

}  // namespace servermon
