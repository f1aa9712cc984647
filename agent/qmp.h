// A client of one VM's QEMU Machine Protocol socket: one JSON object per
// line each way, QEMU's greeting first, then capability negotiation, then
// commands, each answered by one reply with event lines mixed in. One client
// serves one run of a subcommand and is not shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace vm {

struct BlockDevice {
  std::string Device;
  std::string QDev;
  bool inserted = false;
  std::string File;   // "inserted"."file"
  std::string Node;   // "inserted"."node-name"
  std::string BNode;  // "inserted"."backing_file"
};

// What migrate-monitor prints once a second; absent values read as 0, false
// or empty text.
struct MigrateStatus {
  std::string status;
  int64_t ram_transferred = 0;
  int64_t ram_total = 0;
  int64_t ram_remaining = 0;
  int64_t ram_duplicate = 0;
  int64_t ram_normal_dirtied = 0;
  int64_t ram_normal_bytes = 0;
  bool compression = false;
  bool xbzrle_cache = false;
  int64_t setup_time = 0;
  int64_t expected_downtime = 0;
  int64_t downtime = 0;
  int64_t total_time = 0;
};

// Compact JSON, keys in the order the status is documented in.
std::string ToJSON(const MigrateStatus& s);

// Command arguments; every argument the agent sends is text.
using QMPArgs = std::vector<std::pair<std::string, std::string>>;

class QMPClient {
 public:
  // Connects, reads the greeting and negotiates capabilities, each step
  // within `limit`.
  static base::Result<std::unique_ptr<QMPClient>> Open(const std::string& socket_path,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Connects and reads the greeting, giving it in `greeting`; negotiates
  // nothing, for a caller that relays command lines of its own.
  static base::Result<std::unique_ptr<QMPClient>> Connect(const std::string& socket_path,
                                                          std::chrono::milliseconds limit, std::string* greeting);
  ~QMPClient();
  QMPClient(const QMPClient&) = delete;
  QMPClient& operator=(const QMPClient&) = delete;

  void Close();

  // One command line, written once; the first reply line that carries
  // "return" or "error" answers it, events before it are skipped. A reply's
  // error object becomes "<class>: <desc>".
  base::Status Execute(const std::string& command, const QMPArgs& args = {});
  // The same, giving the raw JSON text of "return".
  base::Result<std::string> ExecuteWithResponse(const std::string& command, const QMPArgs& args = {});

  // Writes one command line as it stands and gives every line read up to
  // and including its reply ("return" or "error"), events first.
  base::Result<std::vector<std::string>> Relay(std::string_view line);

  base::Result<std::vector<BlockDevice>> QueryBlock();
  // The first device whose inserted file is exactly `path`: its id ("device",
  // else "qdev") and its node name. Both empty when no device holds it.
  base::Result<std::pair<std::string, std::string>> FindDeviceByFile(const std::string& path);
  base::Result<MigrateStatus> QueryMigrate();

 private:
  explicit QMPClient(int fd, std::chrono::milliseconds limit) : fd_(fd), limit_(limit) {}
  // One line without its break; with a limit, waits at most that long.
  base::Result<std::string> ReadLine(bool limited);
  base::Result<std::string> ReadCommandResponse();

  int fd_ = -1;
  std::chrono::milliseconds limit_;  // per read and per write of a command
  std::string buf_;                  // bytes read past the last line
};

}  // namespace vm
