// The task engine: the process-wide Manager owns every live task. One loop
// thread serialises acceptance, end, removal, watching and cancel reports
// and runs the completion hooks one at a time; each running task has a
// runner thread (runner.cpp) with its own SSH connection and two pipe
// readers. The template queue's wake-ups are held here and served by the
// template queue thread (template_queue.h).
//
// Public methods are safe from any thread. Locks, in order: mu_ (the task
// map), then a task's own lock; never the reverse. A completion hook runs on
// the loop thread and must not create, watch or wait for a task through the
// engine: the loop would wait for itself.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "panel/services/access/access.h"
#include "panel/services/node/ssh/sshpool.h"
#include "panel/services/tasks/protocol.h"
#include "panel/services/tasks/task.h"
#include "pkg/base/error.h"
#include "pkg/base/queue.h"
#include "pkg/base/time.h"
#include "pkg/ssh/client.h"

namespace tasks {

inline const base::Sentinel ErrTaskNotFound{"task not found", base::Kind::kNotFound};
inline const base::Sentinel ErrCreateFailed{"failed to create task"};
inline const base::Sentinel ErrSecretName{"invalid secret name", base::Kind::kInvalidArgument};

// Publishes one server-sent event about its subject (none for a task's own
// events, which their filters scope); may block while the hub's queue is full.
using BroadcastFunc = std::function<void(const std::string& event, const boost::json::value& data,
                                         const std::string& filter, const acl::EventSubject& about)>;

class Manager;
// A completion hook: called once on the loop thread with the ended task,
// before its final status is stored and published.
using Hook = std::function<void(Manager&, Task&)>;

// Registers a completion hook under its name ("VM_Starting", "CT_Create",
// "SERVER_ISO"...). The hooks register themselves before the engine starts.
void RegisterHook(const std::string& name, Hook hook);
// The hook the lookup selects for a type and description, or the empty name.
std::string HookName(const std::string& type, const std::string& desc);

// Hooks whose failure branch also runs when the script never ran (node
// unreachable, key unreadable...), so the rows they keep in a transient
// state ("downloading" templates, ISO rows without size) are settled.
bool RunsAfterPreRunFailure(const std::string& hook_name);

// A node's credentials, from its row.
using SSHinfo = sshpool::SSHInfo;

// What the template queue and the re-verification need besides the tables.
struct TemplateOptions {
  // The template mirror's base address, read at every pass (default: the
  // configuration's "template_mirror" key). Empty: no download starts.
  std::function<std::string()> mirror;
  std::string dev_dir = "/dev";  // where a node shows its volumes
  size_t reverify_batch = 5;
  std::chrono::milliseconds reverify_pause{500};  // between two batches
};

struct Options {
  std::string log_dir = "/etc/tavrinx/tasks";
  std::chrono::milliseconds idle_pass{2000};  // scheduling pass after this long without loop activity
  std::chrono::milliseconds done_delay{250};  // grace between the readers' end and the end of the run
  std::chrono::milliseconds connect_timeout{10000};
  base::Clock clock = base::SystemClock();
  // Node credentials by host name (default: the nodes table).
  std::function<base::Result<SSHinfo>(const std::string& hostname)> server_info;
  // The private key out of its stored-secret text (default: services::Decrypt).
  std::function<base::Result<std::string>(const std::string& stored)> decrypt_key;
  // Host-key check of the runner's connections (default: trust on first use
  // against ssh_host_keys).
  ssh::HostKeyCallback host_key;
  // Runs one task to its end (default: the SSH runner). Tests of the engine
  // alone put a stand-in here.
  std::function<void(Manager&, std::shared_ptr<Task>)> run_task;
  TemplateOptions templates;
};

class Manager {
 public:
  explicit Manager(Options options = {});
  // Stops the loop, closes every queue and waits for every thread it made.
  // The process's engine is never destroyed; tests make their own.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetBroadcast(BroadcastFunc f);
  // Reloads the unfinished rows, starts the template thread and the loop.
  base::Status Start();
  void Stop();
  bool Running();

  // Stores the task and answers its row as stored (a "Scheduled" task is
  // stored "In Progress" with its start time); ErrCreateFailed when the
  // engine is down or the row could not be written.
  base::Result<models::Task> CreateTask(const AddTaskRequest& req);
  base::Status CancelTask(int64_t id);
  void WatchTask(const SSEWatcher& w);
  // Never blocks: a wake-up is dropped when 10 already wait.
  void TriggerTemplateDownload();
  // Takes one template wake-up, waiting for it; false once stop is requested.
  // Read by the template queue thread only (template_queue.h).
  bool WaitTemplateSignal(std::stop_token stop);
  // One pass over the queued template copies (template_queue.cpp); only the
  // template queue thread runs it, so two passes never overlap.
  void ProcessTemplateQueue();
  // Re-checks the complete copies whose last check failed or never ran;
  // once per start, on a thread of its own after Start.
  void ReVerifyTemplates();
  std::shared_ptr<Task> GetTask(int64_t id);
  size_t GetTaskCount();

  // Publishes one event about its subject with the filters of its kind;
  // data that is a task goes through BroadcastTask.
  void Broadcast(const std::string& event, const boost::json::value& data, const acl::EventSubject& about);
  void BroadcastTask(const std::string& event, Task& t);
  // Publishes with exactly this filter (the runner's output lines).
  void BroadcastDirect(const std::string& event, const boost::json::value& data, const std::string& filter,
                       const acl::EventSubject& about = {});

  // Ends a task whose script did not run to its end: row and memory "Failed",
  // the owner's other tasks aborted (unless is_abort), event, removal.
  // hook_failure marks a task whose script never ran, so that a template or
  // ISO hook still settles its rows.
  void FinishTaskErr(const std::shared_ptr<Task>& t, const std::string& reason, bool is_abort,
                     bool hook_failure = false);
  void RunHook(Task& t);

  const Options& GetOptions() const { return options_; }

  // Runner hand-offs (runner.cpp).
  void SendFinished(const std::shared_ptr<Task>& t);
  void SendCancelled(const std::shared_ptr<Task>& t);

 private:
  void Run(std::stop_token stop);
  // Sends a new task to the loop and waits for the row it was stored as;
  // nullopt when the engine is not running, stopped before it answered or
  // stored nothing.
  std::optional<models::Task> Submit(const std::shared_ptr<Task>& t);
  void Reload();
  void ProcessPendingTasks();
  void Accept(std::shared_ptr<Task> t);
  void Finished(const std::shared_ptr<Task>& t);
  void Watch(const SSEWatcher& w);
  void StartRunner(const std::shared_ptr<Task>& t);
  void AbortPendingTasks(const std::shared_ptr<Task>& t);
  void UnlockTaskOwnerStatus(const Task& t);
  void Spawn(std::function<void()> fn);
  std::shared_ptr<Task> NewTask();

  Options options_;
  std::shared_mutex mu_;
  std::map<int64_t, std::shared_ptr<Task>> tasks_;
  std::set<int64_t> tasks_cancelled_;
  bool running_ = false;

  base::Queue<std::shared_ptr<Task>> chan_add_task_{100};
  base::Queue<std::shared_ptr<Task>> chan_remove_task_{100};
  base::Queue<std::shared_ptr<Task>> chan_finished_task_{10};
  // Unbuffered in effect: the sender waits on the task's cancelTaken.
  base::Queue<std::shared_ptr<Task>> chan_cancel_sent_{100};
  base::Queue<SSEWatcher> chan_watcher_request_{100};
  base::Queue<bool> process_tasks_now_chan_{10};
  base::Queue<bool> template_download_blocker_{10};
  Wakeup loop_wake_, template_wake_;

  std::mutex broadcast_mu_;
  BroadcastFunc broadcast_sse_;

  std::mutex start_mu_;
  std::jthread loop_;

  // Runner and short-lived threads; ended ones are reaped on the next spawn.
  std::mutex threads_mu_;
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads_;
};

// The process's engine, made on first use with the default options.
Manager& GetManager();

// The node credentials from the nodes table.
base::Result<SSHinfo> GetServerInfo(const std::string& hostname);
// The node key out of its stored text: an error instead of an empty key.
base::Result<std::string> DecryptSSHPrivateKey(const std::string& stored);

// The SSH runner (runner.cpp).
void RunTask(Manager& m, std::shared_ptr<Task> t);

}  // namespace tasks
