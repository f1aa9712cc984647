/*
 * Builds a VM's detail page. Get reads the vm row and reveals its sealed VNC password, then
 * gathers recent tasks, disks, port forwards, IPv6 addresses, live stats, history, bandwidth, node
 * facts, backups and PCI devices into one Detail. It stops at the first failing query for most
 * parts, but LoadStats and LoadServer just leave their fields as they were when a row is missing
 * or unreadable. LiveSources supplies the stats store and clock that Get hands to the history and
 * bandwidth readers. Find wraps Get so that an unknown VM gives an empty optional instead of an
 * error. ToJSON turns a Detail into the page's JSON object.
 */
#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/models/json.h"
#include "panel/services/node_command.h"
#include "panel/services/sealed.h"
#include "panel/services/stats/bandwidth.h"
#include "panel/services/stats/history.h"
#include "panel/services/vms/numbers.h"
#include "panel/services/vms/vms.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"

namespace vms {
namespace {

namespace json = boost::json;
using stats::Metric;
using stats::Scope;

// Live figures are copied only when Sources has a Cached callback and it returns a value for this
// VM; otherwise those fields keep the values Detail starts with.
void LoadStats(Detail& d, const Sources& src) {
  if (auto s = src.Cached ? src.Cached(d.VM.Username) : std::nullopt) {
    d.Stats.CPUUsage = double(s->cpu);
    d.Stats.RAMUsage = double(s->ram);
    d.Stats.RAMBuffer = double(s->ramBuffer);
    d.Stats.NetRX = s->BwRX;
    d.Stats.NetTX = s->BwTX;
    d.Stats.PpsRX = s->ppsRX;
    d.Stats.PpsTX = s->ppsTX;
    d.Stats.DiskR = s->diskR;
    d.Stats.DiskW = s->diskW;
    d.Stats.IopsR = s->iopsR;
    d.Stats.IopsW = s->iopsW;
  }
  // COALESCE makes both sums 0 for a VM without disks, so the query yields a row, and the size > 0
  // check below then leaves DiskUsage unset.
  auto sums = db::Query(
      "SELECT COALESCE(SUM(size), 0) as total_size, COALESCE(SUM(lv_alloc), 0) as total_alloc FROM vm_disks "
      "WHERE owner = ?",
      d.VM.Username);
  if (!sums || sums->rows.empty()) return;
  double size = 0, alloc = 0;
  if (!db::ConvertCell(sums->rows[0][0], size) || !db::ConvertCell(sums->rows[0][1], alloc)) return;
  // Usage is allocated space over provisioned size across all the VM's disks: a total size of 4096
  // with 1024 allocated gives 25.
  if (size > 0 && alloc > 0) d.Stats.DiskUsage = alloc / size * 100;
}

// Any cell that fails to convert drops the whole node record, so d.Server is only ever replaced
// whole.
void LoadServer(Detail& d) {
  auto rows = db::Query(
      "SELECT COALESCE(cpu_ghz, 0) as cpu_ghz, COALESCE(cpu_model, '') as cpu_model, COALESCE(diskpaths, '') as "
      "diskpaths FROM nodes WHERE hostname = ?",
      d.VM.Node);
  if (!rows || rows->rows.empty()) return;
  DetailServer s;
  std::string paths;
  if (!db::ConvertCell(rows->rows[0][0], s.CPUGHz) || !db::ConvertCell(rows->rows[0][1], s.CPUModel) ||
      !db::ConvertCell(rows->rows[0][2], paths))
    return;
  // diskpaths is comma separated, and blank entries are skipped: "a, ,b" gives the two paths "a"
  // and "b".
  for (const auto& p : base::Split(paths, ","))
    if (std::string t = base::Trim(p); !t.empty()) s.DiskPaths.push_back(std::move(t));
  d.Server = std::move(s);
}

// Only the count query can fail this; capacity and capabilities quietly stay as they were when
// their lookups fail.
base::Status LoadBackups(Detail& d) {
  auto count = db::Get<int64_t>("SELECT COUNT(*) FROM backups WHERE owner = ?", d.VM.Username);
  if (!count) return base::Fail(count.error().Wrap("vms.detail: backup count"));
  d.Backups.Count = *count;
  if (*count > 0) {
    // Only non-archive backups kept as /dev/ block devices are measured. Their LV sizes are summed
    // in GB on the node by lvs and awk, with the paths shell-quoted by ShellJoin.
    auto paths = db::Select<std::string>(
        "SELECT filename FROM backups WHERE owner = ? AND backup_type != 'archive' AND filename LIKE '/dev/%'",
        d.VM.Username);
    if (paths && !paths->empty()) {
      auto out = services::NodeCommandOutput(
          d.VM.Node, fmt::format("lvs --noheadings --units g -o lv_size {} 2>/dev/null | awk '{{sum += $1}} END "
                                 "{{print sum}}'",
                                 base::ShellJoin(*paths)));
      // A failed command leaves CapacityGB as it was, while output that does not parse as a number
      // sets it to 0.
      if (out) d.Backups.CapacityGB = ParseNumber(base::Trim(*out)).value_or(0);
    }
  }
  auto caps = db::Query(
      "SELECT COALESCE(archive_path, '') as archive_path, COALESCE(archive_path_valid, 0) as archive_path_valid, "
      "COALESCE(s3_configured, 0) as s3_configured FROM nodes WHERE hostname = ?",
      d.VM.Node);
  if (caps && !caps->rows.empty()) {
    std::string path;
    int64_t valid = 0, s3 = 0;
    const auto& r = caps->rows[0];
    if (db::ConvertCell(r[0], path) && db::ConvertCell(r[1], valid) && db::ConvertCell(r[2], s3)) {
      // Archive needs both a non-empty path and a valid flag of exactly 1.
      d.Backups.Capabilities.Archive = !path.empty() && valid == 1;
      d.Backups.Capabilities.S3 = s3 == 1;
    }
  }
  return base::Ok();
}

}  // namespace

// Cached is not set here, so LoadStats fills no live figures from these sources. Now follows the
// store's configured clock when a store exists, else the system's Unix time.
Sources LiveSources() {
  Sources s;
  s.Store = stats::GetStore();
  s.Now = s.Store ? s.Store->Config().Clock() : base::UnixNow();
  return s;
}

// RAM samples in KiB are scaled to a percentage of the plan's memory in MiB, capped at 100. With a
// 256 MiB plan, 131072 KiB gives 131072*1024/(256*1048576)*100 = 50. A plan that does not parse or
// is not positive leaves ram as constructed.
base::Result<stats::History> LoadHistory(stats::FileStore* store, const std::string& username,
                                         const std::string& plan_memory, int64_t now) {
  stats::RAMScale ram;
  if (double plan_mib = ParseNumber(plan_memory).value_or(0); plan_mib > 0)
    ram = [plan_mib](uint64_t kib) { return std::min(100.0, double(kib) * 1024 / (plan_mib * 1048576) * 100); };
  return stats::ReadHistory(store, Scope::kVMs, username, now, ram, "vms.detail");
}

// A usable plan figure becomes the limit text, so "500" gives "500 GB". Empty, "unlimited" and "0"
// leave whatever limit ReadBandwidth returned.
stats::Bandwidth LoadBandwidth(stats::FileStore* store, const std::string& username, const std::string& plan_bandwidth,
                               int64_t now) {
  auto b = stats::ReadBandwidth(store, Scope::kVMs, username, now);
  if (!plan_bandwidth.empty() && plan_bandwidth != "unlimited" && plan_bandwidth != "0")
    b.Limit = plan_bandwidth + " GB";
  return b;
}

// Only ErrNoRows counts as absence; every other error from Get is passed on.
base::Result<std::optional<Detail>> Find(const std::string& username) {
  auto d = Get(username);
  if (d) return std::optional<Detail>(std::move(*d));
  if (base::Is(d.error(), db::ErrNoRows)) return std::optional<Detail>();
  return base::Fail(d.error());
}

// The order matters only for the returned data. Callers receive the VNC password in plain form,
// because it is revealed right after the row is read.
base::Result<Detail> Get(const std::string& username, const Sources& src) {
  Detail d;
  auto vm = db::Get<models::VM>("SELECT * FROM vm WHERE username = ?", username);
  if (!vm) return base::Fail(vm.error());
  d.VM = std::move(*vm);
  // The page shows the VNC password that is kept sealed.
  d.VM.KVMPassword = services::RevealSealed(d.VM.KVMPassword);
  // A one-way hash cannot be shown again; every reversible form can.
  d.PasswordRecoverable = !d.VM.Password.empty() && !d.VM.Password.starts_with("$argon2");

  // The ten newest VM tasks, newest first.
  auto tasks = db::Select<models::Task>(
      "SELECT * FROM tasks WHERE owner = ? AND task_type = 'vm' ORDER BY id DESC LIMIT 10", username);
  if (!tasks) return base::Fail(tasks.error().Wrap("vms.detail: tasks"));
  d.Tasks = std::move(*tasks);

  auto disks = db::Select<DetailDisk>(
      "SELECT id, size, dir, file, disk_type FROM vm_disks WHERE owner = ? ORDER BY dir, file", username);
  if (!disks) return base::Fail(disks.error().Wrap("vms.detail: disks"));
  d.Disks = std::move(*disks);
  for (auto& disk : d.Disks) {
    disk.Path = disk.Dir + "/" + disk.File;
    // Size is divided by 1024 and printed with one decimal, so 3072 becomes "3.0 GB".
    disk.Capacity = fmt::format("{:.1f} GB", double(disk.Size) / 1024);
  }

  auto ports = db::Select<DetailPort>("SELECT proto, port, dst FROM ports WHERE owner = ?", username);
  if (!ports) return base::Fail(ports.error().Wrap("vms.detail: ports"));
  d.Ports = std::move(*ports);

  auto ipv6 = db::Query(
      "SELECT i.vm, '/' || p.assignments AS cidr, p.dns AS gateway, i.ip AS address FROM ipv6 i "
      "JOIN ipv6_pools p ON p.id = i.pool WHERE i.vm = ?",
      username);
  if (!ipv6) return base::Fail(ipv6.error().Wrap("vms.detail: ipv6"));
  // The column map is built once for the result set; a single row that fails to scan fails the
  // whole Get.
  auto map = db::ColumnMap<DetailIPv6>(ipv6->columns);
  for (const auto& row : ipv6->rows) {
    auto r = db::ScanRecord<DetailIPv6>(row, map, ipv6->columns);
    if (!r) return base::Fail(r.error().Wrap("vms.detail: ipv6 scan"));
    d.IPv6.push_back(std::move(*r));
  }

  // Stats and node facts never fail Get, unlike history, backups and PCI devices.
  LoadStats(d, src);

  // src.Store may hold no store, in which case the null pointer is handed on unchanged.
  auto history = LoadHistory(src.Store.get(), username, d.VM.PlanMemory, src.Now);
  if (!history) return base::Fail(history.error());
  d.History = std::move(*history);
  d.Bandwidth = LoadBandwidth(src.Store.get(), username, d.VM.PlanBandwidth, src.Now);

  LoadServer(d);
  if (auto s = LoadBackups(d); !s) return base::Fail(s.error());

  auto pci = db::Select<DetailPCIDevice>(
      "SELECT vp.id, vp.vm, vp.pci_device_id, vp.created, pd.pci_address, pd.vendor_id, pd.device_id, "
      "pd.description, pd.iommu_group FROM vm_pci vp JOIN pci_devices pd ON pd.id = vp.pci_device_id "
      "WHERE vp.vm = ? ORDER BY pd.pci_address",
      username);
  if (!pci) return base::Fail(pci.error().Wrap("vms.detail: pci_devices"));
  d.PCIDevices = std::move(*pci);
  return d;
}

// Stats are flattened into snake_case keys, and the node's disk paths are copied into a JSON array
// before the object is built.
json::value ToJSON(const Detail& d) {
  const DetailStats& s = d.Stats;
  json::array paths(d.Server.DiskPaths.begin(), d.Server.DiskPaths.end());
  return json::object{
      {"vm", models::ToJSON(d.VM)},
      {"tasks", models::ToJSON(d.Tasks)},
      {"disks", models::ToJSON(d.Disks)},
      {"ports", models::ToJSON(d.Ports)},
      {"ipv6", models::ToJSON(d.IPv6)},
      {"stats", json::object{{"cpu_usage", s.CPUUsage},
                             {"ram_usage", s.RAMUsage},
                             {"ram_buffer", s.RAMBuffer},
                             {"disk_usage", s.DiskUsage},
                             {"net_rx", s.NetRX},
                             {"net_tx", s.NetTX},
                             {"pps_rx", s.PpsRX},
                             {"pps_tx", s.PpsTX},
                             {"disk_rx", s.DiskR},
                             {"disk_w", s.DiskW},
                             {"iops_r", s.IopsR},
                             {"iops_w", s.IopsW}}},
      {"history", stats::ToJSON(d.History)},
      {"bandwidth", stats::ToJSON(d.Bandwidth)},
      {"backups", json::object{{"count", d.Backups.Count},
                               {"capacity_gb", d.Backups.CapacityGB},
                               {"capabilities", json::object{{"snapshot", d.Backups.Capabilities.Snapshot},
                                                             {"archive", d.Backups.Capabilities.Archive},
                                                             {"s3", d.Backups.Capabilities.S3}}}}},
      {"node",
       json::object{{"cpu_ghz", d.Server.CPUGHz}, {"cpu_model", d.Server.CPUModel}, {"diskpaths", std::move(paths)}}},
      {"pci_devices", models::ToJSON(d.PCIDevices)},
      {"password_recoverable", d.PasswordRecoverable},
  };
}

}  // namespace vms
