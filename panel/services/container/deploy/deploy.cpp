/*
 * Finds the apps a git push concerns, rebuilds them one after another, and runs these cascades on
 * a single background worker. MatchGitSources yields the rows that RunCascade walks in order.
 * RebuildApp loads the app, its first source, its container and its template, then runs the
 * builder in the app's folder. The Deployer owns a bounded queue and a jthread that passes each
 * job to its runner. pending_ counts jobs accepted but not yet finished, so Idle can report when
 * all work is done.
 */
#include "panel/services/container/deploy/deploy.h"

#include <filesystem>

#include "panel/db/db.h"
#include "panel/services/container/appbuild/appbuild.h"
#include "pkg/base/log.h"

namespace deploy {
namespace models = container::models;

// Maps each selected column to a MatchedSource member for db::Select. The names must match the
// SELECT list in MatchGitSources.
constexpr auto Fields(std::type_identity<MatchedSource>) {
  return std::tuple{
      db::F("id", &MatchedSource::ID),          db::F("app_id", &MatchedSource::AppID),
      db::F("git_url", &MatchedSource::GitURL), db::F("git_ref", &MatchedSource::GitRef),
      db::F("commit_sha", &MatchedSource::CommitSHA),
  };
}

// The address is matched as an exact string, and sources of any type other than 'git' are left
// out.
base::Result<std::vector<MatchedSource>> MatchGitSources(int64_t container_id, const std::string& clone_url) {
  return db::Select<MatchedSource>(
      "SELECT s.id, s.app_id, s.git_url, s.git_ref, s.commit_sha FROM app_sources s JOIN apps a ON a.id = s.app_id "
      "WHERE a.container_id = ? AND s.type = 'git' AND s.git_url = ? ORDER BY a.id, s.id",
      container_id, clone_url);
}

base::Result<models::PaaSContainer> GetContainerByVMID(int64_t id) {
  auto c = db::Get<models::PaaSContainer>(
      "SELECT container_id, incus_name, proxy_port, storage_pool, status, socket_dir, created_at "
      "FROM containers WHERE container_id = ?",
      id);
  // The error names the id that was asked for, for example "container not found for vm 77: ...".
  if (!c) return base::Fail(c.error().Wrap(fmt::format("container not found for vm {}", id)));
  return c;
}

base::Status RebuildApp(int64_t app_id, const std::string& sources_root) {
  auto app = models::LoadApp(app_id);
  if (!app) return base::Fail(app.error().Wrap("load app"));
  // ORDER BY id LIMIT 1 picks the app's oldest source. A later source is never built here.
  auto source = db::Get<models::AppSource>(
      "SELECT id, app_id, type, git_url, git_ref, commit_sha, artifact_path, uploaded_at FROM app_sources "
      "WHERE app_id = ? ORDER BY id LIMIT 1",
      app_id);
  if (!source) return base::Fail(source.error().Wrap("load source"));
  auto ct = GetContainerByVMID(app->VMID);
  if (!ct) return base::Fail(ct.error().Wrap("get container"));

  appbuild::BuildRequest req;
  req.IncusName = ct->IncusName;
  req.App = *app;
  req.Source = *source;
  // The template is looked up only for a positive TemplateID. A failed lookup is dropped here and
  // leaves req.Template empty.
  if (app->TemplateID > 0)
    if (auto t = models::LoadTemplate(app->TemplateID)) req.Template = std::move(*t);
  // The builder checks both names before either becomes a path component.
  std::string dir = (std::filesystem::path(sources_root) / ct->IncusName / app->Name).string();
  auto result = appbuild::Builder(dir).Build(req);
  if (!result) return base::Fail(result.error().Wrap("build error"));
  // Build can return normally yet report a failed build. That case gets its own message, carrying
  // the builder's text.
  if (!result->Success) return base::Fail("build failed: {}", result->Message);
  return base::Ok();
}

void RunCascade(const std::vector<MatchedSource>& matched, const PushPayload& push, const std::string& sources_root) {
  for (const auto& m : matched) {
    // A source whose stored commit already equals the pushed one is neither rebuilt nor written.
    if (m.CommitSHA == push.After) {
      base::Logf("deploy webhook: skipping app {}, SHA {} unchanged", m.AppID, push.After);
      continue;
    }
    base::Logf("deploy webhook: rebuilding app {} from {} @ {}", m.AppID, push.CloneURL, push.After);
    // Returning here leaves every later source unbuilt with its old commit, while earlier sources
    // keep the commit already recorded.
    if (auto st = RebuildApp(m.AppID, sources_root); !st) {
      base::Logf("deploy webhook: app {} rebuild failed: {} — stopping cascade", m.AppID, st.error().message());
      return;
    }
    // A failed write is only logged and the cascade goes on. The stored commit then still differs
    // from the pushed one, so the next push of that commit rebuilds the app again.
    if (auto r = db::Exec("UPDATE app_sources SET commit_sha = ? WHERE id = ?", push.After, m.ID); !r)
      base::Logf("deploy webhook: record commit of source {}: {}", m.ID, r.error().message());
  }
}

void Deployer::Start() {
  std::lock_guard l(mu_);
  // A second Start while running does nothing.
  if (jobs_) return;
  jobs_ = std::make_unique<base::Queue<Job>>(capacity_);
  // The worker is handed the queue itself, so it never reads jobs_ and needs no lock.
  worker_ = std::jthread([this, q = jobs_.get()] { Run(*q); });
}

void Deployer::Stop() {
  std::unique_ptr<base::Queue<Job>> jobs;
  {
    std::lock_guard l(mu_);
    // Taking the queue out under the lock makes any later Enqueue see null and refuse.
    jobs = std::move(jobs_);
  }
  if (!jobs) return;
  while (jobs->TryReceive()) pending_--;
  jobs->Close();
  // Resetting the jthread joins it, which waits for the running cascade. The local queue is
  // destroyed only after that, at scope end, so the worker never outlives it.
  worker_ = {};
}

base::Status Deployer::Enqueue(std::vector<MatchedSource> matched, PushPayload push) {
  std::lock_guard l(mu_);
  if (!jobs_) return base::Fail("deploy worker is not running");
  // pending_ is raised before the send, so the worker cannot finish and decrement for a job that
  // has not yet been counted.
  pending_++;
  if (!jobs_->TrySend(Job{std::move(matched), std::move(push)})) {
    pending_--;
    return base::Fail(ErrDeployQueueFull);
  }
  return base::Ok();
}

bool Deployer::Idle() { return pending_ == 0; }

void Deployer::Run(base::Queue<Job>& jobs) {
  while (auto job = jobs.Receive()) {
    runner_(job->matched, job->push, sources_root_);
    // The count drops only after the runner returns, so a running cascade still counts as pending.
    pending_--;
  }
}

Deployer& GetDeployer() {
  // The deployer is created on first use and never freed, so its destructor, and the Stop inside
  // it, never runs at process exit.
  static auto* d = new Deployer();
  return *d;
}

}  // namespace deploy
