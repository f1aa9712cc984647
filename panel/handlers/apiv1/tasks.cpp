/*
 * Serves the task routes. HandleTaskRoute picks a handler by path, and each handler checks the
 * method before the login, parses the id and hands the work to taskops with the caller's user. The
 * listing pages its rows and adds the total, the log reply joins the task with its log file, and
 * cancel failures are mapped to envelope codes.
 */
#include "panel/handlers/apiv1/tasks.h"

#include <boost/json.hpp>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/models/json.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace apiv1 {

namespace {

constexpr std::string_view kTasksPrefix = "/api/v1/tasks/";

// On a bad id this writes the 400 itself, so callers just return when the optional is empty.
std::optional<int64_t> TaskID(net::ResponseWriter& w, const std::string& piece) {
  auto id = base::ParseInt(piece);
  if (!id) WriteError(w, 400, "invalid_task_id", "Task ID must be an integer");
  return id;
}

}  // namespace

void HandleTaskRoute(net::Request& r, net::ResponseWriter& w, Context& ctx, const TaskRouteOptions& o) {
  std::string_view p = r.path;
  if (p == "/api/v1/tasks" || p == kTasksPrefix) return ListTasks(r, w, ctx);
  if (p.starts_with(kTasksPrefix)) {
    auto pieces = base::Split(std::string(p.substr(kTasksPrefix.size())), "/");
    // Exactly two pieces with a non-empty id are accepted: "1/log/" gives three pieces and "//log"
    // an empty id, so both end in the 404.
    if (pieces.size() == 2 && !pieces[0].empty()) {
      if (pieces[1] == "log") return GetTaskLog(r, w, ctx, pieces[0], o);
      if (pieces[1] == "cancel") return HandleTaskAction(r, w, ctx, pieces[0], o);
    }
  }
  RouteNotFound(w);
}

void ListTasks(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "GET") || !RequireLogin(w, ctx)) return;
  const models::User& u = *ctx.User;

  // A missing, non-numeric or non-positive limit becomes 50, and anything above 500 is cut down,
  // so limit=1000 returns 500 rows.
  int64_t limit = base::ParseInt(r.QueryValue("limit")).value_or(0);
  if (limit < 1) limit = 50;
  if (limit > 500) limit = 500;
  // A negative or unparsable offset becomes 0.
  int64_t offset = std::max<int64_t>(base::ParseInt(r.QueryValue("offset")).value_or(0), 0);

  // The total counts every task visible to the account, not just this page, and each step names
  // its own operation on failure.
  auto total = taskops::Count(u);
  if (!total) return RespondDBError(w, &r, &ctx, "count tasks", "Failed to count tasks", total.error());
  auto rows = taskops::List(u, limit, offset);
  if (!rows) return RespondDBError(w, &r, &ctx, "load tasks", "Failed to load tasks", rows.error());
  boost::json::array list;
  for (const auto& t : *rows) list.push_back(models::ToJSON(t));
  boost::json::object out;
  out.emplace("rows", std::move(list));
  out.emplace("total", *total);
  WriteJSON(w, 200, out);
}

void GetTaskLog(net::Request& r, net::ResponseWriter& w, Context& ctx, const std::string& id_piece,
                const TaskRouteOptions& o) {
  if (!Method(r, w, "GET") || !RequireLogin(w, ctx)) return;
  auto id = TaskID(w, id_piece);
  if (!id) return;
  // The access rule lives in taskops::Get, which is called with the caller's user; its failure is
  // answered with the code task_not_found.
  auto task = taskops::Get(*id, *ctx.User);
  if (!task) return RespondError(w, task.error(), "task_not_found");

  // The log file is named by the numeric id; a missing file is not an error, so the reply has
  // empty content and exists set to false.
  auto content = base::ReadFile(o.log_dir + "/" + std::to_string(*id));
  boost::json::object out;
  out.emplace("id", *id);
  out.emplace("content", content ? *content : "");
  out.emplace("exists", content.has_value());
  out.emplace("task", models::ToJSON(*task));
  WriteJSON(w, 200, out);
}

void HandleTaskAction(net::Request& r, net::ResponseWriter& w, Context& ctx, const std::string& id_piece,
                      const TaskRouteOptions& o) {
  if (!Method(r, w, "POST") || !RequireLogin(w, ctx)) return;
  auto id = TaskID(w, id_piece);
  if (!id) return;
  auto done = taskops::Cancel(*id, &*ctx.User, o.engine);
  if (!done) return WriteTaskActionError(w, done.error());
  boost::json::object out;
  out.emplace("success", true);
  out.emplace("id", *done);
  WriteJSON(w, 200, out);
}

void WriteTaskActionError(net::ResponseWriter& w, const base::Error& err) {
  // The first matching sentinel gives the code, and any other error falls back to
  // task_cancel_failed.
  static const std::pair<const base::Sentinel*, std::string_view> kCodes[] = {
      {&taskops::ErrTaskIDRequired, "task_id_required"},
      {&taskops::ErrInvalidTaskID, "invalid_task_id"},
      {&taskops::ErrTaskNotFound, "task_not_found"},
      {&taskops::ErrAccessDenied, "access_denied"},
      {&taskops::ErrTaskAlreadyFinished, "task_already_finished"},
  };
  for (const auto& [s, code] : kCodes)
    if (base::Is(err, *s)) return RespondError(w, err, code);
  RespondError(w, err, "task_cancel_failed");
}

}  // namespace apiv1
