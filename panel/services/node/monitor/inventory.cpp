// The node's storage for VMs and its PCI devices, as the first-time setup
// records them. Device rows keep their ids while the device stays at its
// address: VM assignments refer to them and cascade away with them.
#include <re2/re2.h>

#include <algorithm>

#include "panel/db/db.h"
#include "panel/services/node/monitor/server.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace servermon {
namespace {

using base::Fields;

// Parses with base::ParseInt and gives 0 for text that is not an integer, so a df size that fails
// to parse adds nothing to the total.
int64_t Decimal(std::string_view text) {
  auto n = base::ParseInt(text);
  return n ? *n : 0;
}

// A shell loop that prints one line per `lspci -Dnn` device as "address|iommu group|driver|lspci
// line". The group falls back to 0 and the driver to empty text when the sysfs link cannot be
// read. DiscoverPCIDevices splits only at the first three bars, so any bar inside the lspci text
// stays in that text.
constexpr const char* kListPCI =
    "lspci -Dnn | while read line; do\n"
    "\t\taddr=$(echo \"$line\" | awk '{print $1}')\n"
    "\t\tiommu_group=$(basename $(readlink /sys/bus/pci/devices/$addr/iommu_group 2>/dev/null) 2>/dev/null || echo "
    "\"0\")\n"
    "\t\tdriver=$(basename $(readlink /sys/bus/pci/devices/$addr/driver 2>/dev/null) 2>/dev/null || echo \"\")\n"
    "\t\techo \"$addr|$iommu_group|$driver|$line\"\n"
    "\tdone";

}  // namespace

// Reads `vgs --rows` output. The first row is "VG" followed by the group names, and each later row
// is an attribute name followed by one value per group, matched by column. For example, "VG vg0
// data" then "VSize 500.00m 2000.50m" gives vg0 → VSize 500.00m and data → VSize 2000.50m. Empty
// input, or a first row that does not begin with VG, gives an empty table.
VGTable ParseVGS(const std::vector<std::string>& lines) {
  VGTable table;
  if (lines.empty()) return table;
  auto head = Fields(lines.front());
  if (head.empty() || head.front() != "VG") return table;
  std::vector<std::string> names(head.begin() + 1, head.end());
  // Every named group gets an entry even when no later row holds a value for it, so it still
  // appears with an empty map.
  for (const auto& n : names) table[n];
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = Fields(lines[i]);
    if (f.empty()) continue;
    // The loop starts at k = 1 to pass over the attribute name. Values beyond the number of groups
    // are dropped, and a short row fills only the first groups.
    for (size_t k = 1; k < f.size() && k <= names.size(); ++k) table[names[k - 1]][f[0]] = f[k];
  }
  return table;
}

// Adds the MiB sizes of the df mounts, and on qemu nodes the "lvmthin:<group>" volume groups,
// found among the comma-separated DiskPaths entries, then writes the sum to nodes.totaldisk.
// Entries are matched exactly as written, so " /var/lib/vz" with a leading blank matches no mount.
void Server::UpdateDiskInfo() {
  auto entries = base::Split(DiskPaths, ",");
  auto listed = [&](const std::string& e) { return std::find(entries.begin(), entries.end(), e) != entries.end(); };
  int64_t sum = 0;
  static const RE2 kDf("([^\\s]+)\\s+([0-9]+)M\\s+([0-9]+)M\\s+([0-9]+)M\\s+([0-9]+)%\\s+([^\\s]+)");
  auto d = RunCommand("df -P -BM");
  // Row 0 is df's header. With -P -BM each size ends in M, and the pattern keeps the total size
  // (second column) and the mount point (last column).
  for (size_t i = 1; i < d.StdOut.size(); ++i) {
    std::string size, mount;
    if (RE2::PartialMatch(d.StdOut[i], kDf, nullptr, &size, nullptr, nullptr, nullptr, &mount) && listed(mount))
      sum += Decimal(size);
  }
  if (NodeType == "qemu") {
    auto v = RunCommand("vgs --units m --unbuffered --rows");
    for (const auto& [vg, attrs] : ParseVGS(v.StdOut)) {
      auto it = attrs.find("VSize");
      std::string text = it == attrs.end() ? "" : it->second;
      // With `--units m`, vgs ends each size in "m", which is dropped before the number check.
      if (text.ends_with("m")) text.pop_back();
      // A size such as 500.00 counts its whole MiB.
      int64_t mib = 0;
      // Only a plain non-negative decimal parses, and the cast truncates it, so 2000.50 counts
      // 2000. Any other text counts 0.
      if (double x = 0; RE2::FullMatch(text, "[0-9]+(?:\\.[0-9]*)?") && (x = std::stod(text)) >= 0)
        mib = static_cast<int64_t>(x);
      // Only the "lvmthin:" prefix counts, so an entry "lvm:vg0" adds nothing.
      if (listed("lvmthin:" + vg)) sum += mib;
    }
  }
  (void)db::Exec("UPDATE nodes SET totaldisk =? WHERE hostname =?", std::to_string(sum), Hostname);
}

// On qemu nodes, lists the devices through kListPCI and upserts each one that is not a bridge,
// SMBus or IOMMU entry, keyed by (node, address). All upserts in a pass get the same last_seen
// stamp, and afterwards the node's rows older than that stamp are deleted.
void Server::DiscoverPCIDevices() {
  if (NodeType != "qemu") return;
  auto r = RunCommand(kListPCI);
  // A failed or empty listing returns before the delete, so rows and their assignments stay as
  // they were.
  if (!CommandSucceeded(r.Status) || r.StdOut.empty()) {
    if (Debug()) base::Logf("[{}] PCI discovery: no devices found or lspci failed", Hostname);
    return;
  }
  // A single stamp serves the whole pass: each refreshed row gets exactly `now`, so the delete
  // below removes only rows that this pass did not touch.
  int64_t now = db::UnixTimestamp();
  static const RE2 kIds("\\[([0-9a-fA-F]{4}):([0-9a-fA-F]{4})\\]");
  static const char* const kSkipped[] = {"host bridge", "pci bridge", "isa bridge", "smbus", "iommu"};
  int count = 0;
  bool failed = false;
  for (const auto& line : r.StdOut) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (parts.size() < 3) {
      size_t bar = line.find('|', from);
      if (bar == std::string::npos) break;
      parts.push_back(line.substr(from, bar - from));
      from = bar + 1;
    }
    // A line with fewer than three bars is not a device line and is skipped.
    if (parts.size() < 3) continue;
    std::string address = base::Trim(parts[0]);
    // A group that is missing or not a number is stored as 0 through value_or below.
    auto group = base::ParseInt(base::Trim(parts[1]));
    std::string driver = base::Trim(parts[2]);
    std::string lspci = line.substr(from);

    std::string vendor, device, v, dv;
    // FindAndConsume walks every "[xxxx:xxxx]" pair and keeps the last one. In "Example
    // [abcd:1234] Ethernet [8086:1533]" that gives vendor 8086 and device 1533. A class code such
    // as [0600] has no colon and never matches.
    re2::StringPiece in(lspci);
    while (RE2::FindAndConsume(&in, kIds, &v, &dv)) vendor = v, device = dv;
    if (vendor.empty()) continue;

    std::string description;
    // The description is the text between the first blank (just after the address) and the first
    // '[', e.g. "VGA compatible controller". It stays empty when no blank comes before a bracket.
    size_t blank = lspci.find(' '), bracket = lspci.find('[');
    if (blank != std::string::npos && blank > 0 && bracket != std::string::npos && blank < bracket)
      description = base::Trim(lspci.substr(blank + 1, bracket - blank - 1));
    std::string lower = base::ToLower(description);
    bool skip = false;
    // A case-insensitive substring test against each entry of kSkipped.
    for (const char* k : kSkipped) skip = skip || lower.find(k) != std::string::npos;
    if (skip) continue;

    // Updating on conflict keeps the existing row and its id, so the vm_pci assignments that refer
    // to it survive the pass.
    auto up = db::Exec(
        "INSERT INTO pci_devices (node, pci_address, vendor_id, device_id, description, iommu_group, driver, "
        "last_seen) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (node, pci_address) DO UPDATE SET vendor_id = excluded.vendor_id, "
        "device_id = excluded.device_id, description = excluded.description, iommu_group = excluded.iommu_group, "
        "driver = excluded.driver, last_seen = excluded.last_seen",
        Hostname, address, vendor, device, description, group.value_or(0), driver, now);
    if (!up) {
      base::Logf("[{}] PCI discovery: failed to upsert device {}: {}", Hostname, address, up.error().message());
      failed = true;
      continue;
    }
    ++count;
  }
  // A device whose row could not be refreshed would look unseen, and its
  // delete would cascade away the VM assignment that refers to it.
  if (!failed) {
    if (auto del = db::Exec("DELETE FROM pci_devices WHERE node =? AND last_seen < ?", Hostname, now); !del)
      base::Logf("[{}] PCI discovery: failed to clean stale devices: {}", Hostname, del.error().message());
  }
  // count holds only the upserts that succeeded.
  if (Debug()) base::Logf("[{}] PCI discovery: found {} passthrough-capable devices", Hostname, count);
}

}  // namespace servermon
