// The shared row types of the panel's tables. Each type is described once by
// its field table (column, JSON key, flags) beside it; that table drives the
// whole-row reads of panel/db and the JSON form of models/json.h.
// Records are plain values: whoever reads a row owns the record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "panel/db/record.h"

namespace models {

// The ISO directory of a node that has none of its own.
inline constexpr std::string_view kDefaultISOPath = "/var/lib/tavrinx/iso";
// The per-account ISO quota when the settings hold none: 5 GiB.
inline constexpr int64_t kDefaultISOQuota = int64_t{5} << 30;

struct Session {
  std::string ID;           // the session id (32 hexadecimal characters)
  std::string Username;     // the account that is logged in, empty while anonymous
  std::string IPAddress;    // client address when the session was created
  std::string Json;         // the session's data as a JSON object text
  int64_t Time = 0;         // creation time
  int64_t Expiry = 0;       // expiry time
  std::string Fingerprint;  // device fingerprint
};
constexpr auto Fields(std::type_identity<Session>) {
  return std::tuple{
      db::F("id", &Session::ID),
      db::F("username", &Session::Username),
      db::F("ip_address", &Session::IPAddress),
      db::F("json", &Session::Json),
      db::F("time", &Session::Time),
      db::F("expiry", &Session::Expiry),
      db::F("fingerprint", &Session::Fingerprint),
  };
}

struct ISO {
  int64_t ID = 0;         // row id
  std::string Filename;   // file name in the node's ISO directory
  std::string Node;       // host name of the node that holds the file
  int64_t Size = 0;       // bytes on disk (grows while a download runs)
  std::string Owner;      // account that owns the image
  int64_t Uploaded = 0;   // time the row was created
  std::string SourceURL;  // download address, empty for found files
  int64_t TaskID = 0;     // the download task, 0 when none

  // A download is still filling the file.
  bool IsDownloading() const { return TaskID > 0; }
};
constexpr auto Fields(std::type_identity<ISO>) {
  return std::tuple{
      db::F("id", &ISO::ID),
      db::F("filename", &ISO::Filename),
      db::F("node", &ISO::Node),
      db::F("size", &ISO::Size),
      db::F("owner", &ISO::Owner),
      db::F("uploaded", &ISO::Uploaded),
      db::F("source_url", &ISO::SourceURL),
      db::F("task_id", &ISO::TaskID),
  };
}

struct VMDisk {
  int ID = 0;               // row id
  std::string Owner;        // user name of the VM the disk belongs to
  int Size = 0;             // size in MiB
  int LvAlloc = 0;          // allocated share of a thin or file-backed volume, written by the node monitor
  std::string Dir;          // disk location
  std::string File;         // volume or file name
  std::string DiskType;     // "OS" for the system disk, "D" for a data disk
  bool DRBDActive = false;  // replication flag, stored as written at creation
};
constexpr auto Fields(std::type_identity<VMDisk>) {
  return std::tuple{
      db::F("id", &VMDisk::ID),
      db::F("owner", &VMDisk::Owner),
      db::F("size", &VMDisk::Size),
      db::F("lv_alloc", &VMDisk::LvAlloc),
      db::F("dir", &VMDisk::Dir),
      db::F("file", &VMDisk::File),
      db::F("disk_type", &VMDisk::DiskType),
      db::F("drbd_active", &VMDisk::DRBDActive),
  };
}

struct VMPCIAllocation {
  int ID = 0;               // vm_pci row id
  std::string VM;           // user name of the VM
  int PCIDeviceID = 0;      // the allocated device's row id
  int64_t Created = 0;      // allocation time
  std::string PCIAddress;   // PCI address on the node
  std::string VendorID;     // vendor id
  std::string DeviceID;     // device id
  std::string Description;  // device description
  int IOMMUGroup = 0;       // IOMMU group number
};
constexpr auto Fields(std::type_identity<VMPCIAllocation>) {
  return std::tuple{
      db::F("id", &VMPCIAllocation::ID),
      db::F("vm", &VMPCIAllocation::VM),
      db::F("pci_device_id", &VMPCIAllocation::PCIDeviceID),
      db::F("created", &VMPCIAllocation::Created),
      db::F("pci_address", &VMPCIAllocation::PCIAddress),
      db::F("vendor_id", &VMPCIAllocation::VendorID),
      db::F("device_id", &VMPCIAllocation::DeviceID),
      db::F("description", &VMPCIAllocation::Description),
      db::F("iommu_group", &VMPCIAllocation::IOMMUGroup),
  };
}

struct PCIDevice {
  int ID = 0;               // row id
  std::string Server;       // host name of the node
  std::string PCIAddress;   // PCI address
  std::string VendorID;     // vendor id
  std::string DeviceID;     // device id
  std::string Description;  // description
  int IOMMUGroup = 0;       // IOMMU group number
  std::string Driver;       // bound kernel driver
  int64_t LastSeen = 0;     // time of the last discovery that saw it
  std::string AllocatedVM;  // user name of the VM holding it; filled only by the listing that joins `vm_pci`
};
constexpr auto Fields(std::type_identity<PCIDevice>) {
  return std::tuple{
      db::F("id", &PCIDevice::ID),
      db::F("node", &PCIDevice::Server, "server"),
      db::F("pci_address", &PCIDevice::PCIAddress),
      db::F("vendor_id", &PCIDevice::VendorID),
      db::F("device_id", &PCIDevice::DeviceID),
      db::F("description", &PCIDevice::Description),
      db::F("iommu_group", &PCIDevice::IOMMUGroup),
      db::F("driver", &PCIDevice::Driver),
      db::F("last_seen", &PCIDevice::LastSeen),
      db::F("allocated_vm", &PCIDevice::AllocatedVM, db::kOmitEmpty),
  };
}

// A resource plan: a named limit set (plans.h has what is done with it).
struct Plan {
  std::string Name;
  std::string Type;  // "vm" or "container"
  std::string Description;
  std::string CPUCores;  // decimal, at least 1
  std::string CPUClock;  // decimal percent, at least 5
  // Limit texts as the form sent them; their units are the VM services' business.
  std::string Memory, DiskQuota, DiskIOPS, DiskSpeed, Bandwidth, PortSpeed;
  bool ThrottleEnabled = false;
  std::optional<int64_t> ThrottleSpeed;  // Mbit/s an over-limit VM is held to
  std::optional<int64_t> LimitMbps;      // limit on the month's 95th-percentile rate
  std::optional<int64_t> LimitBytes;     // limit on the month's bytes
};
constexpr auto Fields(std::type_identity<Plan>) {
  return std::tuple{
      db::F("name", &Plan::Name),
      db::F("plan_type", &Plan::Type, "type"),
      db::F("description", &Plan::Description),
      db::F("cpu_num", &Plan::CPUCores, "cpu_cores"),
      db::F("cpu_clock", &Plan::CPUClock),
      db::F("memory", &Plan::Memory),
      db::F("disk_quota", &Plan::DiskQuota),
      db::F("disk_iops", &Plan::DiskIOPS),
      db::F("disk_speed", &Plan::DiskSpeed),
      db::F("bandwidth", &Plan::Bandwidth),
      db::F("port_speed", &Plan::PortSpeed),
      db::F("bw_throttle_enabled", &Plan::ThrottleEnabled),
      db::F("bw_throttle_speed_mbps", &Plan::ThrottleSpeed),
      db::F("bw_limit_mbps", &Plan::LimitMbps),
      db::F("bw_limit_bytes", &Plan::LimitBytes),
  };
}

struct Task {
  int64_t ID = 0;                      // task id
  std::string Description;             // description (selects the completion hook)
  int Percent = 0;                     // progress 0 to 100
  std::string Status;                  // "Scheduled", "Pending", "In Progress", "Complete", "Failed", "Cancelled"
  int64_t Started = 0;                 // start time
  int64_t Finished = 0;                // end time, 0 while open
  bool NonBlocking = false;            // does not block the owner's other tasks
  std::string Admin;                   // the account that asked for the task
  std::string Owner;                   // scheduling owner (VM user name, account, or node)
  std::string TaskType;                // "vm", "ct" or "server"
  std::string Node;                    // host name of the node it runs on
  std::string VM;                      // VM user name, empty when none
  std::optional<std::string> Cmd;      // the script
  std::optional<std::string> Blocker;  // blocking stage name
  std::optional<int> BlockPct;         // percentage at which the blocker ends
  std::optional<std::string> Vars;     // task variables as JSON text

  bool IsComplete() const { return Status == "Complete"; }
  bool IsFailed() const { return Status == "Failed"; }
  bool IsInProgress() const { return Status == "In Progress"; }
  bool IsPending() const { return Status == "Pending" || Status == "Scheduled"; }
};
constexpr auto Fields(std::type_identity<Task>) {
  return std::tuple{
      db::F("id", &Task::ID),
      db::F("description", &Task::Description),
      db::F("percent", &Task::Percent),
      db::F("status", &Task::Status),
      db::F("started", &Task::Started),
      db::F("finished", &Task::Finished),
      db::F("nonblocking", &Task::NonBlocking),
      db::F("admin", &Task::Admin),
      db::F("owner", &Task::Owner),
      db::F("task_type", &Task::TaskType),
      db::F("node", &Task::Node),
      db::F("vm", &Task::VM),
      db::F("cmd", &Task::Cmd, db::kNoJSON),
      db::F("blocker", &Task::Blocker, db::kNoJSON),
      db::F("block_pct", &Task::BlockPct, db::kNoJSON),
      db::F("vars", &Task::Vars, db::kNoJSON),
  };
}

struct User {
  int ID = 0;                             // row id
  std::string Username;                   // login name, unique
  std::string Password;                   // password hash
  std::string Level;                      // "admin", "reseller" or "user"
  std::string Registered;                 // registration time (Unix seconds, read as text)
  std::string Email;                      // e-mail address
  std::string LoginStatus;                // "active" or "suspended"
  std::string PlanDiskQuota;              // account limit
  std::string PlanSwapSpace;              // account limit
  std::string PlanMemory;                 // account limit
  std::string PlanBandwidth;              // account limit
  std::string PlanVMLimit;                // account limit (number of VMs)
  std::string Lang;                       // interface language, "en" at first run
  std::string PlanIPLimit;                // account limit (IPv4 addresses)
  std::string PlanCPUPercent;             // account limit
  std::string PlanCPUGhz;                 // account limit
  std::string PlanPortSpeed;              // account limit
  bool HideRecentTasks = false;           // view preference
  std::optional<int> AllowUnownedPools;   // may use server pools that have no owner
  std::string PlanIPv6Limit;              // account limit (IPv6 blocks)
  std::string PlanDiskSpeed;              // account limit
  std::string PlanDiskIOPS;               // account limit
  std::string Permissions;                // comma-separated permission names
  std::string SuspendedReason;            // why the account is suspended
  std::optional<std::string> TwoFactor;   // two-factor settings as JSON text
  std::optional<int64_t> LastSeenSyslog;  // when the account last marked node syslog as seen
  std::string Theme;                      // interface theme
  std::string SessionSecurity;            // the account's session binding mode
  bool CanCreate = false;                 // may create resources (a reseller)
  std::optional<int> BillingProfileID;    // billing profile of the account

  bool IsAdmin() const { return Level == "admin"; }
  // A VM's own login carries the VM's id, which names no account row: it owns
  // no container and has no account columns to change. 0 for it.
  int64_t AccountID() const { return Level == "vm" ? 0 : ID; }
  // Administrators, and resellers: accounts with the create flag.
  bool CanCreateResources() const { return IsAdmin() || CanCreate; }
  bool IsSuspended() const { return LoginStatus == "suspended"; }
  // The non-empty comma-separated items of Permissions, untrimmed.
  std::vector<std::string> GetPermissions() const;
  bool HasPermission(std::string_view name) const;
  // When the account last marked node syslog as seen; empty: never.
  std::optional<std::chrono::sys_seconds> GetLastSeenSyslog() const;
};
constexpr auto Fields(std::type_identity<User>) {
  return std::tuple{
      db::F("id", &User::ID),
      db::F("username", &User::Username),
      db::F("password", &User::Password, db::kNoJSON),
      db::F("level", &User::Level),
      db::F("registered", &User::Registered),
      db::F("email", &User::Email),
      db::F("login_status", &User::LoginStatus),
      db::F("plan_disk_quota", &User::PlanDiskQuota),
      db::F("plan_swap_space", &User::PlanSwapSpace),
      db::F("plan_memory", &User::PlanMemory),
      db::F("plan_bandwidth", &User::PlanBandwidth),
      db::F("plan_vm_limit", &User::PlanVMLimit),
      db::F("lang", &User::Lang),
      db::F("plan_ip_limit", &User::PlanIPLimit),
      db::F("plan_cpu_percent", &User::PlanCPUPercent),
      db::F("plan_cpu_ghz", &User::PlanCPUGhz),
      db::F("plan_port_speed", &User::PlanPortSpeed),
      db::F("hide_recent_tasks", &User::HideRecentTasks),
      db::F("allow_unowned_pools", &User::AllowUnownedPools),
      db::F("plan_ipv6_limit", &User::PlanIPv6Limit),
      db::F("plan_disk_speed", &User::PlanDiskSpeed),
      db::F("plan_disk_iops", &User::PlanDiskIOPS),
      db::F("permissions", &User::Permissions),
      db::F("suspended_reason", &User::SuspendedReason),
      db::F("two_factor", &User::TwoFactor),
      db::F("last_seen_syslog", &User::LastSeenSyslog, db::kNoJSON),
      db::F("theme", &User::Theme),
      db::F("session_security", &User::SessionSecurity),
      db::F("can_create_resources", &User::CanCreate),
      db::F("billing_profile_id", &User::BillingProfileID),
  };
}

struct VM {
  int ID = 0;                            // row id
  std::string VMType;                    // kind of VM
  std::string Status;                    // "running", "stopped" and the other VM states
  std::string Username;                  // VM user name, also the login name
  std::string Owner;                     // owning account's user name
  std::string LoginStatus;               // "suspended" when suspended
  std::string Password;                  // the VM account's password in the stored-secret form
  std::string Email;                     // contact address
  int64_t CreatedAt = 0;                 // creation time
  std::string Hostname;                  // guest host name
  std::string Template;                  // installed template
  std::string Plan;                      // plan name
  std::string PlanMod;                   // plan modification marker written at creation
  std::string IPAddresses;               // comma-separated IPv4 addresses, the primary first
  std::string Node;                      // host name of the node
  std::string DNSResolvers;              // resolvers handed to the guest
  std::string PlanDiskQuota;             // plan value copied to the VM
  std::string PlanDiskSpeed;             // plan value
  std::string PlanDiskIOPS;              // plan value
  std::string PlanDiskInodes;            // plan value
  std::string PlanIOPriority;            // plan value
  std::string PlanMemory;                // memory in MiB
  std::string PlanCPUClock;              // plan value
  std::string PlanCPUGhz;                // plan value
  std::string PlanCPUNum;                // virtual CPUs
  std::string PlanBandwidth;             // plan value
  std::string PlanPortSpeed;             // plan value
  std::string AllowRebuild;              // written at creation
  std::string PlanIPTablesRules;         // written at creation
  std::string MACAddress;                // network card address, set at first start
  std::string ISO;                       // attached ISO image
  int VNCDisplay = 0;                    // VNC display number on the node
  std::string Boot;                      // boot order setting
  std::string Lang;                      // interface language
  int BlockEmail = 0;                    // mail blocking setting
  std::string SuspendedReason;           // why the VM is suspended
  std::string KVMPassword;               // VNC password, generated at start when empty
  std::string OSUser;                    // guest user name written by an install
  std::string ConsolePrivateKey;         // private key of the browser console
  std::string DriverDisk;                // guest disk driver
  std::string DriverNet;                 // guest network driver
  std::string IPv6Conf;                  // no behaviour in this system
  std::string ShutdownByUser;            // marks a shutdown the user asked for
  std::optional<std::string> TwoFactor;  // two-factor settings of the VM login
  int StatusARP = 0;                     // 1 when the guest answered on the network
  std::string BIOS;                      // firmware choice
  std::string Gateway;                   // IPv4 gateway
  std::string
      ResetPassword;        // a pending new guest password in the stored-secret form, cleared once handed to the guest
  int KVMEnabled = 0;       // hardware acceleration setting
  int BackupRetention = 0;  // backups kept, 30 by default
  std::string Description;  // free notes
  std::string BootMode;     // "auto" by default, or direct kernel boot
  std::string KernelPath;   // kernel for direct boot
  std::string InitrdPath;   // initial ramdisk for direct boot
  std::string Cmdline;      // kernel command line for direct boot
  std::optional<int> BWThrottleSpeedMbps;  // the VM's own throttle speed, overriding the plan's

  bool IsRunning() const { return Status == "running"; }
  bool IsStopped() const { return Status == "stopped"; }
  bool IsSuspended() const { return LoginStatus == "suspended"; }
};
constexpr auto Fields(std::type_identity<VM>) {
  return std::tuple{
      db::F("id", &VM::ID),
      db::F("vm_type", &VM::VMType),
      db::F("status", &VM::Status),
      db::F("username", &VM::Username),
      db::F("owner", &VM::Owner),
      db::F("login_status", &VM::LoginStatus),
      db::F("password", &VM::Password, db::kNoJSON),
      db::F("email", &VM::Email),
      db::F("created_at", &VM::CreatedAt),
      db::F("hostname", &VM::Hostname),
      db::F("template", &VM::Template),
      db::F("plan", &VM::Plan),
      db::F("plan_mod", &VM::PlanMod),
      db::F("ip_addresses", &VM::IPAddresses),
      db::F("node", &VM::Node),
      db::F("dns_resolvers", &VM::DNSResolvers),
      db::F("plan_disk_quota", &VM::PlanDiskQuota),
      db::F("plan_disk_speed", &VM::PlanDiskSpeed),
      db::F("plan_disk_iops", &VM::PlanDiskIOPS),
      db::F("plan_disk_inodes", &VM::PlanDiskInodes),
      db::F("plan_io_priority", &VM::PlanIOPriority),
      db::F("plan_memory", &VM::PlanMemory),
      db::F("plan_cpu_clock", &VM::PlanCPUClock),
      db::F("plan_cpu_ghz", &VM::PlanCPUGhz),
      db::F("plan_cpu_num", &VM::PlanCPUNum),
      db::F("plan_bandwidth", &VM::PlanBandwidth),
      db::F("plan_port_speed", &VM::PlanPortSpeed),
      db::F("allow_rebuild", &VM::AllowRebuild),
      db::F("plan_iptables_rules", &VM::PlanIPTablesRules),
      db::F("mac_address", &VM::MACAddress),
      db::F("iso", &VM::ISO),
      db::F("vnc_display", &VM::VNCDisplay),
      db::F("boot", &VM::Boot),
      db::F("lang", &VM::Lang),
      db::F("block_email", &VM::BlockEmail),
      db::F("suspended_reason", &VM::SuspendedReason),
      db::F("kvm_password", &VM::KVMPassword),
      db::F("os_user", &VM::OSUser),
      db::F("console_privatekey", &VM::ConsolePrivateKey, db::kNoJSON),
      db::F("driver_disk", &VM::DriverDisk),
      db::F("driver_net", &VM::DriverNet),
      db::F("ipv6_conf", &VM::IPv6Conf),
      db::F("shutdown_by_user", &VM::ShutdownByUser),
      db::F("two_factor", &VM::TwoFactor),
      db::F("status_arp", &VM::StatusARP),
      db::F("bios", &VM::BIOS),
      db::F("gateway", &VM::Gateway),
      db::F("reset_password", &VM::ResetPassword),
      db::F("kvm_enabled", &VM::KVMEnabled),
      db::F("backup_retention", &VM::BackupRetention),
      db::F("description", &VM::Description),
      db::F("boot_mode", &VM::BootMode),
      db::F("kernel_path", &VM::KernelPath),
      db::F("initrd_path", &VM::InitrdPath),
      db::F("cmdline", &VM::Cmdline),
      db::F("bw_throttle_speed_mbps", &VM::BWThrottleSpeedMbps),
  };
}

struct Node {
  int ID = 0;                    // row id
  std::string Hostname;          // the node's name in the panel, unique; every reference to a node uses it
  std::string IPAddress;         // node address
  std::string NodeType;          // kind of node; "qemu" marks a VM host for placement
  std::string DNS;               // resolvers
  std::string LoadAvg;           // last load average read from the node
  std::string SSHUser;           // SSH login
  std::string SSHPrivateKey;     // SSH private key in the stored-secret form
  std::string SSHPublicKey;      // SSH public key
  int SSHStatus = 0;             // 1 reachable, 0 not
  std::string TotalMem;          // memory of the node
  std::string TotalDisk;         // disk of the node
  int SSHPort = 0;               // SSH port
  int Enabled = 0;               // 1 when enabled
  std::string Pool;              // server pool name
  std::string IPAddressPublic;   // address the panel connects to
  std::string DiskPaths;         // storage locations of the node
  int Template = 0;              // the node's template group: 0 none, n the n-th row of `template_groups`
  std::string InterfacePublic;   // public network interface ("eth0" where empty)
  int BruteForceLimit = 0;       // no behaviour in this system
  int CPUNum = 0;                // CPU cores
  double CPUGhz = 0;             // CPU clock
  std::string CPUManufacturer;   // CPU vendor read from the node
  std::string CPUModel;          // CPU model read from the node
  int64_t DownSince = 0;         // time the node became unreachable, 0 while reachable
  bool HAEnable = false;         // no behaviour in this system
  int HATimeframe = 0;           // written at registration
  bool HAMM = false;             // written at registration
  std::string HAPool;            // no behaviour in this system
  bool MaintenanceMode = false;  // maintenance flag shown in the node list (column and key spelled "mantinencemode")
  bool SMARTCheck = false;       // SMART monitoring on
  int64_t Uptime = 0;            // node uptime
  int64_t IdleTime = 0;          // node idle time
  std::string NetDriver;         // no behaviour in this system
  std::string DiskDriver;        // no behaviour in this system
  int RAMAllocation = 0;     // memory reserved on the node; placement prefers the largest totalmem minus ram_allocation
  int ReloadSpeed = 0;       // template transfer setting
  std::string ArchivePath;   // directory of archive backups
  int ArchivePathValid = 0;  // 1 when the archive directory was found usable
  int MaxBackupAge = 0;      // written at registration
  bool PortFwd = false;      // port forwarding mode
  std::string PortFwdPrivateIP;            // private address for port forwarding
  int64_t SSLGenerated = 0;                // no behaviour in this system
  std::string AutoBackup;                  // automatic backup setting
  bool BackupCompress = false;             // no behaviour in this system
  std::string AutoStart;                   // automatic VM start setting of the node
  int64_t Installed = 0;                   // 0 not installed, 1 waiting for installation, else the installation time
  int CPUThreads = 0;                      // CPU threads
  int CPUSockets = 0;                      // CPU sockets
  bool KSM = false;                        // memory merging setting
  int SSLMode = 0;                         // certificate mode written at registration
  bool DHCP = false;                       // no behaviour in this system
  std::optional<std::string> TplGroup;     // no behaviour in this system
  std::string Secret;                      // the node's syslog token
  std::string IPv6Address;                 // node IPv6 address
  std::string DefaultGateway;              // no behaviour in this system
  std::string ISOPath;                     // ISO directory on the node
  int S3Configured = 0;                    // 1 when the node's S3 settings were found
  int BackupFullInterval = 0;              // full backup every this many backups, 15 by default
  std::string BackupBackend;               // "s3" by default; no other behaviour
  std::string CasEndpoint;                 // no behaviour in this system
  db::Blob SSHHostKey;                     // the node's pinned SSH host key
  std::string StatsToken;                  // the node's statistics token
  std::string Roles;                       // node roles
  std::string IncusClusterName;            // no behaviour in this system
  bool IncusClusterMember = false;         // no behaviour in this system
  bool IncomingUnmetered = false;          // incoming traffic is not counted
  std::optional<int> BWThrottleSpeedMbps;  // node-wide throttle speed
  std::string IncusClientCert;             // Incus proxy client certificate
  std::string IncusClientKey;              // its key
  std::string IncusServerCert;             // Incus proxy server certificate
  std::string IncusServerKey;              // its key
  std::string IncusClientFingerprint;      // client certificate fingerprint
  std::string IncusServerFingerprint;      // server certificate fingerprint
  int64_t IncusdLastSeen = 0;              // last successful Incus proxy probe
  std::string Arch;                        // node architecture

  // The ISO directory on the node, the standard one when none is set.
  std::string GetISOPath() const;
  bool IsEnabled() const { return Enabled == 1; }
  bool IsOnline() const { return SSHStatus == 1; }
};
constexpr auto Fields(std::type_identity<Node>) {
  return std::tuple{
      db::F("id", &Node::ID),
      db::F("hostname", &Node::Hostname),
      db::F("ip_address", &Node::IPAddress),
      db::F("node_type", &Node::NodeType),
      db::F("dns", &Node::DNS),
      db::F("loadavg", &Node::LoadAvg),
      db::F("ssh_user", &Node::SSHUser),
      db::F("ssh_privatekey", &Node::SSHPrivateKey, db::kNoJSON),
      db::F("ssh_publickey", &Node::SSHPublicKey),
      db::F("ssh_status", &Node::SSHStatus),
      db::F("totalmem", &Node::TotalMem),
      db::F("totaldisk", &Node::TotalDisk),
      db::F("ssh_port", &Node::SSHPort),
      db::F("enabled", &Node::Enabled),
      db::F("pool", &Node::Pool),
      db::F("ip_address_public", &Node::IPAddressPublic),
      db::F("diskpaths", &Node::DiskPaths),
      db::F("template", &Node::Template),
      db::F("interface_public", &Node::InterfacePublic),
      db::F("bruteforce_limit", &Node::BruteForceLimit),
      db::F("cpu_num", &Node::CPUNum),
      db::F("cpu_ghz", &Node::CPUGhz),
      db::F("cpu_manufacturer", &Node::CPUManufacturer),
      db::F("cpu_model", &Node::CPUModel),
      db::F("down_since", &Node::DownSince),
      db::F("ha_enable", &Node::HAEnable),
      db::F("ha_timeframe", &Node::HATimeframe),
      db::F("ha_mm", &Node::HAMM),
      db::F("ha_pool", &Node::HAPool),
      db::F("mantinencemode", &Node::MaintenanceMode),
      db::F("smart_check", &Node::SMARTCheck),
      db::F("uptime", &Node::Uptime),
      db::F("idletime", &Node::IdleTime),
      db::F("netdriver", &Node::NetDriver),
      db::F("diskdriver", &Node::DiskDriver),
      db::F("ram_allocation", &Node::RAMAllocation),
      db::F("reload_speed", &Node::ReloadSpeed),
      db::F("archive_path", &Node::ArchivePath),
      db::F("archive_path_valid", &Node::ArchivePathValid),
      db::F("max_backup_age", &Node::MaxBackupAge),
      db::F("portfwd", &Node::PortFwd),
      db::F("portfwd_private_ip", &Node::PortFwdPrivateIP),
      db::F("ssl_generated", &Node::SSLGenerated),
      db::F("auto_backup", &Node::AutoBackup),
      db::F("backup_compress", &Node::BackupCompress),
      db::F("auto_start", &Node::AutoStart),
      db::F("installed", &Node::Installed),
      db::F("cpu_threads", &Node::CPUThreads),
      db::F("cpu_sockets", &Node::CPUSockets),
      db::F("ksm", &Node::KSM),
      db::F("sslmode", &Node::SSLMode),
      db::F("dhcp", &Node::DHCP),
      db::F("tplgroup", &Node::TplGroup),
      db::F("secret", &Node::Secret, db::kNoJSON),
      db::F("ipv6_address", &Node::IPv6Address),
      db::F("default_gateway", &Node::DefaultGateway),
      db::F("iso_path", &Node::ISOPath),
      db::F("s3_configured", &Node::S3Configured),
      db::F("backup_full_interval", &Node::BackupFullInterval),
      db::F("backup_backend", &Node::BackupBackend),
      db::F("cas_endpoint", &Node::CasEndpoint),
      db::F("ssh_host_key", &Node::SSHHostKey),
      db::F("stats_token", &Node::StatsToken),
      db::F("roles", &Node::Roles),
      db::F("incus_cluster_name", &Node::IncusClusterName),
      db::F("incus_cluster_member", &Node::IncusClusterMember),
      db::F("incoming_unmetered", &Node::IncomingUnmetered),
      db::F("bw_throttle_speed_mbps", &Node::BWThrottleSpeedMbps),
      db::F("incus_client_cert", &Node::IncusClientCert, db::kNoJSON),
      db::F("incus_client_key", &Node::IncusClientKey, db::kNoJSON),
      db::F("incus_server_cert", &Node::IncusServerCert, db::kNoJSON),
      db::F("incus_server_key", &Node::IncusServerKey, db::kNoJSON),
      db::F("incus_client_fingerprint", &Node::IncusClientFingerprint),
      db::F("incus_server_fingerprint", &Node::IncusServerFingerprint),
      db::F("incusd_last_seen", &Node::IncusdLastSeen),
      db::F("arch", &Node::Arch),
  };
}

struct ImageRegistry {
  int64_t ID = 0;                     // row id
  std::optional<int64_t> ResellerID;  // owning reseller's account id; absent for a registry every account may use
  std::string Name;                   // unique registry name
  std::string URL;                    // registry address
  std::string Protocol;               // "docker" by default
  std::string Username;               // registry login
  std::string PasswordPlain;          // the clear password, only on input
  std::string PasswordCipher;         // the password in the stored-secret form
  bool Insecure = false;              // allow an unverified TLS certificate
  int64_t CreatedAt = 0;              // creation time
};
constexpr auto Fields(std::type_identity<ImageRegistry>) {
  return std::tuple{
      db::F("id", &ImageRegistry::ID),
      db::F("reseller_id", &ImageRegistry::ResellerID, db::kOmitEmpty),
      db::F("name", &ImageRegistry::Name),
      db::F("url", &ImageRegistry::URL),
      db::F("protocol", &ImageRegistry::Protocol),
      db::F("username", &ImageRegistry::Username, db::kOmitEmpty),
      db::F("password", &ImageRegistry::PasswordPlain, db::kOmitEmpty | db::kNoColumn),
      db::F("password_encrypted", &ImageRegistry::PasswordCipher, db::kNoJSON),
      db::F("insecure", &ImageRegistry::Insecure),
      db::F("created_at", &ImageRegistry::CreatedAt),
  };
}

// The default per-account ISO storage quota in bytes: the setting
// "default_iso_quota_gb" of the config table in GiB when it is a positive
// whole number, else 5 GiB. Never fails.
int64_t GetDefaultISOQuota();

}  // namespace models
