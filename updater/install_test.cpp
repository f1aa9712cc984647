/*
 * Exercises the install path against a host tree built in a temporary folder. Each test sets up an
 * installed host under root/, a release tree beside it, and a systemctl program that logs every
 * call to svc/systemctl.log and reads its behaviour from files under svc/. The test then calls
 * InstallFromDir or one of its parts. It checks the installed files, their permission bits, the
 * recorded systemctl calls and the step log lines. The fixed clock makes the snapshot folder name
 * predictable, so tests can look inside it.
 */
#include "updater/install.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "updater/test_support.h"

namespace updater {
namespace {

using testing::Exists;
using testing::LogCapture;
using testing::Perm;
using testing::Sha256Hex;
using testing::Slurp;
using support::TempDir;
using testing::WriteFile;

// The old and new panel programs print different versions. The recorded start or restart line for
// the panel unit carries the SHA-256 of these contents, which shows which program was in place
// when the service came up.
constexpr const char* kOldMoxel = "#!/bin/sh\necho 1.0.0\n";
constexpr const char* kNewMoxel = "#!/bin/sh\necho 1.1.0\n";

// An installed host below root/, a release tree beside it, and a systemctl
// stand-in that records what it was asked.
class Install : public ::testing::Test {
 protected:
  // Declared before the paths because member initialisers run in declaration order, and each path
  // calls t.Path().
  TempDir t;
  std::string root = t.Path() + "/root";
  std::string tree = t.Path() + "/tree";
  std::string svc = t.Path() + "/svc";
  Settings s;

  void SetUp() override {
    // The systemctl replacement is written for this root, and the clock is pinned so the snapshot
    // is named from the installed version and these seconds.
    s = testing::SettingsForRoot(root);
    s.systemctl = testing::WriteStandInSystemctl(svc, root);
    s.clock = [] { return int64_t(1700000000); };
    // Host permission bits differ from the tree's 0755, so rollback tests can tell restored bits
    // from copied ones.
    WriteFile(root + "/usr/bin/moxel", kOldMoxel, 0751);
    WriteFile(root + "/usr/bin/tavrinx-backupd", "backupd-1", 0700);
    WriteFile(root + "/usr/bin/tavrinx-updater", "updater-1", 0755);
    WriteFile(root + "/etc/systemd/system/tavrinx.service", "unit-1");
    WriteFile(root + "/usr/lib/tavrinx/version/version.txt", "1.0.0\n");
    // The host's config has a URL and the tree's has an empty value; a successful install keeps
    // the host's file.
    WriteFile(root + "/etc/tavrinx/config.ini", "update_url = https://r\n", 0600);
    // Only the panel unit starts as running; the backup server counts as running only when a test
    // calls Active for it.
    Active("tavrinx.service");

    WriteFile(tree + "/usr/bin/moxel", kNewMoxel, 0755);
    WriteFile(tree + "/usr/bin/tavrinx-backupd", "backupd-2", 0755);
    WriteFile(tree + "/usr/lib/tavrinx/version/version.txt", "1.1.0\n");
    // The tree ships the unit under lib/systemd/system, but it must end up under
    // etc/systemd/system with nothing left at the lib path.
    WriteFile(tree + "/lib/systemd/system/tavrinx.service", "unit-2");
    WriteFile(tree + "/etc/tavrinx/config.ini", "update_url = \n");
    WriteFile(tree + "/usr/share/tavrinx/notes.txt", "notes");
  }

  // A unit counts as running while an empty file named after it exists under svc/active.
  void Active(const std::string& unit) { WriteFile(svc + "/active/" + unit, ""); }
  // One file per verb holds one unit, so a second call for the same verb replaces the first.
  void FailVerb(const std::string& verb, const std::string& unit) { WriteFile(svc + "/fail-" + verb, unit + "\n"); }
  // Trimming first keeps a trailing newline from producing an empty last call.
  std::vector<std::string> Calls() { return base::Split(base::Trim(Slurp(svc + "/systemctl.log")), "\n"); }
  std::string Snapshot() { return root + "/var/lib/tavrinx/rollback/1.0.0-1700000000"; }
};

TEST_F(Install, CopiesTheTreeAndStartsThePanel) {
  LogCapture log;
  // An empty command list means no system command runs before the snapshot.
  auto r = InstallFromDir(s, tree, {});
  ASSERT_TRUE(r) << r.error().message() << "\n" << log.All();
  EXPECT_EQ(Slurp(root + "/usr/bin/moxel"), kNewMoxel);
  EXPECT_EQ(Slurp(root + "/usr/lib/tavrinx/version/version.txt"), "1.1.0\n");
  EXPECT_EQ(Slurp(root + "/etc/systemd/system/tavrinx.service"), "unit-2");
  EXPECT_FALSE(Exists(root + "/lib/systemd/system/tavrinx.service"));
  EXPECT_EQ(Slurp(root + "/usr/share/tavrinx/notes.txt"), "notes");
  EXPECT_EQ(Slurp(root + "/etc/tavrinx/config.ini"), "update_url = https://r\n");
  // The snapshot holds what was installed, with its permission bits.
  EXPECT_EQ(Slurp(Snapshot() + "/usr/bin/moxel"), kOldMoxel);
  EXPECT_EQ(Perm(Snapshot() + "/usr/bin/tavrinx-backupd"), 0700u);
  EXPECT_EQ(Slurp(Snapshot() + "/usr/lib/tavrinx/version/version.txt"), "1.0.0\n");
  // The host has no timer unit, and the snapshot saves only files that are present.
  EXPECT_FALSE(Exists(Snapshot() + "/etc/systemd/system/tavrinx-update.timer"));
  // The backup server was not running: neither stopped nor started.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"is-active --quiet tavrinx-backupd.service", "stop tavrinx.service",
                                               "daemon-reload", "start tavrinx.service " + Sha256Hex(kNewMoxel)}));
  EXPECT_TRUE(log.Has("step=snapshot dir=" + Snapshot()));
  EXPECT_TRUE(log.Has("step=smoke cmd=\"moxel --version\" timeout=10s"));
  EXPECT_TRUE(log.Has("step=smoke_ok output=1.1.0"));
  // The trailing blank keeps this from matching other step names that begin with rollback.
  EXPECT_FALSE(log.Has("step=rollback "));
}

TEST_F(Install, ActiveBackupServerIsStoppedAndStarted) {
  Active("tavrinx-backupd.service");
  // A backup server that fails to start is only logged as a warning; the install still succeeds.
  FailVerb("start", "tavrinx-backupd.service");
  LogCapture log;
  ASSERT_TRUE(InstallFromDir(s, tree, {}));
  auto calls = Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "stop tavrinx-backupd.service"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "start tavrinx-backupd.service"), calls.end());
  EXPECT_TRUE(log.Has("step=start_service_warn name=tavrinx-backupd.service msg=\"exit status 1\"")) << log.All();
}

TEST_F(Install, FailingSmokeTestRollsBack) {
  // The broken program writes to stderr and exits 1; that output appears in the error message.
  WriteFile(tree + "/usr/bin/moxel", "#!/bin/sh\necho broken >&2\nexit 1\n", 0755);
  Active("tavrinx-backupd.service");
  LogCapture log;
  auto r = InstallFromDir(s, tree, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "smoke test: moxel --version: exit status 1 (output: broken)");
  EXPECT_EQ(Slurp(root + "/usr/bin/moxel"), kOldMoxel);
  // Permission bits come back exactly as saved, not as the tree's 0755.
  EXPECT_EQ(Perm(root + "/usr/bin/moxel"), 0751u);
  EXPECT_EQ(Slurp(root + "/usr/bin/tavrinx-backupd"), "backupd-1");
  EXPECT_EQ(Perm(root + "/usr/bin/tavrinx-backupd"), 0700u);
  EXPECT_EQ(Slurp(root + "/etc/systemd/system/tavrinx.service"), "unit-1");
  // The version file goes back too, so the next pass tries the release again.
  EXPECT_EQ(Slurp(root + "/usr/lib/tavrinx/version/version.txt"), "1.0.0\n");
  auto calls = Calls();
  ASSERT_GE(calls.size(), 3u);
  // Rollback runs daemon-reload, then restarts the panel on the old program, then restarts the
  // backup server last because it was running before.
  EXPECT_EQ(calls[calls.size() - 3], "daemon-reload");
  EXPECT_EQ(calls[calls.size() - 2], "restart tavrinx.service " + Sha256Hex(kOldMoxel));
  EXPECT_EQ(calls.back(), "restart tavrinx-backupd.service");
  EXPECT_TRUE(log.Has("step=rollback from=" + Snapshot() +
                      " reason=\"smoke test: moxel --version: exit status 1 (output: broken)\""))
      << log.All();
}

TEST_F(Install, RollbackRemovesAVersionFileTheHostDidNotHave) {
  ::unlink((root + "/usr/lib/tavrinx/version/version.txt").c_str());
  WriteFile(tree + "/usr/bin/moxel", "#!/bin/sh\nexit 1\n", 0755);
  ASSERT_FALSE(InstallFromDir(s, tree, {}));
  EXPECT_FALSE(Exists(root + "/usr/lib/tavrinx/version/version.txt"));
  EXPECT_TRUE(Exists(root + "/var/lib/tavrinx/rollback/unknown-1700000000/usr/bin/moxel"));
}

TEST_F(Install, HangingSmokeTestIsKilled) {
  std::string pidfile = t.Path() + "/moxel.pid";
  // The script records its pid and then execs sleep, so the pid is the sleeping process. kill with
  // signal 0 failing shows that it was killed.
  WriteFile(tree + "/usr/bin/moxel", "#!/bin/sh\necho $$ > " + pidfile + "\nexec sleep 30\n", 0755);
  // The limit appears in the error through the short duration form, here 400ms.
  s.smoke_limit = std::chrono::milliseconds(400);
  auto r = InstallFromDir(s, tree, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "smoke test: moxel --version did not return within 400ms");
  auto pid = base::ParseInt(base::Trim(Slurp(pidfile)));
  ASSERT_TRUE(pid);
  EXPECT_NE(::kill(pid_t(*pid), 0), 0) << "the smoke test was left running";
  EXPECT_EQ(Slurp(root + "/usr/bin/moxel"), kOldMoxel);
}

TEST_F(Install, PanelStartFailureRollsBack) {
  FailVerb("start", "tavrinx.service");
  auto r = InstallFromDir(s, tree, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start tavrinx.service: exit status 1");
  EXPECT_EQ(Slurp(root + "/usr/bin/moxel"), kOldMoxel);
  // The panel is restarted on the old program after its start failed.
  EXPECT_EQ(Calls().back(), "restart tavrinx.service " + Sha256Hex(kOldMoxel));
}

TEST_F(Install, CopyFailingPartWayRollsBack) {
  // usr/bin is copied before usr/sbin, where a plain file blocks a folder.
  WriteFile(root + "/usr/sbin/blocked", "file");
  // The copy stops partway, after usr/bin has been replaced. Its error names the temporary file it
  // tried to create.
  WriteFile(tree + "/usr/sbin/blocked/tool", "x");
  // A failing rollback restart shows that the rollback's own error is appended to the cause after
  // "; rollback restart failed: ".
  FailVerb("restart", "tavrinx.service");
  LogCapture log;
  auto r = InstallFromDir(s, tree, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("install files: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("usr/sbin/blocked/tool.tavrinx-update-tmp: not a directory"), std::string::npos);
  EXPECT_TRUE(r.error().message().ends_with("; rollback restart failed: exit status 1")) << r.error().message();
  EXPECT_TRUE(log.Has("step=rollback_restart_failed msg=\"exit status 1\""));
  EXPECT_EQ(Slurp(root + "/usr/bin/moxel"), kOldMoxel);
}

TEST_F(Install, SnapshotFailureTouchesNoService) {
  // A plain file where the rollback folder's parent should be makes the snapshot fail. Only the
  // is-active query has run by then, so the services are stopped after the snapshot.
  WriteFile(root + "/var/lib/tavrinx", "not a folder");
  auto r = InstallFromDir(s, tree, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("snapshot for rollback: ")) << r.error().message();
  EXPECT_EQ(Calls(), std::vector<std::string>{"is-active --quiet tavrinx-backupd.service"});
}

TEST_F(Install, LinksInTheTreeAreInstalledAsCopies) {
  // A relative link inside the tree is installed as a regular file that holds its target's
  // contents.
  ASSERT_EQ(::symlink("moxel", (tree + "/usr/bin/panel").c_str()), 0);
  ASSERT_TRUE(InstallFromDir(s, tree, {}));
  struct stat st;
  ASSERT_EQ(::lstat((root + "/usr/bin/panel").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Slurp(root + "/usr/bin/panel"), kNewMoxel);

  // A link out of the tree (only possible if someone bypassed extraction) is refused.
  ASSERT_EQ(::symlink((root + "/etc/tavrinx/config.ini").c_str(), (tree + "/usr/bin/leak").c_str()), 0);
  auto r = InstallFromDir(s, tree, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("install files: link usr/bin/leak leaves the release tree"));
  EXPECT_FALSE(Exists(root + "/usr/bin/leak"));
}

TEST_F(Install, KeepsTheFiveNewestSnapshots) {
  std::string snaps = root + "/var/lib/tavrinx/rollback";
  for (int i = 0; i < 6; ++i) {
    std::string d = snaps + "/old-" + std::to_string(i);
    ASSERT_TRUE(base::MakeDirs(d));
    // The six old folders get increasing modification times, 1000 to 1005, so old-0 is the oldest.
    struct timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, d.c_str(), times, 0), 0);
  }
  WriteFile(snaps + "/stray-file", "x");
  // The stray file is older than every folder but survives, so pruning removes only snapshot
  // folders.
  struct timespec ancient[2] = {{1, 0}, {1, 0}};
  ::utimensat(AT_FDCWD, (snaps + "/stray-file").c_str(), ancient, 0);
  auto snap = SnapshotForRollback(s);
  ASSERT_TRUE(snap) << snap.error().message();
  // Seven folders: the two oldest go.
  EXPECT_FALSE(Exists(snaps + "/old-0"));
  EXPECT_FALSE(Exists(snaps + "/old-1"));
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(Exists(snaps + "/old-" + std::to_string(i)));
  EXPECT_TRUE(Exists(*snap));
  EXPECT_TRUE(Exists(snaps + "/stray-file"));
}

TEST_F(Install, SystemCommands) {
  LogCapture log;
  // The log quotes the command because it holds blanks and quotes, and its output shows
  // DEBIAN_FRONTEND set to noninteractive.
  auto ok = RunSystemCommands(s, {"echo \"front=$DEBIAN_FRONTEND\"", "true"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(log.Has("step=system_cmd cmd=\"echo \\\"front=$DEBIAN_FRONTEND\\\"\""));
  EXPECT_TRUE(log.Has("step=system_cmd_output output=front=noninteractive"));

  ::setenv("DEBIAN_FRONTEND", "dialog", 1);
  auto env = RunSystemCommands(s, {"test \"$DEBIAN_FRONTEND\" = noninteractive"});
  ::unsetenv("DEBIAN_FRONTEND");
  EXPECT_TRUE(env) << env.error().message();

  std::string marker = t.Path() + "/not-run";
  // Commands run in order and stop at the first failure, so the touch never runs.
  auto failed = RunSystemCommands(s, {"exit 4", "touch " + marker});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "command \"exit 4\": exit status 4");
  EXPECT_FALSE(Exists(marker));

  s.command_limit = std::chrono::milliseconds(300);
  // System commands run before anything else, so a timeout fails the install before systemctl is
  // ever called and its log file never appears.
  auto slow = InstallFromDir(s, tree, {"sleep 20"});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "system update: command \"sleep 20\": timed out after 300ms");
  EXPECT_FALSE(Exists(svc + "/systemctl.log")) << "no service was touched";
}

TEST_F(Install, OperatingSystemId) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"NAME=\"Debian\"\nID=debian\n", "debian"},
      {"ID=\"ubuntu\"\nID=other\n", "ubuntu"},
      {"VERSION_ID=12\n", ""},
      {" ID=indented\n", ""},
  };
  for (const auto& c : cases) {
    WriteFile(s.os_release_path, c.text);
    EXPECT_EQ(DetectOSID(s), c.want) << c.text;
  }
  ::unlink(s.os_release_path.c_str());
  // A missing os-release file yields an empty ID.
  EXPECT_EQ(DetectOSID(s), "");
}

}  // namespace
}  // namespace updater
