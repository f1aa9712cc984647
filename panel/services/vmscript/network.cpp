// The start script's steps after QEMU is up: the tap device and host routes,
// the VM's firewall chains, traffic shaping by firewall mark, IPv6, the
// serial console logger and the node's port forwards. Each step first
// removes what an earlier start left, so two starts leave one set.
#include <fmt/format.h>

#include "panel/db/db.h"
#include "panel/services/node_ports.h"
#include "panel/services/vmscript/builder.h"
#include "panel/utils/validate.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace vmscript {

using base::ShellQuote;

namespace {

std::vector<std::string> Addresses(const std::string& list) {
  std::vector<std::string> out;
  for (auto& a : base::Split(list, ","))
    if (auto t = base::Trim(a); !t.empty()) out.push_back(t);
  return out;
}

}  // namespace

void QEMUBuilder::ConfigureNetwork(const std::string& tap) {
  Stage("Configuring network device");
  cmd_ += fmt::format("ip tuntap del dev \"{0}\" mode tap 2>/dev/null;ip link set up dev \"{0}\";", tap);
  if (VM.Gateway != "phy_public")
    cmd_ += fmt::format("ip route | grep \"default via 169.254.1.1 \" || ip addr add 169.254.1.1/32 dev {};", tap);
  cmd_ += "echo 1 > /proc/sys/net/ipv4/ip_forward;";
  cmd_ += "echo 1 > /proc/sys/net/ipv4/conf/all/proxy_arp;";
  cmd_ += fmt::format("echo 1 > /proc/sys/net/ipv4/conf/{}/rp_filter;", tap);
  cmd_ += fmt::format(
      "nft list flowtable inet tavrinx fastpath >/dev/null 2>&1 && nft add element inet tavrinx fastpath \"{{ {} }}\" "
      "2>/dev/null || true;",
      tap);
}

void QEMUBuilder::ConfigureIPv4Routing(const std::string& tap) {
  Stage("Routing IPv4");
  auto iface = ShellQuote(PublicInterface());
  for (const auto& a : Addresses(VM.IPAddresses)) {
    auto q = ShellQuote(a);
    cmd_ += fmt::format("ip route del {0} 2> /dev/null;ip route del {0} 2> /dev/null;", q);
    cmd_ += fmt::format("ip route add {} dev {};", q, tap);
    cmd_ += fmt::format("arping -c 1 -A -I {} {} 2>/dev/null & ", iface, q);
  }
}

void QEMUBuilder::ConfigureIPTables(const std::string& tap) {
  const std::string t = SanitizeIdentifier(VM.Username);
  for (const char* tool : {"iptables", "ip6tables"}) {
    Stage(std::string(tool) == "iptables" ? "Configuring iptables (IPv4)" : "Configuring ip6tables (IPv6)");
    cmd_ += fmt::format(
        "{0} -D INPUT -i {1} -j {2} 2> /dev/null;{0} -D FORWARD -i {1} -j {2} 2> /dev/null;"
        "{0} -D FORWARD -o {1} -j ACCEPT 2> /dev/null;{0} -F {2} 2> /dev/null;{0} -X {2} 2> /dev/null;",
        tool, tap, t);
    cmd_ += fmt::format(
        "{0} -N {2};{0} -I FORWARD -o {1} -j ACCEPT;{0} -I INPUT -i {1} -j {2};{0} -I FORWARD -i {1} -j {2};", tool,
        tap, t);
    if (VM.BlockEmail == 1) cmd_ += fmt::format("{} -A {} -p tcp -m multiport --dports 25,465,587 -j DROP;", tool, t);
    cmd_ += fmt::format("{} -A {} -j ACCEPT;", tool, t);
    // The VNC relay reaches QEMU over loopback; a rule opening a port named
    // after the display (left by older starts) is only taken away.
    cmd_ += fmt::format("{} -D INPUT -p tcp --dport {} -j ACCEPT 2> /dev/null;", tool, VM.VNCDisplay);
  }
}

std::string QEMUBuilder::BuildPortSpeedCommand() {
  const std::string t = SanitizeIdentifier(VM.Username);
  const int n = VM.VNCDisplay;
  const int64_t rate = utils::PortSpeedMbit(VM.PlanPortSpeed);
  bool limit = rate > 0;
  int64_t c = rate * 100;
  std::string burst = c <= 1000 ? fmt::format("{}k", c) : fmt::format("{}m", c / 1000);
  auto iface = ShellQuote(PublicInterface());

  std::string s;
  // The mark goes first in the chain: the chain ends in ACCEPT, and a rule
  // after it would never see a packet.
  for (const char* tool : {"iptables", "ip6tables"}) {
    s += fmt::format("{} -D {} -j MARK --set-mark {} 2> /dev/null;", tool, t, n);
    if (limit) s += fmt::format("{} -I {} 1 -j MARK --set-mark {};", tool, t, n);
  }
  s += fmt::format("tc qdisc show dev {0} | grep -q 'htb 1:' || tc qdisc add dev {0} root handle 1: htb default 1;",
                   iface);
  s += fmt::format("tc filter del dev {} protocol ip parent 1: prio 1 handle {} fw 2>/dev/null;", iface, n);
  s += fmt::format("tc class del dev {} parent 1: classid 1:{} 2>/dev/null;", iface, n);
  if (limit) {
    s += fmt::format("tc filter add dev {0} protocol ip parent 1: prio 1 handle {1} fw flowid 1:{1};", iface, n);
    s += fmt::format("tc class add dev {} parent 1: classid 1:{} htb rate {}mbit burst {} cburst {};", iface, n, rate,
                     burst, burst);
  }
  s += fmt::format("tc qdisc del root dev tap.{} 2> /dev/null;", t);
  if (limit) {
    s += fmt::format("tc qdisc add dev tap.{} root handle 1: htb default 10;", t);
    s += fmt::format("tc class add dev tap.{} parent 1:1 classid 1:10 htb rate {}mbit burst {} cburst {};", t, rate,
                     burst, burst);
  }
  return s;
}

void QEMUBuilder::ConfigureIPv6() {
  const std::string tap = "tap." + SanitizeIdentifier(VM.Username);
  Stage("Configuring IPv6");
  // The slash form names the interface whole, dots (VLANs) included.
  if (!Node.InterfacePublic.empty())
    cmd_ += fmt::format("sysctl {};", ShellQuote("net/ipv6/conf/" + Node.InterfacePublic + "/accept_ra=2"));
  if (auto rows = db::Query("SELECT ip, cidr, interface FROM ipv6 WHERE vm = ?", VM.Username)) {
    for (const auto& row : rows->rows) {
      std::string ip = row[0].Text();
      int64_t cidr = row[1].Int();
      cmd_ += fmt::format("ip -6 addr add {}/{} dev {} 2>/dev/null;", ShellQuote(ip + "1"), cidr, tap);
      cmd_ += fmt::format("ip -6 route add {}/{} dev {} 2>/dev/null;", ShellQuote(ip), cidr, tap);
    }
  }
}

void QEMUBuilder::ConfigureSerialConsole() {
  const std::string& u = VM.Username;
  Stage("Installing Serial Console Authentication");
  cmd_ += fmt::format("mkdir -p /home/{0}/.ssh;chmod 0755 /home/{0}/.ssh;chown {0}:{0} /home/{0}/.ssh;", u);
  cmd_ += fmt::format("usermod --shell /usr/bin/console_login {};", u);
  Stage("Starting Console Logger");
  // Anchored, so that restarting u's logger leaves u_1's alone.
  cmd_ += fmt::format("mkdir -p /var/log/tavrinx;pkill -f '^/usr/bin/vm console {}$' 2>/dev/null || true;", u);
  cmd_ += fmt::format("nohup /usr/bin/vm console {0} >/var/log/tavrinx/console-{0}.log 2>&1 & ", u);
  cmd_ += fmt::format("sleep 2;chown {0}:{0} /tmp/console/{0}.sock 2>/dev/null || true;", u);
}

std::string ForwardDelCommand(std::string_view proto, int64_t port) {
  // Every rule of the chain for this protocol and port, as the node lists
  // it; -S words are plain tokens, so the unquoted $r splits back into them.
  const std::string p = base::ToLower(proto) == "udp" ? "udp" : "tcp";
  return fmt::format(
      "iptables -t nat -S portfwd 2>/dev/null | grep -E -- '^-A portfwd -p {0} (-m {0} )?--dport {1} -j DNAT ' | "
      "cut -d' ' -f2- | while read -r r; do iptables -t nat -D $r; done;",
      p, port);
}

void QEMUBuilder::ConfigurePortForwarding() {
  if (!Node.PortFwd) return;
  auto first = base::Split(VM.IPAddresses, ",");
  if (first.empty() || first[0].empty()) return;
  std::string a = base::Trim(first[0]);
  Stage("Forwarding Ports");
  cmd_ +=
      "iptables -t nat -D POSTROUTING -s 10.0.0.0/8 -j MASQUERADE 2> /dev/null;"
      "iptables -t nat -A POSTROUTING -s 10.0.0.0/8 -j MASQUERADE;"
      "iptables -t nat -N portfwd 2> /dev/null;";
  auto d = ShellQuote(Node.PortFwdPrivateIP.empty() ? Node.IPAddressPublic : Node.PortFwdPrivateIP);
  cmd_ += fmt::format("iptables -t nat -D PREROUTING -d {0} -j portfwd;iptables -t nat -A PREROUTING -d {0} -j portfwd;",
                      d);
  auto rows = db::Query("SELECT proto, port, dst FROM ports WHERE owner = ?", VM.Username);
  if (!rows) return;
  for (const auto& row : rows->rows) {
    int64_t port = row[1].Int();
    // A forward stored before such ports were refused must not take the
    // node's own service; the VM starts without it, and a rule an earlier
    // start or the forward's addition left goes too.
    if (auto served = services::NodeServes(Node, row[0].Text(), port)) {
      base::Logf("[{}] Port forward {} {} of {} left out: the server's {} uses that port", Node.Hostname, served->proto,
                 port, VM.Username, served->service);
      cmd_ += ForwardDelCommand(served->proto, port);
      cmd_ += fmt::format("taskWarn 'Port forward {} {} left out: the server uses that port';", served->proto, port);
      continue;
    }
    auto proto = ShellQuote(base::ToLower(row[0].Text()));
    auto to = ShellQuote(fmt::format("{}:{}", a, row[2].Int()));
    cmd_ += fmt::format("iptables -t nat -D portfwd -p {} --dport {} -j DNAT --to-destination {} 2>/dev/null;", proto,
                        port, to);
    cmd_ += fmt::format("iptables -t nat -A portfwd -p {} --dport {} -j DNAT --to-destination {};", proto, port, to);
  }
}

}  // namespace vmscript
