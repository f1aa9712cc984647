// Rebuilds of apps after a push to their git repository (the deploy
// webhook's work). Matching reads the container's git sources; the rebuild
// of each matched app runs the builder in the app's working directory,
// "<sources root>/<container's manager name>/<app name>".
//
// The Deployer's one worker thread runs the accepted cascades one after
// another, so two builds never share an app's folder at the same time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "panel/services/container/models/app.h"
#include "pkg/base/error.h"
#include "pkg/base/queue.h"

namespace deploy {

inline constexpr const char* kSourcesRoot = "/var/lib/tavrinx/paas-sources";

// What a push notification says (other keys are not read).
struct PushPayload {
  std::string After;  // the commit the branch points to now
  std::string Ref;
  std::string CloneURL;
};

// A git source of one of the container's apps.
struct MatchedSource {
  int64_t ID = 0;
  int64_t AppID = 0;
  std::string GitURL, GitRef, CommitSHA;
};

// The "git" sources whose address is clone_url exactly, of the apps of the
// container, in app order.
base::Result<std::vector<MatchedSource>> MatchGitSources(int64_t container_id, const std::string& clone_url);

// "container not found for vm %d: ..." when there is no such row.
base::Result<container::models::PaaSContainer> GetContainerByVMID(int64_t id);

// Builds the app from its (first) source with its template.
base::Status RebuildApp(int64_t app_id, const std::string& sources_root = kSourcesRoot);

// Rebuilds each source not already at the pushed commit, in order, and
// records the commit on success; the first failure ends the cascade.
void RunCascade(const std::vector<MatchedSource>& matched, const PushPayload& push,
                const std::string& sources_root = kSourcesRoot);

// Cascades waiting for the worker; a push beyond them is refused, not kept.
inline constexpr size_t kDeployQueueCapacity = 32;

inline const base::Sentinel ErrDeployQueueFull{"deploy queue is full", base::Kind::kUnavailable};

class Deployer {
 public:
  // How one cascade is run (RunCascade by default; tests hold it).
  using Runner = std::function<void(const std::vector<MatchedSource>&, const PushPayload&, const std::string&)>;

  explicit Deployer(std::string sources_root = kSourcesRoot, size_t capacity = kDeployQueueCapacity,
                    Runner runner = nullptr)
      : sources_root_(std::move(sources_root)),
        capacity_(capacity),
        runner_(runner ? std::move(runner)
                       : Runner([](const std::vector<MatchedSource>& m, const PushPayload& p, const std::string& root) {
                           RunCascade(m, p, root);
                         })) {}
  ~Deployer() { Stop(); }
  Deployer(const Deployer&) = delete;
  Deployer& operator=(const Deployer&) = delete;

  void Start();
  // Waits for the cascade under way; those still queued are dropped.
  void Stop();
  // Queues one cascade; fails when the worker is not running, and with
  // ErrDeployQueueFull when kDeployQueueCapacity cascades already wait.
  base::Status Enqueue(std::vector<MatchedSource> matched, PushPayload push);
  // No cascade queued or running (for tests).
  bool Idle();

 private:
  struct Job {
    std::vector<MatchedSource> matched;
    PushPayload push;
  };
  void Run(base::Queue<Job>& jobs);

  const std::string sources_root_;
  const size_t capacity_;
  const Runner runner_;
  std::mutex mu_;
  std::unique_ptr<base::Queue<Job>> jobs_;  // null while stopped
  std::atomic<size_t> pending_{0};          // queued or running
  std::jthread worker_;
};

// The process's deployer, started with the container services.
Deployer& GetDeployer();

}  // namespace deploy
