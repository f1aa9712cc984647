/*
 * Runs RunOnce, CleanStaleTemp and Main from start to finish against a local HTTPS release server,
 * using a fake host laid out under a temporary root. The Pass fixture serves every test from one
 * shared server and gives each test its own URL prefix. It also replaces process replacement with
 * a recorder, so a hand-over to a new updater can be inspected and then replayed through Main.
 * Publish writes an archive and a manifest for a Release. Tests then run a pass and check the host
 * files, the log lines, what is left in tmp_dir and the recorded hand-overs.
 */
#include "updater/update.h"

#include <boost/json.hpp>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// The installed program before any update; tests compare against it to prove that a failed or
// skipped pass left the host alone.
constexpr const char* kInstalledMoxel = "#!/bin/sh\necho 1.0.0\n";

// What Publish serves: version and channel go into the manifest, a non-empty sha_override replaces
// the archive's real digest, and list_files false leaves the per-file list empty.
struct Release {
  std::string version = "1.1.0";
  std::string channel = "stable";
  std::vector<TarEntry> entries{};
  std::string sha_override{};
  bool list_files = true;
};

// One HTTPS release server for the whole suite; each test gets its own host
// folder and publishes what it needs.
class Pass : public ::testing::Test {
 protected:
  // Created in SetUpTestSuite and deleted in TearDownTestSuite, so the server outlives every test;
  // the server is deleted before the folder it serves.
  static inline TempDir* served_;
  static inline testing::ReleaseServer* server_;

  static void SetUpTestSuite() {
    served_ = new TempDir();
    server_ = new testing::ReleaseServer(served_->Path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete served_;
  }

  TempDir t;
  std::string root = t.Path() + "/root";
  std::string svc = t.Path() + "/svc";
  std::string channel_dir;
  Settings s;
  // Each recorded hand-over holds the program path followed by its full argv.
  std::vector<std::vector<std::string>> execs;

  void SetUp() override {
    // An empty port means the server did not start, and the test stops before any pass runs.
    ASSERT_FALSE(server_->port.empty()) << "release server did not start";
    s = testing::SettingsForRoot(root);
    s.systemctl = testing::WriteStandInSystemctl(svc, root);
    s.ca_bundle = server_->ca;
    s.self_path = t.Path() + "/self-updater";
    // These are the same bytes as the updater in GoodTree, so a pass with that tree finds the
    // updater unchanged and installs in place; a test that changes the shipped updater gets a
    // hand-over instead.
    WriteFile(s.self_path, "updater-1", 0755);
    // Records the hand-over instead of replacing the process and reports success, so RunOnce
    // returns and the test can inspect the arguments.
    s.exec = [this](const std::string& path, const std::vector<std::string>& argv) -> base::Status {
      execs.push_back(argv);
      execs.back().insert(execs.back().begin(), path);
      return base::Ok();
    };
    // The host starts at 1.0.0 on debian, so a 1.1.0 release is newer and the manifest's debian
    // commands apply.
    WriteFile(root + "/usr/bin/moxel", kInstalledMoxel, 0755);
    WriteFile(root + "/usr/lib/tavrinx/version/version.txt", "1.0.0\n");
    WriteFile(root + "/etc/os-release", "ID=debian\n");
    // Each test serves below its own prefix so they never see each other's files.
    channel_dir = BaseName(t.Path());
    // The update URL is the prefix folder; with channel stable the pass fetches
    // <prefix>/stable/manifest.json, as the log check in InstallsANewerRelease shows.
    Config("update_url = " + server_->Url(channel_dir) + "\nupdate_channel = stable\n");
  }

  void Config(const std::string& text) { WriteFile(s.config_path, text); }

  // Writes the archive and the stable manifest; returns the manifest's URL.
  void Publish(const Release& r, std::function<void(boost::json::object&)> edit = nullptr) {
    std::string base = served_->Path() + "/" + channel_dir;
    std::string archive = base + "/rel-" + r.version + ".tar.gz";
    // The manifest always goes to the stable folder whatever r.channel says, so ChannelRule tests
    // a mismatched channel field at the same URL.
    ASSERT_TRUE(base::MakeDirs(base + "/stable"));
    MakeTarGz(archive, r.entries);
    boost::json::array files;
    // Only regular files are listed, each with the digest and size of its content; with list_files
    // false the list stays empty.
    for (const auto& e : r.entries)
      if (e.type == 'f' && r.list_files)
        files.push_back({{"path", e.name}, {"sha256", Sha256Hex(e.content)}, {"size", e.content.size()}});
    boost::json::object m{
        {"manifest_version", 2},
        {"version", r.version},
        {"channel", r.channel},
        {"artifacts",
         {{"amd64",
           {{"tarball_url", server_->Url(channel_dir + "/rel-" + r.version + ".tar.gz")},
            {"sha256", r.sha_override.empty() ? Sha256Hex(Slurp(archive)) : r.sha_override}}}}},
        {"system_update", {{"debian", boost::json::array{"echo sys > " + t.Path() + "/sys-ran"}}}},
        {"files", {{"amd64", files}}},
    };
    // edit sees the finished object, so a test can drop or replace any part before it is written.
    if (edit) edit(m);
    WriteFile(base + "/stable/manifest.json", boost::json::serialize(m));
  }

  // Four entries, where the updater at index 2 matches the bytes at self_path; moxel is a
  // parameter so a test can ship a program whose version check fails.
  static std::vector<TarEntry> GoodTree(const std::string& moxel = "#!/bin/sh\necho 1.1.0\n") {
    return {
        {.name = "usr/bin/moxel", .content = moxel, .mode = 0755},
        {.name = "usr/lib/tavrinx/version/version.txt", .content = "1.1.0\n"},
        {.name = "usr/bin/tavrinx-updater", .content = "updater-1", .mode = 0755},
        {.name = "lib/systemd/system/tavrinx.service", .content = "unit-2"},
    };
  }

  // The runs' work folders left in tmp_dir.
  std::vector<std::string> WorkDirs() {
    std::vector<std::string> out;
    glob_t g{};
    // glob returns nonzero when nothing matches, which leaves out empty; globfree runs either way
    // on the zero-initialized struct.
    if (glob((s.tmp_dir + "/" + std::string(kWorkDirPrefix) + "*").c_str(), 0, nullptr, &g) == 0)
      out.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    globfree(&g);
    return out;
  }
  // The one work folder a run left behind.
  std::string WorkDir() {
    auto dirs = WorkDirs();
    EXPECT_EQ(dirs.size(), 1u);
    // A path that does not exist is returned when there are no work folders, so the test's later
    // checks fail instead of indexing an empty vector.
    return dirs.empty() ? s.tmp_dir + "/none" : dirs[0];
  }
};

TEST_F(Pass, NoUpdateURLMeansNothingToDo) {
  // Covers both a config without the key and one where the key has an empty value.
  for (const char* cfg : {"domain = x\n", "update_url =\n"}) {
    Config(cfg);
    s.ca_bundle = "/nonexistent";  // any network access would fail
    LogCapture log;
    auto r = RunOnce(s);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(log.Has("step=skip reason=no_update_url_in_config"));
    EXPECT_TRUE(log.Has("Auto-updates disabled (update_url not set in config)"));
  }
}

TEST_F(Pass, InstallsANewerRelease) {
  // Publishes 1.1.0 over the installed 1.0.0 with an unchanged updater, so the whole install
  // happens in this process.
  Publish({.entries = GoodTree()});
  LogCapture log;
  auto r = RunOnce(s);
  ASSERT_TRUE(r) << r.error().message() << "\n" << log.All();
  EXPECT_EQ(Slurp(root + "/usr/bin/moxel"), "#!/bin/sh\necho 1.1.0\n");
  // The unit shipped under lib/systemd/system ends up under etc/systemd/system.
  EXPECT_EQ(Slurp(root + "/etc/systemd/system/tavrinx.service"), "unit-2");
  EXPECT_EQ(Slurp(t.Path() + "/sys-ran"), "sys\n");
  EXPECT_TRUE(WorkDirs().empty()) << "neither the archive nor the tree is left behind";
  // No hand-over happens, because the updater did not change.
  EXPECT_TRUE(execs.empty());
  std::string manifest_url = server_->Url(channel_dir + "/stable/manifest.json");
  for (const std::string& want : std::vector<std::string>{
           "step=fetch_manifest url=" + manifest_url + " channel=stable",
           "Release channel: stable",
           "step=manifest_ok version=1.1.0 min_updater= min_moxel=",
           "step=current moxel=1.0.0 updater=0.1.1",
           "step=system_update os_id=debian commands=1",
           "step=verify_per_file expected_count=4",
           "step=self_check changed=false",
           "step=smoke_ok output=1.1.0",
           "step=complete from=1.0.0 to=1.1.0",
           "Successfully updated 1.0.0 -> 1.1.0",
       })
    EXPECT_TRUE(log.Has(want)) << want << "\n" << log.All();

  // The next pass finds nothing newer.
  LogCapture again;
  // The version file now reads 1.1.0, so the same manifest is skipped.
  ASSERT_TRUE(RunOnce(s));
  EXPECT_TRUE(again.Has("step=skip reason=not_newer manifest=1.1.0 current=1.1.0")) << again.All();
  EXPECT_TRUE(again.Has("Already up to date (manifest 1.1.0 <= running 1.1.0)"));
}

// Each case sets up one failure; the pass must then fail with the expected message while the host
// and tmp_dir stay as they were.
TEST_F(Pass, FailuresOfThePassAndTheirMessages) {
  std::string url_base = server_->Url(channel_dir);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want_prefix;
    // An empty contains always matches, because find of an empty string returns 0.
    std::string contains = "";
  } cases[] = {
      {"plain http base", [&] { Config("update_url = http://127.0.0.1:" + server_->port + "/x.json\n"); },
       "manifest fetch: refusing \"http://127.0.0.1:" + server_->port +
           "/x.json\": releases are fetched over https only"},
      {"redirect to http",
       [&] {
         Publish({.entries = GoodTree()});
         // The server's redirect-http path points the client at plain http, which the fetch does
         // not follow.
         Config("update_url = " + server_->Url("redirect-http/" + channel_dir + "/stable/manifest.json") + "\n");
       },
       "manifest fetch: get \"", "Protocol \"http\" not supported"},
      {"untrusted certificate",
       [&] {
         Publish({.entries = GoodTree()});
         // The server's certificate does not chain to this bundle.
         s.ca_bundle = server_->other_ca;
       },
       "manifest fetch: get \"", "SSL certificate problem"},
      {"missing manifest", [&] { Config("update_url = " + url_base + "/none.json\n"); },
       "manifest fetch: HTTP 404 from " + url_base + "/none.json"},
      {"not json",
       [&] {
         WriteFile(served_->Path() + "/" + channel_dir + "/bad.json", "{not json");
         Config("update_url = " + url_base + "/bad.json/\n");
       },
       "manifest fetch: parse: "},
      {"bad version", [&] { Publish({.version = "01.2.3", .entries = GoodTree()}); },
       "manifest validation: manifest version \"01.2.3\" is not valid SemVer: leading zero"},
      {"no installed version",
       [&] {
         // Without the version file, the installed version reads as empty and cannot be compared.
         Publish({.entries = GoodTree()});
         ::unlink(s.version_path.c_str());
       },
       "version compare: parse \"\": empty version"},
      {"no artifact",
       [&] { Publish({.entries = GoodTree()}, [](auto& m) { m["artifacts"] = boost::json::object{}; }); },
       "no artifact for arch \"amd64\" in manifest"},
      {"no file list", [&] { Publish({.entries = GoodTree()}, [](auto& m) { m["files"] = boost::json::object{}; }); },
       "no per-file manifest for arch \"amd64\""},
      {"archive missing",
       [&] {
         Publish({.entries = GoodTree()}, [&](auto& m) {
           // The manifest points at an archive that was never written.
           m["artifacts"].as_object()["amd64"].as_object()["tarball_url"] = url_base + "/gone.tar.gz";
         });
       },
       "download: HTTP 404 from " + url_base + "/gone.tar.gz"},
      {"archive digest in upper case", [&] { Publish({.entries = GoodTree(), .sha_override = "AB"}); },
       "outer sha256: sha256 mismatch: got "},
      {"file not listed as shipped",
       [&] {
         Publish({.entries = GoodTree()}, [](auto& m) {
           // Lists a path that the archive does not contain.
           m["files"].as_object()["amd64"].as_array().push_back(
               {{"path", "usr/bin/missing"}, {"sha256", "00"}, {"size", 1}});
         });
       },
       "per-file verification: missing expected file usr/bin/missing: stat "},
  };
  for (auto& c : cases) {
    // Resets the settings, the config and the host files before each case, since all cases share
    // one fixture and one server prefix; each case's Publish overwrites the previous one.
    SetUp();
    c.arrange();
    LogCapture log;
    auto r = RunOnce(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << c.name << ": " << r.error().message();
    EXPECT_NE(r.error().message().find(c.contains), std::string::npos) << c.name << ": " << r.error().message();
    // Nothing on the host changed, and nothing of the run is left behind.
    EXPECT_EQ(Slurp(root + "/usr/bin/moxel"), kInstalledMoxel) << c.name;
    // Failure paths also remove their work folder.
    EXPECT_TRUE(WorkDirs().empty()) << c.name;
  }
}

TEST_F(Pass, ChannelRule) {
  // The manifest says alpha while the host runs stable; the pass ends normally but installs
  // nothing.
  Publish({.channel = "alpha", .entries = GoodTree()});
  {
    LogCapture log;
    ASSERT_TRUE(RunOnce(s));
    EXPECT_TRUE(log.Has("step=skip reason=channel_downgrade_blocked manifest_channel=alpha running_channel=stable"));
    EXPECT_EQ(Slurp(root + "/usr/bin/moxel"), kInstalledMoxel);
  }
  // A stable host accepts a beta release.
  Publish({.channel = "beta", .entries = GoodTree()});
  // The same URL now carries a beta manifest, and the install goes through.
  ASSERT_TRUE(RunOnce(s));
  EXPECT_EQ(Slurp(root + "/usr/bin/moxel"), "#!/bin/sh\necho 1.1.0\n");
}

TEST_F(Pass, AChangedUpdaterTakesOverAndResumes) {
  // Ships an updater that differs from self_path, so the pass must stage it and hand over with
  // --resume instead of installing.
  auto tree = GoodTree();
  // Index 2 is usr/bin/tavrinx-updater in GoodTree.
  tree[2].content = "updater-2";
  Publish({.entries = tree});
  mode_t dir_mode = 0;
  s.exec = [&](const std::string& path, const std::vector<std::string>& argv) -> base::Status {
    execs.push_back(argv);
    execs.back().insert(execs.back().begin(), path);
    // The last argument is the extraction folder; its mode is read at hand-over time, before
    // anything is removed.
    dir_mode = Perm(argv.back());
    return base::Ok();
  };
  LogCapture log;
  ASSERT_TRUE(RunOnce(s));
  const std::string work = WorkDir();
  const std::string staged = work + "/tavrinx-updater-new", extracted = work + "/tavrinx-extract-1.1.0";
  EXPECT_EQ(Perm(work), 0700u) << "the work folder is private";
  ASSERT_EQ(execs.size(), 1u);
  // The staged path appears twice: once as the program to run and once as argv[0].
  EXPECT_EQ(execs[0], (std::vector<std::string>{staged, staged, "--resume", extracted}));
  EXPECT_EQ(dir_mode, 0700u) << "the extraction folder is private";
  EXPECT_EQ(Slurp(t.Path() + "/sys-ran"), "sys\n") << "system commands run before the hand-over";
  EXPECT_TRUE(log.Has("step=self_check changed=true"));
  EXPECT_EQ(Slurp(root + "/usr/bin/moxel"), kInstalledMoxel) << "nothing installed by the old program";

  // What the new program does with those arguments.
  ::unlink((t.Path() + "/sys-ran").c_str());
  // Drops the recorded path, which leaves argv as the new program would receive it.
  EXPECT_EQ(Main(std::vector<std::string>(execs[0].begin() + 1, execs[0].end()), s), 0);
  EXPECT_TRUE(log.Has("step=resume dir=" + extracted));
  EXPECT_TRUE(log.Has("step=complete mode=resume"));
  EXPECT_EQ(Slurp(root + "/usr/bin/tavrinx-updater"), "updater-2");
  EXPECT_EQ(Slurp(root + "/usr/bin/moxel"), "#!/bin/sh\necho 1.1.0\n");
  EXPECT_FALSE(Exists(t.Path() + "/sys-ran")) << "resume runs no system command again";
  EXPECT_TRUE(WorkDirs().empty());
}

TEST_F(Pass, FailedInstallKeepsTheExtractedTree) {
  // This moxel exits with status 1, so the smoke test after the install fails.
  Publish({.entries = GoodTree("#!/bin/sh\nexit 1\n")});
  LogCapture log;
  EXPECT_EQ(Main({"tavrinx-updater"}, s), 1);
  EXPECT_TRUE(log.Has("step=error where=install msg=\"smoke test: moxel --version: exit status 1 (output: )\""))
      << log.All();
  EXPECT_TRUE(log.Has("step=error where=main msg=\"smoke test:"));
  EXPECT_TRUE(log.Has("Update check failed: smoke test: moxel --version: exit status 1"));
  // The extracted tree stays in the work folder, while the installed program is restored.
  EXPECT_TRUE(Exists(WorkDir() + "/tavrinx-extract-1.1.0"));
  EXPECT_EQ(Slurp(root + "/usr/bin/moxel"), kInstalledMoxel);
  // Rolled back to the old version file: the release will be tried again.
  EXPECT_EQ(Slurp(s.version_path), "1.0.0\n");
}

TEST_F(Pass, StaleWorkFilesAreRemovedAfterADay) {
  int64_t now = 1700000000;
  // A fixed clock lets the file ages be set exactly relative to it.
  s.clock = [now] { return now; };
  // Sets both the access and the modification time of path itself, not of a link's target, to the
  // given number of hours before now.
  auto age = [&](const std::string& path, int64_t hours) {
    struct timespec ts[2] = {{now - hours * 3600, 0}, {now - hours * 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  WriteFile(s.tmp_dir + "/tavrinx-extract-0.9.0/usr/bin/moxel", "x");
  // Only the top entry is aged and its contents keep the current time, so the folder's own time
  // decides.
  age(s.tmp_dir + "/tavrinx-extract-0.9.0", 25);
  WriteFile(s.tmp_dir + "/tavrinx-extract-0.9.1/f", "x");
  // 23 hours is under a day, so this folder stays.
  age(s.tmp_dir + "/tavrinx-extract-0.9.1", 23);
  WriteFile(s.tmp_dir + "/tavrinx-update-0.9.0.tar.gz", "x");
  age(s.tmp_dir + "/tavrinx-update-0.9.0.tar.gz", 25);
  // A work folder with any suffix after the prefix counts, and it is removed with its contents.
  WriteFile(s.tmp_dir + "/tavrinx-update-Q7xk2P/tavrinx-extract-0.9.2/f", "x");
  age(s.tmp_dir + "/tavrinx-update-Q7xk2P", 25);
  // A name without the update prefixes stays however old it is.
  WriteFile(s.tmp_dir + "/unrelated", "x");
  age(s.tmp_dir + "/unrelated", 100);
  CleanStaleTemp(s);
  EXPECT_FALSE(Exists(s.tmp_dir + "/tavrinx-update-Q7xk2P"));
  EXPECT_FALSE(Exists(s.tmp_dir + "/tavrinx-extract-0.9.0"));
  EXPECT_TRUE(Exists(s.tmp_dir + "/tavrinx-extract-0.9.1"));
  EXPECT_FALSE(Exists(s.tmp_dir + "/tavrinx-update-0.9.0.tar.gz"));
  EXPECT_TRUE(Exists(s.tmp_dir + "/unrelated"));
}

TEST_F(Pass, NothingPlantedInTmpBlocksOrSteersTheRun) {
  // Changing a file's owner to another user needs root, so without root the test is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
  Publish({.entries = GoodTree()});
  // Another user prepared every name an update could be expected to use: the
  // archive as a link to a file of ours, the tree as a folder of its own, and
  // the staged program.
  WriteFile(t.Path() + "/precious", "keep");
  const std::string archive = s.tmp_dir + "/tavrinx-update-1.1.0.tar.gz", tree = s.tmp_dir + "/tavrinx-extract-1.1.0",
                    staged = s.tmp_dir + "/tavrinx-updater-new";
  // The archive name is a symlink to a file of the test; writing through the link would change
  // precious.
  ASSERT_EQ(::symlink((t.Path() + "/precious").c_str(), archive.c_str()), 0);
  WriteFile(tree + "/usr/bin/moxel", "#!/bin/sh\necho planted\n", 0755);
  WriteFile(staged, "planted", 0755);
  // lchown changes the owner of a link itself, not of precious.
  for (const std::string& p : {archive, tree, tree + "/usr", tree + "/usr/bin", tree + "/usr/bin/moxel", staged})
    ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p;

  LogCapture log;
  auto r = RunOnce(s);
  // The pass must succeed even though every expected name is already taken.
  ASSERT_TRUE(r) << r.error().message() << "\n" << log.All();
  EXPECT_EQ(Slurp(root + "/usr/bin/moxel"), "#!/bin/sh\necho 1.1.0\n");
  // None of the planted items was followed, overwritten or removed, which shows the run used names
  // of its own.
  EXPECT_EQ(Slurp(t.Path() + "/precious"), "keep");
  EXPECT_EQ(Slurp(staged), "planted");
  EXPECT_EQ(Slurp(tree + "/usr/bin/moxel"), "#!/bin/sh\necho planted\n");
}

TEST_F(Pass, CommandLine) {
  // Help exits 0; an unknown option, or -resume with no folder, exits 2.
  EXPECT_EQ(Main({"u", "-h"}, s), 0);
  EXPECT_EQ(Main({"u", "--bogus"}, s), 2);
  EXPECT_EQ(Main({"u", "-resume"}, s), 2);
  // Both option forms reach resume mode; a missing folder fails the resume.
  for (auto args : {std::vector<std::string>{"u", "-resume=" + t.Path() + "/none"},
                    std::vector<std::string>{"u", "--resume", t.Path() + "/none"}}) {
    LogCapture log;
    EXPECT_EQ(Main(args, s), 1);
    EXPECT_TRUE(log.Has("step=resume dir=" + t.Path() + "/none"));
    EXPECT_TRUE(log.Has("step=error where=resume msg="));
    EXPECT_TRUE(log.Has("Resume failed: "));
  }
}

}  // namespace
}  // namespace updater
