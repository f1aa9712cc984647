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
  return Status_;
}
void Task::SetStatus(const std::string& s) {
  std::lock_guard lock(mu);
  Status_ = s;
}
bool Task::GetIsRunning() {
  std::lock_guard lock(mu);
  return isRunning_;
}
void Task::SetIsRunning(bool v) {
  std::lock_guard lock(mu);
  isRunning_ = v;
}
int64_t Task::GetFinished() {
  std::lock_guard lock(mu);
  return Finished_;
}

TaskSnapshot Task::Snapshot() {
  std::lock_guard lock(mu);
  return TaskSnapshot{Id, Desc, Type, Server, Owner, Admin, Status_, Started, Finished_, Percent_, Stage_};
}

void Task::UpdateStageProgress(int curr, int percent, const std::string& stage, bool in_blocker, bool blocker_found) {
  std::lock_guard lock(mu);
  currStage_ = curr;
  Percent_ = percent;
  Stage_ = stage;
  inBlocker_ = in_blocker;
  blockerFound_ = blocker_found;
}

void Task::UpdateProgress(int percent, const std::string& stage) {
  std::lock_guard lock(mu);
  Percent_ = percent;
  Stage_ = stage;
}

Task::Progress Task::GetProgress() {
  std::lock_guard lock(mu);
  return Progress{currStage_, Percent_, inBlocker_, blockerFound_, Stage_};
}

void Task::SetPercent(int percent) {
  std::lock_guard lock(mu);
  Percent_ = percent;
}

void Task::SetIsoTotalSize(int64_t v) {
  std::lock_guard lock(mu);
  isoTotalSize_ = v;
}
int64_t Task::GetIsoTotalSize() {
  std::lock_guard lock(mu);
  return isoTotalSize_;
}

void Task::SetEnd(int64_t finished, const std::string& status, int percent) {
  std::lock_guard lock(mu);
  Finished_ = finished;
  Status_ = status;
  if (percent >= 0) Percent_ = percent;
}

}  // namespace tasks
