// The real program, as root, in a mount namespace whose installation folders
// are writable layers over tmpfs, against a local HTTPS release server whose
// CA stands in for the system's trust store, with a systemctl stand-in first
// on the search path. Four passes in a row on one host: an update, a release
// whose panel fails its smoke test, a release carrying a new updater, and a
// release archive full of entries that try to leave the tree.
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/base/shell.h"
#include "tests/support/checkout.h"
#include "updater/install.h"
#include "updater/test_support.h"

namespace updater {
namespace {

using testing::MakeTarGz;
using testing::Sha256Hex;
using testing::Slurp;
using testing::TarEntry;
using testing::WriteFile;

const std::string kBinary = support::BuildPath("updater/tavrinx-updater");

bool CanUnshare() {
  return geteuid() == 0 && std::system("unshare --mount --fork true >/dev/null 2>&1") == 0;
}

class EndToEnd : public ::testing::Test {
 protected:
  std::string t;  // under the build folder: the namespace hides /tmp
  std::string served;

  void SetUp() override {
    if (!CanUnshare()) GTEST_SKIP() << "needs root and mount namespaces";
    std::string tmpl = support::BuildPath("updater/e2e-XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    t = tmpl;
    served = t + "/served";
    for (const char* d : {"/served", "/layers", "/out", "/bin", "/svc"}) ASSERT_TRUE(base::MakeDirs(t + d));
  }
  void TearDown() override {
    if (!t.empty()) (void)RemoveTree(t);
  }

  // Publishes a release under served/<name>/stable/manifest.json. `listed`
  // names the archive entries the manifest vouches for (all files if empty).
  void Publish(const testing::ReleaseServer& server, const std::string& name, const std::string& version,
               const std::vector<TarEntry>& entries, std::vector<std::string> commands = {},
               std::vector<std::string> listed = {}) {
    std::string dir = served + "/" + name;
    ASSERT_TRUE(base::MakeDirs(dir + "/stable"));
    MakeTarGz(dir + "/release.tar.gz", entries);
    boost::json::array files;
    for (const auto& e : entries) {
      bool wanted = listed.empty() ? e.type == 'f' : std::find(listed.begin(), listed.end(), e.name) != listed.end();
      if (wanted) {
        std::string content = e.type == 'f' ? e.content : "";
        files.push_back({{"path", e.name}, {"sha256", Sha256Hex(content)}, {"size", content.size()}});
      }
    }
    boost::json::array cmds;
    for (const auto& c : commands) cmds.push_back(boost::json::value(c));
    boost::json::object m{
        {"manifest_version", 2},
        {"version", version},
        {"channel", "stable"},
        {"artifacts",
         {{"amd64",
           {{"tarball_url", server.Url(name + "/release.tar.gz")},
            {"sha256", Sha256Hex(Slurp(dir + "/release.tar.gz"))}}}}},
        {"system_update", {{DetectOSID(Settings{}), cmds}}},
        {"files", {{"amd64", files}}},
    };
    WriteFile(dir + "/stable/manifest.json", boost::json::serialize(m));
  }

  std::string Out(const std::string& rel, const std::string& file) { return base::Trim(Slurp(t + "/out/" + rel + "/" + file)); }
};

std::string Moxel(const std::string& version, int status = 0) {
  return "#!/bin/sh\necho " + version + "\nexit " + std::to_string(status) + "\n";
}

TEST_F(EndToEnd, UpdateRollbackSelfReplacementAndHostileArchives) {
  testing::ReleaseServer server(served);
  ASSERT_FALSE(server.port.empty());
  ASSERT_EQ(std::system(("cp " + base::ShellQuote(server.ca) + " " + base::ShellQuote(t + "/ca.pem")).c_str()), 0);
  testing::WriteStandInSystemctl(t + "/svc", "/");
  ASSERT_EQ(::rename((t + "/svc/systemctl").c_str(), (t + "/bin/systemctl").c_str()), 0);

  std::string self = Slurp(kBinary);
  std::string changed_updater = self + "\n# a newer updater\n";  // trailing bytes leave an ELF runnable

  Publish(server, "update", "1.1.0",
          {{.name = "usr/bin/moxel", .content = Moxel("1.1.0"), .mode = 0755},
           {.name = "usr/bin/tavrinx-updater", .content = self, .mode = 0755},
           {.name = "usr/lib/tavrinx/version/version.txt", .content = "1.1.0\n"},
           {.name = "lib/systemd/system/tavrinx.service", .content = "unit-2\n"},
           {.name = "etc/tavrinx/config.ini", .content = "update_url =\n"}});
  Publish(server, "broken", "1.2.0",
          {{.name = "usr/bin/moxel", .content = Moxel("1.2.0", 1), .mode = 0755},
           {.name = "usr/bin/tavrinx-updater", .content = self, .mode = 0755},
           {.name = "usr/lib/tavrinx/version/version.txt", .content = "1.2.0\n"}});
  Publish(server, "selfupdate", "1.3.0",
          {{.name = "usr/bin/moxel", .content = Moxel("1.3.0"), .mode = 0755},
           {.name = "usr/bin/tavrinx-updater", .content = changed_updater, .mode = 0755},
           {.name = "usr/lib/tavrinx/version/version.txt", .content = "1.3.0\n"}},
          {"echo $PPID > " + base::ShellQuote(t + "/out/system-cmd.pid")});
  std::vector<TarEntry> hostile{
      {.name = "/etc/tavrinx/evil-abs", .content = "x"},
      {.name = "../evil-dotdot", .content = "x"},
      {.name = "a/../../evil-dotdot2", .content = "x"},
      {.name = "usr/lib/tavrinx/leak", .type = 'l', .link = "/etc/hostname"},
      {.name = "usr/lib/tavrinx/out", .type = 'l', .link = "/tmp/outside"},
      {.name = "usr/lib/tavrinx/out/planted", .content = "x"},
      {.name = "usr/bin/moxel", .content = Moxel("1.4.0"), .mode = 0755},
      {.name = "usr/bin/tavrinx-updater", .content = changed_updater, .mode = 0755},
      {.name = "usr/lib/tavrinx/version/version.txt", .content = "1.4.0\n"}};
  // A publisher that vouches for the link: the pass must fail, not install a host file.
  Publish(server, "hostile-listed", "1.4.0", hostile, {},
          {"usr/bin/moxel", "usr/lib/tavrinx/leak"});
  // One that vouches only for the real files: those are installed, nothing else.
  Publish(server, "hostile", "1.4.0", hostile, {},
          {"usr/bin/moxel", "usr/bin/tavrinx-updater", "usr/lib/tavrinx/version/version.txt"});

  std::string cmd =
      "unshare --mount --fork sh " + base::ShellQuote(support::SourcePath("updater/testdata/e2e_inner.sh")) + " " +
      base::ShellQuote(t) + " " + server.port + " " + base::ShellQuote(kBinary) +
      " update broken selfupdate hostile-listed hostile > " + base::ShellQuote(t + "/inner.log") + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << Slurp(t + "/inner.log");
  auto log = [&](const std::string& rel) { return Slurp(t + "/out/" + rel + "/log"); };
  auto has = [&](const std::string& rel, const std::string& needle) {
    return log(rel).find(needle) != std::string::npos;
  };
  auto sums = [&](const std::string& rel) { return base::Split(Out(rel, "sums"), "\n"); };

  // 1. An update installs.
  EXPECT_EQ(Out("update", "rc"), "0") << log("update");
  EXPECT_EQ(sums("update")[0], Sha256Hex(Moxel("1.1.0")));
  EXPECT_EQ(Out("update", "version"), "1.1.0");
  EXPECT_EQ(Out("update", "unit"), "unit-2");
  EXPECT_NE(Out("update", "config").find("update_url = https://"), std::string::npos);
  EXPECT_TRUE(has("update", "step=self_check changed=false"));
  EXPECT_TRUE(has("update", "step=complete from=1.0.0 to=1.1.0"));
  EXPECT_NE(Out("update", "systemctl.log").find("start tavrinx.service " + Sha256Hex(Moxel("1.1.0"))),
            std::string::npos);

  // 2. A panel that fails its smoke test is rolled back, version file included.
  EXPECT_EQ(Out("broken", "rc"), "1") << log("broken");
  EXPECT_TRUE(has("broken", "step=rollback from=/var/lib/tavrinx/rollback/1.1.0-"));
  EXPECT_TRUE(has("broken", "Update check failed: smoke test: moxel --version: exit status 1 (output: 1.2.0)"));
  EXPECT_EQ(sums("broken")[0], Sha256Hex(Moxel("1.1.0")));
  EXPECT_EQ(Out("broken", "moxel-mode"), "755");
  EXPECT_EQ(Out("broken", "version"), "1.1.0");
  EXPECT_NE(Out("broken", "systemctl.log").find("restart tavrinx.service " + Sha256Hex(Moxel("1.1.0"))),
            std::string::npos)
      << Out("broken", "systemctl.log");
  EXPECT_NE(Out("broken", "tmp").find("tavrinx-extract-1.2.0"), std::string::npos) << "kept for inspection";

  // 3. A release with another updater hands over to it in the same process.
  EXPECT_EQ(Out("selfupdate", "rc"), "0") << log("selfupdate");
  EXPECT_TRUE(has("selfupdate", "step=self_check changed=true"));
  {
    // The tree sits in the run's private work folder, whose name is random.
    const std::string full = log("selfupdate");
    std::string_view l = full;
    size_t at = l.find("step=resume dir=/tmp/tavrinx-update-");
    ASSERT_NE(at, std::string_view::npos) << l;
    l = l.substr(at, l.find('\n', at) - at);
    EXPECT_TRUE(l.ends_with("/tavrinx-extract-1.3.0")) << l;
  }
  EXPECT_TRUE(has("selfupdate", "step=complete mode=resume"));
  EXPECT_EQ(sums("selfupdate")[0], Sha256Hex(Moxel("1.3.0")));
  EXPECT_EQ(sums("selfupdate")[1], Sha256Hex(changed_updater));
  EXPECT_EQ(Out("selfupdate", "version"), "1.3.0");
  EXPECT_EQ(base::Trim(Slurp(t + "/out/system-cmd.pid")), Out("selfupdate", "caller.pid"))
      << "the resumed program runs in the process that started the pass";
  EXPECT_EQ(Out("selfupdate", "tmp").find("tavrinx-updater-new"), std::string::npos);
  EXPECT_EQ(Out("selfupdate", "tmp").find("tavrinx-extract-1.3.0"), std::string::npos);

  // 4. Hostile archives: nothing leaves the tree, a vouched-for link fails
  // the pass, and otherwise only the real files are installed.
  for (const char* rel : {"hostile-listed", "hostile"}) {
    EXPECT_EQ(Out(rel, "escaped"), "") << rel;
    for (const char* step : {"step=extract_skip reason=path_traversal name=/etc/tavrinx/evil-abs",
                             "step=extract_skip reason=path_traversal name=../evil-dotdot",
                             "step=extract_skip reason=path_traversal name=a/../../evil-dotdot2",
                             "step=extract_skip reason=link_in_path name=usr/lib/tavrinx/out/planted",
                             "step=extract_skip reason=link_outside_tree name=usr/lib/tavrinx/leak",
                             "step=extract_skip reason=link_outside_tree name=usr/lib/tavrinx/out"})
      EXPECT_TRUE(has(rel, step)) << rel << ": " << step << "\n" << log(rel);
  }
  EXPECT_EQ(Out("hostile-listed", "rc"), "1");
  EXPECT_TRUE(has("hostile-listed", "per-file verification: missing expected file usr/lib/tavrinx/leak"));
  EXPECT_EQ(sums("hostile-listed")[0], Sha256Hex(Moxel("1.3.0")));
  EXPECT_EQ(Out("hostile", "rc"), "0") << log("hostile");
  EXPECT_EQ(sums("hostile")[0], Sha256Hex(Moxel("1.4.0")));
}

}  // namespace
}  // namespace updater
