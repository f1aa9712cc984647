#include "pkg/base/log.h"

#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace base {
namespace {

struct Logger {
  std::mutex mu;
  bool capture = false;
  std::vector<std::string> captured;
  std::shared_ptr<spdlog::logger> out;

  Logger() {
    out = spdlog::stderr_logger_mt("moxel");
    out->set_pattern("%Y/%m/%d %H:%M:%S %v");
    out->flush_on(spdlog::level::info);
  }
};

Logger& Get() {
  static Logger* l = new Logger();  // never destroyed: threads log during exit
  return *l;
}

}  // namespace

void LogLine(std::string_view text) {
  Logger& l = Get();
  {
    std::lock_guard lock(l.mu);
    if (l.capture) {
      l.captured.emplace_back(text);
      return;
    }
  }
  l.out->info("{}", text);
}

void CaptureLog(bool on) {
  Logger& l = Get();
  std::lock_guard lock(l.mu);
  l.capture = on;
  l.captured.clear();
}

std::vector<std::string> CapturedLog() {
  Logger& l = Get();
  std::lock_guard lock(l.mu);
  return std::exchange(l.captured, {});
}

}  // namespace base
