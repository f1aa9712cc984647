// A task: one bash script run once on one node, live in memory from its
// acceptance (or reload) until the engine has processed its end. The
// progress fields change while the runner reads output and are guarded by
// the task's own lock; everything else is fixed once the loop has accepted
// the task, except finishedLog, which the runner hands over before the loop
// reads it.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "panel/models/models.h"
#include "panel/services/tasks/protocol.h"
#include "pkg/base/queue.h"

namespace tasks {

inline constexpr const char* kScheduled = "Scheduled";
inline constexpr const char* kPending = "Pending";
inline constexpr const char* kInProgress = "In Progress";
inline constexpr const char* kComplete = "Complete";
inline constexpr const char* kFailed = "Failed";
inline constexpr const char* kCancelled = "Cancelled";

// Lets one thread wait on several queues: every sender pokes after its send,
// the waiter notes the count before it polls and sleeps only while the count
// is unchanged, so no send is missed.
class Wakeup {
 public:
  void Poke() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  uint64_t Seen() {
    std::lock_guard lock(mu_);
    return count_;
  }
  // False when the time ran out (or stop was requested) with nothing new.
  template <class Rep, class Period>
  bool WaitFor(uint64_t seen, std::chrono::duration<Rep, Period> limit, std::stop_token stop = {}) {
    // Registered before the lock is taken and removed after it is let go
    // (see base::Queue::ReceiveFor): a wake-up running on the stopping
    // thread needs the lock.
    std::stop_callback wake(stop, [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ != seen || stop.stop_requested(); }) && !stop.stop_requested();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

// One task as it is queued (in memory only): the one record every service
// describes a task with. Type is "vm", "ct" or "server"; Status "Scheduled"
// (started at once, stored "In Progress") or "Pending" (waits its turn);
// Admin may stay empty only for a node's own task (type "server" owned by
// the node). Vars is empty or a JSON object. Secrets reach the script on its
// standard input (protocol.h) and are never stored.
struct AddTaskRequest {
  std::string Type{}, Desc{}, Server{}, Owner{}, Admin{};
  std::string Script{};  // plain text
  std::string Status = kScheduled;
  std::string Blocker{};
  int BlockPct = 0;
  std::string Vars{};
  TaskSecrets Secrets{};
};

// The public part of a task, as events see it.
struct TaskSnapshot {
  int64_t Id = 0;
  std::string Desc, Type, Server, Owner, Admin, Status;
  int64_t Started = 0, Finished = 0;
  int Percent = 0;
  std::string Stage;
  // {"id","desc","type","server","owner","admin","status","started","finished","percent","stage"}
  boost::json::value ToJSON() const;
};

// A request to stream one task's output to one event stream.
struct SSEWatcher {
  int64_t TaskID = 0;
  std::string SessionID, Username, UserLevel, Admin;
};

// The payload of "task_output".
struct TaskOutputLine {
  int64_t TaskID = 0;
  std::string Line;
  boost::json::value ToJSON() const;  // {"task_id","line"}
};

struct Task {
  Task();

  int64_t Id = 0;
  std::string Desc, Type, Server, Owner, Admin;
  int64_t Started = 0;

  // Read by the hooks.
  std::string cmd;   // the script, plain text
  std::string vars;  // JSON object text, may be empty
  std::vector<std::string> finishedLog;
  std::string blocker;
  int blockPct = 0;
  // The secrets' lines for the script's standard input (protocol.h): kept in
  // memory only, written once by the runner and wiped.
  std::string secretInput;
  int stageCount = 1;
  int pctPerStage = 100;

  std::string GetStatus();
  void SetStatus(const std::string& s);
  bool GetIsRunning();
  void SetIsRunning(bool v);
  int64_t GetFinished();
  TaskSnapshot Snapshot();
  void UpdateStageProgress(int curr, int percent, const std::string& stage, bool in_blocker, bool blocker_found);
  void UpdateProgress(int percent, const std::string& stage);

  // Progress as the runner reads it in one go.
  struct Progress {
    int currStage = 0, percent = 0;
    bool inBlocker = false, blockerFound = false;
    std::string stage;
  };
  Progress GetProgress();
  void SetPercent(int percent);
  void SetIsoTotalSize(int64_t v);
  int64_t GetIsoTotalSize();
  // Ends the task in memory: finished time, status and, when given, percent.
  void SetEnd(int64_t finished, const std::string& status, int percent = -1);

  // Hand-offs between the engine, the runner and API threads.
  // The row the loop stored, or none when it stored nothing; none for
  // reloaded tasks.
  std::shared_ptr<base::Queue<std::optional<models::Task>>> storedNotify;
  base::Queue<SSEWatcher> sseWatcherRequests{10};
  base::Queue<bool> cancelRequest{1};
  base::Queue<bool> cancelTaken{1};  // the loop has taken this task's cancel report
  // Poked when something for this task's runner arrives (watcher, cancel).
  Wakeup runnerWake;
  // A pre-run failure whose template or ISO hook still has to run.
  bool hookAfterFailure = false;

  std::mutex mu;  // guards the fields below

 private:
  std::string status_;
  int64_t finished_ = 0;
  int percent_ = 0;
  std::string stage_;
  int curr_stage_ = 0;
  bool in_blocker_ = false, blocker_found_ = false;
  int64_t iso_total_size_ = 0;
  bool is_running_ = false;
};

}  // namespace tasks
