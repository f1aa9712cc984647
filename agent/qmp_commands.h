// The subcommands over a running VM's QMP socket, "/tmp/qmp/<user>.sock":
//   disk-eject <user> <disk path>   detach a hot-plugged disk (never the boot disk)
//   migrate-monitor <user>          one JSON status line a second until the migration ends
//   migrate-cancel <user>           cancel a running migration
//   qmp <socket path>               the node scripts' own command lines, one at a time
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
  // qmp: the wait for the greeting and for each answer. A start on a busy
  // node keeps QEMU's main loop from answering for seconds.
  std::chrono::milliseconds answer_wait = std::chrono::seconds(30);
};

void DiskEject(const std::vector<std::string>& args, const QMPOptions& opt = {});
void MigrateMonitor(const std::vector<std::string>& args, const QMPOptions& opt = {});
void MigrateCancelCLI(const std::vector<std::string>& args, const QMPOptions& opt = {});
// Relays the command lines read on standard input to the socket and prints
// the greeting and every line QEMU sends back. A line is written only once
// the one before it was answered and the socket is closed only after the
// last answer: QEMU drops the commands it has not yet run when its client
// hangs up, which a relay that writes all and closes loses on a busy node.
// Status 1 when the socket cannot be reached or an answer does not come.
void QMPRelay(const std::vector<std::string>& args, const QMPOptions& opt = {});

}  // namespace vm
