// The VM operations of the panel: power actions, password reset, creation,
// reinstallation and deletion. Each one checks its guards, writes the rows
// it owns, and queues one bash script as a "vm" task on the VM's node; the
// completion hook the task's description selects finishes the rows when the
// task ends (panel/services/tasks/descriptions.h).
//
// Every operation runs on the caller's thread and takes no lock: the guards
// read the VM row the caller loaded and the tasks table, so two requests at
// once can both pass them; the task engine then runs the VM's tasks one
// after another. Refusals come back before anything is written or queued.
// Fixed failures are the sentinels below, recognisable through wrapping.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/models/models.h"
#include "panel/services/tasks/protocol.h"
#include "pkg/base/error.h"

namespace vmops {

inline const base::Sentinel ErrVMNotFound{"vm not found", base::Kind::kNotFound};
inline const base::Sentinel ErrAlreadyRunning{"vm is already running", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrMigrating{"vm is being migrated and cannot be modified", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrTaskQueued{"unable to schedule task, there is another task in queue",
                                          base::Kind::kInvalidArgument};
inline const base::Sentinel ErrDatabase{"database error"};
// Carried by every refusal of a creation's request that has no sentinel of
// its own ("Invalid plan", "Username ... already exists"...).
inline const base::Sentinel ErrCreateRefused{"vm creation refused", base::Kind::kInvalidArgument};
// Carried by a creation's refusal of a name that an account, a group, a VM
// or a server has already.
inline const base::Sentinel ErrCreateNameTaken{"vm name taken", base::Kind::kAlreadyExists};
inline const base::Sentinel ErrPasswordLength{"password must be at least 8 characters long",
                                              base::Kind::kInvalidArgument};
inline const base::Sentinel ErrPasswordClasses{"password must contain letters, numbers, and special characters",
                                               base::Kind::kInvalidArgument};
inline const base::Sentinel ErrTemplateRequired{"template is required", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrTemplateNotAvailable{"template not available on this server",
                                                    base::Kind::kInvalidArgument};
inline const base::Sentinel ErrInvalidTemplate{"invalid template", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrNoOSDisk{"no os disk found for this vm", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrReinstallUnsupported{"reinstall only supported for lvmthin, flatfile, or qcow2 disks",
                                                    base::Kind::kInvalidArgument};
inline const base::Sentinel ErrInvalidDiskPath{"invalid disk path configuration", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrInvalidDiskID{"invalid disk id", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrDiskTooSmall{"the minimum size of a disk is 1 GB", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrOverQuota{"the resize would exceed the virtual server's disk quota",
                                         base::Kind::kInvalidArgument};
inline const base::Sentinel ErrDiskNotFound{"disk not found", base::Kind::kNotFound};
inline const base::Sentinel ErrSameSize{"new size is the same as current size", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrLocationRequired{"volume group and size are required", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrAddTooSmall{"size must be at least 1 gb", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrNodeNotFound{"server not found", base::Kind::kNotFound};
inline const base::Sentinel ErrInvalidLocation{"invalid volume group for this server", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrDeleteOSDisk{"cannot delete the os disk", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrMustBeStopped{"vm must be stopped to change os disk", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrNoIPs{"no IPs provided", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrIPNotExist{"ip address does not exist", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrIPInUse{"ip address is in use by another vm", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrIPNotAssigned{"ip address is not assigned to this vm", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrNotInList{"invalid ip: not in vm's address list", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrInvalidPoolID{"invalid pool id", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrPoolAssigned{"vm already has an assignment from this pool", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrBlockFormat{"invalid block format (expected ip/cidr)", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrNoBlock{"block does not exist", base::Kind::kNotFound};
inline const base::Sentinel ErrNotVMsBlock{"block does not belong to this vm", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrInvalidProtocol{"invalid protocol (must be TCP or UDP)", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrPortRange{"port must be a number between 1 and 65535", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrDstPortRange{"destination port must be a number between 1 and 65535",
                                            base::Kind::kInvalidArgument};
inline const base::Sentinel ErrNoPortForwarding{"this server does not allow port forwarding",
                                                base::Kind::kInvalidArgument};
inline const base::Sentinel ErrPortForwarded{"you have already forwarded this port on this vm",
                                             base::Kind::kAlreadyExists};
inline const base::Sentinel ErrPortInUse{"port is already in use on this server", base::Kind::kAlreadyExists};
// Wrapped with the protocol, the port and the node's service on it.
inline const base::Sentinel ErrPortServedByNode{"port is used by the server itself", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrVMNoIPs{"vm has no ip addresses assigned", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrSSHCommand{"ssh command failed"};
inline const base::Sentinel ErrNoPorts{"no ports provided", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrPortFormat{"invalid port format (expected PROTOCOL:PORT)", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrPortNotExist{"port does not exist", base::Kind::kNotFound};
inline const base::Sentinel ErrInvalidDeviceID{"invalid device id", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrPCINotFound{"pci device not found on this server", base::Kind::kNotFound};
inline const base::Sentinel ErrPCIAllocated{"pci device is already allocated to another vm",
                                            base::Kind::kAlreadyExists};
inline const base::Sentinel ErrInvalidAllocationID{"invalid allocation id", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrAllocationNotFound{"pci allocation not found for this vm", base::Kind::kNotFound};
inline const base::Sentinel ErrSameOwner{"owner is already set to the requested value", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrNoSuchUser{"username does not exist", base::Kind::kNotFound};
inline const base::Sentinel ErrOwnerNotManaged{"you may not give a vm to that account", base::Kind::kPermissionDenied};
inline const base::Sentinel ErrPlanRequired{"plan name is required", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrPlanNotFound{"plan not found", base::Kind::kNotFound};
inline const base::Sentinel ErrPlanNotOwned{"you do not own that resource plan", base::Kind::kPermissionDenied};
inline const base::Sentinel ErrPlanNotAllowed{"you may not choose a resource plan", base::Kind::kPermissionDenied};
inline const base::Sentinel ErrCustomPlan{"only an administrator may choose custom sizes",
                                          base::Kind::kPermissionDenied};
inline const base::Sentinel ErrInvalidISOPath{"invalid iso path", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrISOExtension{"file must have .iso extension", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrBootMode{"boot_mode must be one of: auto, bios, kernel", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrKernelRequired{"kernel_path is required when boot_mode = kernel",
                                              base::Kind::kInvalidArgument};
inline const base::Sentinel ErrKernelAbsolute{"kernel_path must be an absolute path (start with /)",
                                              base::Kind::kInvalidArgument};
inline const base::Sentinel ErrInitrdAbsolute{"initrd_path must be an absolute path when set",
                                              base::Kind::kInvalidArgument};
inline const base::Sentinel ErrKernelFolder{"kernel_path must lie in the node's kernel folder",
                                            base::Kind::kInvalidArgument};
inline const base::Sentinel ErrInitrdFolder{"initrd_path must lie in the node's kernel folder",
                                            base::Kind::kInvalidArgument};
inline const base::Sentinel ErrKernelBootTooLong{"kernel boot setting too long", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrInvalidSetting{"invalid setting", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrThrottleSpeed{"bw_throttle_speed_mbps must be a positive integer or empty",
                                             base::Kind::kInvalidArgument};
inline const base::Sentinel ErrPowerReset{"failed to press power reset button", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrOwnerLimit{"the owner's plan limit does not allow this", base::Kind::kInvalidArgument};

// ---- shared steps ----

// A blocking task of the VM still waiting ("Scheduled" or "Pending"); a
// running one does not count.
base::Result<bool> HasBlockingTask(const std::string& vm);
// The account owning the VM; ErrVMNotFound when there is no such VM.
base::Result<std::string> GetOwner(const std::string& vm);
// Failures of these three are logged, never returned: the operation goes on.
void ResetARPForStart(const std::string& vm);
void ClearShutdownByUser(const std::string& vm);
void MarkShutdownByUser(const std::string& vm, const std::string& mark);
// One logs_vmaction row; task_id 0 stores none. Failures are logged.
void AuditLog(const std::string& vm, const std::string& action, int64_t task_id);

// ---- power actions (vm null: ErrVMNotFound) ----

base::Result<models::Task> Start(const models::VM* vm);
// power_off kills the guest at once instead of asking it to power down.
base::Result<models::Task> Stop(const models::VM* vm, bool power_off);
base::Result<models::Task> Reboot(const models::VM* vm);
// Hands the new password to the guest through its configuration disk on
// the next start, which the queued task performs.
base::Result<models::Task> ResetPassword(const models::VM* vm, const std::string& password);

struct StoredPassword {
  std::string text;     // the clear text, when it can be shown
  bool hashed = false;  // only a one-way hash is stored
};
base::Result<StoredPassword> GetPassword(const models::VM* vm);

// Starts the VM vm of node again after its process vanished (the node
// monitor's restart of crashed VMs).
base::Status RestartCrashed(const std::string& node, const std::string& vm);

// ---- creation ----

struct CreateParams {
  std::optional<models::User> User;
  std::string Username;
  int Quantity = 1;
  std::string Plan;  // a plan name, or "-custom-" for the three values below
  int Memory = 0;     // MB
  int DiskQuota = 0;  // GB
  int CPUNum = 0;
  std::string Node;  // a host name, or "(Automatic)" to pick one of Pool
  std::string Pool;
  std::string Type;
  std::string Template;  // empty: a blank disk
  std::string Password, Email, Hostname;
};

struct CreateResult {
  std::string Username;
  models::Task Task;
};

// Creates Quantity VMs (at most 50) named Username or Username_1..n, each
// with its rows, an IPv4 address and an IPv6 block when a pool serves the
// node, and one task that makes its disk and starts it. A failure returns
// only the error; the VMs made before it stay. Only an account that may
// create resources may create ("access denied" otherwise); the plan is one
// ChangePlan would let the caller choose, custom sizes are an admin's, a
// reseller's new VMs must fit its VM, memory and disk limits, and the node
// must be in a server pool the caller may use (acl::MayUsePool).
// A refusal of what was asked carries ErrCreateRefused (or the refusing
// guard's own sentinel); a failed database step carries ErrDatabase, its
// text kept where the refusal and the failure share one ("Invalid plan").
base::Result<std::vector<CreateResult>> Create(CreateParams p);

// The quantity form value: a decimal integer above 0, else 1.
int ParseCreateQuantity(std::string_view text);

// The settings a template carries as JSON (absent keys: empty or 0).
struct TemplateSettings {
  std::string Bios, DriverNet, DriverDisk, User;
  int64_t DiskSize = 0;  // bytes
};
base::Result<TemplateSettings> ParseTemplateSettings(std::string_view json);

// ---- reinstallation ----

struct InstallResult {
  models::Task Task;
  std::string DataDiskFile;  // the kept old system disk's new name; empty when removed
  int64_t FinalDiskSizeMB = 0;
};
base::Result<InstallResult> Install(const models::VM* vm, const std::string& tmpl, const std::string& password,
                                    bool keep_old_disk);

// ---- deletion ----

// Queues the script that removes the VM from its node; the task's
// completion hook removes its rows, whatever the task's outcome.
base::Result<models::Task> Delete(const models::VM* vm);

// ---- disks ----

base::Result<models::Task> DiskResize(const models::VM* vm, int64_t disk_id, int64_t new_mb);
struct DiskAddResult {
  models::Task Task;
  int64_t DiskID = 0;
};
// The new data disk goes to location, which must be one of the node's.
base::Result<DiskAddResult> DiskAdd(const models::VM* vm, const std::string& location, int64_t gb);
// The row stays until the task's completion hook removes it.
base::Result<models::Task> DiskDelete(const models::VM* vm, int64_t disk_id);
// Only rows change: the disk becomes the VM's one system disk.
base::Status DiskSetOS(const models::VM* vm, int64_t disk_id);

// ---- addresses ----
// IPv4 changes reach the node as host routes through direct node commands;
// an unreachable node never fails them (see each one). IPv6 blocks are rows
// only, set up by the VM's next start.

struct IPv4AvailableEntry {
  std::string ip, pool;  // the address, its pool's name
};
// The free addresses of every pool serving the VM's node.
base::Result<std::vector<IPv4AvailableEntry>> ListIPv4Available(const models::VM* vm);

struct IPv4AddResult {
  std::string NewIPList;
};
// Every address is checked before the first is assigned; a failed route
// command is only logged.
base::Result<IPv4AddResult> IPv4Add(const models::VM* vm, const std::vector<std::string>& ips);

struct IPv4DelResult {
  std::string NewIPList;
  std::vector<std::string> RemovedIPs, FailedIPs;  // freed; kept because the node kept its route
};
base::Result<IPv4DelResult> IPv4Del(const models::VM* vm, const std::vector<std::string>& ips);
base::Status IPv4Primary(const models::VM* vm, const std::string& ip);

// The VM's assigned addresses as its address list: current's first entry
// stays first while it is assigned; the rest in table order.
base::Result<std::string> BuildVMIPv4List(const std::string& vm, const std::string& current);
base::Result<std::string> BuildVMIPv4ListWithPrimary(const std::string& vm, const std::string& primary);

// A block row as column name -> value.
using IPv6Block = std::map<std::string, std::string>;
struct IPv6Result {
  std::vector<IPv6Block> Blocks;  // the VM's blocks after the change
};
// A block of the pool of the VM's own, at most one per pool.
base::Result<IPv6Result> IPv6Add(const models::VM* vm, int64_t pool_id);
// blocks: "ip/cidr" texts; those removed before a failure stay removed.
base::Result<IPv6Result> IPv6Del(const models::VM* vm, const std::vector<std::string>& blocks);
base::Result<std::vector<IPv6Block>> ListIPv6Blocks(const std::string& vm);

// ---- port forwards ----
// A forward takes effect on the node at once, in the chain every start of
// the VM fills again; its row stays when the node cannot be reached.

struct PortForward {
  std::string proto;  // "TCP" or "UDP"
  int64_t port = 0;   // the node's port
  int64_t dst = 0;    // the VM's port
};
struct PortAddResult {
  std::vector<PortForward> Ports;  // the VM's forwards after the change
};
using PortDelResult = PortAddResult;
base::Result<PortAddResult> PortAdd(const models::VM* vm, const std::string& proto, int64_t port, int64_t dst);
// ports: "PROTOCOL:PORT" texts, the protocol as stored (upper-case); those
// removed before a failure stay removed.
base::Result<PortDelResult> PortDel(const models::VM* vm, const std::vector<std::string>& ports);
// The first non-blank entry of a comma-separated address list, trimmed.
std::string FirstIP(std::string_view list);
base::Result<std::vector<PortForward>> ListPorts(const std::string& vm);

// ---- PCI passthrough ----
// Rows only: the VM gains or loses the device at its next start.

// Every device of the VM's node by PCI address, with the VM holding it as
// caller may be shown it (acl::ShownDeviceHolder).
base::Result<std::vector<models::PCIDevice>> ListPCIAvailable(const models::VM* vm, const models::User& caller);
struct PCIAttachResult {
  bool RebootRequired = false;  // the VM runs and sees the change only after a restart
};
using PCIDetachResult = PCIAttachResult;
// The refusal of a device held already names the holder as caller may be
// shown it.
base::Result<PCIAttachResult> PCIAttach(const models::VM* vm, int64_t device_id, const models::User& caller);
base::Result<PCIDetachResult> PCIDetach(const models::VM* vm, int64_t allocation_id);

// ---- owner and plan ----

// Gives the VM to the account owner. A caller who is not an admin gives it
// only to an account it manages (acl::MayManageAccount), and only within
// that account's VM, memory and disk limits.
base::Status ChangeOwner(const models::VM* vm, const std::string& owner, const models::User& caller);
// Copies the plan's limits into the VM's row; they act from the next start.
// A caller who may not create resources may not choose a plan at all; one
// who may chooses only among its own plans (plans::Owns), and the VM's
// owner's limits must hold the new plan in place of the old; an admin any.
base::Status ChangePlan(const models::VM* vm, const std::string& plan, bool is_admin, bool can_create,
                        const std::string& caller);

// ---- settings, reset and suspension ----

// Writes one column of the VM's row, the name one of a fixed list; an
// empty bw_throttle_speed_mbps clears the VM's own throttle speed.
base::Status SaveSetting(const models::VM* vm, const std::string& name, const std::string& value);
// The guest's reset button through its QMP socket on the node; no row and
// no audit row change.
base::Status PowerReset(const models::VM* vm);
// Locks and unlocks the VM's own login; neither looks at the current state.
base::Status Suspend(const models::VM* vm, const std::string& reason);
base::Status Unsuspend(const models::VM* vm);

// ---- what the edit dialogs offer ----

struct IPv6PoolOffer {
  int64_t ID = 0;    // the pool's id
  std::string Desc;  // the choice's label
};
// The IPv6 pools serving the VM's node, by pool name, each labelled with
// the blocks it hands out.
base::Result<std::vector<IPv6PoolOffer>> ListIPv6PoolOffers(const models::VM& vm);
// The nodes row of that host name.
base::Result<models::Node> NodeByHostname(const std::string& hostname);

// ---- the owner's plan limits ----
// What an addition may not take beyond the limits of the account owning
// the VM: IPv4 addresses and IPv6 blocks over all its VMs, and disk space
// within the VM's own quota. A limit that is not a number sets none.
// ErrOwnerLimit, wrapped with the limit, when the addition would pass it.
base::Status CheckIPv4Limit(const models::VM& vm, size_t adding);
base::Status CheckIPv6Limit(const models::VM& vm);
base::Status CheckDiskLimit(const models::VM& vm, int64_t adding_gb);

// ---- ISO media and kernel boot ----

// The ISO name rule: a file of the node's ISO directory or of one folder
// in it, ending in ".iso".
base::Status ValidateISOFile(std::string_view name);
struct ISOUpdateResult {
  std::string ISOString;  // the stored list
};
// Stores the list (blank names dropped); a running VM's CD-ROMs follow at
// once where its drives allow, best effort.
base::Result<ISOUpdateResult> ISOUpdate(const models::VM* vm, const std::vector<std::string>& isos);
// Makes CD-ROM drive k of the running VM hold the image at place k of next
// instead of current, through its QMP socket, in one node command whose
// replies are not read.
base::Status RunQMPHotChange(const models::VM& vm, const std::vector<std::string>& current,
                             const std::vector<std::string>& next);

// The folder of a node from which a VM may boot a kernel and initrd directly.
inline constexpr std::string_view kKernelFolder = "/var/lib/tavrinx/kernels";
struct KernelBootResult {
  std::string BootMode, KernelPath, InitrdPath, Cmdline;
};
base::Result<KernelBootResult> KernelBoot(const models::VM* vm, const std::string& mode, const std::string& kernel,
                                          const std::string& initrd, const std::string& cmdline);
base::Result<KernelBootResult> ValidateKernelBoot(const std::string& mode, const std::string& kernel,
                                                  const std::string& initrd, const std::string& cmdline);

// ---- notes and tags ----

// The failed step of ReplaceTags, marked on its error beside the cause.
inline const base::Sentinel ErrTagsBegin{"start transaction"};
inline const base::Sentinel ErrTagsClear{"clear tags"};
inline const base::Sentinel ErrTagsInsert{"insert tags"};
inline const base::Sentinel ErrTagsCommit{"commit transaction"};

// The VM's free-text notes; ErrVMNotFound when there is no such VM.
base::Result<std::string> LoadNotes(const std::string& vm);
base::Status SaveNotes(const std::string& vm, const std::string& text);
// The VM's tags in ascending byte order.
base::Result<std::vector<std::string>> ListTags(const std::string& vm);
// Replaces the VM's whole tag set in one transaction: the old set stays
// unless the new one is stored completely. tags are stored as given, one
// time stamp for all.
base::Status ReplaceTags(const std::string& vm, const std::vector<std::string>& tags);

}  // namespace vmops
