/*
 * Builds the bash texts that stop a VM, start it and install its console SSH key, for the task
 * engine to run on the VM's node. Stopping optionally asks QEMU to power down over QMP and waits,
 * then kills what is left and removes the tap, firewall chains, mark rules and tc filter and
 * class. Starting loads the node row and hands VM and node to QEMUBuilder, returning its script
 * with the secrets kept beside it. EnsureConsoleKey reuses the stored key or generates and saves a
 * new pair, then builds the key setup text.
 */
#include "panel/services/vmscript/stop.h"

#include <fmt/format.h>

#include "panel/db/db.h"
#include "panel/services/secrets.h"
#include "panel/services/tasks_create.h"
#include "panel/services/vmscript/builder.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace vmscript {

using base::ShellQuoteIfNeeded;

std::string BuildShutdownCommand(const models::VM& vm, bool force, bool complete) {
  // q is the username as the shell sees it; it names the QMP socket, the process match and the
  // chains removed below. t is the sanitized form that names the tap.
  const std::string q = ShellQuoteIfNeeded(vm.Username);
  const std::string t = SanitizeIdentifier(vm.Username);
  const std::string tap = "tap." + t;
  // The VNC display number serves as the firewall mark and the tc class id, matching the start
  // script's shaping.
  const int n = vm.VNCDisplay;
  std::string s;

  auto iface = db::Get<std::string>("SELECT interface_public FROM nodes WHERE hostname = ?", vm.Node);
  // Only a missing node row aborts. Any other lookup error falls through to the eth0 default
  // below.
  if (!iface && base::Is(iface.error(), db::ErrNoRows)) {
    services::AddCmdInfo(s, "Stopping VM");
    s += fmt::format("taskFail {};", ShellQuoteIfNeeded("Could not load server " + vm.Node));
    return s;
  }
  const std::string i = ShellQuoteIfNeeded(iface && !iface->empty() ? *iface : "eth0");

  if (!force) {
    services::AddCmdInfo(s, "Attempting graceful shutdown");
    s += "graceful_shutdown=0;";
    s += fmt::format(
        "shutdown_req() {{ echo '{{ \"execute\": \"qmp_capabilities\" }}\n{{ \"execute\": \"system_powerdown\" }}\n' "
        "| vm qmp /tmp/qmp/{}.sock >/dev/null 2>&1 && graceful_shutdown=1 || echo \"Not running\"; "
        "}};shutdown_req;",
        q);
    s += "\nif [ $graceful_shutdown -eq 1 ]; then ";
    services::AddCmdInfo(s, "Waiting for VM to gracefully shutdown");
    // Up to 30 rounds of about 2 s each, resending powerdown while exactly one matching process is
    // listed. The bracketed space keeps grep from matching itself, and the trailing class stops
    // name u from matching u_1.
    s += fmt::format(
        "\n\tsleep 2\n\tfor i in {{1..30}}; do\n\t   COUNT=$(ps aux | grep \"[ ]-name {}[ |,]\" | wc -l);\n\t\t if [[ "
        "\"$COUNT\" == \"1\" ]]; then\n\t\t \tshutdown_req;\n\t\t \tsleep 2;\n\t\t else\n\t\t\techo \"The server "
        "shutdown gracefully\";\n\t\t \tbreak;\n\t\t fi\n\tdone\nfi\n",
        q);
  }
  s += fmt::format("\nPID=$(ps aux | grep \"[ ]-name {}[ |,]\" | awk '{{print $2}}');\nif [[ \"$PID\" != \"\" ]]; then ",
                   q);
  services::AddCmdInfo(s, "Powering off server");
  // Whatever is still running gets TERM twice, one second apart, then KILL. PID may hold several
  // ids, and all of them are passed to kill.
  s += "\n\tkill $PID 2>/dev/null; sleep 1; kill $PID 2>/dev/null; sleep 1; kill -9 $PID 2>/dev/null;";
  // A killed QEMU keeps its disk locks, tap queues and sockets until it has
  // finished exiting, and the start that may follow (restore, reinstall,
  // reboot) must not meet them. One that will not go fails the task rather
  // than let that start fail or leave the VM half there.
  s += fmt::format(
      "\n\tfor i in {{1..120}}; do [[ -z \"$(ps aux | grep \"[ ]-name {0}[ |,]\")\" ]] && break; sleep 0.5; done;"
      "\n\t[[ -z \"$(ps aux | grep \"[ ]-name {0}[ |,]\")\" ]] || taskFail \"VM did not stop\";\nfi\n",
      q);
  // Takes the tap out of the fastpath flowtable the network step added it to. A missing table or
  // element is ignored.
  s += fmt::format("nft delete element inet tavrinx fastpath \"{{ {} }}\" 2>/dev/null || true;", tap);
  services::AddCmdInfo(s, "Removing Network Interface");
  s += fmt::format("ip link set down dev \"{0}\" 2>/dev/null;ip link delete \"{0}\" 2>/dev/null;", tap);
  services::AddCmdInfo(s, "Removing firewall rules");
  // The rule accepting traffic to the tap goes too: a stopped VM leaves
  // nothing of its own in the node's firewall.
  for (const char* tool : {"iptables", "ip6tables"})
    s += fmt::format(
        "{0} -D INPUT -i tap.{1} -j {2} 2> /dev/null;{0} -D FORWARD -i tap.{1} -j {2} 2> /dev/null;"
        "{0} -D FORWARD -o tap.{1} -j ACCEPT 2> /dev/null;",
        tool, t, q);
  s += fmt::format("iptables -D {0} -j MARK --set-mark {1} 2>/dev/null;ip6tables -D {0} -j MARK --set-mark {1} 2>/dev/null;",
                   q, n);
  // The INPUT and FORWARD jumps were deleted above, so the chain is no longer referenced when -F
  // and -X run.
  s += fmt::format("iptables -F {0} 2>/dev/null;iptables -X {0} 2>/dev/null;ip6tables -F {0} 2>/dev/null;ip6tables -X "
                   "{0} 2>/dev/null;",
                   q);
  // Drops the display-keyed filter and class on the public interface. The root htb qdisc, which is
  // added only when absent, is left in place.
  s += fmt::format("tc filter del dev {} protocol ip parent 1: prio 1 handle {} fw 2>/dev/null;", i, n);
  s += fmt::format("tc class del dev {} parent 1: classid 1:{} 2>/dev/null;", i, n);
  s += fmt::format("rmdir /sys/fs/cgroup/blkio/{} 2>/dev/null;", q);
  // The Complete marker is added only when complete is set.
  if (complete) services::AddCmdInfo(s, "Complete");
  return s;
}

StartScript BuildStartCommand(const models::VM& vm) {
  auto node = db::Get<models::Node>("SELECT * FROM nodes WHERE hostname = ?", vm.Node);
  // Any node lookup error, not only a missing row, gives a script that fails at once and carries
  // no secrets.
  if (!node) {
    // Reported as a failed task: the VM did not start.
    std::string s;
    services::AddCmdInfo(s, "Starting VM");
    s += fmt::format("taskFail {};\n", ShellQuoteIfNeeded("Could not load server " + vm.Node));
    return {s, {}};
  }
  QEMUBuilder b(vm, *node);
  std::string script = b.BuildStartCommand();
  // Secrets are taken after the script is built, because building is what fills them.
  return {std::move(script), std::move(b.Secrets)};
}

std::string BuildConsoleAuthorizedKey(const std::string& username, const std::string& public_key) {
  // Every login with this key is pinned to console-attach for this user, and the forcing command
  // is quoted as one option value.
  std::string forced = "/usr/bin/vm console-attach " + ShellQuoteIfNeeded(username);
  return fmt::format("command={},no-agent-forwarding,no-port-forwarding,no-X11-forwarding,no-user-rc {}",
                     db::Quote(forced), base::Trim(public_key));
}

std::string BuildConsoleSetupCmd(const std::string& username, const std::string& public_key) {
  const std::string q = ShellQuoteIfNeeded(username);
  std::string s;
  services::AddCmdInfo(s, "Setting up console access");
  // The key goes only to the VM's own account, or to its home before the
  // start script makes that account; a foreign account is the start
  // script's to refuse.
  const auto account = AccountTests(username);
  // account.read is emitted ahead of the if, and the key is written only when the free or own test
  // passes.
  s += account.read;
  s += fmt::format("if {} || {}; then ", account.free, account.own);
  s += fmt::format("mkdir -p /home/{}/.ssh;", q);
  // The authorized_keys line travels base64-encoded, so nothing in the key or the forced command
  // needs shell quoting.
  s += fmt::format("echo {} | base64 -d > /home/{}/.ssh/authorized_keys;",
                   base::Base64Encode(BuildConsoleAuthorizedKey(username, public_key)), q);
  s += fmt::format("touch /home/{0}/.hushlogin;chown -R {0}:{0} /home/{0}/.ssh /home/{0}/.hushlogin;", q);
  s += fmt::format("chmod 700 /home/{0}/.ssh;chmod 600 /home/{0}/.ssh/authorized_keys;", q);
  s += "fi;";
  return s;
}

base::Result<std::string> EnsureConsoleKey(const models::VM* vm) {
  // A null VM gives an empty text and success, not an error.
  if (!vm) return std::string();
  if (!vm->ConsolePrivateKey.empty()) {
    auto pem = services::Decrypt(vm->ConsolePrivateKey);
    // An empty decrypt result counts as failure.
    if (pem.empty()) return base::Fail("decrypt console key: empty plaintext");
    auto pub = services::PublicKeyFromPrivateKey(pem);
    if (!pub) return base::Fail(pub.error().Wrap("derive public key"));
    return BuildConsoleSetupCmd(vm->Username, *pub);
  }
  auto pair = services::GenerateSSHKeyPair();
  if (!pair) return base::Fail(pair.error().Wrap("generate console key pair"));
  // A pair with an empty half is not saved and gives an empty text with success.
  if (pair->private_key.empty() || pair->public_key.empty()) return std::string();
  // The private key is saved before the setup text is returned, so later calls derive the same
  // public key from it.
  if (auto r = db::Exec("UPDATE vm SET console_privatekey = ? WHERE username = ?", pair->private_key, vm->Username);
      !r)
    return base::Fail(r.error().Wrap("save console key"));
  return BuildConsoleSetupCmd(vm->Username, pair->public_key);
}

}  // namespace vmscript
