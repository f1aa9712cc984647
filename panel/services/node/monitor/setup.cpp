// The first-time setup of a new or reinstalled node, and the statistics
// token that the node agent presents to the panel, kept equal in the node's
// row and in the node's configuration file.
#include <fmt/ranges.h>

#include <array>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/node/monitor/server.h"
#include "panel/services/sealed.h"
#include "panel/services/secrets.h"
#include "panel/services/syslog/token.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace servermon {
namespace {

std::string AgentUnit(const char* description, const char* command) {
  return fmt::format(
      "[Unit]\nDescription={}\nAfter=network.target\nStartLimitIntervalSec=0\n\n[Service]\nExecStart={}\n"
      "Type=simple\nRestart=always\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n",
      description, command);
}

const std::string& StatsUnit() {
  static const std::string kUnit = AgentUnit("Tavrinx Stats Collector", "/usr/bin/vm stats");
  return kUnit;
}

// The unit as a double-quoted printf format: its text holds no quote, "$",
// "`", "\" or "%", so only the line ends need writing out.
std::string PrintfFormat(const std::string& unit) { return "\"" + base::ReplaceAll(unit, "\n", "\\n") + "\""; }

// The keys the panel writes into the node's configuration file. Every other
// line there belongs to the operator or the agent (the agent's S3 endpoint
// aliases, say) and outlives a new setup.
constexpr std::array<std::string_view, 5> kNodeConfigKeys{"domain", "port_http", "port_https", "phy_hostname",
                                                          "stats_token"};

// Writes the panel's lines from standard input (the token authenticates the
// node, so it never stands on a command line), followed by the lines of the
// old file whose key the panel does not own, in their order. The new file is
// private before anything is written into it and replaces the old one only
// once it is complete on disk: a node that fails midway keeps its old file.
std::string NodeConfigCommand() {
  std::string owned = fmt::format("^[[:space:]]*({})[[:space:]]*=", fmt::join(kNodeConfigKeys, "|"));
  return fmt::format(
      "f=/etc/tavrinx/config.ini; t=$f.new; mkdir -p /etc/tavrinx && install -m 0600 /dev/null \"$t\" && "
      "{{ cat && if [ -e \"$f\" ]; then grep -Ev -- {} \"$f\" || [ $? -eq 1 ]; fi; }} > \"$t\" && sync \"$t\" && "
      "mv -f \"$t\" \"$f\" || {{ rm -f \"$t\"; false; }}",
      base::ShellQuote(owned));
}

}  // namespace

base::Result<std::string> GenerateStatsToken() {
  auto bytes = crypto::RandomBytes(32);
  if (!bytes) return base::Wrap(bytes, "failed to generate random bytes");
  return base::HexEncode(*bytes);
}

void Server::InitDependencies(const std::string& name, std::stop_token) { Ended(name); }

void Server::InitInfo(const std::string& name, std::stop_token) {
  if (!needsInit) {
    base::Logf("[{}] Server not reinstalled, skipping InitInfo setup", Hostname);
    RenewOutdatedSyslogToken();
    Ended(name);
    return;
  }
  base::Logf("[{}] Server reinstalled (or first connection), running full InitInfo", Hostname);
  std::unique_lock token_lock(stats_token_mu);
  std::string token;
  if (auto t = GenerateStatsToken(); !t) {
    base::Logf("[{}] Failed to generate stats token: {}", Hostname, t.error().message());
  } else {
    token = *t;
    StatsToken = token;
    (void)StoreStatsToken(token);
    base::Logf("[{}] Stats token configured", Hostname);
  }

  DetectPublicInterface();

  auto cfg = config::Get();
  std::string text = fmt::format("domain={}\nport_http={}\nport_https={}\nphy_hostname={}", cfg->Domain,
                                 config::Shared().Value("port_http"), config::Shared().Value("port_https"), Hostname);
  if (!token.empty()) text += "\nstats_token=" + token;
  RunCommandWithInput(NodeConfigCommand(), text + "\n");
  token_lock.unlock();

  RunCommand(
      "mkdir -p /etc/tavrinx/stats;printf " + PrintfFormat(StatsUnit()) +
      " > /etc/systemd/system/vm-stats.service;"
      "systemctl daemon-reload;systemctl enable vm-stats;systemctl restart vm-stats;systemctl reset-failed vm-stats;");
  RunCommand("mkdir -p /etc/tavrinx/vnc;printf " + PrintfFormat(AgentUnit("Tavrinx VNC Proxy", "/usr/bin/vm vnc")) +
             " > /etc/systemd/system/vm-vnc.service;"
             "systemctl daemon-reload;systemctl enable vm-vnc;systemctl restart vm-vnc;systemctl reset-failed vm-vnc;");

  UpdateDiskInfo();
  ConfigureSyslog();
  ConfigureSSHD();
  ConfigureLVM();
  DeployConsoleLogin();
  DiscoverPCIDevices();
  ValidateArchivePath();
  ValidateS3Config();
  SetupBackupTimer();
  ConfigureConntrack();
  ConfigureFlowtable();
  Ended(name);
}

void Server::RenewOutdatedSyslogToken() {
  auto secret = db::Get<std::string>("SELECT secret FROM nodes WHERE hostname = ?", Hostname);
  if (!secret) {
    base::Logf("[{}] Failed to read server secret for syslog: {}", Hostname, secret.error().message());
    return;
  }
  // The receiver reads only the hashed form, and the older reversible one
  // that it rewrites on the node's next record; any other (the slow hash
  // an earlier registration stored) is never matched again. A node without
  // any secret was never set up to forward and is left so.
  if (secret->empty() || syslog::IsStoredTokenForm(*secret) || services::IsLegacyXOR(*secret)) return;
  base::Logf("[{}] Syslog secret in an outdated form, configuring a new token", Hostname);
  ConfigureSyslog();
}

void Server::EnsureStatsToken(const std::string& name, std::stop_token stop) {
  Periodic(
      stop, 0ms, timing.stats_token, [this] { ReconcileStatsToken(); }, "EnsureStatsToken exiting");
  Ended(name);
}

void Server::ReconcileStatsToken() {
  std::lock_guard token_lock(stats_token_mu);
  auto row = db::Get<std::string>("SELECT stats_token FROM nodes WHERE hostname=?", Hostname);
  if (!row) {
    base::Logf("[{}] EnsureStatsToken: failed to read token from DB: {}", Hostname, row.error().message());
    return;
  }
  std::string panel = services::RevealSealed(*row);
  // A token stored before tokens were sealed is sealed now.
  if (!panel.empty() && !row->starts_with(services::kSecretPrefix)) (void)StoreStatsToken(panel);
  auto read = RunCommand("awk -F= '/^stats_token=/ {print $2; exit}' /etc/tavrinx/config.ini 2>/dev/null");
  std::string node = read.StdOut.empty() ? "" : base::Trim(read.StdOut.front());

  if (!panel.empty() && panel == node) {
    EnsureStatsServiceRunning(false);
    return;
  }
  if (!panel.empty()) {
    base::Logf("[{}] EnsureStatsToken: pushing DB token to server", Hostname);
    WriteStatsTokenToServerConfig(panel);
  } else if (!node.empty()) {
    base::Logf("[{}] EnsureStatsToken: adopting server token into DB", Hostname);
    (void)StoreStatsToken(node);
    EnsureStatsServiceRunning(false);
    return;
  } else {
    auto made = GenerateStatsToken();
    if (!made) {
      base::Logf("[{}] EnsureStatsToken: failed to generate token: {}", Hostname, made.error().message());
      return;
    }
    base::Logf("[{}] EnsureStatsToken: generated new stats token", Hostname);
    (void)StoreStatsToken(*made);
    WriteStatsTokenToServerConfig(*made);
  }
  EnsureStatsServiceRunning(true);
}

base::Status Server::StoreStatsToken(const std::string& token) {
  auto sealed = services::Encrypt(token);
  if (!sealed) {
    base::Logf("[{}] Failed to seal stats token: {}", Hostname, sealed.error().message());
    return base::Fail(sealed.error());
  }
  if (auto r = db::Exec("UPDATE nodes SET stats_token =? WHERE hostname =?", *sealed, Hostname); !r) {
    base::Logf("[{}] Failed to store stats token: {}", Hostname, r.error().message());
    return base::Fail(r.error());
  }
  return {};
}

void Server::WriteStatsTokenToServerConfig(const std::string& token) {
  // A missing file is made private first; sed -i keeps the mode of the file
  // it replaces. The token line comes on standard input.
  auto r = RunCommandWithInput(
      "mkdir -p /etc/tavrinx && { test -e /etc/tavrinx/config.ini || install -m 0600 /dev/null "
      "/etc/tavrinx/config.ini; } && sed -i.bak -E '/^[[:space:]]*stats_token[[:space:]]*=/d' "
      "/etc/tavrinx/config.ini && cat >> /etc/tavrinx/config.ini && rm -f /etc/tavrinx/config.ini.bak",
      "stats_token=" + token + "\n");
  WarnOnCommandError(Hostname, "write stats_token to config.ini", r.Status, r.StdOut, r.StdErr);
}

void Server::EnsureStatsServiceRunning(bool restart) {
  auto r = RunCommand(fmt::format(
      "mkdir -p /etc/tavrinx/stats && cat > {} <<'TAVRINX_UNIT_EOF'\n{}TAVRINX_UNIT_EOF\nsystemctl daemon-reload && "
      "systemctl enable vm-stats >/dev/null 2>&1 || true",
      base::ShellQuoteIfNeeded("/etc/systemd/system/vm-stats.service"), StatsUnit()));
  WarnOnCommandError(Hostname, "install vm-stats.service unit", r.Status, r.StdOut, r.StdErr);
  if (restart) {
    auto rs = RunCommand("systemctl restart vm-stats; systemctl reset-failed vm-stats >/dev/null 2>&1 || true");
    WarnOnCommandError(Hostname, "restart vm-stats.service", rs.Status, rs.StdOut, rs.StdErr);
    if (CommandSucceeded(rs.Status)) base::Logf("[{}] vm-stats.service restarted to pick up new token", Hostname);
    return;
  }
  auto active = RunCommand("systemctl is-active --quiet vm-stats && echo active || echo inactive");
  if (active.StdOut.empty() || base::Trim(active.StdOut.front()) == "active") return;
  auto st = RunCommand("systemctl start vm-stats; systemctl reset-failed vm-stats >/dev/null 2>&1 || true");
  WarnOnCommandError(Hostname, "start vm-stats.service", st.Status, st.StdOut, st.StdErr);
}

}  // namespace servermon
