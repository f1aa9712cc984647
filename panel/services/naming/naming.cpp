#include "panel/services/naming/naming.h"

#include <fmt/format.h>

#include <algorithm>

#include "panel/db/db.h"
#include "pkg/base/strings.h"

namespace naming {
namespace {

// The accounts and groups a node has before any VM: those of a Debian base
// system and of the packages a node's set-up installs (ssh, systemd, the
// container manager, time and RPC services), and the huge-pages group that
// every VM's account joins. The node is not asked: a container's creation
// must not wait on it, and its create script refuses what stands there.
// clang-format off
constexpr std::string_view kNodeAccounts[] = {
    "_apt", "_chrony", "_gnats", "_rpc", "_ssh", "adm", "audio", "avahi", "backup", "bin", "cdrom", "crontab",
    "daemon", "dialout", "dip", "disk", "dnsmasq", "fax", "floppy", "games", "gnats", "hugetlbfs", "incus",
    "incus-admin", "input", "irc", "kmem", "kvm", "list", "lp", "mail", "man", "messagebus", "netdev", "news",
    "nobody", "nogroup", "ntp", "ntpsec", "operator", "plugdev", "polkitd", "proxy", "render", "root", "sasl", "sgx",
    "shadow", "src", "sshd", "staff", "statd", "sudo", "sync", "sys", "systemd-coredump", "systemd-journal",
    "systemd-network", "systemd-resolve", "systemd-timesync", "tape", "tcpdump", "tss", "tty", "users", "utmp",
    "uucp", "uuidd", "video", "voice", "www-data"};
// clang-format on

base::Error Taken(std::string_view what, std::string_view name) {
  return base::Errorf("{} named {} already exists on this node", what, db::Quote(name)).With(ErrNameTaken);
}

}  // namespace

base::Status CheckFreeOnNode(std::string_view host, const std::vector<std::string>& names) {
  // The account the panel itself logs in to the node as.
  auto login = db::Get<std::string>("SELECT COALESCE(ssh_user, '') FROM nodes WHERE hostname = ?", host);
  if (!login && !base::Is(login.error(), db::ErrNoRows)) return base::Fail(login.error().Wrap("read the node's login"));
  for (const auto& name : names) {
    const std::string lower = base::ToLower(name);
    if (std::ranges::find(kNodeAccounts, lower) != std::end(kNodeAccounts) || (login && lower == base::ToLower(*login)))
      return base::Fail(Taken("an account or group", name));
    auto vms = db::Get<int64_t>("SELECT COUNT(*) FROM vm WHERE node = ? AND LOWER(username) = ?", host, lower);
    if (!vms) return base::Fail(vms.error().Wrap("look up the node's VMs"));
    if (*vms > 0) return base::Fail(Taken("a VM", name));
    auto containers = db::Get<int64_t>(
        "SELECT COUNT(*) FROM containers c JOIN nodes n ON n.id = c.node_id WHERE n.hostname = ? AND "
        "LOWER(c.name) = ?",
        host, lower);
    if (!containers) return base::Fail(containers.error().Wrap("look up the node's containers"));
    if (*containers > 0) return base::Fail(Taken("a container", name));
  }
  return {};
}

}  // namespace naming
