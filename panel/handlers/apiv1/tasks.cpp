#include "panel/handlers/apiv1/tasks.h"

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/envelope.h"
#include "panel/models/json.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace apiv1 {

namespace {

constexpr std::string_view kPrefix = "/api/v1/tasks/";

bool Method(net::Request& r, net::ResponseWriter& w, std::string_view method) {
  if (r.method == method) return true;
  WriteError(w, 405, code::kMethodNotAllowed, "Method not allowed");
  return false;
}

bool LoggedIn(net::ResponseWriter& w, const Context& ctx) {
  if (ctx.User) return true;
  WriteError(w, 401, code::kUnauthorized, kAuthenticationRequired);
  return false;
}

std::optional<int64_t> TaskID(net::ResponseWriter& w, const std::string& piece) {
  auto id = base::ParseInt(piece);
  if (!id) WriteError(w, 400, "invalid_task_id", "Task ID must be an integer");
  return id;
}

}  // namespace

void HandleTaskRoute(net::Request& r, net::ResponseWriter& w, Context& ctx, const TaskRouteOptions& o) {
  std::string_view p = r.path;
  if (p == "/api/v1/tasks" || p == kPrefix) return ListTasks(r, w, ctx);
  if (p.starts_with(kPrefix)) {
    auto pieces = base::Split(std::string(p.substr(kPrefix.size())), "/");
    if (pieces.size() == 2 && !pieces[0].empty()) {
      if (pieces[1] == "log") return GetTaskLog(r, w, ctx, pieces[0], o);
      if (pieces[1] == "cancel") return HandleTaskAction(r, w, ctx, pieces[0], o);
    }
  }
  WriteError(w, 404, code::kNotFound, "API route not found");
}

void ListTasks(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "GET") || !LoggedIn(w, ctx)) return;
  const models::User& u = *ctx.User;

  int64_t limit = base::ParseInt(r.QueryValue("limit")).value_or(0);
  if (limit < 1) limit = 50;
  if (limit > 500) limit = 500;
  int64_t offset = std::max<int64_t>(base::ParseInt(r.QueryValue("offset")).value_or(0), 0);

  std::string where;
  db::Args args;
  if (u.Level == "admin") {
    where = "1 = 1";
  } else if (u.CanCreate) {
    where =
        "owner IN (SELECT username FROM vm WHERE owner = ?) OR (task_type = 'ct' AND owner = ? AND "
        "EXISTS (SELECT 1 FROM containers WHERE user_id = ?))";
    args = {db::Value(u.Username), db::Value(u.Username), db::Value(u.ID)};
  } else {
    where = "owner = ?";
    args = {db::Value(u.Username)};
  }

  auto count = db::Shared().QueryArgs("SELECT COUNT(*) FROM tasks WHERE " + where, args, 1);
  if (!count) return RespondDBError(w, &r, &ctx, "count tasks", "Failed to count tasks", count.error());
  int64_t total = count->rows.empty() ? 0 : count->rows[0][0].Int();

  db::Args page = args;
  page.push_back(limit);
  page.push_back(offset);
  auto rows = db::Shared().QueryArgs("SELECT * FROM tasks WHERE " + where + " ORDER BY id DESC LIMIT ? OFFSET ?",
                                     std::move(page), db::SharedHandle::kAllRows);
  if (!rows) return RespondDBError(w, &r, &ctx, "load tasks", "Failed to load tasks", rows.error());
  boost::json::array list;
  auto map = db::ColumnMap<models::Task>(rows->columns);
  for (const auto& row : rows->rows) {
    auto t = db::ScanRecord<models::Task>(row, map, rows->columns);
    if (!t) return RespondDBError(w, &r, &ctx, "load tasks", "Failed to load tasks", t.error());
    list.push_back(models::ToJSON(*t));
  }
  boost::json::object out;
  out.emplace("rows", std::move(list));
  out.emplace("total", total);
  WriteJSON(w, 200, out);
}

void GetTaskLog(net::Request& r, net::ResponseWriter& w, Context& ctx, const std::string& id_piece,
                const TaskRouteOptions& o) {
  if (!Method(r, w, "GET") || !LoggedIn(w, ctx)) return;
  auto id = TaskID(w, id_piece);
  if (!id) return;
  auto task = db::Get<models::Task>("SELECT * FROM tasks WHERE id = ?", *id);
  auto not_found = [&] { WriteError(w, 404, "task_not_found", "Task not found"); };
  if (!task) return not_found();

  const models::User& u = *ctx.User;
  if (u.Level != "admin") {
    if (u.CanCreate) {
      auto owner = db::Get<std::string>("SELECT owner FROM vm WHERE username = ?", task->Owner);
      if (!owner || *owner != u.Username) return not_found();
    } else if (task->Owner != u.Username) {
      return not_found();
    }
  }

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
  if (!Method(r, w, "POST") || !LoggedIn(w, ctx)) return;
  auto id = TaskID(w, id_piece);
  if (!id) return;
  auto done = taskops::Cancel(*id, &*ctx.User, o.engine);
  if (!done) return writeTaskActionError(w, done.error());
  boost::json::object out;
  out.emplace("success", true);
  out.emplace("id", *done);
  WriteJSON(w, 200, out);
}

void writeTaskActionError(net::ResponseWriter& w, const base::Error& err) {
  struct Row {
    const base::Sentinel* s;
    std::string_view code;
    int status;
  };
  static const Row rows[] = {
      {&taskops::ErrTaskIDRequired, "task_id_required", 400},
      {&taskops::ErrInvalidTaskID, "invalid_task_id", 400},
      {&taskops::ErrTaskNotFound, "task_not_found", 404},
      {&taskops::ErrAccessDenied, "access_denied", 403},
      {&taskops::ErrTaskAlreadyFinished, "task_already_finished", 409},
  };
  for (const auto& row : rows)
    if (base::Is(err, *row.s)) return WriteError(w, row.status, row.code, err.message());
  WriteError(w, 500, "task_cancel_failed", err.message());
}

}  // namespace apiv1
