// The task script contract and its output line protocol, shared by the
// script writers (AddCmdInfo), the runner that reads the lines and the
// engine that decides success.
//
// What a node runs for one task:
//
//   exec 3<&0; echo <base64 of wrapper> | base64 -d | setsid -w bash -s tavrinx-task-<16 letters>
//
// The wrapper, one text:
//
//   set --; <secret reader>; taskFail() {...}; taskWarn() {...};
//   printf '%s %s\n' '<group tag>' "$$"; printf '%s\n' 'TASK_START_<16 letters>';
//   <script, trailing "; \n\t" removed>; printf '%s\n' 'TASK_COMPLETE_<16 letters>'
//
// The script and its command line are stored with the task and visible in
// the node's process list, so they carry no secret. A task's secrets travel
// on the session's standard input instead, which the login shell keeps as
// descriptor 3 for the wrapper; the runner writes one line per secret and
// closes it:
//
//   <name> <value in padded standard Base64>\n
//
// The reader sets each as the shell variable TASK_SECRET_<name> (never
// exported, so no other process sees it) and closes descriptor 3 before the
// script starts. A task reloaded after a restart has no secrets: its
// scripts find the variables empty.
//
// setsid puts the script in a process group of its own whose leader's whole
// command line is "bash -s <group tag>"; it prints its pid (the group id)
// before the start marker, so a cancel can end exactly that group
// (KillCommand) and nothing of another task.
//
// Lines, as the runner stores, logs and streams them:
//   standard output: text "\n"                   (dropped until the start marker)
//   standard error:  ESC "[31m" text ESC "[0m" "\n"
// A stage marker is the standard output line ESC "[94m" "Tavrinx" ESC "[0m"
// "> " stage-name, printed by the printf that AddCmdInfo writes (or by the
// node agent). A percent is " N% " inside a line, or a line of at most three
// digits. Success is a line ending " Complete\n" among the last ten.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tasks {

// The 23 characters that AddCmdInfo puts into a script once per stage: a
// printf format with the escapes written out.
inline constexpr std::string_view kStageMarkerText = "\\033[94mTavrinx\\033[0m>";
inline constexpr std::string_view kProductName = "Tavrinx";
inline constexpr std::string_view kStartMarkerPrefix = "TASK_START_";
inline constexpr std::string_view kCompleteMarkerPrefix = "TASK_COMPLETE_";
inline constexpr std::string_view kGroupTagPrefix = "tavrinx-task-";
inline constexpr size_t kMaxLineBytes = 65536;
inline constexpr size_t kLinesQueued = 100;
inline constexpr size_t kBacklogMax = 10000;
inline constexpr size_t kBacklogKeep = 5000;
inline constexpr size_t kSuccessWindow = 10;

// A value a script needs that must not be stored or shown: the name is
// upper-case letters, digits and "_", beginning with a letter.
struct TaskSecret {
  std::string name, value;
  bool operator==(const TaskSecret&) const = default;
};
using TaskSecrets = std::vector<TaskSecret>;
inline constexpr std::string_view kSecretVariablePrefix = "TASK_SECRET_";

bool ValidSecretName(std::string_view name);
// The shell variable a script reads the secret from: TASK_SECRET_<name>.
std::string SecretVariable(std::string_view name);
// What the runner writes to the script's standard input (the lines above).
std::string SecretInput(const TaskSecrets& secrets);

// n letters drawn uniformly from a-z and A-Z with the cryptographic source
// ("a" where the source fails).
std::string RandStringRunes(size_t n);

// The three random words of one run.
struct RunMarkers {
  std::string start, complete, group;
};
RunMarkers NewRunMarkers();

// The wrapper around a script (see the layout above).
std::string WrapScript(std::string_view script, const RunMarkers& markers);
// The command line the node's login shell runs.
std::string RemoteCommand(std::string_view wrapped, const RunMarkers& markers);
// Ends the process group of one run and nothing else.
std::string KillCommand(int64_t group);
// The group id the wrapper prints before the start marker ("<group tag> <pid>"),
// 0 for any other line.
int64_t GroupFromLine(std::string_view text, const RunMarkers& markers);

// Standard error: "-bash: line N: msg" keeps only msg.
std::string RewriteStderr(std::string_view text);
// The stored form of a line of stream 1 (stdout) or 2 (stderr).
std::string StoredLine(std::string_view text, int stream);

// ESC "[94m" "Tavrinx" ... longer than 14 bytes, text without its newline.
bool IsStageMarker(std::string_view text);
// The decimal number at the start of the text (leading white space skipped),
// 0 when there is none.
int64_t ToInt64(std::string_view text);
int ToInt(std::string_view text);

// A stored line that counts as success, and the test over the kept lines.
bool IsSuccessLine(std::string_view stored);
bool HasSuccessLine(const std::vector<std::string>& lines);

// Stage arithmetic of a new task (Install Server: 4 stages, ISO Download: 2,
// else one per marker text, at least 1). A reloaded task counts markers only
// and keeps its block percent.
struct StagePlan {
  int stage_count = 1;
  int pct_per_stage = 100;
  int block_pct = 0;
};
StagePlan PlanStages(std::string_view desc, std::string_view script, int block_pct, bool reloaded = false);

// Splits a byte stream into lines at "\n", dropping a "\r" before it. A line
// that grows past kMaxLineBytes is an error; Feed then returns false and the
// splitter takes no more.
class LineSplitter {
 public:
  bool Feed(std::string_view bytes, std::vector<std::string>& out);
  // The unterminated rest at end of input.
  bool Finish(std::vector<std::string>& out);

 private:
  std::string partial_;
  bool failed_ = false;
};

}  // namespace tasks
