// Rebuilds of apps after a push to their git repository (the deploy
// webhook's work). Matching reads the container's git sources; the rebuild
// of each matched app runs the builder in the app's working directory,
// "<sources root>/<container's manager name>/<app name>".
//
// The Deployer's one worker thread runs the accepted cascades one after
// another, so two builds never share an app's folder at the same time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "panel/services/container/models/app.h"
#include "pkg/base/error.h"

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

class Deployer {
 public:
  explicit Deployer(std::string sources_root = kSourcesRoot) : sources_root_(std::move(sources_root)) {}
  ~Deployer() { Stop(); }
  Deployer(const Deployer&) = delete;
  Deployer& operator=(const Deployer&) = delete;

  void Start();
  // Waits for the cascade under way; those still queued are dropped.
  void Stop();
  // Queues one cascade; fails when the worker is not running.
  base::Status Enqueue(std::vector<MatchedSource> matched, PushPayload push);
  // No cascade queued or running (for tests).
  bool Idle();

 private:
  struct Job {
    std::vector<MatchedSource> matched;
    PushPayload push;
  };
  void Run(std::stop_token stop);

  const std::string sources_root_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool running_ = false;
  std::jthread worker_;
};

// The process's deployer, started with the container services.
Deployer& GetDeployer();

}  // namespace deploy
