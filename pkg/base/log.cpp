/*
 * Sends every log line through one spdlog logger whose single sink formats it with the timestamp
 * pattern. The sink then passes the line to the installed LogOutput, or to descriptor 2 when none
 * is set. While capture is on, LogLine stores the raw text under Logger::mu and skips the logger,
 * so captured lines carry no timestamp.
 */
#include "pkg/base/log.h"
#include "pkg/base/log_output.h"

#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

namespace base {
namespace {

// Loops over partial writes; an error or a zero-byte write drops the rest of the line.
void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(2, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// Formats as the logger's pattern says and hands each line to the output.
class OutputSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // base_sink holds mutex_ while it calls sink_it_, so swapping the output here never overlaps a
  // line being written.
  void Set(LogOutput out) {
    std::lock_guard lock(mutex_);
    out_ = std::move(out);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string_view line(buf.data(), buf.size());
    if (out_)
      out_(line);
    else
      WriteStderr(line);
  }
  void flush_() override {}

 private:
  LogOutput out_;
};

struct Logger {
  std::mutex mu;
  bool capture = false;
  std::vector<std::string> captured;
  std::shared_ptr<OutputSink> sink = std::make_shared<OutputSink>();
  std::shared_ptr<spdlog::logger> out;

  Logger() {
    out = std::make_shared<spdlog::logger>("moxel", sink);
    out->set_pattern("%Y/%m/%d %H:%M:%S %v");
    // Each info-level line, the level LogLine uses, is flushed; flush_ has nothing buffered of its
    // own.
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

void SetLogOutput(LogOutput output) { Get().sink->Set(std::move(output)); }

// Turning capture either on or off discards any lines not yet collected.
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
