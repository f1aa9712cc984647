/*
 * Turns each logged line into a syslog record while still writing it to standard error. SeverityOf
 * and AppNameOf classify a line by its text, and RecordOf fills in the fixed fields.
 * LogWriter::Write does the stderr write, then queues the record. DigestManager installs a shared
 * LogWriter as the process logger's output on Start and removes it on Stop.
 */
#include "panel/services/logdigest/logdigest.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "panel/services/syslog/server.h"
#include "pkg/base/log.h"
#include "pkg/base/log_output.h"
#include "pkg/base/strings.h"

namespace logdigest {
namespace {

bool Contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// "2006/01/02 15:04:05 ", the prefix the logger puts before every line.
std::string_view WithoutDate(std::string_view s) {
  // Each 'd' must be an ASCII digit and every other character must match exactly; input that is
  // shorter or differs in shape is returned unchanged.
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (s.size() < kShape.size()) return s;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return s;
  }
  return s.substr(kShape.size());
}

}  // namespace

// The checks run in this order and the first match wins, so a line with both FATAL and [ERROR] is
// 3, and [DEBUG] with "Warning:" is 4.
int SeverityOf(std::string_view line) {
  if (Contains(line, "[ERROR]") || Contains(line, "error:") || Contains(line, "Error:")) return 3;
  if (Contains(line, "[WARN]") || Contains(line, "warning:") || Contains(line, "Warning:")) return 4;
  if (Contains(line, "[DEBUG]")) return 7;
  if (Contains(line, "[CRITICAL]") || Contains(line, "FATAL")) return 2;
  return 6;
}

std::string AppNameOf(std::string_view line) {
  // The time of day holds colons too: without its prefix the first colon
  // is the one after the component.
  std::string_view text = base::TrimView(WithoutDate(base::TrimView(line)));
  size_t colon = text.find(':');
  // A colon at index 0, no colon, or one past index 24 means there is no component, so the default
  // name is used.
  if (colon == std::string_view::npos || colon < 1 || colon > 24) return "tavrinx";
  std::string_view before = base::TrimView(text.substr(0, colon));
  // Only the last word before the colon is kept: "Tasks Manager:" gives "Manager".
  if (size_t space = before.rfind(' '); space != std::string_view::npos) before.remove_prefix(space + 1);
  return before.empty() ? "tavrinx" : std::string(before);
}

std::optional<syslog::Message> RecordOf(std::string_view line, int64_t now) {
  std::string_view text = base::TrimView(line);
  if (text.empty()) return std::nullopt;
  syslog::Message m;
  m.Time = now;
  m.ServerID = 0;
  m.Hostname = "tavrinx";
  m.Facility = 3;
  m.Severity = SeverityOf(text);
  m.AppName = AppNameOf(text);
  m.Message = std::string(text);
  m.Subsystem = syslog::kSubsystemTavrinx;
  return m;
}

base::Result<size_t> LogWriter::Write(std::string_view line) {
  base::Result<size_t> written = line.size();
  // Loops because write may take only part of the line. EINTR retries; a zero or negative result
  // stops the loop and records the failure.
  for (std::string_view rest = line; !rest.empty();) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = base::Fail("write stderr: {}", std::strerror(errno));
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The record is queued even when the stderr write failed.
  if (auto m = RecordOf(line, clock_())) writer_.Queue(std::move(*m));
  return written;
}

base::Status DigestManager::Start() {
  std::lock_guard lock(mu_);
  if (running_) return {};
  running_ = true;
  // Held by a shared_ptr inside the logger's callback, so the writer lives as long as the logger
  // keeps that callback.
  auto out = std::make_shared<LogWriter>(writer_);
  base::SetLogOutput([out](std::string_view line) { (void)out->Write(line); });
  return {};
}

void DigestManager::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
  }
  // The output is reset after the lock is released, so mu_ guards only running_ here.
  base::SetLogOutput({});
  base::Logf("Log Digest: Stopped");
}

DigestManager& GetManager() {
  static DigestManager* m = new DigestManager(syslog::GetServer().GetWriter());  // lives as long as the logger may call it
  return *m;
}

}  // namespace logdigest
