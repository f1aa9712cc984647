/*
 * Implements the QMP subcommands, each opening its own client on one VM's socket, sending a short
 * sequence of commands and ending with a message on standard output. The socket path is built from
 * the options' folder and the user name; disk-eject, migrate-monitor and migrate-cancel use Open,
 * which negotiates capabilities, while the relay uses Connect and passes the caller's lines
 * through as they are. Failures go through Exit, so the process ends right after its message,
 * without unwinding.
 */
#include "agent/qmp_commands.h"

#include <fmt/core.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "agent/agent.h"
#include "agent/output.h"
#include "agent/qmp.h"

namespace vm {
namespace {

// std::_Exit runs no destructors or atexit handlers, so nothing a caller writes after a call to
// this runs.
[[noreturn]] void Exit(std::string_view text, int status) {
  Print(text);
  std::_Exit(status);
}

// QEMU's own error texts quote names, so the text is escaped to keep the
// line JSON.
std::string ErrorJSON(const std::string& text) {
  // boost escapes quotes and backslashes inside the value, so a message such as Device 'x' not
  // found stays one valid JSON object.
  boost::json::object o;
  o["error"] = text;
  return boost::json::serialize(o);
}

// For user vm101 and the default folder this gives /tmp/qmp/vm101.sock; each caller takes the user
// from UserNameArg first.
std::string Socket(const QMPOptions& opt, const std::string& user) { return opt.socket_dir + "/" + user + ".sock"; }

}  // namespace

void DiskEject(const std::vector<std::string>& args, const QMPOptions& opt) {
  // The tests show that fewer than two arguments end the run here with the usage text, so args[1]
  // is read only once both are present.
  std::string user = UserNameArg(args, 2, "Usage: vm disk-eject <username> <disk_path>");
  auto qmp = QMPClient::Open(Socket(opt, user));
  if (!qmp) Exit(fmt::format("Failed to connect to QMP: {}\n", qmp.error().message()), 1);
  auto found = (*qmp)->FindDeviceByFile(args[1]);
  if (!found) Exit(fmt::format("Failed to find device: {}\n", found.error().message()), 1);
  auto [id, node] = *found;
  // A path that no device holds is not a failure: the run ends with status 0.
  if (id.empty()) Exit("Disk not found in VM\n", 0);
  // The disks the VM was started with sit on the machine's own buses and
  // cannot leave a running VM.
  if (id.starts_with("/machine/") || id.starts_with("virtio"))
    Exit("Cannot eject boot disk - VM must be stopped first\n", 1);
  // The id is the device's "device" name when set, else its "qdev"; the test's disk2, for example,
  // comes from qdev because its device name is empty.
  if (auto st = (*qmp)->Execute("device_del", {{"id", id}}); !st)
    Exit(fmt::format("Failed to remove device: {}\n", st.error().message()), 1);
  std::this_thread::sleep_for(opt.unplug_wait);
  // A device with no node name leaves no backend to remove. A failure here only warns and the
  // status stays 0, because the device itself is already gone.
  if (!node.empty()) {
    if (auto st = (*qmp)->Execute("blockdev-del", {{"node-name", node}}); !st)
      Print(fmt::format("Warning: failed to remove block backend: {}\n", st.error().message()));
  }
  std::this_thread::sleep_for(opt.backend_wait);
  Print("Disk ejected from VM\n");
  (*qmp)->Close();
}

void MigrateMonitor(const std::vector<std::string>& args, const QMPOptions& opt) {
  std::string user = UserNameArg(args, 1, "Usage: vm migrate-monitor <username>");
  auto qmp = QMPClient::Open(Socket(opt, user));
  if (!qmp) Exit(ErrorJSON("failed to connect to QMP: " + qmp.error().message()), 1);
  // Polls until the status is one of the three end states or a query fails. Any other status, the
  // empty one included, keeps the loop going. A failed query prints its error as JSON and still
  // ends with status 0.
  for (;;) {
    auto s = (*qmp)->QueryMigrate();
    if (!s) {
      Print(ErrorJSON("query failed: " + s.error().message()));
      break;
    }
    Print(ToJSON(*s) + "\n");
    if (s->status == "completed" || s->status == "failed" || s->status == "cancelled") break;
    std::this_thread::sleep_for(opt.poll_every);
  }
  (*qmp)->Close();
}

void MigrateCancelCLI(const std::vector<std::string>& args, const QMPOptions& opt) {
  std::string user = UserNameArg(args, 1, "Usage: vm migrate-cancel <username>");
  auto qmp = QMPClient::Open(Socket(opt, user));
  if (!qmp) Exit(fmt::format("Failed to connect to QMP: {}\n", qmp.error().message()), 1);
  if (auto st = (*qmp)->Execute("migrate_cancel"); !st)
    Exit(fmt::format("Failed to cancel migration: {}\n", st.error().message()), 1);
  Print("Migration cancelled\n");
  (*qmp)->Close();
}

void QMPRelay(const std::vector<std::string>& args, const QMPOptions& opt) {
  // Takes exactly one non-empty argument, the socket path itself rather than a user name. Unlike
  // the other subcommands, usage and failure texts go to standard error here.
  if (args.size() != 1 || args[0].empty()) {
    fmt::print(stderr, "Usage: vm qmp <socket path>\n");
    std::_Exit(1);
  }
  auto fail = [](const base::Error& e) {
    fmt::print(stderr, "vm qmp: {}\n", e.message());
    std::_Exit(1);
  };
  std::string greeting;
  // Connect rather than Open, because the caller's lines carry their own qmp_capabilities;
  // negotiating here as well would send it twice.
  auto qmp = QMPClient::Connect(args[0], opt.answer_wait, &greeting);
  if (!qmp) fail(qmp.error());
  Print(greeting + "\n");
  for (std::string line; std::getline(std::cin, line);) {
    // Lines holding only spaces, tabs or carriage returns are skipped, so no empty command is
    // written and then waited on.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto read = (*qmp)->Relay(line);
    // A read timeout or a lost socket ends the run with status 1. An error reply from QEMU counts
    // as an answer and is printed like any other.
    if (!read) fail(read.error());
    std::string text;
    // Relay gives the lines without their breaks, events first and the answer last, so each one
    // gets its own break back here.
    for (const auto& l : *read) text += l + "\n";
    Print(text);
  }
  (*qmp)->Close();
}

}  // namespace vm
