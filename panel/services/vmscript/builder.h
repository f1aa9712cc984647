// QEMUBuilder turns a VM's rows into the bash script that starts it on its
// node as a task: host tuning, huge pages, firmware, disk activation, the
// configuration disk, the QEMU command line, and then the VM's network,
// firewall, traffic shaping, IPv6, serial console logger and port forwards.
//
// A builder is made for one script and used once by one thread. Building
// fills in the VM's missing MAC address, VNC password and VNC display and
// clears shutdown_by_user and a handed-over reset password, in the database
// at build time; database failures are logged and never stop the build.
//
// The VNC password and a waiting root password are no part of the script
// text: the builder lists them in Secrets, and the task hands them to the
// script on its standard input (tasks/protocol.h).
//
// The script relies on the task engine's prelude (taskFail, taskWarn) and on
// node-side names derived from the VM's user name u that the node agent
// finds again: the QEMU process "-name u", /tmp/qmp/u.sock,
// /tmp/console/u.sock and the tap device "tap.<u sanitised>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "panel/models/models.h"
#include "panel/services/tasks/protocol.h"

namespace vmscript {

// The names of the secrets a start script reads.
inline constexpr std::string_view kVNCPasswordSecret = "VNC_PASSWORD";
inline constexpr std::string_view kRootPasswordSecret = "ROOT_PASSWORD";

struct PCIAllocation {
  std::string pci_address, vendor_id, device_id;
};

class QEMUBuilder {
 public:
  // Loads the VM's disks ordered by location, then file name.
  QEMUBuilder(models::VM vm, models::Node node);

  std::string BuildStartCommand();

  models::VM VM;
  models::Node Node;
  // What the script built last reads on its standard input.
  tasks::TaskSecrets Secrets;
  // A disk's place in this list, from 1, is its number and boot index.
  std::vector<models::VMDisk> Disks;

 private:
  void Stage(const std::string& name);
  void AddHugePages();
  void AddUEFIConfig();
  void ActivateDisks();
  void AllocateVNCDisplay();
  void PrepareConfigDisk();
  void WriteConfigFiles();
  void BuildQEMUCommand();
  void AddDiskConfiguration();
  void AddPCIPassthrough(const std::vector<PCIAllocation>& devices);
  void AddKernelBoot();
  void SetVNCPassword();
  void AddCPUPinning();
  std::string BuildCgroupCommand();
  void ConfigureNetwork(const std::string& tap);
  void ConfigureIPv4Routing(const std::string& tap);
  void ConfigureIPTables(const std::string& tap);
  std::string BuildPortSpeedCommand();
  void ConfigureIPv6();
  void ConfigureSerialConsole();
  void ConfigurePortForwarding();

  bool UEFI() const { return VM.BIOS == "UEFI"; }
  bool KernelBoot() const { return VM.BootMode == "kernel" && !VM.KernelPath.empty(); }
  // The node's public interface, "eth0" where none is stored.
  std::string PublicInterface() const { return Node.InterfacePublic.empty() ? "eth0" : Node.InterfacePublic; }

  std::string cmd_;
};

// The device or file path of a disk; empty for rbd and for an lvm or
// lvmthin location without a path.
std::string GetDiskPath(const models::VMDisk& disk);

// Removes every DNAT rule of the node's forwarding chain for the protocol
// and port, whichever VM address it was made for.
std::string ForwardDelCommand(std::string_view proto, int64_t port);

// Only 0-9, A-Z, a-z and "_" are kept.
std::string SanitizeIdentifier(std::string_view text);

// The leading integer of the trimmed text; 1024 (MiB) and 1 (vCPU) when
// there is none or it is not above 0.
int ParseMemory(std::string_view text);
int ParseCPUNum(std::string_view text);

// The host name the guest reads from its configuration disk.
std::string ConfigHostname(const models::VM& vm);

}  // namespace vmscript
