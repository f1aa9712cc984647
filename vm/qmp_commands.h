// The subcommands over a running VM's QMP socket, "/tmp/qmp/<user>.sock":
//   disk-eject <user> <disk path>   detach a hot-plugged disk (never the boot disk)
//   migrate-monitor <user>          one JSON status line a second until the migration ends
//   migrate-cancel <user>           cancel a running migration
// Messages go to standard output; a failure ends the run with status 1.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vm {

struct QMPOptions {
  std::string socket_dir = "/tmp/qmp";
  // disk-eject: QEMU finishes a device removal in the background, so the
  // backend is removed only after a pause, and the caller, which deletes the
  // disk next, gets control back only after another.
  std::chrono::milliseconds unplug_wait = std::chrono::seconds(2);
  std::chrono::milliseconds backend_wait = std::chrono::seconds(3);
  std::chrono::milliseconds poll_every = std::chrono::seconds(1);  // migrate-monitor
};

void DiskEject(const std::vector<std::string>& args, const QMPOptions& opt = {});
void MigrateMonitor(const std::vector<std::string>& args, const QMPOptions& opt = {});
void MigrateCancelCLI(const std::vector<std::string>& args, const QMPOptions& opt = {});

}  // namespace vm
