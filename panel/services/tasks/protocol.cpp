/*
 * Builds the shell text a task runs on its node and reads back what that run prints. Random
 * markers bracket the script and tag the line that carries its process group. WrapScript reads the
 * secrets that SecretInput formats from fd 3 before the script body runs. RemoteCommand pipes the
 * wrapped text base64-encoded into a new session, and KillCommand ends that session's group. On
 * the way back, output bytes become lines; the group id, stage markers and success line are picked
 * out of them, and PlanStages splits 100 percent among the stages.
 */
#include "panel/services/tasks/protocol.h"

#include <cctype>

#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace tasks {

// Values 0 to 207 are 4 × 52, so each letter gets exactly four byte values; for example v = 60
// gives 60 % 52 = 8, the letter 'i'. If RandomBytes fails, that position keeps 'a'.
std::string RandStringRunes(size_t n) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out(n, 'a');
  for (size_t i = 0; i < n; ++i) {
    // Rejection sampling keeps the 52 letters uniform.
    while (true) {
      auto b = crypto::RandomBytes(1);
      if (!b) break;
      unsigned char v = static_cast<unsigned char>((*b)[0]);
      if (v < 208) {
        out[i] = kLetters[v % 52];
        break;
      }
    }
  }
  return out;
}

RunMarkers NewRunMarkers() {
  return RunMarkers{std::string(kStartMarkerPrefix) + RandStringRunes(16),
                    std::string(kCompleteMarkerPrefix) + RandStringRunes(16),
                    std::string(kGroupTagPrefix) + RandStringRunes(16)};
}

// The same rule as the shell-side case checks in WrapScript: "DB_PASS2" passes, while "db" and
// "2X" do not.
bool ValidSecretName(std::string_view name) {
  if (name.empty() || name.front() < 'A' || name.front() > 'Z') return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string SecretVariable(std::string_view name) { return std::string(kSecretVariablePrefix) + std::string(name); }

// One "NAME base64" line per secret; base64 keeps a value's own line breaks from splitting the
// line that WrapScript's read loop parses.
std::string SecretInput(const TaskSecrets& secrets) {
  std::string out;
  for (const auto& s : secrets) out += s.name + " " + base::Base64Encode(s.value) + "\n";
  return out;
}

// Trailing ';' and whitespace are cut so that the appended "; printf" never forms ";;", which bash
// rejects outside a case.
std::string WrapScript(std::string_view script, const RunMarkers& markers) {
  size_t end = script.size();
  while (end > 0 &&
         (script[end - 1] == ';' || script[end - 1] == ' ' || script[end - 1] == '\n' || script[end - 1] == '\t'))
    --end;
  std::string out;
  out.reserve(end + 256);
  // The messages go through %b, never as the format: a "%" in a message
  // must print as itself.
  out += "set --; ";
  // The secrets, before anything of the script runs. A name is checked here
  // too, since printf -v would evaluate a subscript in it; a value is read
  // whole, line breaks included.
  out +=
      "while read -r n v <&3; do case $n in [A-Z]*) ;; *) continue ;; esac; case $n in *[!A-Z0-9_]*) continue ;; "
      "esac; IFS= read -r -d '' \"" +
      std::string(kSecretVariablePrefix) + "$n\" < <(printf '%s' \"$v\" | base64 -d); done; exec 3<&-; unset n v; ";
  // taskFail exits before the complete marker is printed, so the run cannot count as finished.
  out += "taskFail() { printf 'Task Aborted: %b\\n' \"$1\"; exit 1; }; ";
  out += "taskWarn() { printf '%b\\n' \"$1\" >&2; }; ";
  // The group id first (dropped with everything before the start marker),
  // so a cancel can end the group whatever the node's /proc shows.
  out += "printf '%s %s\\n' '" + markers.group + "' \"$$\"; ";
  out += "printf '%s\\n' '" + markers.start + "'; ";
  out.append(script.substr(0, end));
  // Printed only when the script reaches its end without exiting.
  out += "; printf '%s\\n' '" + markers.complete + "'";
  return out;
}

// exec 3<&0 keeps the command's stdin, where the secrets arrive, on fd 3, because bash -s takes
// the script from the pipe. setsid -w gives the run its own process group and waits for it. The
// group tag becomes $1, which the wrapper's leading "set --" clears.
std::string RemoteCommand(std::string_view wrapped, const RunMarkers& markers) {
  return "exec 3<&0; echo " + base::Base64Encode(wrapped) + " | base64 -d | setsid -w bash -s " + markers.group;
}

std::string KillCommand(int64_t group) {
  // Only this run's process group: no pattern that could match the shell
  // running this command or another task's processes.
  return "kill -KILL -- -" + std::to_string(group) + " 2>/dev/null; true";
}

// Expects "<group tag> <pid>". It answers 0 when the tag, the space or the number is missing, or
// when the pid is 1 or less, so a kill is never built for group 0 or 1.
int64_t GroupFromLine(std::string_view text, const RunMarkers& markers) {
  if (!text.starts_with(markers.group) || text.size() <= markers.group.size() + 1 || text[markers.group.size()] != ' ')
    return 0;
  auto v = base::ParseInt(text.substr(markers.group.size() + 1));
  return v && *v > 1 ? *v : 0;
}

std::string RewriteStderr(std::string_view text) {
  static constexpr std::string_view kPrefix = "-bash: line ";
  if (!text.starts_with(kPrefix)) return std::string(text);
  std::string_view rest = text.substr(kPrefix.size());
  size_t i = 0;
  while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
  rest = rest.substr(i);
  if (rest.size() > 2) rest = rest.substr(2);
  return std::string(rest);
}

// Stream 2 (stderr) is stored wrapped in the ANSI red colour codes.
std::string StoredLine(std::string_view text, int stream) {
  if (stream == 2) return "\x1b[31m" + std::string(text) + "\x1b[0m\n";
  return std::string(text) + "\n";
}

bool IsStageMarker(std::string_view text) {
  return text.size() > 14 && text[0] == '\x1b' && text.substr(5, 7) == kProductName;
}

// Reads only leading digits after whitespace: "  42%" gives 42, while "-5" and empty text give 0,
// as does a failed parse.
int64_t ToInt64(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  size_t start = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == start) return 0;
  auto v = base::ParseInt(text.substr(start, i - start));
  return v ? *v : 0;
}

// Values beyond the int range become 0 rather than wrapping.
int ToInt(std::string_view text) {
  int64_t v = ToInt64(text);
  return v > INT32_MAX ? 0 : static_cast<int>(v);
}

bool IsSuccessLine(std::string_view stored) { return stored.ends_with(" Complete\n"); }

// Only the last kSuccessWindow lines are scanned.
bool HasSuccessLine(const std::vector<std::string>& lines) {
  size_t from = lines.size() > kSuccessWindow ? lines.size() - kSuccessWindow : 0;
  for (size_t i = from; i < lines.size(); ++i)
    if (IsSuccessLine(lines[i])) return true;
  return false;
}

// Fixed descriptions override the marker count. With block_pct 10 and 4 stages, each stage gets
// (100 - 10) / 3 = 30. With block_pct 100 and 5 stages the share would be 0, so it becomes 1 and,
// for a fresh task, block_pct becomes 95.
StagePlan PlanStages(std::string_view desc, std::string_view script, int block_pct, bool reloaded) {
  StagePlan p;
  p.block_pct = block_pct;
  int count = 0;
  for (size_t pos = script.find(kStageMarkerText); pos != std::string_view::npos;
       pos = script.find(kStageMarkerText, pos + kStageMarkerText.size()))
    ++count;
  if (desc == "Install Server")
    p.stage_count = 4;
  else if (desc.starts_with("ISO Download:"))
    p.stage_count = 2;
  else if (count > 0)
    p.stage_count = count;
  else if (reloaded) {
    // A reloaded script without markers keeps its percent at 0 until the end.
    p.stage_count = 0;
    p.pct_per_stage = 0;
    return p;
  } else
    p.stage_count = 1;
  if (p.stage_count == 1) {
    p.pct_per_stage = 100;
    return p;
  }
  p.pct_per_stage = (100 - block_pct) / (p.stage_count - 1);
  if (p.pct_per_stage <= 0) {
    p.pct_per_stage = 1;
    if (!reloaded) p.block_pct = 100 - p.stage_count;
  }
  return p;
}

// Bytes after the last newline wait in partial_ for the next call. A line longer than
// kMaxLineBytes latches failed_, after which every later call returns false. A trailing '\r' is
// dropped.
bool LineSplitter::Feed(std::string_view bytes, std::vector<std::string>& out) {
  if (failed_) return false;
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view piece = nl == std::string_view::npos ? bytes : bytes.substr(0, nl);
    if (partial_.size() + piece.size() > kMaxLineBytes) {
      failed_ = true;
      partial_.clear();
      return false;
    }
    partial_.append(piece);
    if (nl == std::string_view::npos) break;
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    out.push_back(std::move(partial_));
    partial_.clear();
    bytes.remove_prefix(nl + 1);
  }
  return true;
}

// Emits a last line that has no closing newline.
bool LineSplitter::Finish(std::vector<std::string>& out) {
  if (failed_) return false;
  if (!partial_.empty()) {
    if (partial_.back() == '\r') partial_.pop_back();
    out.push_back(std::move(partial_));
    partial_.clear();
  }
  return true;
}

}  // namespace tasks
