/*
 * Runs the stats manager. Start restores the sample checkpoint, builds the two resolvers, rekeys
 * old container series and starts the compactor when a store exists, and then launches the loop
 * thread. Each registered node connection gets its own thread, which feeds frames through Dispatch
 * and, when it ends, posts its session to the disconnect queue. The loop reaps and joins those
 * threads, runs the periodic jobs, saves checkpoints and resends fast-poll requests. Stop undoes
 * Start, joining every session thread still held. Fast-poll viewer counts live in two maps, each
 * with its own mutex.
 */
#include "panel/services/stats/manager.h"

#include <algorithm>
#include <filesystem>

#include "panel/db/db.h"
#include "panel/services/stats/agents.h"
#include "panel/services/stats/dispatch.h"
#include "panel/services/stats/fresh.h"
#include "pkg/base/log.h"

namespace stats {

Manager::Manager(ManagerOptions o) : o_(std::move(o)) {}

Manager::~Manager() { Stop(); }

// The samples given in the options, else the process-wide Live().
Samples& Manager::GetSamples() { return o_.samples ? *o_.samples : Live(); }

void Manager::SetJobs(PeriodicJobs jobs) {
  std::lock_guard l(jobs_mu_);
  jobs_ = std::move(jobs);
}

bool Manager::Running() {
  std::shared_lock l(mu_);
  return running_;
}

size_t RekeyContainerSeries(FileStore& store) {
  auto names = ListContainerEntities(store);
  if (!names) {
    base::Logf("Stats: could not list container series: {}", names.error().message());
    return 0;
  }
  size_t renamed = 0;
  const std::string dir = fmt::format("{}/{}", store.Config().DataDir, format::String(Scope::kContainers));
  for (const auto& name : *names) {
    // A name with '@' is taken to be already keyed by node and is left as is.
    if (name.find('@') != std::string::npos) continue;
    // Only a name one container has tells whose history it is; a shared
    // one stays as it was, read by no container, rather than shown to
    // the wrong one.
    auto rows = db::Query(
        "SELECT COUNT(*), MAX(n.hostname) FROM containers c LEFT JOIN nodes n ON n.id = c.node_id WHERE c.name = ?",
        name);
    if (!rows) {
      base::Logf("Stats: could not look up container {}: {}", name, rows.error().message());
      continue;
    }
    // COUNT(*) without GROUP BY always yields exactly one row.
    const auto& r = rows->rows.at(0);
    if (r[0].Int() != 1 || r[1].IsNull() || r[1].Text().empty()) continue;
    std::string entity = ContainerEntity(name, r[1].Text());
    std::error_code ec;
    // An existing target directory is never overwritten; the old series stays under its bare name.
    if (std::filesystem::exists(dir + "/" + entity, ec)) {
      base::Logf("Stats: container series {} kept under its name: {} exists", name, entity);
      continue;
    }
    // The store is told to forget the bare name before its directory is moved.
    store.ForgetEntity(Scope::kContainers, name);
    std::filesystem::rename(dir + "/" + name, dir + "/" + entity, ec);
    if (ec) {
      base::Logf("Stats: could not rename container series {} to {}: {}", name, entity, ec.message());
      continue;
    }
    ++renamed;
  }
  if (renamed > 0) base::Logf("Stats: {} container series now kept under their node", renamed);
  return renamed;
}

base::Status Manager::Start() {
  {
    std::unique_lock l(mu_);
    // A second Start while running returns success without doing anything.
    if (running_) return {};
    running_ = true;
    // A new queue of capacity 10 is made on each Start, because Stop closed the previous one.
    disconnect_ch_ = std::make_unique<base::Queue<std::shared_ptr<ServerSession>>>(10);
  }
  // Checkpoint failures are only logged; Start still succeeds.
  if (auto st = GetSamples().EnsureCheckpointDir(); !st)
    base::Logf("Stats Manager: Failed to create checkpoint dir: {}", st.error().message());
  if (auto st = GetSamples().RestoreCheckpoint(); !st)
    base::Logf("Stats Manager: Failed to restore checkpoint: {}", st.error().message());

  auto containers = std::make_shared<PostgresContainerResolver>();
  // Stored atomically so the roll-up jobs and other threads can load them while Start runs.
  container_resolver_.store(containers);
  auto vms = std::make_shared<PostgresVMResolver>();
  vm_resolver_.store(vms);
  // Without a store there is nothing to fold or to back-fill.
  if (auto store = o_.store ? o_.store() : nullptr) {
    RekeyContainerSeries(*store);
    binary_compactor_ =
        std::make_unique<Compactor>(store, std::make_shared<FreshVMTracker>(), vms, containers, o_.compactor);
    auto required = binary_compactor_->ScopeBackfillRequired();
    if (!required) {
      base::Logf("Stats: could not check per-scope backfill marker: {}", required.error().message());
    } else if (*required) {
      // Backfill is bounded by a deadline of backfillLimit from now. The marker is written only
      // when the backfill status succeeds, so a failed run is retried at the next Start.
      auto b = binary_compactor_->BackfillPerScope(std::chrono::steady_clock::now() + o_.backfillLimit);
      if (!b.status) {
        base::Logf("Stats: per-scope backfill failed: {}", b.status.error().message());
      } else if (auto st = binary_compactor_->MarkScopeBackfillComplete(); !st) {
        base::Logf("Stats: could not mark per-scope backfill complete: {}", st.error().message());
      } else {
        base::Logf("Stats: per-scope backfill wrote {} (vm × metric × slot) values", b.points);
      }
    } else {
      base::Logf("Stats: per-scope backfill already complete; skipping");
    }
    // Started only after any backfill has finished.
    binary_compactor_->Start();
  }
  // Started last, so the loop sees the compactor and resolvers already set.
  loop_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  return {};
}

void Manager::Stop() {
  {
    std::unique_lock l(mu_);
    // A repeated Stop, including the one from the destructor, returns here.
    if (!running_) return;
    running_ = false;
  }
  // Ends the loop once it is free (a job under way is finished, not
  // waited for); a session that ends from here on finds the disconnect
  // queue closed and does not wait to be removed.
  loop_.request_stop();
  disconnect_ch_->Close();

  // Saved after the loop is asked to stop, so no periodic save runs at the same time except one
  // already under way.
  if (auto st = GetSamples().SaveCheckpoint(); !st)
    base::Logf("Stats Manager: Failed to save checkpoint on stop: {}", st.error().message());
  else
    base::Logf("Stats Manager: Checkpoint saved");

  {
    std::unique_lock l(mu_);
    // Cancelling and aborting each connection makes the session threads return so they can be
    // joined below.
    for (auto& [_, s] : server_sessions_) {
      s->Cancel();
      s->Conn->Abort();
    }
  }
  // The threads are taken out under threads_mu_ and joined without it, so ReapSession in the loop
  // can still take the lock and find nothing left to join.
  std::unordered_map<const ServerSession*, std::thread> threads;
  {
    std::lock_guard l(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& [_, t] : threads) t.join();

  if (binary_compactor_) {
    binary_compactor_->Stop();
    binary_compactor_.reset();
  }
  base::Logf("Stats Manager: Stopped");
}

void Manager::RegisterServerSession(const std::string& hostname, const std::string& addr,
                                    std::shared_ptr<net::WebSocket> conn) {
  std::unique_lock l(mu_);
  // After Stop, a late connection is aborted instead of getting a thread.
  if (!running_) {
    l.unlock();
    conn->Abort();
    return;
  }
  // At capacity, the new connection is refused; an existing session is never evicted for it.
  if (server_sessions_.size() >= o_.maxSessions) {
    l.unlock();
    base::Logf("Stats Manager: Connection limit reached ({}), rejecting {}", o_.maxSessions, hostname);
    conn->Abort();
    return;
  }
  // The old session is only cancelled and unmapped here. Its thread stays in threads_ until it is
  // reaped. ReapSession will not remove the new entry, because it compares pointers.
  if (auto it = server_sessions_.find(hostname); it != server_sessions_.end()) {
    base::Logf("Stats Manager: Server {} reconnecting, closing old session", hostname);
    it->second->Cancel();
    server_sessions_.erase(it);
  }
  auto s = std::make_shared<ServerSession>(hostname, addr, std::move(conn));
  server_sessions_[hostname] = s;
  auto* queue = disconnect_ch_.get();
  std::unique_lock tl(threads_mu_);
  // Keyed by the session's address, which the shared_ptr copy held by the thread keeps valid until
  // the thread is joined.
  threads_.emplace(s.get(), std::thread([this, s, queue] {
                     ProcessServerSession(
                         s, [this, &s](const agentwire::StatsRecord& f) { Dispatch(*s, f); }, o_.timings);
                     // Fails at once when Stop has closed the queue.
                     queue->Send(s);
                   }));
  // Both locks are released first: ResendFastPolls reaches SendControlMessage, which takes mu_
  // shared and would block against the exclusive lock held here.
  tl.unlock();
  l.unlock();
  // Viewers that waited for this node are served from now on.
  ResendFastPolls(hostname);
}

void Manager::Dispatch(const ServerSession& s, const agentwire::StatsRecord& f) {
  // Without the node's own list nothing can be told apart: the frame is
  // dropped whole rather than written under names it may not speak for.
  auto members = LoadNodeMembers(s.Hostname);
  if (!members) {
    base::Logf("Stats: [{}] Dropped a frame: {}", s.Hostname, members.error().message());
    // A whole dropped frame counts as one entry per CPU record it carries.
    dropped_entries_ += f.CPU.size();
    return;
  }
  if (size_t dropped = DispatchFrame(GetSamples(), f, s.Hostname, *members); dropped > 0) {
    dropped_entries_ += dropped;
    base::Logf("Stats: [{}] Dropped {} names that are not this node's VMs or containers", s.Hostname, dropped);
  }
}

uint64_t Manager::DroppedEntries() const { return dropped_entries_.load(); }

void Manager::Run(std::stop_token stop) {
  auto next_jobs = std::chrono::steady_clock::now() + o_.jobPeriod;
  auto next_checkpoint = std::chrono::steady_clock::now() + o_.checkpointPeriod;
  auto next_refresh = std::chrono::steady_clock::now() + o_.pollRefresh;
  // A tick that fell due during a long job is delivered once, not for every
  // period it missed.
  auto advance = [](auto& next, auto period) {
    auto now = std::chrono::steady_clock::now();
    next += period;
    if (next <= now) next = now + period;
  };
  while (!stop.stop_requested()) {
    // Sleeps only until the earliest of the three deadlines.
    auto until = std::min({next_jobs, next_checkpoint, next_refresh});
    auto wait = until - std::chrono::steady_clock::now();
    if (wait > std::chrono::steady_clock::duration::zero()) {
      // A reaped session restarts the loop, so the wait is recomputed from the same deadlines.
      if (auto s = disconnect_ch_->ReceiveFor(wait, stop)) {
        ReapSession(*s);
        continue;
      }
      if (stop.stop_requested()) return;
    }
    auto now = std::chrono::steady_clock::now();
    // At most one kind of work runs per pass, jobs first; the others follow on the next pass
    // without waiting, since their deadline has already passed.
    if (now >= next_jobs) {
      RunJobs();
      advance(next_jobs, o_.jobPeriod);
    } else if (now >= next_checkpoint) {
      if (auto st = GetSamples().SaveCheckpoint(); !st)
        base::Logf("Stats Manager: Failed to save checkpoint: {}", st.error().message());
      advance(next_checkpoint, o_.checkpointPeriod);
    } else if (now >= next_refresh) {
      ResendFastPolls("");
      advance(next_refresh, o_.pollRefresh);
    }
  }
}

void Manager::ReapSession(const std::shared_ptr<ServerSession>& s) {
  {
    std::unique_lock l(mu_);
    // Erased only if the map still holds this very session; a reconnect may have replaced it under
    // the same hostname.
    if (auto it = server_sessions_.find(s->Hostname); it != server_sessions_.end() && it->second == s)
      server_sessions_.erase(it);
  }
  std::thread t;
  {
    std::lock_guard l(threads_mu_);
    auto it = threads_.find(s.get());
    // Already taken by Stop, which joins it itself.
    if (it == threads_.end()) return;
    t = std::move(it->second);
    threads_.erase(it);
  }
  // Joined without threads_mu_ held.
  t.join();  // it has only to return from its hand-off
}

void Manager::RunJobs() {
  PeriodicJobs jobs;
  {
    std::lock_guard l(jobs_mu_);
    // Copied under the lock, so the jobs run with jobs_mu_ free and SetJobs never waits for a
    // tick.
    jobs = jobs_;
  }
  if (jobs.throttle) {
    auto r = jobs.throttle();
    // A pass that changed nothing and had no errors is not logged.
    if (!r)
      base::Logf("Stats Manager: throttle job failed: {}", r.error().message());
    else if (r->throttled > 0 || r->restored > 0 || r->errors > 0)
      base::Logf(
          "Stats Manager: throttle job: checked={} throttled={} restored={} skipped_no_target={} errors={} "
          "duration={}",
          r->checked, r->throttled, r->restored, r->skippedNoTarget, r->errors, DurationString(r->durationNanos));
  }
  if (jobs.dailyBwRollup)
    if (auto st = jobs.dailyBwRollup(); !st)
      base::Logf("Stats Manager: daily bw.day rollup failed: {}", st.error().message());
  if (jobs.monthlyP95Rollup)
    if (auto st = jobs.monthlyP95Rollup(); !st)
      base::Logf("Stats Manager: monthly bw.month.p95 rollup failed: {}", st.error().message());
}

void Manager::SendControlMessage(const std::string& hostname, const agentwire::ControlMessage& m) {
  std::shared_ptr<ServerSession> s;
  {
    std::shared_lock l(mu_);
    auto it = server_sessions_.find(hostname);
    if (it == server_sessions_.end()) return;
    s = it->second;
  }
  if (s->Queue(m) == ServerSession::Queued::kFull)
    base::Logf("Stats Manager: [WARN] Control channel full for {}", hostname);
}

std::string Manager::GetServerForVM(const std::string& vm) {
  auto rows = db::Query("SELECT node FROM vm WHERE username = ? LIMIT 1", vm);
  // A missing row, a query failure and a null node all give "".
  if (!rows || rows->rows.empty() || rows->rows[0][0].IsNull()) return "";
  return rows->rows[0][0].Text();
}

namespace {

using Watches = std::unordered_map<std::string, FastPollWatch>;

// One viewer more; true for the first.
bool AddViewer(std::mutex& mu, Watches& w, const std::string& name, int64_t interval, const std::string& host) {
  std::lock_guard l(mu);
  auto& e = w[name];
  // The interval is kept from the first viewer; the host is overwritten by each viewer.
  if (e.viewers == 0) e.interval = interval;
  e.host = host;
  return ++e.viewers == 1;
}

// One viewer less; true when none is left, also when there was none.
bool DropViewer(std::mutex& mu, Watches& w, const std::string& name) {
  std::lock_guard l(mu);
  auto it = w.find(name);
  // An unknown name also returns true, so StopFastPoll still sends "stop_poll".
  if (it != w.end() && --it->second.viewers > 0) return false;
  if (it != w.end()) w.erase(it);
  return true;
}

// A copy, so callers can query the database and queue messages without holding the poll lock.
Watches Snapshot(std::mutex& mu, const Watches& w) {
  std::lock_guard l(mu);
  return w;
}

}  // namespace

void Manager::RequestFastPoll(const std::string& vm, int64_t interval) {
  std::string host = GetServerForVM(vm);
  if (host.empty()) {
    base::Logf("Stats Manager: [WARN] Cannot find server for VM {}", vm);
    return;
  }
  // Only the first viewer triggers "fast_poll"; later ones only raise the count.
  if (AddViewer(vm_poll_mu_, vm_polls_, vm, interval, host))
    SendControlMessage(host, {agentwire::kFastPoll, vm, interval});
}

void Manager::StopFastPoll(const std::string& vm) {
  std::string host = GetServerForVM(vm);
  if (host.empty()) return;
  if (DropViewer(vm_poll_mu_, vm_polls_, vm)) SendControlMessage(host, {agentwire::kStopPoll, vm, 0});
}

void Manager::LeaveFastPoll(const std::string& vm) {
  std::string host;
  {
    std::lock_guard l(vm_poll_mu_);
    auto it = vm_polls_.find(vm);
    if (it == vm_polls_.end()) return;
    host = it->second.host;
    // Unlike DropViewer, an uncounted VM sends nothing, and the host is the one stored at count
    // time.
    if (--it->second.viewers > 0) return;
    vm_polls_.erase(it);
  }
  SendControlMessage(host, {agentwire::kStopPoll, vm, 0});
}

// Counted by instance name alone: the same name on two nodes is one count.
void Manager::RequestFastPollContainer(const std::string& host, const std::string& incus_name, int64_t interval) {
  // An empty host or name is neither counted nor sent.
  if (host.empty() || incus_name.empty()) return;
  if (AddViewer(container_poll_mu_, container_polls_, incus_name, interval, host))
    SendControlMessage(host, {agentwire::kFastPoll, incus_name, interval});
}

void Manager::StopFastPollContainer(const std::string& host, const std::string& incus_name) {
  if (host.empty() || incus_name.empty()) return;
  if (DropViewer(container_poll_mu_, container_polls_, incus_name))
    SendControlMessage(host, {agentwire::kStopPoll, incus_name, 0});
}

void Manager::ResendFastPolls(const std::string& host) {
  // A VM's node is asked for again: it may have moved since it was watched.
  for (const auto& [vm, w] : Snapshot(vm_poll_mu_, vm_polls_))
    if (std::string node = GetServerForVM(vm); !node.empty() && (host.empty() || node == host))
      SendControlMessage(node, {agentwire::kFastPoll, vm, w.interval});
  for (const auto& [name, w] : Snapshot(container_poll_mu_, container_polls_))
    if (host.empty() || w.host == host) SendControlMessage(w.host, {agentwire::kFastPoll, name, w.interval});
}

std::shared_ptr<PostgresContainerResolver> Manager::ContainerResolverInstance() { return container_resolver_.load(); }

std::shared_ptr<PostgresVMResolver> Manager::VMResolverInstance() { return vm_resolver_.load(); }

int64_t Manager::FastPollViewers(const std::string& vm) {
  std::lock_guard l(vm_poll_mu_);
  auto it = vm_polls_.find(vm);
  return it == vm_polls_.end() ? 0 : it->second.viewers;
}

std::shared_ptr<ServerSession> Manager::Session(const std::string& hostname) {
  std::shared_lock l(mu_);
  auto it = server_sessions_.find(hostname);
  return it == server_sessions_.end() ? nullptr : it->second;
}

size_t Manager::SessionCount() {
  std::shared_lock l(mu_);
  return server_sessions_.size();
}

Manager& GetManager() {
  // Never deleted, so its destructor's Stop never runs at exit.
  static auto* m = new Manager();  // lives with the process: sessions may still run at exit
  return *m;
}

}  // namespace stats
