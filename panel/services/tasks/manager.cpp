/*
 * Runs the task engine: one loop thread takes every change to the shared task map from queues,
 * while each task's script runs on its own spawned thread. Submit hands a new task to the loop,
 * which inserts its row in Accept, answers through the task's storedNotify queue and starts a
 * runner unless the task is pending. Runners report back through SendCancelled and SendFinished;
 * Finished settles the status, runs the completion hook found by HookName and frees the owner's
 * next task. ProcessPendingTasks, run on wake-ups and idle passes, starts waiting tasks once
 * nothing of the same owner holds them back. Start must come first, since Submit refuses tasks
 * while the engine is stopped.
 */
#include "panel/services/tasks/manager.h"

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/services/node/ssh/sshpool.h"
#include "panel/services/tasks/filters.h"
#include "panel/services/tasks/hooks.h"
#include "panel/services/tasks/protocol.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace tasks {

namespace {

// Guards the map returned by Hooks for RegisterHook, FindHook and HookName.
std::mutex& HooksMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, Hook>& Hooks() {
  // Allocated once and never freed, so the map stays valid however late a thread looks a hook up.
  static auto* hooks = new std::map<std::string, Hook>();
  return *hooks;
}

// Returns a copy, so RunHook calls the hook after this mutex is released. An unknown name gives an
// empty Hook.
Hook FindHook(const std::string& name) {
  std::lock_guard lock(HooksMu());
  auto it = Hooks().find(name);
  return it == Hooks().end() ? Hook() : it->second;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A cell as text, NULL as the empty text.
std::string Text(const db::Value& v) {
  switch (v.kind()) {
    case db::Value::Kind::kText:
      return v.Text();
    case db::Value::Kind::kBlob:
      return v.Bytes().bytes;
    case db::Value::Kind::kInt:
      return std::to_string(v.Int());
    // Any other kind, NULL included, becomes the empty text.
    default:
      return "";
  }
}

// NULL reads as 0 and text is parsed, so '42' gives 42. Text that does not parse falls through to
// the failure, as does any kind other than NULL, int and text.
base::Result<int64_t> Int(const db::Value& v) {
  switch (v.kind()) {
    case db::Value::Kind::kNull:
      return 0;
    case db::Value::Kind::kInt:
      return v.Int();
    case db::Value::Kind::kText:
      if (auto n = base::ParseInt(v.Text())) return *n;
      [[fallthrough]];
    default:
      return base::Fail("converting column to integer is unsupported");
  }
}

}  // namespace

void RegisterHook(const std::string& name, Hook hook) {
  std::lock_guard lock(HooksMu());
  Hooks()[name] = std::move(hook);
}

// Returns the longest registered name made of the type in capitals and up to three leading words,
// joined by '_', or "" if none matches. For type vm and desc 'Delete VM user7' it tries
// VM_Delete_VM_user7, then VM_Delete_VM, which RegisterVM registers. Container image updates are
// mapped by prefix before any splitting.
std::string HookName(const std::string& type, const std::string& desc) {
  if (type == "ct" && desc.starts_with("Update image: ")) return "CT_Update_Image";
  std::vector<std::string> words = base::Split(desc, " ");
  std::string prefix = Upper(type);
  std::lock_guard lock(HooksMu());
  // Counts down from at most three words; with no words the loop body never runs.
  for (size_t n = std::min<size_t>(3, words.size()); n >= 1; --n) {
    std::string name = prefix;
    for (size_t i = 0; i < n; ++i) name += "_" + words[i];
    if (Hooks().contains(name)) return name;
  }
  return "";
}

// Only these two hooks also run for a task whose script never started; the loop's removal branch
// asks this.
bool RunsAfterPreRunFailure(const std::string& hook_name) {
  return hook_name == "SERVER_Template" || hook_name == "SERVER_ISO";
}

// Each option left unset gets its default, so a caller can replace any single one.
Manager::Manager(Options options) : options_(std::move(options)) {
  if (!options_.run_task) options_.run_task = RunTask;
  if (!options_.server_info) options_.server_info = GetServerInfo;
  if (!options_.decrypt_key) options_.decrypt_key = DecryptSSHPrivateKey;
  if (!options_.clock) options_.clock = base::SystemClock();
  if (!options_.host_key)
    options_.host_key = [](const std::string& dialled, const std::string& peer, const ssh::HostKey& key) {
      return sshpool::HostKeyCallbackTOFU(dialled, peer, key);
    };
}

// Stop ends the loop first. Closing the queues then releases any thread blocked on them, such as a
// SendCancelled waiting on cancelTaken. The threads are swapped out before they are joined, so a
// finishing thread that calls Spawn can still take threads_mu_.
Manager::~Manager() {
  Stop();
  for (auto* q : {&chan_add_task_, &chan_remove_task_, &chan_finished_task_, &chan_cancel_sent_}) q->Close();
  chan_watcher_request_.Close();
  process_tasks_now_chan_.Close();
  template_download_blocker_.Close();
  {
    std::shared_lock lock(mu_);
    for (auto& [id, t] : tasks_) {
      t->cancelTaken.Close();
      t->sseWatcherRequests.Close();
      if (t->storedNotify) t->storedNotify->Close();
    }
  }
  // Assigning an empty jthread requests stop on any loop still held and joins it.
  loop_ = {};
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

void Manager::SetBroadcast(BroadcastFunc f) {
  std::lock_guard lock(broadcast_mu_);
  broadcast_sse_ = std::move(f);
}

// start_mu_ makes Start and Stop exclusive, and a second Start while running does nothing. Reload
// fills the map before the loop exists, so its first pass sees the restored tasks.
base::Status Manager::Start() {
  std::lock_guard start(start_mu_);
  {
    std::unique_lock lock(mu_);
    if (running_) return base::Ok();
    running_ = true;
  }
  Reload();
  loop_ = std::jthread([this](std::stop_token st) { Run(st); });
  return base::Ok();
}

void Manager::Stop() {
  std::lock_guard start(start_mu_);
  {
    std::unique_lock lock(mu_);
    if (!running_) return;
    running_ = false;
  }
  // The assignment joins the loop while start_mu_ is held; the loop's wait takes the stop token,
  // so it ends without a poke.
  loop_.request_stop();
  loop_ = {};
  base::LogLine("Tasks Manager: Stopped");
}

bool Manager::Running() {
  std::shared_lock lock(mu_);
  return running_;
}

// Each thread's flag is set after fn returns. Every call erases the entries already flagged, which
// joins those threads, so finished threads are not kept.
void Manager::Spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(threads_mu_);
  std::erase_if(threads_, [](auto& p) { return p.first->load(); });  // joins the ended ones
  threads_.emplace_back(done, std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }));
}

std::shared_ptr<Task> Manager::NewTask() { return std::make_shared<Task>(); }

// Validates the request, plans the progress stages from the script and hands the task to Submit; a
// refusal there becomes ErrCreateFailed.
base::Result<models::Task> Manager::CreateTask(const AddTaskRequest& req) {
  if (req.Status != kPending && req.Status != kScheduled) return base::Fail("status is invalid");
  if (req.Type != "ct" && req.Type != "vm" && req.Type != "server") return base::Fail("invalid type");
  if (req.Server.empty()) return base::Fail("server not provided");
  if (req.Owner.empty()) return base::Fail("owner not provided");
  // A node's own tasks (CPU pinning, template copies and checks) are asked
  // for by no account.
  bool node_task = req.Type == "server" && req.Owner == req.Server;
  // With type server and server node1, owner node1 needs no admin, but owner vm1 does.
  if (req.Admin.empty() && !node_task) return base::Fail("admin not provided");
  for (const auto& secret : req.Secrets)
    if (!ValidSecretName(secret.name)) return base::Fail(ErrSecretName);

  auto plan = PlanStages(req.Desc, req.Script, req.BlockPct);
  auto t = NewTask();
  t->Desc = req.Desc;
  t->Type = req.Type;
  t->Server = req.Server;
  t->Owner = req.Owner;
  t->Admin = req.Admin;
  t->SetStatus(req.Status);
  t->cmd = req.Script;
  t->blocker = req.Blocker;
  t->blockPct = plan.block_pct;
  t->stageCount = plan.stage_count;
  t->pctPerStage = plan.pct_per_stage;
  t->vars = req.Vars;
  t->secretInput = SecretInput(req.Secrets);
  auto stored = Submit(t);
  if (!stored) return base::Fail(ErrCreateFailed);
  return std::move(*stored);
}

std::optional<models::Task> Manager::Submit(const std::shared_ptr<Task>& t) {
  // A task sent while the engine is down would never be taken: the caller
  // (a request, the template queue) would wait for its row for ever.
  if (!Running()) return std::nullopt;
  // A one-slot reply queue; Accept answers it once, with the stored row or nothing.
  t->storedNotify = std::make_shared<base::Queue<std::optional<models::Task>>>(1);
  auto reply = t->storedNotify;
  if (!chan_add_task_.Send(t)) return std::nullopt;
  loop_wake_.Poke();
  for (;;) {
    // Polls in 100 ms steps so a stop is noticed instead of waiting for ever.
    if (auto stored = reply->ReceiveFor(std::chrono::milliseconds(100))) return std::move(*stored);
    if (!Running()) break;
  }
  // Stop holds this lock until the loop has ended, so whatever the loop
  // answered before it ended is in the reply by now.
  { std::lock_guard stopped(start_mu_); }
  if (auto stored = reply->TryReceive()) return std::move(*stored);
  return std::nullopt;
}

base::Status Manager::CancelTask(int64_t id) {
  std::shared_ptr<Task> t;
  {
    std::shared_lock lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return base::Fail(ErrTaskNotFound);
    t = it->second;
  }
  // TrySend refuses when a signal is already queued, so repeated cancels collapse into one.
  if (t->cancelRequest.TrySend(true)) {
    base::Logf("Tasks Manager: Cancel signal sent to task {}", id);
    t->runnerWake.Poke();
    // A task that waits for its owner is started at once to end "Cancelled".
    if (!t->GetIsRunning() && process_tasks_now_chan_.TrySend(true)) loop_wake_.Poke();
  } else {
    base::Logf("Tasks Manager: Cancel signal already pending for task {}", id);
  }
  return base::Ok();
}

void Manager::WatchTask(const SSEWatcher& w) {
  if (chan_watcher_request_.Send(w)) loop_wake_.Poke();
}

void Manager::TriggerTemplateDownload() {
  // Repeated triggers collapse into one while the signal is still unread.
  if (template_download_blocker_.TrySend(true)) template_wake_.Poke();
}

std::shared_ptr<Task> Manager::GetTask(int64_t id) {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

size_t Manager::GetTaskCount() {
  std::shared_lock lock(mu_);
  return tasks_.size();
}

void Manager::SendFinished(const std::shared_ptr<Task>& t) {
  if (chan_finished_task_.Send(t)) loop_wake_.Poke();
}

// Blocks until the loop has recorded the id in tasks_cancelled_, so a later Finished for this task
// sees it as cancelled. The loop checks this queue before the finished one.
void Manager::SendCancelled(const std::shared_ptr<Task>& t) {
  if (!chan_cancel_sent_.Send(t)) return;
  loop_wake_.Poke();
  t->cancelTaken.Receive();
}

// ---- events ----

void Manager::BroadcastDirect(const std::string& event, const boost::json::value& data, const std::string& filter,
                              const acl::EventSubject& about) {
  // Copied under the lock and called without it, so the broadcaster may itself call SetBroadcast.
  BroadcastFunc f;
  {
    std::lock_guard lock(broadcast_mu_);
    f = broadcast_sse_;
  }
  if (f) f(event, data, filter, about);
}

// Skips the snapshot when no broadcaster is set. The event goes to 'tasks', to 'tasks:' plus the
// admin when there is one, and, for task_update of VM tasks, to the owner's account filter.
void Manager::BroadcastTask(const std::string& event, Task& t) {
  {
    std::lock_guard lock(broadcast_mu_);
    if (!broadcast_sse_) return;
  }
  auto data = t.Snapshot().ToJSON();
  BroadcastDirect(event, data, "tasks");
  if (!t.Admin.empty()) BroadcastDirect(event, data, "tasks:" + t.Admin);
  if (event == "task_update" && t.Type == "vm" && !t.Owner.empty()) BroadcastDirect(event, data, AccountFilter(t.Owner));
}

// Sent once with no filter; a vm_update whose data holds a string username is sent again to that
// account's filter.
void Manager::Broadcast(const std::string& event, const boost::json::value& data, const acl::EventSubject& about) {
  BroadcastDirect(event, data, "", about);
  if (event == "vm_update" && data.is_object()) {
    if (auto* u = data.as_object().if_contains("username"); u && u->is_string())
      BroadcastDirect(event, data, AccountFilter(u->as_string()), about);
  }
}

// ---- the loop ----

void Manager::Run(std::stop_token stop) {
  // Each pass handles at most one item, in this order: cancellations, watch requests, finished
  // tasks, new tasks, removals, process-now requests. seen is read before the checks, so a poke
  // landing between a check and the wait still wakes the loop. A wait that times out runs an idle
  // pass.
  while (!stop.stop_requested()) {
    uint64_t seen = loop_wake_.Seen();
    if (auto t = chan_cancel_sent_.TryReceive()) {
      base::Logf("Tasks Manager: Task {} requested to cancel", (*t)->Id);
      {
        std::unique_lock lock(mu_);
        tasks_cancelled_.insert((*t)->Id);
      }
      (*t)->cancelTaken.TrySend(true);
      // An immediate pass lets a waiting task with a queued cancel start and end.
      ProcessPendingTasks();
    } else if (auto w = chan_watcher_request_.TryReceive()) {
      Watch(*w);
    } else if (auto t = chan_finished_task_.TryReceive()) {
      Finished(*t);
    } else if (auto t = chan_add_task_.TryReceive()) {
      Accept(std::move(*t));
    } else if (auto t = chan_remove_task_.TryReceive()) {
      auto& task = **t;
      base::Logf("Tasks Manager: Task {} removed", task.Id);
      if (task.hookAfterFailure) {
        // The script never ran: only the failure branch of a template or ISO
        // hook has rows to settle.
        task.hookAfterFailure = false;
        if (RunsAfterPreRunFailure(HookName(task.Type, task.Desc))) RunHook(task);
      }
      std::unique_lock lock(mu_);
      // Erases only when the id still maps to this same Task object.
      if (auto it = tasks_.find(task.Id); it != tasks_.end() && it->second == *t) tasks_.erase(it);
    } else if (process_tasks_now_chan_.TryReceive()) {
      ProcessPendingTasks();
    } else if (!loop_wake_.WaitFor(seen, options_.idle_pass, stop)) {
      if (stop.stop_requested()) break;
      ProcessPendingTasks();
    }
  }
}

// Blocks the template worker until TriggerTemplateDownload signals; the hour only bounds each
// sleep. Returns false once stop is requested.
bool Manager::WaitTemplateSignal(std::stop_token stop) {
  while (!stop.stop_requested()) {
    uint64_t seen = template_wake_.Seen();
    if (template_download_blocker_.TryReceive()) return true;
    template_wake_.WaitFor(seen, std::chrono::hours(1), stop);
  }
  return false;
}

void Manager::Watch(const SSEWatcher& w) {
  base::Logf("Tasks Manager: Watch request for task {} from {}", w.TaskID, w.Username);
  auto t = GetTask(w.TaskID);
  if (!t) {
    base::Logf("Tasks Manager: Task {} does not exist", w.TaskID);
    return;
  }
  // Admins see every task, resellers the tasks they administer, and a VM account only the VM tasks
  // it owns; other levels are refused.
  bool granted = w.UserLevel == "admin" || (w.UserLevel == "reseller" && t->Admin == w.Username) ||
                 (w.UserLevel == "vm" && t->Type == "vm" && t->Owner == w.Username);
  if (!granted) {
    base::Logf("Tasks Manager: Task {} access denied for {}", w.TaskID, w.Username);
    return;
  }
  // The Send runs on a spawned thread, so a slow runner never blocks the loop.
  Spawn([t, w] {
    if (t->sseWatcherRequests.Send(w)) t->runnerWake.Poke();
  });
}

void Manager::Accept(std::shared_ptr<Task> t) {
  // Answers the submitter at most once; a task without storedNotify gets no answer.
  auto answer = [&](std::optional<models::Task> stored) {
    if (t->storedNotify) t->storedNotify->TrySend(std::move(stored));
  };
  if (t->Desc.empty() || t->cmd.empty()) {
    answer(std::nullopt);
    return;
  }
  // A scheduled task is stored as in progress with its start time and runs at once; a pending one
  // is stored as is and waits for ProcessPendingTasks.
  if (t->GetStatus() == kScheduled) {
    t->SetStatus(kInProgress);
    t->Started = options_.clock();
  }
  auto status = t->GetStatus();
  auto rows = db::Select<models::Task>(
      "INSERT INTO tasks (description,task_type,node,owner,admin,status,started,finished,percent,nonblocking,cmd,"
      "blocker,block_pct,vars) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?) RETURNING *",
      t->Desc, t->Type, t->Server, t->Owner, t->Admin, status, t->Started, int64_t{0}, 0, 0, t->cmd, t->blocker,
      t->blockPct, t->vars);
  if (!rows || rows->empty()) {
    base::Logf("Tasks Manager: failed to insert task: {}", rows ? "no id returned" : rows.error().message());
    answer(std::nullopt);
    return;
  }
  // The id exists only after the insert. The task therefore enters the map only now, and the
  // submitter is answered before the runner starts.
  t->Id = rows->front().ID;
  {
    std::unique_lock lock(mu_);
    tasks_[t->Id] = t;
  }
  answer(std::move(rows->front()));
  BroadcastTask("task_new", *t);
  if (status != kPending) StartRunner(t);
}

void Manager::StartRunner(const std::shared_ptr<Task>& t) {
  // Marked running before the spawn, so a pass on the loop cannot start the task a second time.
  t->SetIsRunning(true);
  Spawn([this, t] { options_.run_task(*this, t); });
}

void Manager::Finished(const std::shared_ptr<Task>& t) {
  // Success is read from the log, and a recorded cancellation overrides it. A completed task is
  // set to 100 percent; others keep their last percent.
  bool success = HasSuccessLine(t->finishedLog);
  int64_t now = options_.clock();
  bool cancelled;
  {
    std::unique_lock lock(mu_);
    cancelled = tasks_cancelled_.erase(t->Id) > 0;
  }
  std::string status = cancelled ? kCancelled : (success ? kComplete : kFailed);
  if (status == kComplete)
    t->SetEnd(now, status, 100);
  else
    t->SetEnd(now, status);
  int percent = t->Snapshot().Percent;
  // The hook runs before the final status is written and before the task leaves the map.
  RunHook(*t);
  auto r = db::Exec("UPDATE tasks SET finished=?, status=?, percent=? WHERE id=?", now, status, percent, t->Id);
  if (!r) base::Logf("Tasks Manager: failed to update task {}: {}", t->Id, r.error().message());
  BroadcastTask("task_update", *t);
  bool pending = false;
  {
    std::unique_lock lock(mu_);
    if (auto it = tasks_.find(t->Id); it != tasks_.end() && it->second == t) tasks_.erase(it);
    for (auto& [id, u] : tasks_)
      if (u->Owner == t->Owner && u->GetStatus() == kPending) pending = true;
  }
  // Another pending task of the same owner triggers an immediate pass instead of waiting for the
  // idle timer.
  if (pending) {
    if (process_tasks_now_chan_.TrySend(true)) loop_wake_.Poke();
  }
}

void Manager::RunHook(Task& t) {
  std::string name = HookName(t.Type, t.Desc);
  if (name.empty()) return;
  Hook hook = FindHook(name);
  if (!hook) return;
  base::Logf("Tasks Manager: running hook {} for task {} (status={})", name, t.Id, t.GetStatus());
  hook(*this, t);
}

namespace {
// Backups and backup erasures never hold back other tasks of their owner.
bool Exempt(const std::string& desc) { return desc == "Backup" || desc.starts_with("Erase Backup"); }
}  // namespace

// Works on a copy of the map and a status view taken once. start and the restart branch update the
// view, so later tasks in the same pass see the change.
void Manager::ProcessPendingTasks() {
  std::map<int64_t, std::shared_ptr<Task>> copy;
  {
    std::shared_lock lock(mu_);
    copy = tasks_;
  }
  struct View {
    std::string status;
    int64_t finished;
  };
  std::map<int64_t, View> views;
  for (auto& [id, t] : copy) views[id] = View{t->GetStatus(), t->GetFinished()};

  // Another unfinished task of the same owner blocks unless it is scheduled or exempt; a pending
  // one blocks only when pending_blocks is set. Scheduled task 9 of owner a waits while task 8 of
  // a is in progress, but starts while 8 is only pending.
  auto blocked = [&](const std::shared_ptr<Task>& t, bool pending_blocks) {
    for (auto& [id, u] : copy) {
      if (id == t->Id || u->Owner != t->Owner) continue;
      const View& v = views[id];
      if (v.finished != 0 || v.status == kScheduled || Exempt(u->Desc)) continue;
      if (!pending_blocks && v.status == kPending) continue;
      return true;
    }
    return false;
  };
  auto start = [&](const std::shared_ptr<Task>& t) {
    if (t->cmd.empty()) {
      FinishTaskErr(t, "empty command", false);
      return;
    }
    t->SetStatus(kInProgress);
    views[t->Id].status = kInProgress;
    {
      std::unique_lock lock(mu_);
      tasks_[t->Id] = t;
    }
    StartRunner(t);
  };

  // Oldest first, so of two waiting tasks of one owner the older one starts.
  for (auto& [id, t] : copy) {
    const std::string s = views[id].status;
    bool running = t->GetIsRunning();
    // A cancelled task that never started ends at once, without its script.
    bool cancel_waiting = t->cancelRequest.Size() > 0;
    if (s == kPending) {
      if (cancel_waiting || !blocked(t, true)) start(t);
    } else if (s == kScheduled) {
      if (cancel_waiting || !blocked(t, false)) start(t);
    } else if (s == kInProgress && !t->cmd.empty()) {
      if (!running) start(t);
    } else if (s == kInProgress) {
      base::Logf("Tasks Manager: Task {} cancelled due to restart (no cmd)", t->Id);
      // substr(18) drops the 'Template Download ' prefix, so 'Template Download debian' marks
      // debian's downloading row on this node as failed.
      if (t->Desc.starts_with("Template Download ")) {
        (void)db::Exec("UPDATE template_status SET status=? WHERE name=? AND status=? AND node=?", "failed",
                       t->Desc.substr(18), "downloading", t->Server);
      }
      FinishTaskErr(t, "cancelled (restart)", false);
      // Updating the view means later tasks of the same owner in this pass are no longer blocked
      // by this one.
      views[id].finished = t->GetFinished();
      views[id].status = kFailed;
    }
  }
}

// Writes the failure to the row and to the task. A plain failure also aborts the owner's other
// unfinished tasks and sets a VM back to stopped; the aborted tasks pass is_abort, so the cascade
// goes no further.
void Manager::FinishTaskErr(const std::shared_ptr<Task>& t, const std::string& reason, bool is_abort,
                            bool hook_failure) {
  (void)reason;
  int64_t now = options_.clock();
  auto r = db::Exec("UPDATE tasks SET finished = ?, status = ? WHERE id = ?", now, kFailed, t->Id);
  if (!r) base::Logf("Tasks Manager: failed to update task {}: {}", t->Id, r.error().message());
  t->SetEnd(now, kFailed);
  // A task aborted before it ever ran will never reach the loop's end either.
  t->hookAfterFailure = hook_failure || (is_abort && !t->GetIsRunning());
  if (!is_abort) {
    AbortPendingTasks(t);
    UnlockTaskOwnerStatus(*t);
  }
  BroadcastTask("task_update", *t);
  // The removal is sent from a spawned thread because this can run on the loop itself, which must
  // not block on its own queue.
  Spawn([this, t] {
    if (chan_remove_task_.Send(t)) loop_wake_.Poke();
  });
}

// Collected under the shared lock and failed after it is released.
void Manager::AbortPendingTasks(const std::shared_ptr<Task>& t) {
  std::vector<std::shared_ptr<Task>> others;
  {
    std::shared_lock lock(mu_);
    for (auto& [id, u] : tasks_)
      if (id != t->Id && u->Owner == t->Owner && u->GetFinished() == 0) others.push_back(u);
  }
  for (auto& u : others) FinishTaskErr(u, "Aborted", true);
}

void Manager::UnlockTaskOwnerStatus(const Task& t) {
  if (t.Type != "vm") return;
  auto r = db::Exec("UPDATE vm SET status = 'stopped' WHERE username = ?", t.Owner);
  if (!r) base::Logf("Tasks Manager: failed to unlock VM status: {}", r.error().message());
}

// Restores each unfinished row as a task and skips, with a log line, any row whose id, start or
// block_pct cannot be read. The stage plan is rebuilt from the stored script.
void Manager::Reload() {
  auto rows = db::Query(
      "SELECT id, description, task_type, node, owner, admin, status, started, finished, cmd, blocker, block_pct, "
      "vars FROM tasks WHERE finished=0 ORDER BY id DESC");
  if (!rows) {
    base::Logf("Tasks Manager: failed to load tasks: {}", rows.error().message());
    return;
  }
  for (auto& row : rows->rows) {
    auto id = Int(row[0]);
    auto started = Int(row[7]);
    auto block_pct = Int(row[11]);
    if (!id || !started || !block_pct) {
      base::Logf("Tasks Manager: failed to scan task row: {}", (!id        ? id.error()
                                                                : !started ? started.error()
                                                                           : block_pct.error())
                                                                   .message());
      continue;
    }
    auto t = NewTask();
    t->Id = *id;
    t->Desc = Text(row[1]);
    t->Type = Text(row[2]);
    t->Server = Text(row[3]);
    t->Owner = Text(row[4]);
    t->Admin = Text(row[5]);
    t->SetStatus(Text(row[6]));
    t->Started = *started;
    t->cmd = Text(row[9]);
    t->blocker = Text(row[10]);
    t->blockPct = static_cast<int>(*block_pct);
    // The hooks of a re-run task read the variables its creator stored.
    t->vars = Text(row[12]);
    if (!t->cmd.empty()) {
      auto plan = PlanStages(t->Desc, t->cmd, t->blockPct, true);
      t->stageCount = plan.stage_count;
      t->pctPerStage = plan.pct_per_stage;
      t->blockPct = plan.block_pct;
    }
    std::unique_lock lock(mu_);
    tasks_[t->Id] = t;
  }
}

Manager& GetManager() {
  // The process's engine always comes with its completion hooks.
  static Manager* m = [] {
    RegisterCompletionHooks();
    return new Manager();  // never destroyed: runners may outlive main's services
  }();
  return *m;
}

base::Result<SSHinfo> GetServerInfo(const std::string& hostname) {
  // The reader is fetched once and reused on every call; a failure names the host.
  static const auto kRead = sshpool::DefaultOptions().ssh_info;
  auto info = kRead(hostname);
  if (!info) return base::Fail("failed to find server {}: {}", hostname, info.error().message());
  return *info;
}

}  // namespace tasks
