// The node's syslog forwarding: a token of its own in the node's row and in
// an rsyslog file that sends the node's warnings and its VMs' QEMU logs to
// the panel's receiver. The panel keeps only a digest of the token.
#include <fmt/format.h>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/node/monitor/server.h"
#include "panel/services/syslog/token.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/time.h"
#include "pkg/crypto/crypto.h"

namespace servermon {

inline constexpr const char* kRsyslogFile = "/etc/rsyslog.d/tavrinx.conf";

std::optional<std::string> RandStr(size_t n) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto bytes = crypto::RandomBytes(n);
  if (!bytes) {
    base::Logf("[WARN] randStr: {}", bytes.error().message());
    return std::nullopt;
  }
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = kLetters[static_cast<unsigned char>((*bytes)[i]) % kLetters.size()];
  return out;
}

std::string RsyslogForwardingFile(const std::string& token, const std::string& domain) {
  // The queues live on disk so records survive an rsyslog restart, and the
  // actions retry without end: a panel that is away loses nothing.
  return fmt::format(R"(# Tavrinx Log Forwarding
# Auto-configured by Tavrinx control panel

module(load="imfile" PollingInterval="5")

template(name="TavrinxFormat" type="string"
    string="<%PRI%>1 %TIMESTAMP:::date-rfc3339% %HOSTNAME% %APP-NAME% %PROCID% - [tavrinx secret=\"{0}\"] %msg%\n")

# System logs (warning and above) - severity 4 = warning
if $syslogseverity <= 4 then {{
    action(type="omfwd" Target="{1}" Port="1514" Protocol="tcp"
           template="TavrinxFormat" queue.type="LinkedList"
           queue.filename="tavrinx-fwd" queue.saveonshutdown="on"
           action.resumeRetryCount="-1")
}}

# QEMU logs (all VMs)
input(type="imfile" File="/var/log/qemu/*.log" Tag="qemu" Severity="info" Facility="daemon")

# Forward qemu logs
if $programname == "qemu" then {{
    action(type="omfwd" Target="{1}" Port="1514" Protocol="tcp"
           template="TavrinxFormat" queue.type="LinkedList"
           queue.filename="tavrinx-svc" queue.saveonshutdown="on"
           action.resumeRetryCount="-1")
}}
)",
                     token, domain);
}

void Server::ConfigureSyslog() {
  auto secret = RandStr(16);
  if (!secret) return;
  std::string token = syslog::MakeNodeToken(Hostname, *secret, base::UnixNow());
  if (auto r = db::Exec("UPDATE nodes SET secret =? WHERE hostname =?", syslog::StoredTokenForm(token), Hostname); !r) {
    base::Logf("[{}] Failed to update server secret for syslog: {}", Hostname, r.error().message());
    return;
  }
  // The token lets anyone who reads it speak for the node: only root may.
  auto w = RunCommandWithInput(WriteFromInputCommand(kRsyslogFile, "0600"),
                               RsyslogForwardingFile(token, config::Get()->Domain));
  WarnOnCommandError(Hostname, "write rsyslog config", w.Status, w.StdOut, w.StdErr);
  auto r = RunCommand("systemctl restart rsyslog");
  WarnOnCommandError(Hostname, "restart rsyslog", r.Status, r.StdOut, r.StdErr);
}

}  // namespace servermon
