/*
 * Exercises matching, cascades, rebuild errors and the worker against a freshly installed database
 * and a real git repository in a temporary folder. The fixture sets up container 5 "shop" and
 * container 6 "other" on node 1, plus template 1, whose build command "touch built" leaves a file
 * that shows a build ran. Each app gets one git source that points at the repository. Builds go
 * into a temporary working root, and Built and Commit read back the two visible effects of a
 * rebuild: the marker file and the stored commit.
 */
#include "panel/services/container/deploy/deploy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "tests/support/support.h"

namespace deploy {
namespace {

namespace fs = std::filesystem;

// Runs one shell line, expects exit code 0 and returns the output with surrounding whitespace
// trimmed.
std::string Sh(const std::string& line) {
  auto [out, rc] = support::RunCommand(line);
  EXPECT_EQ(rc, 0) << line << "\n" << out;
  return base::Trim(out);
}

// Container 5 ("shop") with apps built from one repository by a git
// template whose build command leaves a mark.
class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(install_.Start());
    ASSERT_TRUE(db::Exec("INSERT INTO users (id, username) VALUES (2, 'u2')"));
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (id, hostname) VALUES (1, 'n1')"));
    ASSERT_TRUE(db::Exec("INSERT INTO containers (container_id, node_id, user_id, name, incus_name) "
                         "VALUES (5, 1, 2, 'shop', 'shop'), (6, 1, 2, 'other', 'other')"));
    ASSERT_TRUE(db::Exec("INSERT INTO app_templates (id, name, unit_template, type, build_command) "
                         "VALUES (1, 'git', '', 'git', 'touch built')"));
    // The repository starts with a single commit on "main", and head_ holds its SHA.
    Sh("git init -q -b main " + repo_.Path() + " && cd " + repo_.Path() +
       " && echo hi > index.html && git add -A && git -c user.name=t -c user.email=t@t commit -qm one");
    head_ = Sh("git -C " + repo_.Path() + " rev-parse HEAD");
  }
  std::string URL() const { return "file://" + repo_.Path(); }

  // An app of the container with one source; its ids.
  std::pair<int64_t, int64_t> AddApp(int64_t container, const std::string& name, const std::string& ref = "main",
                                     const std::string& commit = "", int64_t template_id = 1) {
    // The app's VMID is the container id it belongs to.
    container::models::App a;
    a.VMID = container;
    a.Name = name;
    a.Runtime = "container";
    a.Status = "inactive";
    a.ServiceName = name;
    a.TemplateID = template_id;
    EXPECT_TRUE(a.Insert());
    auto src = db::Exec("INSERT INTO app_sources (app_id, type, git_url, git_ref, commit_sha) VALUES (?, 'git', ?, ?, ?)",
                        a.ID, URL(), ref, commit);
    EXPECT_TRUE(src);
    // The source id is 0 when the insert failed, so later lookups find nothing.
    return {a.ID, src ? src->last_insert_id : 0};
  }
  std::string Commit(int64_t source) {
    // "?" stands in for a failed read, so comparisons against a real SHA fail visibly.
    return db::Get<std::string>("SELECT commit_sha FROM app_sources WHERE id = ?", source).value_or("?");
  }
  // "shop" is container 5's incus name, the middle part of the app's working folder.
  bool Built(const std::string& app) { return fs::exists(work_.Path() + "/shop/" + app + "/build/repo/built"); }

  dbupdate::testing::Install install_;
  support::TempDir repo_{"moxel-deploy-repo"}, work_;
  std::string head_;
};

TEST_F(DeployTest, MatchesOnlyTheContainersGitSourcesOfThatAddress) {
  auto [a, sa] = AddApp(5, "web");
  auto [b, sb] = AddApp(5, "api");
  AddApp(6, "elsewhere");
  // A 'static' source with the same address must not match.
  ASSERT_TRUE(db::Exec("INSERT INTO app_sources (app_id, type, git_url) VALUES (?, 'static', ?)", a, URL()));
  auto m = MatchGitSources(5, URL());
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].ID, sa);
  EXPECT_EQ((*m)[0].AppID, a);
  EXPECT_EQ((*m)[1].ID, sb);
  EXPECT_EQ((*m)[1].GitRef, "main");
  // Addresses are not normalised: a ".git" suffix, a trailing slash or an empty string each match
  // nothing.
  for (const auto& other : {URL() + ".git", URL() + "/", std::string("")}) {
    auto none = MatchGitSources(5, other);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << other;
  }
}

TEST_F(DeployTest, CascadeSkipsCurrentAppsAndRecordsTheCommit) {
  // "web" already sits at head_ and so is skipped. "api" has "old", so it is built and then
  // recorded at head_.
  auto [a, sa] = AddApp(5, "web", "main", head_);
  auto [b, sb] = AddApp(5, "api", "main", "old");
  auto m = MatchGitSources(5, URL());
  ASSERT_TRUE(m);
  RunCascade(*m, {.After = head_, .Ref = "refs/heads/main", .CloneURL = URL()}, work_.Path());
  EXPECT_FALSE(Built("web"));
  EXPECT_TRUE(Built("api"));
  EXPECT_EQ(Commit(sb), head_);
  EXPECT_EQ(Commit(sa), head_);
}

TEST_F(DeployTest, AFailedRebuildStopsTheCascade) {
  auto [a, sa] = AddApp(5, "one");
  // Building from a branch that does not exist fails, which ends the cascade before "three".
  auto [b, sb] = AddApp(5, "two", "nosuchbranch");
  auto [c, sc] = AddApp(5, "three", "main", "old");
  auto m = MatchGitSources(5, URL());
  ASSERT_TRUE(m);
  RunCascade(*m, {.After = head_, .Ref = "", .CloneURL = URL()}, work_.Path());
  EXPECT_TRUE(Built("one"));
  EXPECT_EQ(Commit(sa), head_);
  EXPECT_EQ(Commit(sb), "");
  // "three" was never reached, so its working folder was never created.
  EXPECT_FALSE(fs::exists(work_.Path() + "/shop/three"));
  EXPECT_EQ(Commit(sc), "old");
}

TEST_F(DeployTest, RebuildFailuresNameTheirStep) {
  auto [ok, _] = AddApp(5, "web");
  auto [no_template, _2] = AddApp(5, "notemplate", "main", "", 42);
  container::models::App bare;
  bare.VMID = 5;
  bare.Name = "bare";
  bare.ServiceName = "bare";
  ASSERT_TRUE(bare.Insert());
  // Container 6 is given the incus name "../x" to show that the builder rejects the name before
  // any folder is made from it.
  ASSERT_TRUE(db::Exec("UPDATE containers SET incus_name = '../x' WHERE container_id = 6"));
  auto [escaping, _3] = AddApp(6, "web");
  struct Case {
    int64_t app;
    std::string error;
  };
  // Each case fails at a different step: no app, no source, a template id (42) with no row, and a
  // container name that would leave the working root.
  const Case cases[] = {
      {999, "load app: sql: no rows in result set"},
      {bare.ID, "load source: sql: no rows in result set"},
      {no_template, "build error: app notemplate has no template to build it"},
      {escaping, "build error: invalid container name: \"../x\""},
  };
  for (const auto& c : cases) {
    auto st = RebuildApp(c.app, work_.Path());
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // The rejected name left nothing named "x" under the working root.
  EXPECT_FALSE(fs::exists(work_.Path() + "/x"));
  EXPECT_TRUE(RebuildApp(ok, work_.Path()));
  EXPECT_TRUE(Built("web"));

  auto missing = GetContainerByVMID(77);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "container not found for vm 77: sql: no rows in result set");
}

TEST_F(DeployTest, TheWorkerRunsQueuedCascades) {
  Deployer d(work_.Path());
  // The worker has not started, so Enqueue must fail.
  EXPECT_FALSE(d.Enqueue({}, {}));
  d.Start();
  auto [a, sa] = AddApp(5, "web");
  auto m = MatchGitSources(5, URL());
  ASSERT_TRUE(m);
  ASSERT_TRUE(d.Enqueue(*m, {.After = head_, .Ref = "", .CloneURL = URL()}));
  // The worker runs on its own thread, so the test polls the stored commit for up to 120 seconds.
  EXPECT_TRUE(support::WaitUntil([&] { return Commit(sa) == head_; }, std::chrono::seconds(120)));
  EXPECT_TRUE(Built("web"));
  d.Stop();
  // After Stop the queue is gone, so Enqueue refuses again.
  EXPECT_FALSE(d.Enqueue(*m, {}));
}

}  // namespace
}  // namespace deploy
