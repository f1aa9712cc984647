// A task's output as a node sends it: bytes cut into lines, then each line
// classified (stage marker, success, group id, percent). Lines must come out
// the same however the bytes were cut into reads.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "panel/services/tasks/protocol.h"

namespace {

std::vector<std::string> Split(std::string_view bytes, size_t cut, bool& ok) {
  tasks::LineSplitter s;
  std::vector<std::string> lines;
  ok = s.Feed(bytes.substr(0, cut), lines) && s.Feed(bytes.substr(cut), lines) && s.Finish(lines);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t cut = data[0] % size;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  cut = std::min(cut, bytes.size());

  bool whole_ok = false, cut_ok = false;
  auto whole = Split(bytes, bytes.size(), whole_ok);
  auto pieces = Split(bytes, cut, cut_ok);
  if (whole_ok != cut_ok || (whole_ok && whole != pieces)) std::abort();

  static const tasks::RunMarkers kMarkers{"TASK_START_abcdefghijklmnop", "TASK_COMPLETE_abcdefghijklmnop",
                                          "tavrinx-task-abcdefghijklmnop"};
  std::vector<std::string> stored;
  for (const auto& line : whole) {
    if (line.size() > tasks::kMaxLineBytes || line.find('\n') != std::string::npos) std::abort();
    (void)tasks::GroupFromLine(line, kMarkers);
    (void)tasks::IsStageMarker(line);
    (void)tasks::ToInt(line);
    stored.push_back(tasks::StoredLine(tasks::RewriteStderr(line), 2));
    stored.push_back(tasks::StoredLine(line, 1));
  }
  (void)tasks::HasSuccessLine(stored);
  (void)tasks::PlanStages(bytes.substr(0, cut), bytes.substr(cut), data[0] % 101);
  return 0;
}
