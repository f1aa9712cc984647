// The administrator's node actions and the node views behind the node
// routes: each call works on the node's row, runs a short command on the node
// or queues a node task, and keeps nothing between calls. Safe from any
// request thread; node commands block for at most the SSH pool's limit.
//
// A NodeOps reaches the node and the monitor manager through the functions it
// was given (the panel's own by default), so tests can stand in for each; its
// node tasks go through services::SubmitTask.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "panel/models/models.h"
#include "panel/services/node/smart/smartmon.h"
#include "pkg/base/error.h"

namespace servermgr {

inline const base::Sentinel ErrHostnameRequired{"Hostname is required", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrNodeNotFound{"Server not found", base::Kind::kNotFound};
inline const base::Sentinel ErrInvalidSetting{"Invalid setting", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrTemplateNotFound{"template not found", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrTemplateSettings{"failed to parse template settings", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrTemplateVerifyArgs{"hostname, name, and arch are required",
                                                  base::Kind::kInvalidArgument};
inline const base::Sentinel ErrNodeHasVMs{"Server has VMs and cannot be deleted", base::Kind::kConflict};
inline const base::Sentinel ErrNotPendingInstall{"Server is not in the pending_install state",
                                                 base::Kind::kInvalidArgument};
inline const base::Sentinel ErrInvalidCPU{"cpu must be a valid number", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrCPUPinArgs{"hostname and vm are required", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrPoolOwnerArgs{"pool and username are required", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrNoSuchAccount{"user not found", base::Kind::kNotFound};
// The views' refusal of an unknown node.
inline const base::Sentinel ErrNodeViewNotFound{"Node not found", base::Kind::kNotFound};

// Commands on a node go through services::NodeCommandOutput.
struct NodeOpsDeps {
  // Stops a node's monitor (and the jobs it runs).
  std::function<void(const std::string& host)> stop_monitor;
  // Starts the monitor of a node just registered.
  std::function<void(const std::string& host)> start_monitor;
  // Reads the SMART health of the node's disks now.
  std::function<base::Result<std::vector<smartmon::DiskHealth>>(const std::string& host)> smart;
  // Random letters and digits.
  std::function<std::string(size_t n)> rand;
};
// The panel's own: the SSH pool and the monitor manager.
NodeOpsDeps PanelNodeOpsDeps();

struct CPUPin {
  int64_t id = 0;
  std::string owner;
  int64_t vcpu = 0, core = 0;
};
struct CoreAssignment {
  std::string owner;
  int64_t vcpu = 0;
};
struct CoreInfo {
  int64_t core = 0;
  std::vector<CoreAssignment> assignments;
};
struct CPUPinsResult {
  std::string hostname;
  int64_t total_cores = 0, cpu_num = 0, cpu_threads = 0;
  std::vector<CoreInfo> cores;
  std::optional<std::vector<CPUPin>> pins;  // none: the node has no pins
};
boost::json::value ToJSON(const CPUPinsResult& r);

struct TemplateInfo {
  std::string name, arch, status;
  std::optional<int64_t> created;
  std::string icon;  // standard Base64
  int64_t disk_size = 0;
  std::optional<int64_t> verified_at;
  std::optional<bool> verified_ok;
};
struct TemplatesResult {
  int64_t group_id = 0;
  std::string group_name, group_templates;
  std::vector<TemplateInfo> templates;
};
boost::json::value ToJSON(const TemplatesResult& r);

// The SMART view's answer; a node without disks has null for its list.
boost::json::value SmartJSON(const std::vector<smartmon::DiskHealth>& disks);

struct DetailStats {
  double cpu_user = 0, cpu_sys = 0, cpu_steal = 0, ram_used = 0, ram_buffers = 0, lvm_data = 0, lvm_meta = 0;
};
// The node detail: its row with VM and task counts and live statistics.
struct Detail {
  models::Node node;
  int64_t vm_count = 0, running_count = 0, total_ram = 0, active_tasks = 0;
  DetailStats stats;
};
boost::json::value ToJSON(const Detail& d);
DetailStats LiveStats(const std::string& host);

// The nodes whose host name, address or pool holds search (all for an
// empty search), ordered by host name, and their number.
base::Result<std::vector<models::Node>> ListNodes(const std::string& search);
base::Result<int64_t> CountNodes(const std::string& search);
// The number of VMs on the node; 0 when it cannot be counted.
int64_t NodeVMCount(const std::string& host);

// A node registration: the row's own values; every other column takes the
// table's default.
struct NewNode {
  std::string hostname, ip_address, pool;
  int64_t ssh_port = 22;
  std::string ssh_privatekey;  // stored-secret form
  std::string ssh_publickey;   // authorized-keys line
  std::string secret;          // password hash of the node secret
};
base::Result<int64_t> CountNodesNamed(const std::string& host);
base::Result<int64_t> InsertNode(const NewNode& n);

// The node detail; none when no node has that host name.
base::Result<std::optional<Detail>> GetNodeDetail(const std::string& host);

class NodeOps {
 public:
  explicit NodeOps(NodeOpsDeps deps = PanelNodeOpsDeps()) : deps_(std::move(deps)) {}

  // ---- actions ----
  base::Status Save(const std::string& host, const std::string& setting, const std::string& value);
  base::Status SaveBandwidthThrottle(const std::string& host, const std::string& value);
  // Deletes the row of a node without VMs and stops its monitor.
  base::Status Delete(const std::string& host);
  base::Result<std::string> CLI(const std::string& host, const std::string& command);
  base::Status CPUSet(const std::string& host, const std::string& vm, const std::string& cpu);
  base::Status CPUReset(const std::string& host, const std::string& vm);
  base::Result<std::string> CompleteInstall(const std::string& host);
  struct Creds {
    std::string username, password;
  };
  base::Result<Creds> CreateCreds(const std::string& host);
  base::Result<std::string> ReinstallSSHKey(const std::string& host);
  base::Status PoolChangeOwner(const std::string& pool, const std::string& username);
  struct Token {
    std::string token, user;
  };
  base::Result<Token> ConsoleToken(const std::string& host);
  base::Result<std::string> RestartMonitor(const std::string& host);
  struct Verify {
    int64_t task_id = 0;
    std::string message;
  };
  base::Result<Verify> TemplateVerify(const std::string& host, const std::string& name, const std::string& arch);

  // ---- views ----
  base::Result<CPUPinsResult> ListCPUPins(const std::string& host);
  struct MonitorLog {
    std::string status, log;
  };
  base::Result<MonitorLog> ReadMonitorLog(const std::string& host);
  base::Result<std::string> ReadSSHKeys(const std::string& host);
  base::Result<TemplatesResult> ListTemplates(const std::string& host);
  base::Result<std::vector<smartmon::DiskHealth>> ReadSmart(const std::string& host);

 private:
  base::Result<std::string> Run(const std::string& host, const std::string& command, const char* what);
  // The same with input on the command's standard input, the road for a
  // password or token: a command line shows in the node's process list.
  base::Result<std::string> RunWithInput(const std::string& host, const std::string& command, const std::string& input,
                                         const char* what);
  NodeOpsDeps deps_;
};

// The 27 node settings Save may change.
const std::vector<std::string>& NodeSettings();

}  // namespace servermgr
