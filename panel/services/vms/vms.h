// The read side of the VMs (the write side is vmops): one VM's detail
// document for its page, a page of the VMs an account may see, and the
// current resource use of a list of VMs. Nothing here writes.
//
// Live figures come from the metrics live cache and history from the
// metrics store, both keyed by the VM's username; without a store every
// stored figure reads 0. Safe from any thread: the metrics threads make the
// cache and the store safe to read while they write.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "panel/db/record.h"
#include "panel/db/value.h"
#include "panel/models/models.h"
#include "panel/services/stats/history.h"
#include "panel/services/stats/samples.h"
#include "panel/services/stats/store.h"
#include "pkg/base/error.h"

namespace vms {

// Where the queries read what is not in the database: the live cache, the
// store (null: no stored figures) and the time (Unix seconds). The one node
// command of the detail goes through services::NodeCommandOutput.
struct Sources {
  std::function<std::optional<stats::SubStat>(const std::string&)> Cached = stats::GetCachedStats;
  std::shared_ptr<stats::FileStore> Store;
  int64_t Now = 0;
};
// The process's own: the live cache, the process-wide store and the store's
// clock.
Sources LiveSources();

// ---- detail ----

struct DetailDisk {
  int64_t ID = 0;
  std::string Path, Capacity;
  int64_t Size = 0;  // MiB
  std::string Dir, File, Type;
};
constexpr auto Fields(std::type_identity<DetailDisk>) {
  return std::tuple{db::F("id", &DetailDisk::ID),
                    db::F("path", &DetailDisk::Path, db::kNoColumn),
                    db::F("capacity", &DetailDisk::Capacity, db::kNoColumn),
                    db::F("size", &DetailDisk::Size),
                    db::F("dir", &DetailDisk::Dir),
                    db::F("file", &DetailDisk::File),
                    db::F("disk_type", &DetailDisk::Type, "type")};
}
struct DetailPort {
  std::string Proto;
  int64_t Port = 0;
  std::string Dst;
};
constexpr auto Fields(std::type_identity<DetailPort>) {
  return std::tuple{db::F("proto", &DetailPort::Proto), db::F("port", &DetailPort::Port),
                    db::F("dst", &DetailPort::Dst)};
}
struct DetailIPv6 {
  std::string VM, CIDR, Gateway, Address;
};
constexpr auto Fields(std::type_identity<DetailIPv6>) {
  return std::tuple{db::F("vm", &DetailIPv6::VM), db::F("cidr", &DetailIPv6::CIDR),
                    db::F("gateway", &DetailIPv6::Gateway), db::F("address", &DetailIPv6::Address)};
}
struct DetailPCIDevice {
  int64_t ID = 0;
  std::string VM;
  int64_t PCIDeviceID = 0, Created = 0;
  std::string PCIAddress, VendorID, DeviceID, Description;
  int64_t IOMMUGroup = 0;
};
constexpr auto Fields(std::type_identity<DetailPCIDevice>) {
  return std::tuple{db::F("id", &DetailPCIDevice::ID),
                    db::F("vm", &DetailPCIDevice::VM),
                    db::F("pci_device_id", &DetailPCIDevice::PCIDeviceID),
                    db::F("created", &DetailPCIDevice::Created),
                    db::F("pci_address", &DetailPCIDevice::PCIAddress),
                    db::F("vendor_id", &DetailPCIDevice::VendorID),
                    db::F("device_id", &DetailPCIDevice::DeviceID),
                    db::F("description", &DetailPCIDevice::Description),
                    db::F("iommu_group", &DetailPCIDevice::IOMMUGroup)};
}
struct DetailStats {
  double CPUUsage = 0, RAMUsage = 0, RAMBuffer = 0, DiskUsage = 0;
  int64_t NetRX = 0, NetTX = 0, PpsRX = 0, PpsTX = 0, DiskR = 0, DiskW = 0, IopsR = 0, IopsW = 0;
};
struct DetailBackupCaps {
  bool Snapshot = true, Archive = false, S3 = false;
};
struct DetailBackups {
  int64_t Count = 0;
  double CapacityGB = 0;
  DetailBackupCaps Capabilities;
};
struct DetailServer {
  double CPUGHz = 0;
  std::string CPUModel;
  std::vector<std::string> DiskPaths;
};
struct Detail {
  models::VM VM;
  std::vector<models::Task> Tasks;
  std::vector<DetailDisk> Disks;
  std::vector<DetailPort> Ports;
  std::vector<DetailIPv6> IPv6;
  DetailStats Stats;
  stats::History History;  // RAM in percent of the plan's memory
  stats::Bandwidth Bandwidth;
  DetailBackups Backups;
  DetailServer Server;
  std::vector<DetailPCIDevice> PCIDevices;
  bool PasswordRecoverable = false;
};
boost::json::value ToJSON(const Detail& d);

// No VM of that username: db::ErrNoRows, unchanged.
base::Result<Detail> Get(const std::string& username, const Sources& src = LiveSources());
// Get, answering none without error where Get finds no row.
base::Result<std::optional<Detail>> Find(const std::string& username);

// The stored parts of the detail, for the tests. A null store gives zeros.
base::Result<stats::History> LoadHistory(stats::FileStore* store, const std::string& username,
                                         const std::string& plan_memory, int64_t now);
stats::Bandwidth LoadBandwidth(stats::FileStore* store, const std::string& username, const std::string& plan_bandwidth,
                               int64_t now);

// ---- list ----

struct ListFilter {
  std::string Search = {};  // a part of the username, hostname, addresses (and node, for admins)
  std::string SortBy = {}, SortDir = {};
  std::string Status = {};  // "running", "stopped", "other" or empty
  std::string Node = {}, Owner = {};
  int64_t Limit = 0;  // 0 or below: every row
  int64_t Offset = 0;
};

// One list row; the usage figures stay 0 (Stats gives them).
struct VM {
  int64_t ID = 0;
  std::string Type, Status, Username, Owner, LoginStatus, Hostname, Template, Plan, IPAddresses, Node;
  std::string PlanMemory, PlanDiskQuota, PlanCPUNum, PlanBandwidth;
  int64_t Created = 0;
  int64_t StatusARP = 0;
  std::string LastAction;
  int64_t LastActionAt = 0;
  bool Online = false, TaskInProgress = false;
  double CPUUsage = 0, RAMUsage = 0, DiskUsage = 0;
};
constexpr auto Fields(std::type_identity<VM>) {
  return std::tuple{db::F("id", &VM::ID),
                    db::F("vm_type", &VM::Type, "type"),
                    db::F("status", &VM::Status),
                    db::F("username", &VM::Username),
                    db::F("owner", &VM::Owner),
                    db::F("login_status", &VM::LoginStatus),
                    db::F("hostname", &VM::Hostname),
                    db::F("template", &VM::Template),
                    db::F("plan", &VM::Plan),
                    db::F("ip_addresses", &VM::IPAddresses, "ipaddresses"),
                    db::F("node", &VM::Node),
                    db::F("plan_memory", &VM::PlanMemory),
                    db::F("plan_disk_quota", &VM::PlanDiskQuota),
                    db::F("plan_cpu_num", &VM::PlanCPUNum),
                    db::F("plan_bandwidth", &VM::PlanBandwidth),
                    db::F("created_at", &VM::Created, "created"),
                    db::F("status_arp", &VM::StatusARP),
                    db::F("last_action", &VM::LastAction),
                    db::F("last_action_at", &VM::LastActionAt),
                    db::F("online", &VM::Online, db::kNoColumn),
                    db::F("task_in_progress", &VM::TaskInProgress, db::kNoColumn),
                    db::F("cpu_usage", &VM::CPUUsage, db::kNoColumn),
                    db::F("ram_usage", &VM::RAMUsage, db::kNoColumn),
                    db::F("disk_usage", &VM::DiskUsage, db::kNoColumn)};
}
struct Page {
  std::vector<VM> Rows;  // JSON null when empty
  int64_t Total = 0;     // every match, whatever the paging
};
boost::json::value ToJSON(const Page& p);

// Exactly one scope applies: is_admin every VM; else a non-empty owner_scope
// the VMs it owns; else the VM named username.
base::Result<Page> List(bool is_admin, const std::string& owner_scope, const std::string& username,
                        const ListFilter& filter);

// The condition (without WHERE) and its values, placeholders numbered "$n"
// in the order they appear.
std::pair<std::string, db::Args> BuildWhere(bool is_admin, const std::string& owner_scope, const std::string& username,
                                            const ListFilter& filter);
std::string BuildListQuery(const std::string& condition, const std::string& sort_by, const std::string& sort_dir,
                           int64_t limit, int64_t offset);
// "$base, $base+1, ..." for the values, and the values as bound.
std::pair<std::string, db::Args> InListPlaceholders(int base, const std::vector<std::string>& values);

// ---- usage ----

struct VMUsage {
  std::string Username;
  double NetRxBps = 0, NetTxBps = 0, IopsR = 0, IopsW = 0;
  int64_t BwUsed = 0;
  double CPUUsage = 0, RAMUsage = 0, DiskUsage = 0;
  double NetRxUsage = 0, NetTxUsage = 0, IopsRUsage = 0, IopsWUsage = 0, BwUsage = 0;
};
boost::json::value ToJSON(const VMUsage& u);

// One entry per requested name the scope (as for List) sees, in request
// order, repeats kept.
base::Result<std::vector<VMUsage>> Stats(bool is_admin, const std::string& owner_scope, const std::string& username,
                                         const std::vector<std::string>& usernames, const Sources& src = LiveSources());

// Plan texts: port speed in Mbit/s to bytes per second; a bandwidth
// allowance ("500GB", "1 TB", a bare number of bytes) to bytes; a RAM level
// in bytes to a percentage of plan memory (MiB). 0 where they mean nothing.
double PlanPortSpeedBps(const std::string& text);
double PlanBandwidthBytes(const std::string& text);
double RamPercent(const std::string& plan_memory, double bytes);

}  // namespace vms
