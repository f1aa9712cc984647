// The stats manager: owner of the metrics subsystem's running parts. It keeps
// one session per connected node agent (at most 1000), the compactor and the
// container resolver, the checkpoint of the live counters, one loop for the
// periodic jobs, and the fast-poll viewer counts that ask an agent to report
// a watched VM or container every few seconds.
//
// Threads: Start runs on a start-up thread, Stop on the signal watcher's; both
// serialise on mu_. The loop (run) is the only remover of ended sessions and
// the only runner of the periodic jobs. Each session has a loop thread and a
// reader thread (session.h); frames are processed on the session's loop, so
// one node's in order and different nodes at once. Lock order: mu_, then a
// session's own lock; the fast-poll locks are held only while a count
// changes, never while the database is asked or a message queued.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "panel/services/stats/compactor.h"
#include "panel/services/stats/resolvers.h"
#include "panel/services/stats/samples.h"
#include "panel/services/stats/session.h"
#include "pkg/base/queue.h"

namespace stats {

inline constexpr size_t kMaxSessions = 1000;

// What one throttle pass reports.
struct ThrottleRun {
  int checked = 0, throttled = 0, restored = 0, skippedNoTarget = 0, errors = 0;
  int64_t durationNanos = 0;
};

// The jobs of the 300 s tick, in this order; an unset one is skipped.
struct PeriodicJobs {
  std::function<base::Result<ThrottleRun>()> throttle;
  std::function<base::Status()> dailyBwRollup;
  std::function<base::Status()> monthlyP95Rollup;
};

// The viewers of one fast-polled VM or container.
struct FastPollWatch {
  int64_t viewers = 0;
  int64_t interval = 0;  // of the first viewer
  std::string host;      // containers: of the latest viewer; VMs: looked up when sent
};

struct ManagerOptions {
  SessionTimings timings;
  std::chrono::milliseconds jobPeriod{std::chrono::seconds(300)};
  std::chrono::milliseconds checkpointPeriod{std::chrono::seconds(60)};
  // An agent forgets a fast-polled name 300 s after it was asked: the names
  // still watched are asked for again this often.
  std::chrono::milliseconds pollRefresh{std::chrono::seconds(120)};
  std::chrono::seconds backfillLimit{1800};
  CompactorOptions compactor;
  std::function<std::shared_ptr<FileStore>()> store = GetStore;  // null result: no compactor
  Samples* samples = nullptr;                                    // null: Live()
  size_t maxSessions = kMaxSessions;
};

// Series a container's figures were kept under before they held its node
// ("containers/<name>") move to the container's entity when exactly one
// container has that name; the rest stay. Start does this before the
// compactor runs; answers how many moved.
size_t RekeyContainerSeries(FileStore& store);

class Manager {
 public:
  explicit Manager(ManagerOptions o = {});
  ~Manager();  // stops
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Always succeeds; a second call while running does nothing.
  base::Status Start();
  // Saves the checkpoint, closes every session and the compactor; nothing
  // when not running.
  void Stop();
  bool Running();

  // Set before Start: the loop reads them on its own thread.
  void SetJobs(PeriodicJobs jobs);

  // Takes over an admitted connection; one that cannot be taken is closed.
  void RegisterServerSession(const std::string& hostname, const std::string& addr,
                             std::shared_ptr<net::WebSocket> conn);
  // Queued for the node's session without waiting; dropped when the node has
  // no session or its queue is full.
  void SendControlMessage(const std::string& hostname, const agentwire::ControlMessage& m);

  // Viewer counts: the first viewer sends "fast_poll", the last one gone
  // "stop_poll", to the node holding the VM or container. While viewers
  // remain, "fast_poll" goes again every pollRefresh, and at once to a node
  // whose agent connects.
  void RequestFastPoll(const std::string& vm, int64_t interval);
  void StopFastPoll(const std::string& vm);
  // StopFastPoll without asking the database: "stop_poll" goes to the node
  // the count was made on, and a VM nobody counted is left alone. For the
  // streams' close, which runs where nothing may block.
  void LeaveFastPoll(const std::string& vm);
  void RequestFastPollContainer(const std::string& host, const std::string& incus_name, int64_t interval);
  void StopFastPollContainer(const std::string& host, const std::string& incus_name);

  // The node column of the VM's row; empty when there is none or the
  // database fails. Never cached.
  std::string GetServerForVM(const std::string& vm);
  // Built by Start; the compactor and the roll-ups share them.
  std::shared_ptr<PostgresContainerResolver> ContainerResolverInstance();
  std::shared_ptr<PostgresVMResolver> VMResolverInstance();

  // The viewers counted for a VM (tests).
  int64_t FastPollViewers(const std::string& vm);

  // The registered session of a host, if any (tests and the bench).
  std::shared_ptr<ServerSession> Session(const std::string& hostname);
  size_t SessionCount();

  // Names that frames carried for VMs or containers not on the sending
  // node, dropped unprocessed, since the manager was made.
  uint64_t DroppedEntries() const;

 private:
  void Run(std::stop_token stop);
  void RunJobs();
  // Hands one frame's names of the node's own VMs and containers to sample
  // processing and counts the rest as dropped.
  void Dispatch(const ServerSession& s, const agentwire::StatsRecord& f);
  void ReapSession(const std::shared_ptr<ServerSession>& s);
  // "fast_poll" for every watched name of host, or of every host when empty.
  void ResendFastPolls(const std::string& host);
  Samples& GetSamples();

  ManagerOptions o_;

  std::shared_mutex mu_;  // server_sessions_ and running_
  std::unordered_map<std::string, std::shared_ptr<ServerSession>> server_sessions_;
  bool running_ = false;

  // Ended sessions, drained by run; closed by Stop, after which a session
  // that ends does not wait to be removed.
  std::unique_ptr<base::Queue<std::shared_ptr<ServerSession>>> disconnect_ch_;

  // Every session's loop thread until it has been joined: by run once the
  // session is on the disconnect queue, by Stop for the rest.
  std::mutex threads_mu_;
  std::unordered_map<const ServerSession*, std::thread> threads_;

  std::mutex jobs_mu_;
  PeriodicJobs jobs_;

  std::unique_ptr<Compactor> binary_compactor_;
  std::atomic<std::shared_ptr<PostgresContainerResolver>> container_resolver_;
  std::atomic<std::shared_ptr<PostgresVMResolver>> vm_resolver_;
  std::atomic<uint64_t> dropped_entries_{0};
  std::jthread loop_;

  std::mutex vm_poll_mu_, container_poll_mu_;
  std::unordered_map<std::string, FastPollWatch> vm_polls_, container_polls_;
};

// The process's manager, made on first use.
Manager& GetManager();

}  // namespace stats
