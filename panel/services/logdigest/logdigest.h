// The log digest: every line the panel logs also becomes a record of the
// syslog table (host "tavrinx", subsystem "tavrinx"), so the panel's own
// warnings and errors show in the syslog views beside the nodes' records.
// Lines still go to standard error first; queueing never waits, and a full
// writer queue sheds its oldest record. The panel's own lines are stored,
// never published live.
//
// Start and Stop swap the process logger's output under the digest's lock.
// Write runs under the logger's lock, from any thread that logs.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include "panel/services/syslog/message.h"
#include "panel/services/syslog/writer.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace logdigest {

// The severity the line's tags and words give (3 error, 4 warning, 7 debug,
// 2 critical, else 6).
int SeverityOf(std::string_view line);
// The component that begins a line once its date prefix is gone ("Syslog"
// of "2026/01/02 15:04:05 Syslog: Listening..."), else "tavrinx".
std::string AppNameOf(std::string_view line);
// The record of one logged line; nothing for a blank one.
std::optional<syslog::Message> RecordOf(std::string_view line, int64_t now);

// The logger's output while the digest runs.
class LogWriter {
 public:
  explicit LogWriter(syslog::Writer& writer, base::Clock clock = base::UnixNow)
      : writer_(writer), clock_(std::move(clock)) {}
  // Passes the line to standard error, then queues its record; answers
  // standard error's outcome.
  base::Result<size_t> Write(std::string_view line);

 private:
  syslog::Writer& writer_;
  base::Clock clock_;
};

class DigestManager {
 public:
  explicit DigestManager(syslog::Writer& writer) : writer_(writer) {}
  // Once running, a second Start does nothing.
  base::Status Start();
  // The logger writes to standard error again; "Log Digest: Stopped" is
  // logged there only.
  void Stop();

 private:
  syslog::Writer& writer_;
  std::mutex mu_;
  bool running_ = false;
};

// The process's digest, feeding the syslog receiver's writer.
DigestManager& GetManager();

}  // namespace logdigest
