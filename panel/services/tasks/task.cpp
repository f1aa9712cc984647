/*
 * Gives a task's snapshot and output line their JSON forms and guards the task's changing state
 * with the task's lock. Each accessor holds mu for its whole read or write, so the runner can
 * update progress while other threads read it. Snapshot and GetProgress copy several fields under
 * one lock, so a reader sees them all from one moment.
 */
#include "panel/services/tasks/task.h"

#include <boost/json.hpp>

namespace tasks {

boost::json::value TaskSnapshot::ToJSON() const {
  boost::json::object o;
  o["id"] = Id;
  o["desc"] = Desc;
  o["type"] = Type;
  o["server"] = Server;
  o["owner"] = Owner;
  o["admin"] = Admin;
  o["status"] = Status;
  o["started"] = Started;
  o["finished"] = Finished;
  o["percent"] = Percent;
  o["stage"] = Stage;
  return o;
}

boost::json::value TaskOutputLine::ToJSON() const {
  boost::json::object o;
  o["task_id"] = TaskID;
  o["line"] = Line;
  return o;
}

Task::Task() = default;

std::string Task::GetStatus() {
  std::lock_guard lock(mu);
  return status_;
}
void Task::SetStatus(const std::string& s) {
  std::lock_guard lock(mu);
  status_ = s;
}
bool Task::GetIsRunning() {
  std::lock_guard lock(mu);
  return is_running_;
}
void Task::SetIsRunning(bool v) {
  std::lock_guard lock(mu);
  is_running_ = v;
}
int64_t Task::GetFinished() {
  std::lock_guard lock(mu);
  return finished_;
}

TaskSnapshot Task::Snapshot() {
  std::lock_guard lock(mu);
  // The fixed fields are copied under the same lock as the guarded ones, so status, finish time
  // and percent in one event belong together.
  return TaskSnapshot{Id, Desc, Type, Server, Owner, Admin, status_, Started, finished_, percent_, stage_};
}

// All five fields change under one lock, so GetProgress never pairs one update's stage with
// another update's blocker flags.
void Task::UpdateStageProgress(int curr, int percent, const std::string& stage, bool in_blocker, bool blocker_found) {
  std::lock_guard lock(mu);
  curr_stage_ = curr;
  percent_ = percent;
  stage_ = stage;
  in_blocker_ = in_blocker;
  blocker_found_ = blocker_found;
}

void Task::UpdateProgress(int percent, const std::string& stage) {
  std::lock_guard lock(mu);
  percent_ = percent;
  stage_ = stage;
}

Task::Progress Task::GetProgress() {
  std::lock_guard lock(mu);
  return Progress{curr_stage_, percent_, in_blocker_, blocker_found_, stage_};
}

void Task::SetPercent(int percent) {
  std::lock_guard lock(mu);
  percent_ = percent;
}

void Task::SetIsoTotalSize(int64_t v) {
  std::lock_guard lock(mu);
  iso_total_size_ = v;
}
int64_t Task::GetIsoTotalSize() {
  std::lock_guard lock(mu);
  return iso_total_size_;
}

void Task::SetEnd(int64_t finished, const std::string& status, int percent) {
  std::lock_guard lock(mu);
  finished_ = finished;
  status_ = status;
  // A negative percent, such as the default -1, keeps the last progress: a task that fails at 40
  // still reports 40.
  if (percent >= 0) percent_ = percent;
}

}  // namespace tasks
