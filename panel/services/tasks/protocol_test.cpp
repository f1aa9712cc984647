/*
 * Checks the task protocol helpers in the order a run uses them: scripts built by AddCmdInfo and
 * counted by PlanStages, the wrapper and its command line, line splitting, the stored form of
 * lines, and the marker and success tests. One test runs the wrapper under a real bash with
 * SecretInput on descriptor 3, to prove secrets arrive whole and unexported.
 */
#include "panel/services/tasks/protocol.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "panel/services/tasks/manager.h"
#include "panel/services/tasks_create.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "tests/support/support.h"

namespace tasks {
namespace {

// From the table: three markers give 3 stages of 50 each, a block percent of 100 forces the share
// down to 1, and a reloaded task without markers plans 0 stages.
TEST(StagePlanTest, Table) {
  std::string three;
  for (auto s : {"a", "b", "c"}) services::AddCmdInfo(three, s);
  struct Case {
    std::string desc, script;
    int bp;
    bool reloaded;
    StagePlan want;
  } cases[] = {
      {"Starting VM", "echo hi", 0, false, {1, 100, 0}},
      {"Starting VM", three, 0, false, {3, 50, 0}},
      {"Install Server", "echo", 0, false, {4, 33, 0}},
      {"ISO Download: x.iso", three, 100, false, {2, 1, 98}},  // share 0 -> 1, block 100-2
      {"Install Server", "echo", 100, false, {4, 1, 96}},
      {"Starting VM", "echo hi", 0, true, {0, 0, 0}},       // reloaded without markers
      {"ISO Download: x.iso", "", 100, true, {2, 1, 100}},  // reloaded keeps its block percent
  };
  for (auto& c : cases) {
    auto p = PlanStages(c.desc, c.script, c.bp, c.reloaded);
    EXPECT_EQ(p.stage_count, c.want.stage_count) << c.desc;
    EXPECT_EQ(p.pct_per_stage, c.want.pct_per_stage) << c.desc;
    EXPECT_EQ(p.block_pct, c.want.block_pct) << c.desc;
  }
}

// The apostrophe is written as '\'' so the whole name reaches printf as one argument; every call
// adds one marker for PlanStages to count.
TEST(AddCmdInfoTest, WritesOneMarkerTextQuoted) {
  std::string s = "echo x";
  services::AddCmdInfo(s, "it's a disk");
  EXPECT_EQ(s, "echo x\nprintf '\\n\\033[94mTavrinx\\033[0m> %s\\n' 'it'\\''s a disk';");
  EXPECT_EQ(PlanStages("d", s, 0).stage_count, 1);
  services::AddCmdInfo(s, "two");
  EXPECT_EQ(PlanStages("d", s, 0).stage_count, 2);
}

TEST(StderrTest, RewritesBashLinePrefix) {
  EXPECT_EQ(RewriteStderr("-bash: line 7: foo: command not found"), "foo: command not found");
  EXPECT_EQ(RewriteStderr("-bash: line 12"), "");
  EXPECT_EQ(RewriteStderr("plain"), "plain");
  EXPECT_EQ(StoredLine("foo", 2), "\x1b[31mfoo\x1b[0m\n");
  EXPECT_EQ(StoredLine("foo", 1), "foo\n");
}

// A marker needs more than 14 bytes and must begin with ESC itself.
TEST(MarkerTest, StageMarkerNeedsEscAndProductAndLength) {
  EXPECT_TRUE(IsStageMarker("\x1b[94mTavrinx\x1b[0m> Complete"));
  EXPECT_TRUE(IsStageMarker("\x1b[94mTavrinx\x1b[0m> "));
  EXPECT_FALSE(IsStageMarker("\x1b[94mTavrinx\x1b"));  // 14 bytes
  EXPECT_FALSE(IsStageMarker("[94mTavrinx\x1b[0m> Complete"));
}

// A success line followed by nine blank lines is still inside the last ten; a tenth blank pushes
// it out. A red stderr line and "Complete" with no leading space never match.
TEST(SuccessTest, LastTenLinesOnly) {
  std::vector<std::string> lines = {"x Complete\n"};
  EXPECT_TRUE(HasSuccessLine(lines));
  for (int i = 0; i < 9; ++i) lines.push_back("\n");
  EXPECT_TRUE(HasSuccessLine(lines));
  lines.push_back("\n");
  EXPECT_FALSE(HasSuccessLine(lines));
  EXPECT_FALSE(HasSuccessLine({"\x1b[31mx Complete\x1b[0m\n"}));
  EXPECT_FALSE(HasSuccessLine({"Complete\n"}));
}

// "\r" is dropped before "\n" and at the end of the rest, a line split across two feeds is joined,
// and an empty line is kept; one byte past kMaxLineBytes with no newline fails and emits nothing.
TEST(LineSplitterTest, CarriageReturnsPartialsAndLimit) {
  LineSplitter s;
  std::vector<std::string> out;
  EXPECT_TRUE(s.Feed("a\r\nb", out));
  EXPECT_TRUE(s.Feed("c\n\nd\r", out));
  EXPECT_TRUE(s.Finish(out));
  EXPECT_EQ(out, (std::vector<std::string>{"a", "bc", "", "d"}));

  LineSplitter big;
  out.clear();
  EXPECT_TRUE(big.Feed(std::string(kMaxLineBytes, 'x') + "\n", out));
  EXPECT_FALSE(big.Feed(std::string(kMaxLineBytes + 1, 'y'), out));
  EXPECT_EQ(out.size(), 1u);
}

// The wrapper as bash runs it, the secrets' lines on descriptor 3: each
// value arrives whole, none is exported, and a name that is not a plain
// variable is skipped rather than evaluated.
TEST(WrapTest, SecretsBecomeShellVariablesOfTheScriptOnly) {
  const std::string odd = "it's \"odd\" $HOME `id` %s\n\nline\n";
  std::string input = SecretInput({{"ROOT_PASSWORD", odd}, {"EMPTY", ""}, {"VNC_PASSWORD", "Ab3d"}});
  // Lines written by hand: a name whose subscript holds a command, and a lower-case name. Neither
  // may become a variable, and the command must never run.
  input += "X[$(touch${IFS}pwned)] " + base::Base64Encode("x") + "\nlower " + base::Base64Encode("y") + "\n";
  support::TempDir dir;
  dir.Write("s.sh", WrapScript("printf '%s|' \"$TASK_SECRET_ROOT_PASSWORD\" "
                               "\"${TASK_SECRET_EMPTY-unset}\" \"$TASK_SECRET_VNC_PASSWORD\" "
                               "\"${TASK_SECRET_lower-unset}\"; env | grep -c TASK_SECRET; "
                               "{ true <&3; } 2>/dev/null && echo open || echo closed",
                               RunMarkers{"TASK_START_s", "TASK_COMPLETE_c", "tavrinx-task-g"}));
  dir.Write("in", input);
  // In the folder, where a name evaluated as a subscript would leave its mark.
  auto [out, rc] = support::RunCommand("cd " + base::ShellQuote(dir.Path()) + " && bash s.sh 3< in 2>&1");
  EXPECT_EQ(rc, 0) << out;
  // Traced: each value is followed by "|", so odd, then "|" for the empty EMPTY, "Ab3d|",
  // "unset|", then grep's count 0, then closed.
  EXPECT_NE(out.find("TASK_START_s\n" + odd + "||Ab3d|unset|0\nclosed\nTASK_COMPLETE_c\n"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(dir.File("pwned")));
  EXPECT_TRUE(ValidSecretName("ROOT_PASSWORD"));
  EXPECT_TRUE(ValidSecretName("A1_"));
  for (auto bad : {"", "lower", "1A", "_A", "A-B", "A B", "A[0]"}) EXPECT_FALSE(ValidSecretName(bad)) << bad;
  EXPECT_EQ(SecretVariable("VNC_PASSWORD"), "TASK_SECRET_VNC_PASSWORD");
}

// Trailing separators are stripped before the script is joined with "; "; RemoteCommand carries
// the Base64 of its argument ("x" is eA==); pid 1 and a foreign tag give group 0; the kill aims at
// the negative id, the whole group, and ends in true.
TEST(WrapTest, TrailingSeparatorsAndMarkers) {
  RunMarkers m{"TASK_START_s", "TASK_COMPLETE_c", "tavrinx-task-g"};
  std::string w = WrapScript("echo hi;; \n\t", m);
  EXPECT_NE(w.find("printf '%s\\n' 'TASK_START_s'; echo hi; printf '%s\\n' 'TASK_COMPLETE_c'"), std::string::npos);
  EXPECT_TRUE(w.starts_with("set --; "));
  EXPECT_EQ(RemoteCommand("x", m), "exec 3<&0; echo eA== | base64 -d | setsid -w bash -s tavrinx-task-g");
  EXPECT_EQ(GroupFromLine("tavrinx-task-g 4242", m), 4242);
  EXPECT_EQ(GroupFromLine("tavrinx-task-g 1", m), 0);
  EXPECT_EQ(GroupFromLine("tavrinx-task-h 4242", m), 0);
  EXPECT_EQ(KillCommand(4242), "kill -KILL -- -4242 2>/dev/null; true");
  auto fresh = NewRunMarkers();
  EXPECT_EQ(fresh.start.size(), kStartMarkerPrefix.size() + 16);
  EXPECT_NE(fresh.start.substr(11), fresh.complete.substr(14));
  for (char c : fresh.group.substr(kGroupTagPrefix.size())) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c)));
}

// Leading blanks are skipped and trailing text ignored; a start that is not a digit gives 0.
TEST(IntTest, LeadingNumber) {
  EXPECT_EQ(ToInt64("  42abc"), 42);
  EXPECT_EQ(ToInt64("x1"), 0);
  EXPECT_EQ(ToInt(""), 0);
}

// A description whose leading words match no hook registered for its type gives an empty name.
TEST(HookLookupTest, TypeAndFirstWords) {
  for (auto n : {"VM_Delete_VM", "VM_S3", "VM_Backup", "VM_Starting", "SERVER_ISO", "CT_Create", "CT_Update_Image",
                 "SERVER_ReVerify_Template"})
    RegisterHook(n, [](Manager&, Task&) {});
  struct Case {
    std::string type, desc, want;
  } cases[] = {
      {"vm", "Delete VM abc", "VM_Delete_VM"},
      {"vm", "S3 Backup", "VM_S3"},
      {"vm", "Backup", "VM_Backup"},
      {"vm", "Starting VM", "VM_Starting"},
      {"server", "ISO Download: a.iso", "SERVER_ISO"},
      {"ct", "Create container: web", "CT_Create"},
      {"ct", "Update image: web", "CT_Update_Image"},
      {"vm", "Reset Password", ""},
      {"server", "ReVerify Template debian 12", "SERVER_ReVerify_Template"},
      {"ct", "Starting VM", ""},
  };
  for (auto& c : cases) EXPECT_EQ(HookName(c.type, c.desc), c.want) << c.desc;
}

}  // namespace
}  // namespace tasks
