/*
 * Tests the Builder end to end, using real git, tar and cp on temporary folders, and shell scripts
 * named docker and incus placed first on the search path. Each kind is checked for its success
 * message and the files it leaves behind. Its failures must come back as results carrying the
 * failing step's exit status. Requests that cannot be built must come back as errors and leave the
 * working directory empty.
 */
#include "panel/services/container/appbuild/appbuild.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "pkg/base/file.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "tests/support/support.h"

namespace appbuild {
namespace {

namespace fs = std::filesystem;
using container::models::Template;

// Runs a shell line that must succeed; its output.
std::string Sh(const std::string& line) {
  auto [out, rc] = support::RunCommand(line);
  // EXPECT rather than ASSERT, so a failing line is reported and the test carries on with its
  // trimmed output.
  EXPECT_EQ(rc, 0) << line << "\n" << out;
  return base::Trim(out);
}

// Writes dir/name, making the folders on the way.
std::string Put(const support::TempDir& dir, const std::string& name, const std::string& data) {
  fs::create_directories(fs::path(dir.File(name)).parent_path());
  return dir.Write(name, data);
}

BuildRequest Request(std::string type, std::string build_command = "") {
  // Every request names the container "shop" and the app "web", both accepted as names, and
  // carries a template of the given type.
  BuildRequest r;
  r.IncusName = "shop";
  r.App.Name = "web";
  r.Template.emplace();
  r.Template->Type = std::move(type);
  r.Template->BuildCommand = std::move(build_command);
  return r;
}

// A repository with two commits on the branch "main".
struct Repo {
  support::TempDir dir{"moxel-appbuild-repo"};
  std::string Commit(const std::string& file, const std::string& text) {
    dir.Write(file, text);
    // Returns the new head's SHA, the value a git build reports as CommitSHA.
    return Sh("cd " + base::ShellQuote(dir.Path()) +
              " && git add -A && git -c user.name=t -c user.email=t@t commit -qm " + base::ShellQuote(file) +
              " && git rev-parse HEAD");
  }
  Repo() {
    // -b main fixes the branch name the tests fetch, whatever git's default branch is.
    Sh("git init -q -b main " + base::ShellQuote(dir.Path()));
    Commit("a.txt", "one\n");
  }
  std::string URL() const { return "file://" + dir.Path(); }
};

TEST(Builder, GitClonesOnceThenPulls) {
  Repo repo;
  std::string second = repo.Commit("b.txt", "two\n");
  support::TempDir work;
  Builder b(work.Path());
  auto req = Request("git", "cat b.txt > built.txt");
  req.Source.GitURL = repo.URL();
  req.Source.GitRef = "main";

  // The first build clones, since build/repo does not exist yet; the repository's head is the
  // second commit, so b.txt is there for the build command.
  auto r = b.Build(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Success) << r->Message;
  EXPECT_EQ(r->Message, "Built from git @ " + second);
  EXPECT_EQ(r->CommitSHA, second);
  std::string clone = work.File("build/repo");
  // Depth 1: only the head came over; the build command ran in the clone.
  EXPECT_EQ(Sh("git -C " + clone + " rev-list --count HEAD"), "1");
  EXPECT_EQ(base::ReadFile(clone + "/built.txt").value_or(""), "two\n");

  std::string third = repo.Commit("b.txt", "three\n");
  // The clone left behind makes this build pull, which brings in the third commit.
  r = b.Build(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Success) << r->Message;
  EXPECT_EQ(r->CommitSHA, third);
  EXPECT_EQ(base::ReadFile(clone + "/built.txt").value_or(""), "three\n");
}

TEST(Builder, GitFailuresAreResults) {
  Repo repo;
  support::TempDir work;
  struct Case {
    std::string url, ref, command, message;
  };
  // Each case fails at a different step: the build command, the clone, and the ref check that runs
  // before any git command.
  const Case cases[] = {
      {repo.URL(), "main", "exit 3", "build command failed: exit status 3"},
      {repo.URL(), "nosuchbranch", "", "git clone failed: exit status 128"},
      // Would be read as an option of the fetch a pull runs.
      {repo.URL(), "--upload-pack=touch /tmp/x", "", "invalid git ref: --upload-pack=touch /tmp/x"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case gets a fresh working directory, so a clone left by one case does not turn the next
    // into a pull.
    Builder b(work.File(std::to_string(i++)));
    auto req = Request("git", c.command);
    req.Source.GitURL = c.url;
    req.Source.GitRef = c.ref;
    auto r = b.Build(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->Success);
    EXPECT_EQ(r->Message, c.message);
  }
}

TEST(Builder, UploadUnpacksWithoutTheArchivesOwners) {
  support::TempDir src, work;
  Put(src, "site/index.html", "hello\n");
  std::string tarball = src.File("site.tar.gz");
  // The archive records owner 4242 for its files, which extraction must not keep.
  Sh("tar --owner=4242 --group=4242 -czf " + tarball + " -C " + src.File("site") + " .");
  Builder b(work.Path());
  auto req = Request("upload", "test -f index.html && touch made");
  req.Source.ArtifactPath = tarball;
  auto r = b.Build(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Success) << r->Message;
  EXPECT_EQ(r->Message, "Extracted from tarball");
  EXPECT_EQ(base::ReadFile(work.File("build/index.html")).value_or(""), "hello\n");
  EXPECT_TRUE(fs::exists(work.File("build/made")));
  struct stat st {};
  ASSERT_EQ(::stat(work.File("build/index.html").c_str(), &st), 0);
  // The extracted file belongs to the user running the test, not to 4242.
  EXPECT_EQ(st.st_uid, ::getuid());

  req.Source.ArtifactPath = "";
  r = b.Build(req);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Message, "no artifact path provided");

  req.Source.ArtifactPath = src.Write("bad.tar.gz", "not an archive");
  // Not gzip data, so tar fails with exit status 2.
  r = b.Build(req);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Message, "tar extraction failed: exit status 2");
}

TEST(Builder, StaticCopiesTheArtifactWhenThereIsOne) {
  support::TempDir src, work;
  Put(src, "dist/app.js", "x\n");
  Builder b(work.Path());
  // No artifact: success, and nothing is copied.
  auto req = Request("static");
  auto r = b.Build(req);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Message, "Static build ready");
  EXPECT_FALSE(fs::exists(work.File("build/app")));

  req.Source.ArtifactPath = src.File("dist");
  r = b.Build(req);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success) << r->Message;
  EXPECT_EQ(base::ReadFile(work.File("build/app/app.js")).value_or(""), "x\n");

  req.Source.ArtifactPath = src.File("missing");
  // A missing source makes cp exit with status 1; this build uses a working directory of its own.
  Builder other(work.File("other"));
  r = other.Build(req);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Message, "copy artifact failed: exit status 1");
}

// The container engine and the container manager are stand-ins on the
// search path that record their arguments and standard input.
class DockerfileBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH");
    // The script logs its arguments and fails buildx with status 4 while the buildfail marker
    // exists. For save it writes SAVE_BYTES letters i (5 by default) to its output.
    bin_.Write("docker",
               "#!/bin/sh\n"
               "echo \"$*\" >> \"$CALLS\"\n"
               "[ \"$1\" = buildx ] && [ -f \"$CALLS.buildfail\" ] && exit 4\n"
               "[ \"$1\" = save ] && { head -c \"${SAVE_BYTES:-5}\" /dev/zero | tr '\\0' i; exit 0; }\n"
               "exit 0\n");
    // The script logs its arguments, exits 1 without reading its input while the importfail marker
    // exists, and otherwise copies its input to calls.imported.
    bin_.Write("incus",
               "#!/bin/sh\n"
               "echo \"incus $*\" >> \"$CALLS\"\n"
               "[ -f \"$CALLS.importfail\" ] && exit 1\n"
               "cat > \"$CALLS.imported\"\n");
    Sh("chmod +x " + bin_.File("docker") + " " + bin_.File("incus"));
    // Prepending bin_ makes posix_spawnp find these scripts before any installed tools.
    setenv("PATH", (bin_.Path() + ":" + old_path_).c_str(), 1);
    setenv("CALLS", bin_.File("calls").c_str(), 1);
  }
  void TearDown() override {
    // Restores the search path and drops the save size for later tests.
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("SAVE_BYTES");
  }
  // The recorded calls, sorted: the save and the import run side by side.
  std::vector<std::string> Calls() {
    auto lines = base::Split(base::Trim(base::ReadFile(bin_.File("calls")).value_or("")), "\n");
    std::erase(lines, "");
    // Sorting puts buildx first, then the import, then save, whatever order the children logged
    // in.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  support::TempDir bin_, work_;
  std::string old_path_;
};

TEST_F(DockerfileBuild, BuildsTagsAndImports) {
  Builder b(work_.Path());
  auto req = Request("dockerfile");
  auto r = b.Build(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Message, "Dockerfile not found in " + work_.File("dockerbuild"));
  // Without a Dockerfile the build fails before any tool runs.
  EXPECT_TRUE(Calls().empty());

  Put(work_, "dockerbuild/Dockerfile", "FROM scratch\n");
  r = b.Build(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Success) << r->Message;
  EXPECT_EQ(r->Message, "Built and imported image: tavrinx-paas/shop-web:latest");
  EXPECT_EQ(r->ImageName, "tavrinx-paas/shop-web:latest");
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "buildx build --platform linux/amd64 --tag tavrinx-paas/shop-web:latest --push=false "
                         "--progress plain -f " +
                             work_.File("dockerbuild/Dockerfile") + " .",
                         "incus image import --alias tavrinx-paas/shop-web:latest /dev/stdin",
                         "save tavrinx-paas/shop-web:latest",
                     }));
  // The import received exactly the five bytes the save wrote.
  EXPECT_EQ(base::ReadFile(bin_.File("calls.imported")).value_or(""), "iiiii");
}

TEST_F(DockerfileBuild, FailuresEndWithoutAFallbackOrAHang) {
  Put(work_, "dockerbuild/Dockerfile", "FROM scratch\n");
  Builder b(work_.Path());
  // The buildx failure ends the build before the save and the import start.
  bin_.Write("calls.buildfail", "");
  auto r = b.Build(Request("dockerfile"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Message, "docker build failed: exit status 4");
  fs::remove(bin_.File("calls.buildfail"));

  // The import gives up without reading a save far larger than a pipe holds.
  bin_.Write("calls.importfail", "");
  // Fifty million bytes, far more than a pipe buffers, so the save blocks until the import either
  // reads or exits.
  setenv("SAVE_BYTES", "50000000", 1);
  // Only this build's calls are counted.
  fs::remove(bin_.File("calls"));
  r = b.Build(Request("dockerfile"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Message, "incus image import failed: exit status 1");
  // One engine build and one import, perhaps with the save (ended before
  // it got far): nothing else is tried.
  auto calls = Calls();
  // Whether the save's line is logged depends on how far it got before being stopped, so it is
  // removed before counting.
  std::erase(calls, "save tavrinx-paas/shop-web:latest");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starts_with("buildx build ")) << calls[0];
  EXPECT_EQ(calls[1], "incus image import --alias tavrinx-paas/shop-web:latest /dev/stdin");
}

TEST(Builder, RefusesWhatCannotBeBuilt) {
  support::TempDir work;
  auto base = Request("git");
  struct Case {
    std::string name;
    BuildRequest req;
    std::string error;
  };
  // Copies the base git request and applies one change to it.
  auto with = [&](auto fn) {
    BuildRequest r = base;
    fn(r);
    return r;
  };
  const Case cases[] = {
      {"letter case", with([](BuildRequest& r) { r.Template->Type = "Git"; }), "unknown template type: Git"},
      {"no template", with([](BuildRequest& r) { r.Template.reset(); }), "app web has no template to build it"},
      {"app path", with([](BuildRequest& r) { r.App.Name = "../../etc"; }), "invalid app name: \"../../etc\""},
      {"container path", with([](BuildRequest& r) { r.IncusName = "a/b"; }), "invalid container name: \"a/b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Builder(work.Path()).Build(c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Every refusal came before any folder was made.
  EXPECT_TRUE(fs::is_empty(work.Path()));

  // A working directory under a file cannot be made.
  std::string file = work.Write("plain", "");
  for (const char* type : {"git", "upload", "static", "dockerfile"}) {
    // Every kind makes its folder first, so each must fail at that step with an error rather than
    // a result.
    auto r = Builder(file + "/app").Build(Request(type));
    ASSERT_FALSE(r) << type;
    EXPECT_TRUE(r.error().message().starts_with(std::string("create ") +
                                                (std::string(type) == "dockerfile" ? "dockerbuild" : "build") + " dir: "))
        << r.error().message();
  }
}

}  // namespace
}  // namespace appbuild
