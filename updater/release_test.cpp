/*
 * Exercises extraction with ordinary and hostile archives built by MakeTarGz, the file-by-file and
 * archive digest checks, and the self-replacement decision with a stubbed exec. The extraction
 * tests capture the log to check the exact extract_skip steps. They then make sure nothing
 * appeared outside the destination and that no link left in the tree resolves outside it.
 */
#include "updater/release.h"

#include <gtest/gtest.h>

#include "updater/test_support.h"

namespace updater {
namespace {

using testing::Exists;
using testing::LogCapture;
using testing::MakeTarGz;
using testing::Perm;
using testing::Sha256Hex;
using testing::Slurp;
using testing::TarEntry;
using support::TempDir;
using testing::WriteFile;

// Members are set up in declaration order. t comes first because archive and dest use its path,
// and log is set up before the constructor body runs ExtractTar, so the extraction's steps are
// captured. dest lies two levels below the temporary folder.
struct Extraction {
  TempDir t;
  std::string archive = t.Path() + "/r.tar.gz";
  std::string dest = t.Path() + "/work/tree";
  LogCapture log;
  base::Status result;

  explicit Extraction(const std::vector<TarEntry>& entries) {
    MakeTarGz(archive, entries);
    result = ExtractTar(archive, dest);
  }
};

// Covers name cleaning ("./" prefix, doubled slash, trailing slash on a folder), a folder's
// recorded mode, and links that resolve inside the tree, one of them through "..". None of these
// entries may be refused.
TEST(Extract, WritesFilesFoldersAndInTreeLinks) {
  Extraction x({
      {.name = "./usr/bin/moxel", .content = "panel", .mode = 0755},
      {.name = "usr//lib/tavrinx/", .type = 'd', .mode = 0750},
      {.name = "usr/lib/tavrinx/version/version.txt", .content = "1.2.0\n"},
      {.name = "usr/bin/panel", .type = 'l', .link = "moxel"},
      {.name = "usr/share/x", .type = 'l', .link = "../bin/moxel"},
  });
  ASSERT_TRUE(x.result) << x.result.error().message();
  EXPECT_EQ(Slurp(x.dest + "/usr/bin/moxel"), "panel");
  // Only the owner bits are checked, since the umask may clear others; the folder's 0750 survives
  // because no umask bit touches it.
  EXPECT_EQ(Perm(x.dest + "/usr/bin/moxel") & 0700, 0700u);
  EXPECT_EQ(Perm(x.dest + "/usr/lib/tavrinx") & 0777, 0750u);
  EXPECT_EQ(Slurp(x.dest + "/usr/bin/panel"), "panel");
  EXPECT_EQ(Slurp(x.dest + "/usr/share/x"), "panel");
  EXPECT_FALSE(x.log.Has("extract_skip")) << x.log.All();
}

// Each hostile archive also carries one harmless file, which must still be
// extracted: a refused entry does not end the extraction.
TEST(Extract, NothingLeavesTheTree) {
  // Each case lists its hostile entries, the refusal line the log must hold (empty: none is
  // checked), and a path outside the tree that must not appear (empty: none).
  struct Case {
    std::vector<TarEntry> entries;
    const char* step;           // the refusal logged
    const char* outside;        // relative to the test folder: must not exist afterwards
  } cases[] = {
      {{{.name = "../escape", .content = "x"}}, "reason=path_traversal name=../escape", "work/escape"},
      {{{.name = "a/../../escape", .content = "x"}}, "reason=path_traversal name=a/../../escape", "work/escape"},
      {{{.name = "/tmp/updater-abs-escape", .content = "x"}},
       "reason=path_traversal name=/tmp/updater-abs-escape", "../updater-abs-escape"},
      // A link out, then a file written "through" it.
      {{{.name = "etc", .type = 'l', .link = "../../outside"}, {.name = "etc/cron", .content = "x"}},
       "reason=link_in_path name=etc/cron", "outside/cron"},
      {{{.name = "abs", .type = 'l', .link = "/etc/passwd"}}, "reason=link_outside_tree name=abs", ""},
      {{{.name = "up", .type = 'l', .link = "../secret"}}, "reason=link_outside_tree name=up", ""},
      // Each link looks harmless on its own: p is the tree itself, so p/.. is its parent.
      {{{.name = "p", .type = 'l', .link = "."}, {.name = "q", .type = 'l', .link = "p/../secret"}},
       "reason=link_outside_tree name=q", ""},
      // A folder entry under a link must not create folders outside.
      {{{.name = "d", .type = 'l', .link = "../../outside"}, {.name = "d/sub/", .type = 'd'}},
       "reason=link_in_path name=d/sub/", "outside/sub"},
      // A file entry replaces a link of the same name instead of writing through it.
      {{{.name = "f", .type = 'l', .link = "../../outside/target"}, {.name = "f", .content = "x"}}, "", "outside/target"},
  };
  // Each case gets a fresh folder T with T/secret and T/outside/target, and extracts into
  // T/work/tree. A link at the top of the tree pointing to "../../outside" therefore resolves to
  // T/outside, and "../escape" would land in T/work/escape.
  for (auto& c : cases) {
    TempDir t;
    WriteFile(t.Path() + "/secret", "s");
    ASSERT_TRUE(base::MakeDirs(t.Path() + "/outside"));
    WriteFile(t.Path() + "/outside/target", "keep");
    auto entries = c.entries;
    // The harmless file comes last, so it also proves that entries after a refusal are still
    // written.
    entries.push_back({.name = "usr/bin/moxel", .content = "ok"});
    std::string archive = t.Path() + "/r.tar.gz";
    MakeTarGz(archive, entries);
    std::string dest = t.Path() + "/work/tree";
    LogCapture log;
    auto r = ExtractTar(archive, dest);
    ASSERT_TRUE(r) << c.step << ": " << r.error().message();
    EXPECT_EQ(Slurp(dest + "/usr/bin/moxel"), "ok") << c.step;
    if (*c.step) {
      EXPECT_TRUE(log.Has(std::string("step=extract_skip ") + c.step)) << log.All();
    }
    if (*c.outside) {
      std::string o = t.Path() + "/" + c.outside;
      // outside/target exists beforehand, so for it the check is that its content is unchanged
      // rather than that it is absent.
      if (std::string(c.outside) == "outside/target") {
        EXPECT_EQ(Slurp(o), "keep") << c.step;
      } else {
        EXPECT_FALSE(Exists(o)) << o;
      }
    }
    // No link that remains in the tree resolves outside it.
    char droot[PATH_MAX];
    // The root's real path is the reference for the check that no remaining link resolves outside
    // the tree.
    ASSERT_NE(realpath(dest.c_str(), droot), nullptr);
    (void)WalkTree(dest, [&](const std::string& path, const std::string& rel, const struct stat& st) -> base::Status {
      if (S_ISLNK(st.st_mode)) {
        char buf[PATH_MAX];
        EXPECT_TRUE(realpath(path.c_str(), buf) && std::string(buf).starts_with(droot)) << rel;
      }
      return base::Ok();
    });
  }
  ::unlink("/tmp/updater-abs-escape");
  EXPECT_FALSE(Exists("/tmp/updater-abs-escape"));
}

// An archive that breaks off after a link out of the tree was made: the
// extraction fails, and the link must not stay behind.
TEST(Extract, LinksOutAreDroppedWhenTheArchiveBreaksOff) {
  TempDir t;
  // 256 KiB of pseudo-random bytes barely compress, so cutting the archive in half breaks it
  // inside this file's data, after the link entry has been read.
  std::string noise(256 << 10, '\0');
  uint32_t x = 12345;
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  std::string archive = t.Path() + "/r.tar.gz";
  MakeTarGz(archive, {{.name = "abs", .type = 'l', .link = "/etc/passwd"},
                      {.name = "usr/bin/moxel", .content = noise}});
  std::string whole = Slurp(archive);
  WriteFile(archive, whole.substr(0, whole.size() / 2));
  std::string dest = t.Path() + "/tree";
  LogCapture log;
  EXPECT_FALSE(ExtractTar(archive, dest));
  struct stat st;
  // lstat sees the link itself, whether or not its target exists.
  EXPECT_NE(lstat((dest + "/abs").c_str(), &st), 0);
  EXPECT_TRUE(log.Has("step=extract_skip reason=link_outside_tree name=abs")) << log.All();
}

// A damaged extended header for which the archive library sets no message:
// the failure is reported, not a crash on the missing text.
TEST(Extract, DamagedHeaderWithoutMessageFails) {
  TempDir t;
  // A stored tar fixture whose damaged header comes with no library message.
  std::string tar = Slurp(support::SourcePath("updater/testdata/header-error-without-message.tar"));
  ASSERT_FALSE(tar.empty());
  WriteFile(t.Path() + "/r.tar.gz", tar);  // the reader takes an uncompressed stream as well
  LogCapture log;
  auto r = ExtractTar(t.Path() + "/r.tar.gz", t.Path() + "/d");
  ASSERT_FALSE(r);
  // The failure must come back as a "read ..." error rather than crash on the missing message.
  EXPECT_TRUE(r.error().message().starts_with("read ")) << r.error().message();
}

// Neither the hard link b nor the pipe is written, while the plain file a is.
TEST(Extract, HardLinksAndPipesArePassedOver) {
  Extraction x({
      {.name = "a", .content = "A"},
      {.name = "b", .type = 'h', .link = "a"},
      {.name = "fifo", .type = 'p'},
  });
  ASSERT_TRUE(x.result) << x.result.error().message();
  EXPECT_TRUE(Exists(x.dest + "/a"));
  EXPECT_FALSE(Exists(x.dest + "/b"));
  EXPECT_FALSE(Exists(x.dest + "/fifo"));
  // If the manifest lists the hard link, the verification misses it.
  auto v = VerifyExtractedFiles(x.dest, {{"b", Sha256Hex("A"), 1}});
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().message().starts_with("missing expected file b: stat ")) << v.error().message();
}

TEST(Extract, NotAnArchiveFails) {
  TempDir t;
  // Text that is not gzip must fail when the archive is opened or when its first header is read.
  WriteFile(t.Path() + "/r.tar.gz", "this is not gzip");
  EXPECT_FALSE(ExtractTar(t.Path() + "/r.tar.gz", t.Path() + "/d"));
}

// Covers one passing case, a size off by one, another file's digest, and the right digest in upper
// case, which fails because the comparison is exact. extra/notes is logged only in the passing
// case, because the walk for unlisted files runs only after every listed file passes.
TEST(Verify, ChecksEachListedFile) {
  TempDir t;
  WriteFile(t.Path() + "/usr/bin/moxel", "panel");
  WriteFile(t.Path() + "/extra/notes", "n");
  std::string sum = Sha256Hex("panel");
  std::string other = Sha256Hex("lenok");
  struct Case {
    std::vector<FileEntry> files;
    std::string want;  // empty: passes
  } cases[] = {
      {{{"usr/bin/moxel", sum, 5}}, ""},
      {{{"usr/bin/moxel", sum, 6}}, "size mismatch on usr/bin/moxel: got 5, want 6"},
      {{{"usr/bin/moxel", other, 5}}, "sha256 mismatch on usr/bin/moxel: got " + sum + ", want " + other},
      {{{"usr/bin/moxel", base::ToUpper(sum), 5}},
       "sha256 mismatch on usr/bin/moxel: got " + sum + ", want " + base::ToUpper(sum)},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto r = VerifyExtractedFiles(t.Path(), c.files);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_TRUE(log.Has("step=verify_extra_file path=extra/notes")) << log.All();
      // A listed file must never be logged as extra.
      EXPECT_FALSE(log.Has("path=usr/bin/moxel"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// The upper-case digest fails with both values in the message; a missing file fails inside
// HashFile.
TEST(Verify, ArchiveDigestIsCompared) {
  TempDir t;
  WriteFile(t.Path() + "/a", "archive");
  std::string sum = Sha256Hex("archive");
  EXPECT_TRUE(VerifyChecksum(t.Path() + "/a", sum));
  auto upper = VerifyChecksum(t.Path() + "/a", base::ToUpper(sum));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "sha256 mismatch: got " + sum + ", want " + base::ToUpper(sum));
  EXPECT_FALSE(VerifyChecksum(t.Path() + "/missing", sum));
}

// self_path points LocateSelf at a test file, and the exec stub counts calls. The first block's
// release carries an identical binary. The second block's release has none, so hashing fails, a
// warning is logged, and the result is still false. exec must not run in either block.
TEST(SelfCheck, SameOrMissingUpdaterStaysInProcess) {
  TempDir t;
  WriteFile(t.Path() + "/self", "updater-1");
  Settings s;
  s.self_path = t.Path() + "/self";
  s.tmp_dir = t.Path();
  int execs = 0;
  s.exec = [&](const std::string&, const std::vector<std::string>&) -> base::Status {
    ++execs;
    return base::Ok();
  };
  {
    LogCapture log;
    std::string dir = t.Path() + "/same";
    WriteFile(dir + "/usr/bin/tavrinx-updater", "updater-1");
    auto r = SelfReplaceIfChanged(s, dir, {});
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(log.Has("step=self_check changed=false"));
  }
  {
    LogCapture log;
    auto r = SelfReplaceIfChanged(s, t.Path() + "/none", {});
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(log.Has("step=self_check_warn msg=")) << log.All();
    EXPECT_TRUE(log.Has("step=self_check changed=false"));
  }
  EXPECT_EQ(execs, 0);
}

// The release binary differs, so the system command runs through s.bash before the hand-over. The
// binary is staged beside dir, at t.Path(), and the stub sees its path followed by argv, which
// also starts with the staged path, hence staged twice.
TEST(SelfCheck, ChangedUpdaterIsStagedAndExecutedInResumeMode) {
  TempDir t;
  WriteFile(t.Path() + "/self", "updater-1");
  std::string dir = t.Path() + "/tree";
  WriteFile(dir + "/usr/bin/tavrinx-updater", "updater-2", 0700);
  Settings s;
  s.self_path = t.Path() + "/self";
  s.tmp_dir = t.Path();
  s.bash = "bash";
  std::vector<std::string> seen;
  s.exec = [&](const std::string& path, const std::vector<std::string>& argv) -> base::Status {
    seen = argv;
    seen.insert(seen.begin(), path);
    return base::Ok();
  };
  LogCapture log;
  auto r = SelfReplaceIfChanged(s, dir, {"echo system-ran > " + t.Path() + "/cmd-ran"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(log.Has("step=self_check changed=true"));
  std::string staged = t.Path() + "/tavrinx-updater-new";
  EXPECT_EQ(seen, (std::vector<std::string>{staged, staged, "--resume", dir}));
  EXPECT_EQ(Slurp(staged), "updater-2");
  EXPECT_EQ(Perm(staged) & 0755, 0755u);
  EXPECT_EQ(Slurp(t.Path() + "/cmd-ran"), "system-ran\n");

  // A failing system command stops the hand-over and drops the tree.
  auto failed = SelfReplaceIfChanged(s, dir, {"exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "system update: command \"exit 3\": exit status 3");
  EXPECT_FALSE(Exists(dir));

  s.exec = [&](const std::string&, const std::vector<std::string>&) -> base::Status {
    return base::Fail("fork/exec x: permission denied");
  };
  // The tree was removed above, so the release binary is written again before the failing exec is
  // tried.
  WriteFile(dir + "/usr/bin/tavrinx-updater", "updater-2");
  auto noexec = SelfReplaceIfChanged(s, dir, {});
  ASSERT_FALSE(noexec);
  EXPECT_EQ(noexec.error().message(), "exec self: fork/exec x: permission denied");
}

}  // namespace
}  // namespace updater
