#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <unordered_map>

#include "panel/db/db.h"
#include "panel/models/json.h"
#include "panel/services/node_command.h"
#include "panel/services/sealed.h"
#include "panel/services/stats/bandwidth.h"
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

constexpr int64_t kHistoryBuckets = 36;
constexpr int64_t kHistorySpan = kBucket * kHistoryBuckets;
constexpr int kMonthlyDays = 30;

json::array Floats(const std::vector<double>& v) { return json::array(v.begin(), v.end()); }

// rx + tx of one day's slot in KiB; none when the day carried nothing.
std::optional<uint64_t> readBwDaySlot(stats::FileStore& store, const std::string& username, int64_t day) {
  auto [rx, tx] = store.ReadPairedSlotFromTier(Metric::BWDay, Scope::VMs, username, day, day, stats::Tier::Cold, day);
  if (rx == 0 && tx == 0) return std::nullopt;
  return rx + tx;
}

void loadStats(Detail& d, const Sources& src) {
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
  auto sums = db::Query(
      "SELECT COALESCE(SUM(size), 0) as total_size, COALESCE(SUM(lv_alloc), 0) as total_alloc FROM vm_disks "
      "WHERE owner = ?",
      d.VM.Username);
  if (!sums || sums->rows.empty()) return;
  double size = 0, alloc = 0;
  if (!db::ConvertCell(sums->rows[0][0], size) || !db::ConvertCell(sums->rows[0][1], alloc)) return;
  if (size > 0 && alloc > 0) d.Stats.DiskUsage = alloc / size * 100;
}

void loadServer(Detail& d) {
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
  for (const auto& p : base::Split(paths, ","))
    if (std::string t = base::Trim(p); !t.empty()) s.DiskPaths.push_back(std::move(t));
  d.Server = std::move(s);
}

base::Status loadBackups(Detail& d) {
  auto count = db::Get<int64_t>("SELECT COUNT(*) FROM backups WHERE owner = ?", d.VM.Username);
  if (!count) return base::Fail(count.error().Wrap("vms.detail: backup count"));
  d.Backups.Count = *count;
  if (*count > 0) {
    auto paths = db::Select<std::string>(
        "SELECT filename FROM backups WHERE owner = ? AND backup_type != 'archive' AND filename LIKE '/dev/%'",
        d.VM.Username);
    if (paths && !paths->empty()) {
      auto out = services::NodeCommandOutput(
          d.VM.Node, fmt::format("lvs --noheadings --units g -o lv_size {} 2>/dev/null | awk '{{sum += $1}} END "
                                 "{{print sum}}'",
                                 base::ShellJoin(*paths)));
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
      d.Backups.Capabilities.Archive = !path.empty() && valid == 1;
      d.Backups.Capabilities.S3 = s3 == 1;
    }
  }
  return base::Ok();
}

}  // namespace

Sources LiveSources() {
  Sources s;
  s.Store = stats::GetStore();
  s.Now = s.Store ? s.Store->Config().Clock() : base::UnixNow();
  return s;
}

base::Result<DetailHistory> loadHistoryFromStore(stats::FileStore* store, const std::string& username,
                                                 const std::string& planMemory, int64_t now) {
  DetailHistory h;
  if (!store) {
    for (auto* list : {&h.CPU, &h.RAM, &h.IOPS, &h.BW}) list->assign(kHistoryBuckets, 0);
    return h;
  }
  const std::pair<Metric, const char*> metrics[] = {{Metric::CPU, "cpu"},
                                                    {Metric::BWRx, "bwrx"},
                                                    {Metric::BWTx, "bwtx"},
                                                    {Metric::IOPSR, "iopsr"},
                                                    {Metric::IOPSW, "iopsw"}};
  std::unordered_map<int64_t, double> read[5];
  for (int i = 0; i < 5; ++i) {
    auto points = store->Read(metrics[i].first, Scope::VMs, username, now - kHistorySpan, now);
    if (!points) return base::Fail(points.error().Wrap(fmt::format("vms.detail: history {}", metrics[i].second)));
    for (const auto& p : *points) read[i][p.Time] = p.Value;
  }
  auto at = [&](int i, int64_t t) {
    auto it = read[i].find(t);
    return it == read[i].end() ? 0.0 : it->second;
  };
  double planMiB = ParseNumber(planMemory).value_or(0);
  int64_t end = now / kBucket * kBucket;
  for (int64_t t = end - kHistorySpan; t < end; t += kBucket) {
    h.CPU.push_back(at(0, t));
    double ram = 0;
    if (planMiB > 0) {
      auto m = store->ReadMaxBucket(Metric::RAM, Scope::VMs, username, t, t + kBucket, t, kBucket);
      if (m) ram = std::min(100.0, double(m->value) * 1024 / (planMiB * 1048576) * 100);
    }
    h.RAM.push_back(ram);
    h.IOPS.push_back(at(3, t) + at(4, t));
    h.BW.push_back((at(1, t) + at(2, t)) * 1024 * 8 / 300 / 1000000);
  }
  return h;
}

DetailBandwidth loadBandwidthFromStore(stats::FileStore* store, const std::string& username,
                                       const std::string& planBandwidth, int64_t now) {
  DetailBandwidth b;
  if (!planBandwidth.empty() && planBandwidth != "unlimited" && planBandwidth != "0") b.Limit = planBandwidth + " GB";
  b.MonthlyHistory.assign(kMonthlyDays, 0);
  if (!store) return b;
  int64_t today = now / kDay * kDay;
  for (int n = kMonthlyDays - 1; n >= 0; --n)
    if (auto kib = readBwDaySlot(*store, username, today - int64_t(n) * kDay))
      b.MonthlyHistory[kMonthlyDays - 1 - n] = double(*kib) * 1024;
  auto sum = [&](int64_t from, int64_t to) {
    int64_t bytes = 0;
    for (int64_t d = from; d < to; d += kDay)
      if (auto kib = readBwDaySlot(*store, username, d)) bytes += int64_t(*kib) * 1024;
    return bytes;
  };
  int64_t month = stats::MonthStartUTC(now);
  b.Used = sum(month, today);
  b.LastMonth = sum(stats::MonthStartUTC(month - 1), month);
  return b;
}

base::Result<Detail> Get(const std::string& username, const Sources& src) {
  Detail d;
  auto vm = db::Get<models::VM>("SELECT * FROM vm WHERE username = ?", username);
  if (!vm) return base::Fail(vm.error());
  d.VM = std::move(*vm);
  // The page shows the VNC password that is kept sealed.
  d.VM.KVMPassword = services::RevealSealed(d.VM.KVMPassword);
  // A one-way hash cannot be shown again; every reversible form can.
  d.PasswordRecoverable = !d.VM.Password.empty() && !d.VM.Password.starts_with("$argon2");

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
  auto map = db::ColumnMap<DetailIPv6>(ipv6->columns);
  for (const auto& row : ipv6->rows) {
    auto r = db::ScanRecord<DetailIPv6>(row, map, ipv6->columns);
    if (!r) return base::Fail(r.error().Wrap("vms.detail: ipv6 scan"));
    d.IPv6.push_back(std::move(*r));
  }

  loadStats(d, src);

  auto history = loadHistoryFromStore(src.Store.get(), username, d.VM.PlanMemory, src.Now);
  if (!history) return base::Fail(history.error());
  d.History = std::move(*history);
  d.Bandwidth = loadBandwidthFromStore(src.Store.get(), username, d.VM.PlanBandwidth, src.Now);

  loadServer(d);
  if (auto s = loadBackups(d); !s) return base::Fail(s.error());

  auto pci = db::Select<DetailPCIDevice>(
      "SELECT vp.id, vp.vm, vp.pci_device_id, vp.created, pd.pci_address, pd.vendor_id, pd.device_id, "
      "pd.description, pd.iommu_group FROM vm_pci vp JOIN pci_devices pd ON pd.id = vp.pci_device_id "
      "WHERE vp.vm = ? ORDER BY pd.pci_address",
      username);
  if (!pci) return base::Fail(pci.error().Wrap("vms.detail: pci_devices"));
  d.PCIDevices = std::move(*pci);
  return d;
}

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
      {"history", json::object{{"cpu_history", Floats(d.History.CPU)},
                               {"ram_history", Floats(d.History.RAM)},
                               {"iops_history", Floats(d.History.IOPS)},
                               {"bw_history", Floats(d.History.BW)}}},
      {"bandwidth", json::object{{"used", d.Bandwidth.Used},
                                 {"last_month", d.Bandwidth.LastMonth},
                                 {"limit", d.Bandwidth.Limit},
                                 {"monthly_history", Floats(d.Bandwidth.MonthlyHistory)}}},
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
