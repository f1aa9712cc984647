// The deploy webhook through the real router on loopback; the pushed
// repository is served by git's own daemon on the fake node.
#include "panel/handlers/deploy_webhook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "panel/services/container/deploy/deploy.h"
#include "panel/services/container/models/app.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "tests/harness/test_node.h"
#include "tests/support/loopback_panel.h"
#include "tests/support/panel_env.h"
#include "tests/support/support.h"

namespace handlers {
namespace {

constexpr const char* kSecret = "s3cret-for-tests";

// Container 50 ("shop") with the app "web", built by a git template from
// the URL the test gives its source.
class Webhook : public ::testing::Test {
 protected:
  void SetUp() override {
    support::PanelEnv::Get();
    for (const char* t : {"DELETE FROM app_sources", "DELETE FROM apps", "DELETE FROM app_templates",
                          "DELETE FROM containers WHERE container_id = 50"})
      ASSERT_TRUE(db::Exec(t));
    ASSERT_TRUE(db::Exec("INSERT OR IGNORE INTO users (id, username) VALUES (50, 'deployer')"));
    ASSERT_TRUE(db::Exec("INSERT OR IGNORE INTO nodes (id, hostname) VALUES (50, 'deploy-node')"));
    ASSERT_TRUE(db::Exec("INSERT INTO containers (container_id, node_id, user_id, name, incus_name) "
                         "VALUES (50, 50, 50, 'shop', 'shop')"));
    ASSERT_TRUE(db::Exec("INSERT INTO app_templates (id, name, unit_template, type, build_command) "
                         "VALUES (1, 'git', '', 'git', 'cp index.html served.html')"));
    setenv("PAAS_WEBHOOK_SECRET", kSecret, 1);
    deployer_.Start();
    endpoints_.HandleDeployWebhook = NewDeployWebhook({.deployer = &deployer_});
    router::Options o;
    o.domain = "panel.test";
    o.endpoints = &endpoints_;
    panel_ = std::make_unique<support::Panel>(o);
  }
  void TearDown() override {
    deployer_.Stop();
    unsetenv("PAAS_WEBHOOK_SECRET");
  }

  // The app and its source's id.
  int64_t AddApp(const std::string& url, const std::string& commit = "") {
    container::models::App a;
    a.VMID = 50;
    a.Name = "web";
    a.Runtime = "container";
    a.Status = "inactive";
    a.ServiceName = "web";
    a.TemplateID = 1;
    EXPECT_TRUE(a.Insert());
    auto s = db::Exec("INSERT INTO app_sources (app_id, type, git_url, git_ref, commit_sha) VALUES (?, 'git', ?, "
                      "'main', ?)",
                      a.ID, url, commit);
    EXPECT_TRUE(s);
    return s ? s->last_insert_id : 0;
  }

  support::Reply Post(const std::string& path, const std::string& body, std::optional<std::string> secret = kSecret) {
    std::vector<std::string> args = {"-X", "POST", "--data-binary", body};
    if (secret) args.insert(args.end(), {"-H", "X-Webhook-Secret: " + *secret});
    args.push_back(panel_->URL(path));
    return support::Curl(args);
  }

  support::TempDir work_;
  deploy::Deployer deployer_{work_.Path()};
  router::Endpoints endpoints_;
  std::unique_ptr<support::Panel> panel_;
};

std::string Push(const std::string& after, const std::string& url) {
  return R"({"ref":"refs/heads/main","after":")" + after + R"(","repository":{"clone_url":")" + url + R"("}})";
}

TEST_F(Webhook, RefusesAndAnswersWithoutBuilding) {
  AddApp("git://example.test/app.git", "");
  const std::string good = Push("abc", "git://example.test/app.git");
  struct Case {
    std::string name, path, body;
    std::optional<std::string> secret;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"no header", "/api/vm/50/deploy", good, std::nullopt, 403, R"({"error":"invalid or missing secret"})"},
      {"empty header", "/api/vm/50/deploy", good, "", 403, R"({"error":"invalid or missing secret"})"},
      {"wrong secret", "/api/vm/50/deploy", good, "s3cret-for-test", 403, R"({"error":"invalid or missing secret"})"},
      {"longer secret", "/api/vm/50/deploy", good, std::string(kSecret) + "x", 403,
       R"({"error":"invalid or missing secret"})"},
      {"empty body", "/api/vm/50/deploy", "", kSecret, 400, R"({"error":"invalid payload"})"},
      {"not an object", "/api/vm/50/deploy", "[1]", kSecret, 400, R"({"error":"invalid payload"})"},
      {"wrong type", "/api/vm/50/deploy", R"({"after":1})", kSecret, 400, R"({"error":"invalid payload"})"},
      {"empty after", "/api/vm/50/deploy", Push("", "git://example.test/app.git"), kSecret, 400,
       R"({"error":"missing after or repository"})"},
      {"no repository", "/api/vm/50/deploy", R"({"after":"abc"})", kSecret, 400,
       R"({"error":"missing after or repository"})"},
      // The path is judged after the payload.
      {"no id", "/api/vm//deploy", good, kSecret, 400, R"({"error":"missing vm id"})"},
      {"word id", "/api/vm/web/deploy", good, kSecret, 400, R"({"error":"invalid vm id"})"},
      {"other repository", "/api/vm/50/deploy", Push("abc", "git://example.test/other.git"), kSecret, 200,
       R"({"status":"no apps matched"})"},
      {"trailing .git", "/api/vm/50/deploy", Push("abc", "git://example.test/app.git.git"), kSecret, 200,
       R"({"status":"no apps matched"})"},
      {"container without apps", "/api/vm/+51/deploy", good, kSecret, 200, R"({"status":"no apps matched"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(c.path, c.body, c.secret);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.answer + "\n");
  }
  // With the variable unset or empty, the right secret is no secret.
  for (const char* env : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    if (env)
      setenv("PAAS_WEBHOOK_SECRET", env, 1);
    else
      unsetenv("PAAS_WEBHOOK_SECRET");
    EXPECT_EQ(Post("/api/vm/50/deploy", good, "").status, 403);
    EXPECT_EQ(Post("/api/vm/50/deploy", good, kSecret).status, 403);
  }
  EXPECT_TRUE(deployer_.Idle());
  EXPECT_TRUE(std::filesystem::is_empty(work_.Path()));
}

// The worker busy with one cascade and two waiting: a further push is
// refused at once, and nothing of it is kept.
TEST_F(Webhook, AFullQueueRefusesThePushInsteadOfKeepingIt) {
  AddApp("git://example.test/app.git", "");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0}, ran{0};
  deploy::Deployer held(work_.Path(), 2,
                        [&](const std::vector<deploy::MatchedSource>&, const deploy::PushPayload&, const std::string&) {
                          ++started;
                          std::unique_lock l(mu);
                          cv.wait(l, [&] { return release; });
                          ++ran;
                        });
  held.Start();
  router::Endpoints endpoints;
  endpoints.HandleDeployWebhook = NewDeployWebhook({.deployer = &held});
  router::Options o;
  o.domain = "panel.test";
  o.endpoints = &endpoints;
  support::Panel panel(o);
  auto post = [&](const std::string& after) {
    return support::Curl({"-X", "POST", "--data-binary", Push(after, "git://example.test/app.git"), "-H",
                          std::string("X-Webhook-Secret: ") + kSecret, panel.URL("/api/vm/50/deploy")});
  };
  EXPECT_EQ(post("c1").status, 202);
  // The first is taken by the worker before the next two fill the queue.
  ASSERT_TRUE(support::WaitUntil([&] { return started == 1; }));
  EXPECT_EQ(post("c2").status, 202);
  EXPECT_EQ(post("c3").status, 202);
  auto refused = post("c4");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"deploy queue is full\"}\n");
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(support::WaitUntil([&] { return held.Idle(); }));
  EXPECT_EQ(ran, 3);
  held.Stop();
}

TEST_F(Webhook, APushRebuildsTheAppFromTheNodesRepository) {
  harness::TestNode node({.own_network = true});
  ASSERT_TRUE(node.Start()) << node.LogText();
  // A repository on the node, served read-only by git's daemon there.
  auto made = node.Shell(
      "set -e; git init -q -b main /tmp/src; cd /tmp/src; echo '<h1>shop</h1>' > index.html; git add -A;"
      "git -c user.name=t -c user.email=t@t commit -qm one; mkdir -p /srv/git;"
      "git clone -q --bare /tmp/src /srv/git/app.git;"
      "git daemon --detach --reuseaddr --export-all --base-path=/srv/git --listen=" + node.Address() +
      " /srv/git; git -C /srv/git/app.git rev-parse main");
  ASSERT_TRUE(made) << made.error().message();
  std::string head = base::Trim(*made);
  std::string url = "git://" + node.Address() + "/app.git";
  ASSERT_TRUE(support::WaitUntil(
      [&] { return support::RunCommand("git ls-remote " + base::ShellQuote(url) + " 2>&1").second == 0; }));
  int64_t source = AddApp(url, "");

  auto r = Post("/api/vm/50/deploy", Push(head, url));
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "{\"status\":\"deploy started\",\"apps\":1}\n");
  auto commit = [&] {
    return db::Get<std::string>("SELECT commit_sha FROM app_sources WHERE id = ?", source).value_or("");
  };
  ASSERT_TRUE(support::WaitUntil([&] { return commit() == head; }, std::chrono::seconds(120)));
  EXPECT_EQ(base::ReadFile(work_.File("shop/web/build/repo/served.html")).value_or(""), "<h1>shop</h1>\n");

  // The same commit again is accepted and skipped: the build is not run again.
  std::filesystem::remove(work_.File("shop/web/build/repo/served.html"));
  r = Post("/api/vm/50/deploy", Push(head, url));
  EXPECT_EQ(r.status, 202);
  ASSERT_TRUE(support::WaitUntil([&] { return deployer_.Idle(); }));
  EXPECT_FALSE(std::filesystem::exists(work_.File("shop/web/build/repo/served.html")));
}

}  // namespace
}  // namespace handlers
