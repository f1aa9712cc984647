// The bring-up at every monitor start: the tools the panel relies on, the
// node agent equal to the panel's copy, the processor report, the Incus
// proxy and the node as an Incus host. Nothing here stops the monitor; what
// fails is logged and tried again at the next start.
#include <re2/re2.h>

#include <fstream>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/node/incusauth/incusauth.h"
#include "panel/services/node/monitor/server.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace servermon {
namespace {

// Brings a node up to what the panel expects each time its monitor starts, with every step run as
// a shell command on the node. PopulateServerInfo sets the order. First it installs sha256sum and
// wget when their probes fail. Next it replaces /usr/bin/vm when its digest differs from the
// panel's local copy for the node's architecture, and it stores the processor topology from
// dmidecode in the node's database row. Last it runs InstallIncusd and EnsureIncusHostReady. A
// processor report that cannot be parsed returns early, so the two Incus steps run only after a
// usable report; every failure is logged rather than passed to the caller.
constexpr const char* kIncusdUnit =
    "[Unit]\n"
    "Description=Tavrinx Incus Daemon\n"
    "After=network.target\n"
    "StartLimitIntervalSec=0\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/bin/vm incusd\n"
    "Type=simple\n"
    "Restart=always\n"
    "RestartSec=5\n"
    "# The daemon listens on localhost port 8443 only: the panel reaches it\n"
    "# through its SSH connection to the node, never from outside.\n"
    "# It needs the Incus socket, which only root may open, and so it\n"
    "# runs as root.\n"
    "# Clients must present the panel's certificate; no other is accepted.\n"
    "# Restart=always brings it back whenever it ends.\n"
    "User=root\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

// The Incus package repository; the node fetches its key and packages.
constexpr const char* kIncusRepo = "https://pkgs.zabbly.com/incus/stable";
constexpr const char* kIncusKey = "https://pkgs.zabbly.com/key.asc";

// Builds the script that makes the node an Incus host. fmt::format fills {key} and {repo}, so the
// shell's own braces are doubled as {{ }}. Most steps end in || true so that set -e does not stop
// the run; a failed key download, for example, still goes on to apt-get. The outcome is read only
// from the last line, INCUS_HOST_READY or INCUS_HOST_FAILED, which depends on whether the Incus
// socket exists.
std::string IncusHostScript() {
  // Bridge handling: an incusbr0 link that Incus does not manage is deleted and created again as a
  // managed network. If the bridge is still not managed afterwards, NAT and FORWARD rules are
  // added by hand. Each rule is first tested with -C, so repeated runs add each rule once.
  return fmt::format(R"(set -e
CODENAME=$(. /etc/os-release; echo "${{UBUNTU_CODENAME:-$VERSION_CODENAME}}")
mkdir -p /etc/apt/keyrings
curl -fsSL {key} | gpg --dearmor --yes -o /etc/apt/keyrings/tavrinx-incus.gpg || true
cat > /etc/apt/sources.list.d/tavrinx-incus.sources <<EOF
Types: deb
URIs: {repo}
Suites: $CODENAME
Components: main
Architectures: $(dpkg --print-architecture)
Signed-By: /etc/apt/keyrings/tavrinx-incus.gpg
EOF
apt-get update -qq || true
apt-get install -y -qq incus incus-client 2>&1 | tail -n 3 || true
if [ ! -S /var/lib/incus/unix.socket ]; then
  incus admin init --auto 2>&1 | tail -n 5 || true
  for i in 1 2 3 4 5 6 7 8 9 10; do [ -S /var/lib/incus/unix.socket ] && break; sleep 1; done
fi
POOL=$(incus storage list --format=csv 2>/dev/null | head -n 1 | cut -d, -f1 || true)
if [ -n "$POOL" ] && [ "$POOL" != "tavrinx-pool" ]; then incus storage rename "$POOL" tavrinx-pool || true; fi
NETS=$(incus network list --format=json 2>/dev/null || echo '[]')
MANAGED=$(echo "$NETS" | python3 -c 'import json,sys; n=[x for x in json.load(sys.stdin) if x.get("name")=="incusbr0"]; print("managed" if n and n[0].get("managed") else ("unmanaged" if n else "none"))' 2>/dev/null || echo none)
if ip link show incusbr0 >/dev/null 2>&1 && [ "$MANAGED" != "managed" ]; then
  echo "incusbr0 is unmanaged; recreating as managed incus network"
  incus network delete incusbr0 >/dev/null 2>&1 || true
  ip link delete incusbr0 >/dev/null 2>&1 || true
  MANAGED=none
fi
if [ "$MANAGED" = "none" ]; then
  incus network create incusbr0 ipv4.address=10.238.27.1/24 ipv4.nat=true ipv6.address=none || true
fi
NETS=$(incus network list --format=json 2>/dev/null || echo '[]')
if ! echo "$NETS" | python3 -c 'import json,sys; sys.exit(0 if any(x.get("name")=="incusbr0" and x.get("managed") for x in json.load(sys.stdin)) else 1)' 2>/dev/null; then
  iptables -t nat -C POSTROUTING -s 10.238.27.0/24 ! -d 10.238.27.0/24 -j MASQUERADE 2>/dev/null || iptables -t nat -A POSTROUTING -s 10.238.27.0/24 ! -d 10.238.27.0/24 -j MASQUERADE
  iptables -C FORWARD -i incusbr0 -j ACCEPT 2>/dev/null || iptables -A FORWARD -i incusbr0 -j ACCEPT
  iptables -C FORWARD -o incusbr0 -j ACCEPT 2>/dev/null || iptables -A FORWARD -o incusbr0 -j ACCEPT
fi
modprobe br_netfilter 2>/dev/null || true
echo "net.ipv4.conf.incusbr0.route_localnet=1" > /etc/sysctl.d/99-incus-bridge.conf
sysctl -p /etc/sysctl.d/99-incus-bridge.conf >/dev/null 2>&1 || true
if [ -S /var/lib/incus/unix.socket ]; then echo INCUS_HOST_READY; else echo INCUS_HOST_FAILED; fi
)",
                     fmt::arg("key", base::ShellQuoteIfNeeded(kIncusKey)), fmt::arg("repo", kIncusRepo));
}

// Returns the first stdout line, or an empty string when the command printed nothing, so callers
// can compare the result without checking the size.
std::string FirstLine(const CmdResult& r) { return r.StdOut.empty() ? "" : r.StdOut.front(); }

// Parses the trimmed text as an integer and yields 0 when it does not parse. For example, " 2\n"
// gives 2 and "" gives 0, so an unset stored CPU field compares as 0.
int WholeNumber(const std::string& text) {
  auto n = base::ParseInt(base::Trim(text));
  return n ? static_cast<int>(*n) : 0;
}

}  // namespace

// Returns the hex SHA-256 of the file, read in 64 KiB chunks. It returns an empty string when the
// file cannot be opened or a read fails; no node digest equals that, so the node is treated as
// mismatched and the refetch runs.
std::string Sha256SumFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  crypto::Sha256Stream sum;
  char buf[1 << 16];
  // read() fails on a short last chunk but still sets gcount, so the || keeps that tail, and the
  // eof break stops the loop after it.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    sum.Update(std::string_view(buf, static_cast<size_t>(in.gcount())));
    if (in.eof()) break;
  }
  if (in.bad()) {
    base::Logf("[WARN] sha256sumFile: failed to read {}: {}", path, "read error");
    return "";
  }
  return base::HexEncode(sum.Finish());
}

void Server::PopulateServerInfo() {
  // The digest expected for the text "1\n", which is what echo 1 pipes into sha256sum. A missing
  // or broken tool prints something else or writes to stderr, and either case triggers the
  // install.
  static const std::string kOneSum = base::HexEncode(crypto::Sha256("1\n"));
  auto hash = RunCommand("echo 1 | sha256sum | awk '{print $1}'");
  if (!hash.StdErr.empty() || hash.StdOut.empty() || hash.StdOut.front() != kOneSum) Install("sha256sum");

  auto wget = RunCommand("wget --version");
  // Any stderr output, including a "command not found" message, counts as wget being absent.
  if (!wget.StdErr.empty()) Install("wget");

  auto uname = RunCommand("uname -m");
  // Only aarch64 and arm64 select the arm64 copy; any other answer, or an empty one, falls back to
  // amd64.
  std::string arch = (FirstLine(uname) == "aarch64" || FirstLine(uname) == "arm64") ? "arm64" : "amd64";
  std::string file = "vm-" + arch;

  // Any copy at /usr/sbin/vm is removed on every start, before the digest comparison.
  RunCommand("rm -f /usr/sbin/vm 2>/dev/null || true");
  auto have = RunCommand("sha256sum /usr/bin/vm | awk '{print $1}'");
  // agent_dir must end in a slash, because it is joined directly with the file name.
  std::string want = Sha256SumFile(agent_dir + file);
  auto cfg = config::Get();
  // The node downloads the agent from the panel's own HTTPS /files/ route, on the configured
  // domain and the shared port_https value.
  std::string url = "https://" + cfg->Domain + ":" + config::Shared().Value("port_https") + "/files/" + file;

  if (have.StdOut.empty() || have.StdOut.front() != want) {
    // Empty stdout means /usr/bin/vm is missing or unreadable, and the log shows it as <missing>.
    std::string seen = have.StdOut.empty() ? "<missing>" : base::Trim(have.StdOut.front());
    base::Logf("[{}] vm binary hash mismatch (have={} want={}), refetching from {}", Hostname, db::Quote(seen),
               db::Quote(want), url);
    // The download lands beside the program and replaces it only once its
    // digest is the panel's: a cut or tampered transfer never runs as root.
    auto r = RunCommand(fmt::format(
        "tmp=$(mktemp /usr/bin/.vm.XXXXXX) || exit 1; if ! wget -q -O \"$tmp\" {url}; then echo 'agent download "
        "failed' "
        ">&2; elif ! echo {want}'  '\"$tmp\" | sha256sum -c --status -; then echo 'downloaded agent differs "
        "from the panel'\"'\"'s copy' >&2; elif chmod 0755 \"$tmp\" && mv -f \"$tmp\" /usr/bin/vm; then exit 0; fi; "
        "rm -f \"$tmp\"; exit 1",
        fmt::arg("url", base::ShellQuoteIfNeeded(url)), fmt::arg("want", base::ShellQuoteIfNeeded(want))));
    // The result is logged whether the step worked or not. The script's stderr names the check
    // that failed, and its exit 1 path leaves the node's program as it was.
    WarnOnCommandError(Hostname, "wget vm binary", r.Status, r.StdOut, r.StdErr);
    // The services that run the agent are restarted only after a successful swap; reset-failed
    // then clears any failed state systemd holds for them.
    if (CommandSucceeded(r.Status)) {
      auto rs = RunCommand(
          "systemctl restart vm-stats vm-vnc; systemctl reset-failed vm-stats vm-vnc >/dev/null 2>&1 || true");
      WarnOnCommandError(Hostname, "restart vm-stats/vm-vnc after binary update", rs.Status, rs.StdOut, rs.StdErr);
    }
  }

  // Prints six lines in a fixed order: speed, cores, threads, the number of Socket Designation
  // lines as the socket count, and then the manufacturer and model of the first processor. A field
  // that grep does not find prints nothing, which shifts the later lines up; wc -l always prints a
  // number.
  auto cpu = RunCommand(
      "out=$(dmidecode -t processor); echo \"$out\" | grep 'Max Speed' | head -n 1; "
      "echo \"$out\" | grep 'Core Count' | head -n 1; echo \"$out\" | grep 'Thread Count' | head -n 1; "
      "echo \"$out\" | grep 'Socket Designation' | wc -l; echo \"$out\" | grep 'Manufacturer' | head -n 1; "
      "echo \"$out\" | grep 'Version' | head -n 1");
  const auto& lines = cpu.StdOut;
  // Fewer than four lines means the needed fields are absent; returning here skips the topology
  // update and both Incus steps.
  if (lines.size() < 4) {
    base::Logf("[{}] Unexpected output from dmidecode", Hostname);
    return;
  }
  static const RE2 kSpeed("([0-9]+) MHz"), kCoresRe("Core Count: ([0-9]+)"), kThreadsRe("Thread Count: ([0-9]+)");
  static const RE2 kMakerRe("Manufacturer:\\s*(.+)"), kModelRe("Version:\\s*(.+)");
  int cores = 0, threads = 0;
  // A missing speed, core count or thread count also returns, with no log line, and skips the
  // Incus steps as well. The speed is only checked, not stored.
  if (!RE2::PartialMatch(lines[0], kSpeed) || !RE2::PartialMatch(lines[1], kCoresRe, &cores) ||
      !RE2::PartialMatch(lines[2], kThreadsRe, &threads))
    return;
  // Takes the socket count from wc -l; the two processor blocks in the test report, for example,
  // give 2.
  int sockets = WholeNumber(lines[3]);
  std::string maker, model;
  // Maker and model are trimmed, so the trailing spaces after a model name are dropped.
  if (lines.size() > 4 && RE2::PartialMatch(lines[4], kMakerRe, &maker)) maker = base::Trim(maker);
  if (lines.size() > 5 && RE2::PartialMatch(lines[5], kModelRe, &model)) model = base::Trim(model);

  // Compares against the stored strings through WholeNumber, so an unset field reads as 0 and
  // counts as a change. Pins are deleted first. The in-memory fields change only when the UPDATE
  // succeeds, so a failed write repeats the comparison at the next start.
  if (cores != WholeNumber(CPUnum) || threads != WholeNumber(CPUthreads) || sockets != WholeNumber(CPUSockets)) {
    base::Logf("[{}] CPU topology changed, clearing CPU pins", Hostname);
    (void)db::Exec("DELETE FROM vm_cpupin WHERE node = ?", Hostname);
    // Stored, so the next start compares against what the node has now and
    // the pins made since survive it.
    if (db::Exec("UPDATE nodes SET cpu_num = ?, cpu_threads = ?, cpu_sockets = ? WHERE hostname = ?", cores, threads,
                 sockets, Hostname)) {
      CPUnum = std::to_string(cores);
      CPUthreads = std::to_string(threads);
      CPUSockets = std::to_string(sockets);
    }
  }
  // Maker and model are written whenever either one was found, even when the topology is
  // unchanged; the one not found is stored as empty.
  if (!maker.empty() || !model.empty())
    (void)db::Exec("UPDATE nodes SET cpu_manufacturer =?, cpu_model =? WHERE hostname =?", maker, model, Hostname);

  // Both Incus steps run on every bring-up that gets this far, and their failures are only logged.
  if (auto s = InstallIncusd(); !s)
    base::Logf("[{}] incusd install failed: {} (will retry on next populate)", Hostname, s.error().message());
  if (auto s = EnsureIncusHostReady(); !s)
    base::Logf("[{}] incus host setup failed: {} (will retry on next populate)", Hostname, s.error().message());
}

// Installs the package that provides program, using the package manager picked from the
// /etc/os-release text. sha256sum maps to coreutils; any other program name is used as the package
// name. Detection is a literal substring search, checked in order: Debian family, then the literal
// "ArchLinux", then the Fedora family.
void Server::Install(const std::string& program) {
  base::Logf("[{}] Starting installation of {}", Hostname, program);
  auto os = RunCommand("cat /etc/os-release");
  // Any stderr output while reading os-release aborts the step without installing anything.
  if (!os.StdErr.empty()) {
    base::Logf("[{}] Failed to get value of /etc/os-release", Hostname);
    return;
  }
  std::string text = base::Join(os.StdOut, "\n");
  auto has = [&](const char* w) { return text.find(w) != std::string::npos; };
  std::string package = program == "sha256sum" ? "coreutils" : program;
  std::string command;
  if (has("Ubuntu") || has("Debian"))
    command = "DEBIAN_FRONTEND=noninteractive apt-get -y update;DEBIAN_FRONTEND=noninteractive apt-get -y install " +
              package + ";";
  else if (has("ArchLinux"))
    command = "pacman -Sy;pacman -Sy " + package + ";";
  else if (has("Fedora") || has("CentOS") || has("AlmaLinux") || has("Rocky Linux"))
    command = "dnf -y install " + package + ";";
  else {
    base::Logf("[{}] Unsupported Operating System", Hostname);
    return;
  }
  // The result is only logged; nothing is retried until the probe at the next start finds the tool
  // still missing.
  auto r = RunCommand(command);
  WarnOnCommandError(Hostname, "install " + program, r.Status, r.StdOut, r.StdErr);
}

// Writes the certificate pair from incusauth::EnsureForNode to the node and restarts the proxy
// unit. A rotated pair is logged with 12-character fingerprint prefixes. The first failing write
// or unit push is returned as the status.
base::Status Server::InstallIncusd() {
  auto ensured = incusauth::EnsureForNode(Hostname);
  if (!ensured) return base::Fail(ensured.error().Wrap("ensure certs"));
  const auto& pair = ensured->pair;
  if (ensured->rotated)
    base::Logf("[{}] generated fresh incusd cert pair (fp client={} server={})", Hostname,
               incusauth::FingerprintFromPEM(pair.ClientCertPEM).substr(0, 12),
               incusauth::FingerprintFromPEM(pair.ServerCertPEM).substr(0, 12));
  // Holds a reference to the PEM inside pair, so these entries must not outlive ensured.
  struct File {
    const char* path;
    const char* mode;
    const std::string& pem;
  };
  // Both certificates get mode 0644 and the key gets 0600; the directory is 0700 when mkdir
  // creates it. Each PEM is sent as command input, so its text does not appear on a command line,
  // and the first failed write ends the step.
  for (const File& f : {File{"/etc/tavrinx/incusd/client-ca.crt", "0644", pair.ClientCertPEM},
                        File{"/etc/tavrinx/incusd/server.crt", "0644", pair.ServerCertPEM},
                        File{"/etc/tavrinx/incusd/server.key", "0600", pair.ServerKeyPEM}}) {
    auto r =
        RunCommandWithInput("mkdir -p -m 0700 /etc/tavrinx/incusd;" + WriteFromInputCommand(f.path, f.mode), f.pem);
    if (!CommandSucceeded(r.Status)) return base::Fail("write {}: {}", f.path, r.Status);
  }
  // Each run rewrites the unit, reloads systemd, and enables and restarts the proxy so it reads
  // the files just written. The commands are joined with ;, so the status checked is that of the
  // last one, reset-failed.
  auto r = RunCommand(fmt::format(
      "mkdir -p /etc/systemd/system;printf %s {} >/etc/systemd/system/tavrinx-incusd.service;systemctl "
      "daemon-reload;systemctl enable tavrinx-incusd;systemctl restart tavrinx-incusd;systemctl reset-failed "
      "tavrinx-incusd",
      base::ShellQuoteIfNeeded(kIncusdUnit)));
  if (!CommandSucceeded(r.Status)) return base::Fail("push systemd unit: {}", r.Status);
  base::Logf("[{}] vm incusd installed and started", Hostname);
  return base::Ok();
}

// Returns at once when the Incus socket exists. Otherwise it runs the host script and succeeds
// only if the output contains INCUS_HOST_READY; a probe that fails to run also leads to the
// script.
base::Status Server::EnsureIncusHostReady() {
  auto probe = RunCommand("test -S /var/lib/incus/unix.socket && echo present || echo missing");
  if (CommandSucceeded(probe.Status) && base::Trim(FirstLine(probe)) == "present") return base::Ok();
  auto r = RunCommand(IncusHostScript());
  WarnOnCommandError(Hostname, "ensureIncusHostReady", r.Status, r.StdOut, r.StdErr);
  // All output lines are joined, so the error message carries the script's install and init output
  // along with the final marker.
  std::string text = base::Trim(base::Join(r.StdOut, "\n"));
  if (text.find("INCUS_HOST_READY") == std::string::npos)
    return base::Fail("incus daemon socket still missing after setup: {}", text);
  base::Logf("[{}] incus host ready (socket /var/lib/incus/unix.socket)", Hostname);
  return base::Ok();
}

}  // namespace servermon
