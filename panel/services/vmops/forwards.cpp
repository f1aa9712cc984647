// Port forwards from a node's address to one of its VMs: a row each, and a
// DNAT rule in the node's forwarding chain set and removed at once.
#include <fmt/format.h>

#include "panel/db/db.h"
#include "panel/services/node_command.h"
#include "panel/services/node_ports.h"
#include "panel/services/vmops/internal.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace vmops {
namespace {

using base::ShellQuoteIfNeeded;

// The chain the VM start script fills and PREROUTING jumps to for traffic
// to the node's forwarding address.
constexpr std::string_view kChain = "portfwd";

// Puts the sentinel's text before the detail, as in 'ssh command failed: iptables: ...', and
// attaches the sentinel so base::Is still matches the error.
base::Error PortError(const base::Sentinel& s, std::string_view detail) {
  return base::Error(fmt::format("{}: {}", s.text, detail)).With(s);
}

// A missing node row becomes ErrNodeNotFound; any other database error is wrapped by DbError.
base::Result<models::Node> NodeOrNotFound(const std::string& hostname) {
  auto n = db::Get<models::Node>("SELECT * FROM nodes WHERE hostname = ?", hostname);
  if (!n) {
    if (base::Is(n.error(), db::ErrNoRows)) return base::Fail(ErrNodeNotFound);
    return base::Fail(DbError(n.error()));
  }
  return *n;
}

}  // namespace

std::string ForwardAddCommand(const models::Node& node, const std::string& proto, int64_t port, const std::string& ip,
                              int64_t dst) {
  // The jump's address is the one the start script jumps for, so both
  // leave one jump and one rule per forward.
  const std::string d = ShellQuoteIfNeeded(node.PortFwdPrivateIP.empty() ? node.IPAddressPublic : node.PortFwdPrivateIP);
  const std::string p = ShellQuoteIfNeeded(base::ToLower(proto));
  const std::string to = ShellQuoteIfNeeded(fmt::format("{}:{}", ip, dst));
  return fmt::format(
      "iptables -t nat -N {0} 2>/dev/null;"
      "iptables -t nat -C PREROUTING -d {1} -j {0} 2>/dev/null || iptables -t nat -A PREROUTING -d {1} -j {0};"
      "iptables -t nat -D {0} -p {2} --dport {3} -j DNAT --to-destination {4} 2>/dev/null;"
      "iptables -t nat -A {0} -p {2} --dport {3} -j DNAT --to-destination {4};",
      kChain, d, p, port, to);
}

std::string FirstIP(std::string_view list) {
  for (const auto& entry : base::Split(list, ",")) {
    auto ip = base::Trim(entry);
    if (!ip.empty()) return std::string(ip);
  }
  return "";
}

// Ordered by id, so forwards come back in the order they were added.
base::Result<std::vector<PortForward>> ListPorts(const std::string& vm) {
  auto rows = db::Query("SELECT proto, port, dst FROM ports WHERE owner = ? ORDER BY id", vm);
  if (!rows) return base::Fail(DbError(rows.error()));
  std::vector<PortForward> out;
  for (const auto& r : rows->rows) out.push_back({CellText(r[0]), r[1].Int(), r[2].Int()});
  return out;
}

// Every check comes before any write. The protocol is upper-cased and must be TCP or UDP, and both
// ports must be within 1 to 65535. The node must exist and allow forwarding, it must not serve the
// port itself, and the port must be free on it.
base::Result<PortAddResult> PortAdd(const models::VM* vm, const std::string& protocol, int64_t port, int64_t dst) {
  if (!vm) return base::Fail(ErrVMNotFound);
  const std::string proto = base::ToUpper(protocol);
  if (proto != "TCP" && proto != "UDP") return base::Fail(ErrInvalidProtocol);
  if (port < 1 || port > 65535) return base::Fail(ErrPortRange);
  if (dst < 1 || dst > 65535) return base::Fail(ErrDstPortRange);
  auto node = NodeOrNotFound(vm->Node);
  if (!node) return base::Fail(node.error());
  if (!node->PortFwd) return base::Fail(ErrNoPortForwarding);
  if (auto served = services::NodeServes(*node, proto, port))
    return base::Fail(PortError(ErrPortServedByNode, fmt::format("{} {} ({})", proto, port, served->service)));
  // This VM's own duplicate is checked first, so it reports ErrPortForwarded and not ErrPortInUse.
  auto mine = db::Get<int64_t>("SELECT COUNT(*) FROM ports WHERE owner = ? AND port = ? AND proto = ?", vm->Username,
                               port, proto);
  if (!mine) return base::Fail(DbError(mine.error()));
  if (*mine > 0) return base::Fail(ErrPortForwarded);
  // Use is counted per node and protocol, so TCP and UDP may share a number and another node may
  // reuse it.
  auto used = db::Get<int64_t>("SELECT COUNT(*) FROM ports WHERE node = ? AND port = ? AND proto = ?", vm->Node, port,
                               proto);
  if (!used) return base::Fail(DbError(used.error()));
  if (*used > 0) return base::Fail(ErrPortInUse);
  const std::string ip = FirstIP(vm->IPAddresses);
  if (ip.empty()) return base::Fail(ErrVMNoIPs);

  // The row is stored before the node is contacted; when the command fails the error is returned
  // but the row stays.
  if (auto r = db::Exec("INSERT INTO ports (owner, node, proto, port, dst) VALUES (?, ?, ?, ?, ?)", vm->Username,
                        vm->Node, proto, port, dst);
      !r)
    return base::Fail(DbError(r.error()));
  if (auto out = services::NodeCommandOutput(vm->Node, ForwardAddCommand(*node, proto, port, ip, dst)); !out)
    return base::Fail(PortError(ErrSSHCommand, "iptables: " + out.error().message()));
  auto ports = ListPorts(vm->Username);
  if (!ports) return base::Fail(ports.error());
  AuditLog(vm->Username, fmt::format("Port forward added: {} {} -> {}:{}", proto, port, ip, dst), 0);
  return PortAddResult{*ports};
}

// Entries have the form PROTOCOL:PORT and are handled one by one in order; the first failure
// returns, and removals already made stay.
base::Result<PortDelResult> PortDel(const models::VM* vm, const std::vector<std::string>& ports) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (ports.empty()) return base::Fail(ErrNoPorts);
  for (const auto& entry : ports) {
    auto parts = base::Split(entry, ":");
    if (parts.size() != 2) return base::Fail(ErrPortFormat);
    // Only the leading digits form the port, so '8080/tcp' names 8080. A text like 'x80' or an
    // empty one has no digits, and too many digits fail ParseInt.
    const std::string_view text = parts[1];
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    auto port = base::ParseInt(text.substr(0, digits));
    if (digits == 0 || !port) return base::Fail(ErrPortFormat);
    // The protocol is matched as given, so 'tcp:8080' finds no row stored as TCP.
    auto row = db::Query("SELECT id, proto, port, dst FROM ports WHERE owner = ? AND proto = ? AND port = ? LIMIT 1",
                         vm->Username, parts[0], *port);
    if (!row) return base::Fail(DbError(row.error()));
    if (row->rows.empty()) return base::Fail(ErrPortNotExist);
    const auto& r = row->rows[0];
    // The rule goes whichever address it forwards to, so a forward made
    // before the VM's first address changed stops forwarding too.
    if (auto out = services::NodeCommandOutput(vm->Node, ForwardDelCommand(CellText(r[1]), r[2].Int())); !out)
      return base::Fail(PortError(ErrSSHCommand, "iptables: " + out.error().message()));
    // The row is deleted only after the node command succeeded, so an unreachable node leaves the
    // forward stored.
    if (auto d = db::Exec("DELETE FROM ports WHERE owner = ? AND proto = ? AND port = ?", vm->Username, parts[0], *port);
        !d)
      return base::Fail(DbError(d.error()));
    AuditLog(vm->Username, fmt::format("Removed port {} {}", parts[0], *port), 0);
  }
  // The result lists the forwards left after all removals.
  auto left = ListPorts(vm->Username);
  if (!left) return base::Fail(left.error());
  return PortDelResult{*left};
}

}  // namespace vmops
