// The panel's in-memory model of one monitored node, and the primitives its
// jobs talk through: RunCommand (one command on the node's pooled SSH connection),
// WarnOnCommandError (the one success rule and its log lines), WriteFileCommand and
// WriteFromInputCommand (the commands that write a file on the node), PublishLiveEvent (a live event to the browsers)
// and API (a form posted to the panel's own loopback address).
//
// A Server is made by its node's monitor thread, filled from the node's row,
// and then read without a lock by the monitor's job threads; only StatsToken
// is written after bring-up, once, by the first-time setup. Each job ends by
// putting its own name on the record's job-end queue, which only the monitor
// reads. RunCommand may run from several job threads at once.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "panel/services/node/monitor/certs.h"
#include "panel/services/node/ssh/sshpool.h"
#include "pkg/base/error.h"
#include "pkg/base/queue.h"

namespace servermon {

using namespace std::chrono_literals;

// JSON of the nodes column auto_start.
struct AutoStart {
  int Enabled = 0;  // "enabled": on when 1
  int Wait = 0;     // "wait": seconds, kept within 1..60
};

// JSON of the nodes column auto_backup; only Enabled is acted on.
struct AutoBackup {
  int64_t Enabled = 0;
  std::string Last, Type;
  int Every = 0, Expiry = 0;
  int64_t Started = 0, Complete = 0;
};

// The data of a "vm_update" event.
struct VMUpdate {
  std::string Username;
  std::string Status;
  int StatusARP = 0;
};

// The answer of API.
struct APIResponse {
  std::string Status;
  std::string Error;
};

// A node command's outcome: Status "" on exit status 0, "exit code: %d"
// otherwise, "ERROR" when the command could not be run at all.
struct CmdResult {
  std::string Status;
  std::vector<std::string> StdOut, StdErr;
};

// How often each job works; the defaults are the panel's, tests shorten them.
struct Timing {
  std::chrono::milliseconds stats_token = 300s;
  std::chrono::milliseconds net_time_sync = 3600s;
  std::chrono::milliseconds load_avg = 60s;
  std::chrono::milliseconds lv_alloc = 300s;
  std::chrono::milliseconds vm_status = 30s;
  std::chrono::milliseconds auto_backups = 3600s;
  std::chrono::milliseconds restart_daily = 86400s;
  std::chrono::milliseconds server_stats = 5s;
  std::chrono::milliseconds s3_first = 300s;
  std::chrono::milliseconds s3_interval = 3600s;
};

inline constexpr size_t kJobEndCapacity = 10;

class Server {
 public:
  // Row fields, in the column order of the nodes table the manager reads.
  std::string Id;
  std::string Hostname;
  std::string IPAddressPublic;
  std::string NodeType;  // "qemu" for a node that runs VMs
  std::string AutoStartJSON;
  std::string AutoBackupJSON;
  std::string DiskPaths;
  std::string CPUSockets, CPUGhz, CPUnum, CPUthreads;
  std::string InterfacePublic;
  std::string ArchivePath;
  int S3Configured = 0;
  int BackupFullInterval = 0;
  bool PortFwd = false;
  std::string SSHHostKey;  // fingerprint as last stored
  std::string StatsToken;  // set by the first-time setup, not loaded with the row
  int64_t Installed = 0;

  // The jobs' pacing; their commands go through services::Nodes().
  Timing timing;
  // The panel's copies of the node agent, one per architecture ("vm-amd64",
  // "vm-arm64"), also served to the nodes under "/files/".
  std::string agent_dir = "/usr/lib/tavrinx/files/";
  // Where the node's certificate comes from.
  NodeCertOptions certs;

  explicit Server(std::string hostname);

  const std::string& GetHostname() const { return Hostname; }
  base::Queue<std::string>& GetShutdownNotify() { return shutdown_notify_; }
  bool NeedsInit() const { return needsInit; }
  void SetNeedsInit(bool v) { needsInit = v; }
  void SetAutoBackup(const AutoBackup& v) { autoBackup = v; }
  void SetAutoStart(const AutoStart& v);

  // Runs one command line on the node; see CmdResult.
  CmdResult RunCommand(const std::string& command);
  // The same with input on the command's standard input: the road for the
  // secrets the node keeps (tokens, keys), since a command line shows in the
  // node's process list to every local account.
  CmdResult RunCommandWithInput(const std::string& command, const std::string& input);

  // A job name for each job the monitor runs, in its starting order.
  static const std::vector<std::string>& JobNames();
  // Runs the named job until it ends or stop is requested; false for an
  // unknown name (nothing is queued then).
  bool RunJob(const std::string& name, std::stop_token stop);
  // Whether the named job ends at once on this node because the node lacks
  // what it works on (no VMs, no S3 settings).
  bool JobNotApplicable(const std::string& name) const;

  // The node's bring-up at each monitor start, before the jobs.
  void PopulateServerInfo();

  // Bring-up helpers: the package providing a missing tool, the Incus
  // proxy's certificates and unit, and the node as an Incus host.
  void Install(const std::string& program);
  base::Status InstallIncusd();
  base::Status EnsureIncusHostReady();

  // The first-time setup's statistics token and service.
  // At a start without setup: a new syslog token when the stored secret is
  // in a form the receiver no longer reads.
  void RenewOutdatedSyslogToken();
  void ReconcileStatsToken();
  // Into the node's row, sealed as the stored secrets are.
  base::Status StoreStatsToken(const std::string& token);
  void WriteStatsTokenToServerConfig(const std::string& token);
  void EnsureStatsServiceRunning(bool restart);

  // Host configuration steps of the first-time setup, in no particular order.
  void DetectPublicInterface();
  void ConfigureSSHD();
  void ConfigureLVM();
  void DeployConsoleLogin();
  void ValidateArchivePath();
  void ValidateS3Config();
  void SetupBackupTimer();
  void ConfigureConntrack();
  void ConfigureFlowtable();
  // A new syslog token for the node, in its row and its forwarding file.
  void ConfigureSyslog();

  // The node's hardware as the first-time setup records it.
  void UpdateDiskInfo();
  void DiscoverPCIDevices();

  // Posts fields as a form to the panel's own loopback "/api".
  APIResponse API(const std::map<std::string, std::string>& fields);

  // The jobs, each taking (job name, stop) and ending by queueing its name.
  void InitDependencies(const std::string& name, std::stop_token stop);
  void InitInfo(const std::string& name, std::stop_token stop);
  void InitSSL(const std::string& name, std::stop_token stop);
  void EnsureStatsToken(const std::string& name, std::stop_token stop);
  void NetTimeSync(const std::string& name, std::stop_token stop);
  void LoadAvg(const std::string& name, std::stop_token stop);
  void LvAllocStats(const std::string& name, std::stop_token stop);
  void VMstatus(const std::string& name, std::stop_token stop);
  void AutoBackups(const std::string& name, std::stop_token stop);
  void RestartDaily(const std::string& name, std::stop_token stop);
  void ServerStats(const std::string& name, std::stop_token stop);
  void SyncS3Backups(const std::string& name, std::stop_token stop);

  // The SHA-256 of the node's certificate file, "<missing>" without one.
  std::string CertFileSHA();

  // One reconciliation of the node's S3 catalogue rows with its bucket,
  // retention included; and the retention step on its own.
  void SyncS3BackupsOnce();
  void EnforceBackupRetention();

  // Set by the manager's host-key check.
  bool needsInit = false;
  // Held while a statistics token is made and written to the row and the
  // node: the first-time setup and the periodic check start together, and
  // each making a token of its own could leave the node holding the one the
  // row no longer has.
  std::mutex stats_token_mu;
  AutoStart autoStart;
  AutoBackup autoBackup;

 private:
  // A pass at once (or after first), then one after every interval, until
  // stop; exit_line, when not empty, is logged on the way out.
  void Periodic(std::stop_token stop, std::chrono::milliseconds first, std::chrono::milliseconds interval,
                const std::function<void()>& pass, const std::string& exit_line);
  void Ended(const std::string& name) { shutdown_notify_.Send(name); }

  // What the VM status job remembers between passes: the guests seen
  // running (name to process id) and those whose tap device answered ARP.
  struct VMStatusState {
    std::map<std::string, std::string> running;
    std::set<std::string> answering;
  };
  // The node's CPU time counters of /proc/stat, in its order.
  struct CPUCounters {
    int64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    int64_t Sum() const { return user + nice + system + idle + iowait + irq + softirq + steal; }
  };
  void PassServerStats(CPUCounters& previous);
  void PassLoadAvg();
  void PassLvAllocStats();
  void PassVMStatus(VMStatusState& state, std::stop_token stop);
  void RestartCrashed(const std::string& vm, std::stop_token stop);
  // The node's certificate files: issuer, certificate, key (mode 0600).
  void InstallCertFiles(const std::string& issuer, const std::string& cert, const std::string& key);
  // True once a certificate signed by the panel's root is installed.
  bool InstallPanelSignedCert(bool ca_flagged);
  void TryACMECert();

  base::Queue<std::string> shutdown_notify_{kJobEndCapacity};
  std::string api_url_ = "http://127.0.0.1/api";
};

// The shared pacing of the jobs: sleeps until the time has passed (true) or
// stop is requested (false).
bool SleepFor(std::chrono::milliseconds d, std::stop_token stop);

// The one success rule of node commands: status "", "0" or "OK".
inline bool CommandSucceeded(const std::string& status) { return status.empty() || status == "0" || status == "OK"; }

// Nothing for success ("", "0", "OK"); otherwise one "[%s] [FAIL] %s > %s"
// line per standard-error line.
void WarnOnCommandError(const std::string& host, const std::string& label, const std::string& status,
                        const std::vector<std::string>& stdout_lines, const std::vector<std::string>& stderr_lines);

// "echo <base64> | base64 -d > <path>\n", each value quoted only where needed.
// The content stands on the command line: never for a secret.
std::string WriteFileCommand(const std::string& path, const std::string& content);

// The command that makes path with mode (empty before anything is written,
// so a secret is never readable by others) and fills it from standard input;
// run with RunCommandWithInput.
std::string WriteFromInputCommand(const std::string& path, std::string_view mode);

// Publishes a live event on the process's hub, waiting while its queue is
// full. A "vm_update" goes out twice (to every stream, and to the VM's own
// streams) and only with VMUpdate data, each time only to those who may see
// the VM; any other event is the node's: once, to administrators' streams.
void PublishLiveEvent(const std::string& event, const VMUpdate& data);
void PublishLiveEvent(const std::string& event, const boost::json::value& data);

// Starts a crashed VM again (node host name, VM user name); set by the VM
// services. Unset, the VM status job only logs that it would restart it.
using VMStartFn = std::function<base::Status(const std::string& hostname, const std::string& vm)>;
extern VMStartFn VMStartHook;

// The VM owning a logical volume: the owner of the first VM disk on it; ""
// when there is none or the query fails.
std::string ExtractOwnerFromLV(const std::string& lv);

// Lower-case hex SHA-256 of a panel-side file; "" when it cannot be read.
std::string Sha256SumFile(const std::string& path);

// n characters of a-z, A-Z and 0-9 from the random source; nothing, after a
// "[WARN] randStr: " line, when the source fails.
std::optional<std::string> RandStr(size_t n);

// The node's rsyslog file that forwards to the panel's receiver at domain.
std::string RsyslogForwardingFile(const std::string& token, const std::string& domain);

// 64 lower-case hex characters from 32 random bytes.
base::Result<std::string> GenerateStatsToken();

// Volume group -> attribute -> value, from "vgs --units m --unbuffered
// --rows"; empty unless the first row is the "VG" row.
using VGTable = std::map<std::string, std::map<std::string, std::string>>;
VGTable ParseVGS(const std::vector<std::string>& lines);

// True when DEBUG was set (non-empty) at process start.
bool Debug();

// A node's Incus proxy health check, and the factory the fleet probe uses.
class IncusdHealthzer {
 public:
  virtual ~IncusdHealthzer() = default;
  virtual base::Status Healthz() = 0;
  // The number of instances, when the checker can count them.
  virtual std::optional<base::Result<int>> ListInstances() { return std::nullopt; }
};
using HealthzerFactory = std::function<base::Result<std::shared_ptr<IncusdHealthzer>>(const std::string& hostname)>;
// Replaceable as a whole (tests); defaults to the node's Incus proxy client.
extern HealthzerFactory new_incusd_healthzer;

}  // namespace servermon
