/*
 * Serves the user endpoints under /api/v1/users/: listing with filters, creation, detail,
 * deletion, per-user settings, single actions and batch suspend or unsuspend. HandleUserByUsername
 * splits the path after the prefix and dispatches by segment count and method. Each handler still
 * re-checks its own method, and most check the caller's role through RequireAdmin or
 * RequireAdminOrReseller before calling the users service. Service errors are matched with
 * base::Is and turned into an HTTP status plus a stable code. The batch route reduces a JSON or
 * form body to one BatchRequest, validates and de-duplicates the names, then runs each one through
 * RunOneUserBatch.
 */
#include <re2/re2.h>

#include <boost/json.hpp>

#include "panel/handlers/apiv1/account_routes.h"
#include "panel/handlers/apiv1/envelope.h"
#include "panel/handlers/apiv1/tables.h"
#include "panel/services/access/access.h"
#include "panel/services/users/users.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

// The trailing slash is part of the prefix, so AfterPrefix turns "/api/v1/users/bob/suspend" into
// "bob/suspend", whose first part is the name.
constexpr std::string_view kUsersPrefix = "/api/v1/users/";
// The cap is compared with the raw count of submitted names, before trimming and de-duplication.
// It matches the number written in the "cannot exceed 50" message.
constexpr size_t kMaxBatch = 50;

void UserNotFound(net::ResponseWriter& w) { WriteError(w, 404, "user_not_found", "User not found"); }

boost::json::object StatusOK() {
  boost::json::object o;
  o.emplace("status", "ok");
  return o;
}

// A path without the prefix comes back unchanged and is split whole, which normally yields a shape
// that no route accepts.
std::string_view AfterPrefix(std::string_view path) {
  if (path.starts_with(kUsersPrefix)) path.remove_prefix(kUsersPrefix.size());
  return path;
}

// name/settings/key from the path; none unless it has exactly that shape.
std::optional<std::pair<std::string, std::string>> UserSettingPathParams(std::string_view path) {
  // For example, "/api/v1/users/bob/settings/theme" gives {"bob", "theme"}. A fourth part, another
  // middle word or an empty name or key gives none.
  auto parts = base::Split(AfterPrefix(path), "/");
  if (parts.size() != 3 || parts[0].empty() || parts[1] != "settings" || parts[2].empty()) return std::nullopt;
  return std::pair{parts[0], parts[2]};
}

// The specific users errors are checked before the generic error kinds. Anything unrecognised gets
// a code that depends on the action: for example, an unclassified error on "unsuspend" becomes
// "user_unsuspend_failed".
std::string MapUserActionErrorCode(std::string_view action, const base::Error& err) {
  if (base::Is(err, users::ErrUserNotFound)) return "user_not_found";
  if (base::Is(err, users::ErrPasswordRequired)) return "missing_password";
  if (base::KindOf(err) == base::Kind::kNotFound) return "user_not_found";
  if (base::KindOf(err) == base::Kind::kUnavailable) return "database_unavailable";
  return action == "suspend" ? "user_suspend_failed" : "user_unsuspend_failed";
}

base::Status SuspendForBatch(const std::string& name, bool vms) { return users::Suspend(name, vms); }
base::Status UnsuspendForBatch(const std::string& name, bool vms) { return users::Unsuspend(name, vms); }

// Always returns a row carrying the username, with status "ok", or "failed" plus a code and
// message. Suspending yourself is refused here without calling the service; unsuspending yourself
// is not checked.
boost::json::object RunOneUserBatch(const Context& ctx, const std::string& action, const std::string& name, bool vms) {
  boost::json::object row;
  row.emplace("username", name);
  if (action == "suspend" && name == ctx.User->Username) {
    row.emplace("status", "failed");
    row.emplace("code", "self_suspend");
    row.emplace("message", "Cannot suspend your own account");
    return row;
  }
  // By the time this runs, the handler has limited action to "suspend" or "unsuspend", so the else
  // branch means unsuspend.
  auto st = action == "suspend" ? SuspendForBatch(name, vms) : UnsuspendForBatch(name, vms);
  if (st) {
    row.emplace("status", "ok");
    return row;
  }
  row.emplace("status", "failed");
  row.emplace("code", MapUserActionErrorCode(action, st.error()));
  // The service's own error text goes to the client, unlike the single-action route, which sends a
  // fixed message.
  row.emplace("message", st.error().message());
  return row;
}

// The common shape that both the JSON and the form decoding produce. vms stays false unless the
// body sets it.
struct BatchRequest {
  std::vector<std::string> usernames;
  std::string action;
  bool vms = false;
};

// The JSON body: an object whose usernames (texts), action (text) and
// suspend_vms (boolean) are read when present; null leaves a field unset.
std::optional<BatchRequest> DecodeBatchJSON(std::string_view body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  // Malformed JSON yields none, which the handler reports as invalid_json.
  if (ec) return std::nullopt;
  BatchRequest req;
  // A body of literal null gives an empty request. The handler then refuses it as empty_usernames
  // rather than as bad JSON.
  if (v.is_null()) return req;
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  if (auto it = o.find("usernames"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return std::nullopt;
    for (const auto& item : it->value().get_array()) {
      if (item.is_null()) {
        // A null entry becomes an empty name. It still counts toward the 50 cap, and it is dropped
        // later when blank names are skipped.
        req.usernames.emplace_back();
        continue;
      }
      // Any other non-string entry, such as a number, refuses the whole body.
      if (!item.is_string()) return std::nullopt;
      req.usernames.emplace_back(item.get_string());
    }
  }
  if (auto it = o.find("action"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_string()) return std::nullopt;
    req.action = it->value().get_string();
  }
  if (auto it = o.find("suspend_vms"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_bool()) return std::nullopt;
    req.vms = it->value().get_bool();
  }
  return req;
}

}  // namespace

// The literal "batch-action" is matched first, so a POST to that single segment never reaches user
// lookup, while a GET on it is treated as a username. Anything else falls to RouteNotFound (404),
// not MethodNotAllowed: a wrong method, an empty name, or paths such as "bob/settings/" and
// "a/b/c/d".
void HandleUserByUsername(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto parts = base::Split(AfterPrefix(r.path), "/");
  if (parts.size() == 1 && parts[0] == "batch-action" && r.method == "POST") return HandleUserBatchAction(r, w, ctx);
  if (parts.size() == 1 && !parts[0].empty()) {
    if (r.method == "GET") return GetUserDetail(r, w, ctx);
    if (r.method == "DELETE") return DeleteUser(r, w, ctx);
  }
  if (parts.size() == 3 && !parts[0].empty() && parts[1] == "settings" && !parts[2].empty() && r.method == "PUT")
    return SaveUserSetting(r, w, ctx);
  if (parts.size() == 2 && !parts[0].empty() && !parts[1].empty() && r.method == "POST")
    return HandleUserAction(r, w, ctx);
  RouteNotFound(w);
}

// limit and offset are optional, but once given they must parse as non-negative integers, so "-1"
// or "ten" gives 400. level and status accept only the listed words or empty. The search text is
// passed on untrimmed, together with the caller's name and whether the caller is an admin.
void Users(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (r.method != "GET") return MethodNotAllowed(w);
  users::ListQuery q;
  std::string limit = base::Trim(r.QueryValue("limit"));
  if (!limit.empty()) {
    auto n = base::ParseInt(limit);
    if (!n || *n < 0) return WriteError(w, 400, "invalid_limit", "limit must be a non-negative integer");
    q.limit = *n;
  }
  std::string offset = base::Trim(r.QueryValue("offset"));
  if (!offset.empty()) {
    auto n = base::ParseInt(offset);
    if (!n || *n < 0) return WriteError(w, 400, "invalid_offset", "offset must be a non-negative integer");
    q.offset = *n;
  }
  q.level = base::Trim(r.QueryValue("level"));
  if (!q.level.empty() && q.level != "admin" && q.level != "reseller")
    return WriteError(w, 400, "invalid_level_filter", "level must be one of: admin, reseller");
  q.status = base::Trim(r.QueryValue("status"));
  if (!q.status.empty() && q.status != "active" && q.status != "suspended")
    return WriteError(w, 400, "invalid_status_filter", "status must be one of: active, suspended");
  q.search = r.QueryValue("q");
  q.admin = ctx.User->Level == "admin";
  q.caller = ctx.User->Username;
  auto page = users::List(q);
  if (!page) return RespondDBError(w, &r, &ctx, "list users", "Failed to list users", page.error());
  boost::json::value data = nullptr;  // no row: null, not an empty list
  if (!page->Rows.empty()) {
    boost::json::array rows;
    for (const auto& u : page->Rows) rows.emplace_back(users::ToJSON(u));
    data = std::move(rows);
  }
  // The meta count is the number of rows on this page; the total comes from the service's page
  // result.
  WriteJSON(w, 200, data, Meta{static_cast<int64_t>(page->Rows.size()), page->Total});
}

// Only username is required. Email and level are trimmed and handed on even when empty, and the
// service decides whether they are acceptable. Name problems become 400, a taken name becomes 409,
// and any unrecognised error becomes a 500 with a fixed message.
void CreateUser(net::Request& r, net::ResponseWriter& w, Context& /*ctx*/) {
  if (r.method != "POST") return MethodNotAllowed(w);
  auto form = ParseForm(r, w);
  if (!form) return;
  std::string name = base::Trim(net::FirstValue(*form, "username"));
  if (name.empty()) return WriteError(w, 400, "missing_username", "username is required");
  std::string email = base::Trim(net::FirstValue(*form, "email"));
  std::string level = base::Trim(net::FirstValue(*form, "level"));
  auto st = users::AddWithOptions(name, email, level);
  if (!st) {
    const auto& e = st.error();
    if (base::Is(e, users::ErrInvalidName) || base::Is(e, users::ErrNameTooLong) || base::Is(e, users::ErrReservedName))
      return WriteError(w, 400, "invalid_username", e.message());
    if (base::Is(e, users::ErrNameInUse)) return WriteError(w, 409, "user_name_in_use", "Username already exists");
    if (base::Is(e, users::ErrInvalidLevel)) return WriteError(w, 400, "invalid_level", e.message());
    if (base::Is(e, users::ErrEmailTooLong)) return WriteError(w, 400, "invalid_email", e.message());
    return WriteError(w, 500, "user_create_failed", "Failed to create user");
  }
  boost::json::object data = StatusOK();
  data.emplace("username", name);
  WriteJSON(w, 200, data);
}

void GetUserDetail(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (r.method != "GET") return MethodNotAllowed(w);
  if (!RequireAdminOrReseller(w, ctx)) return;
  std::string name = PathParamAfter(r.path, kUsersPrefix);
  if (name.empty()) return WriteError(w, 400, "missing_username", "username is required");
  // The result separates a failed load (error) from a missing user (empty optional). Only the
  // failure becomes a database error reply.
  auto detail = users::GetDetail(name);
  if (!detail) return RespondDBError(w, &r, &ctx, "load user", "Failed to load user", detail.error());
  if (!*detail) return UserNotFound(w);
  // A refusal reads like an unknown account.
  auto sees = acl::MaySeeAccount(*ctx.User, name);
  if (!sees) return RespondDBError(w, &r, &ctx, "verify access", "Failed to verify access", sees.error());
  if (!*sees) return UserNotFound(w);
  WriteJSON(w, 200, users::ToJSON(**detail));
}

// Admin only. Deleting yourself is refused before the service is called, and success is a bare 204
// with no body.
void DeleteUser(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (r.method != "DELETE") return MethodNotAllowed(w);
  if (!RequireAdmin(w, ctx)) return;
  std::string name = PathParamAfter(r.path, kUsersPrefix);
  if (name.empty()) return WriteError(w, 400, "missing_username", "username is required");
  if (name == ctx.User->Username) return WriteError(w, 400, "self_delete", "Cannot delete your own account");
  auto st = users::Delete(name);
  if (st) return w.WriteHeader(204);
  if (base::Is(st.error(), users::ErrUserNotFound)) return UserNotFound(w);
  if (base::Is(st.error(), users::ErrHasVMs))
    return WriteError(w, 400, "user_has_vms", "User has VMs and cannot be deleted");
  WriteError(w, 500, "user_delete_failed", "Failed to delete user");
}

void SaveUserSetting(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (r.method != "PUT") return MethodNotAllowed(w);
  if (!RequireAdmin(w, ctx)) return;
  // The path is checked before the form is parsed, so a malformed path gets a 404 without the body
  // being read.
  auto params = UserSettingPathParams(r.path);
  if (!params) return RouteNotFound(w);
  auto form = ParseForm(r, w);
  if (!form) return;
  const auto& [name, key] = *params;
  auto st = users::SaveSetting(name, key, net::FirstValue(*form, "value"));
  if (st) return w.WriteHeader(204);
  const auto& e = st.error();
  // The key from the path is echoed in the message, e.g. "Unknown setting: theme".
  if (base::Is(e, users::ErrUnknownSetting)) return WriteError(w, 400, "invalid_setting", "Unknown setting: " + key);
  if (base::Is(e, users::ErrInvalidSettingValue) || base::Is(e, users::ErrInvalidLevel))
    return WriteError(w, 400, "invalid_value", e.message());
  if (base::Is(e, users::ErrUserNotFound)) return UserNotFound(w);
  WriteError(w, 500, "user_save_failed", "Failed to save setting");
}

// Splits the rest of the path at its first slash. "bob/suspend/x" therefore gives the action
// "suspend/x" and ends as "Unknown user action". Each action parses its own form, so a form error
// is reported only for a known action.
void HandleUserAction(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (r.method != "POST") return MethodNotAllowed(w);
  if (!RequireAdmin(w, ctx)) return;
  std::string_view rest = AfterPrefix(r.path);
  size_t slash = rest.find('/');
  // Refuses "bob" (no slash), "/suspend" (empty name) and "bob/" (empty action).
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return RouteNotFound(w);
  std::string name(rest.substr(0, slash));
  std::string_view action = rest.substr(slash + 1);

  if (action == "suspend") {
    auto form = ParseForm(r, w);
    if (!form) return;
    // The self check comes after form parsing, so a bad form is reported before self_suspend.
    if (name == ctx.User->Username) return WriteError(w, 400, "self_suspend", "Cannot suspend your own account");
    // Only the exact value "1" turns on VM suspension here, whereas the batch form also accepts
    // "true".
    auto st = users::Suspend(name, net::FirstValue(*form, "suspend_vms") == "1");
    if (st) return WriteJSON(w, 200, StatusOK());
    if (base::Is(st.error(), users::ErrUserNotFound)) return UserNotFound(w);
    return WriteError(w, 500, "user_suspend_failed", "Failed to suspend user");
  }
  if (action == "unsuspend") {
    auto form = ParseForm(r, w);
    if (!form) return;
    // Unsuspend reads its own field name, "unsuspend_vms", not "suspend_vms".
    auto st = users::Unsuspend(name, net::FirstValue(*form, "unsuspend_vms") == "1");
    if (st) return WriteJSON(w, 200, StatusOK());
    if (base::Is(st.error(), users::ErrUserNotFound)) return UserNotFound(w);
    return WriteError(w, 500, "user_unsuspend_failed", "Failed to unsuspend user");
  }
  if (action == "set-login-password") {
    auto form = ParseForm(r, w);
    if (!form) return;
    auto st = users::SetLoginPassword(name, net::FirstValue(*form, "password"));
    if (st) return WriteJSON(w, 200, StatusOK());
    if (base::Is(st.error(), users::ErrUserNotFound)) return UserNotFound(w);
    if (base::Is(st.error(), users::ErrPasswordRequired))
      return WriteError(w, 400, "missing_password", st.error().message());
    return WriteError(w, 500, "user_set_password_failed", "Failed to set password");
  }
  WriteError(w, 404, code::kNotFound, "Unknown user action");
}

void HandleUserBatchAction(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (r.method != "POST") return MethodNotAllowed(w);
  if (!RequireAdmin(w, ctx)) return;

  BatchRequest req;
  // Any Content-Type that begins with application/json, for example one with "; charset=utf-8",
  // takes the JSON branch. Everything else is parsed as a form.
  if (r.Header("Content-Type").starts_with("application/json")) {
    auto body = r.Body();
    auto decoded = body ? DecodeBatchJSON(*body) : std::nullopt;
    if (!decoded) return WriteError(w, 400, code::kInvalidJSON, "Failed to parse JSON body");
    req = std::move(*decoded);
  } else {
    auto form = ParseForm(r, w);
    if (!form) return;
    // Each repeated "usernames" value is one name. A comma-joined value stays a single name and
    // then fails the pattern check.
    if (auto it = form->find("usernames"); it != form->end())
      for (const auto& v : it->second)
        if (std::string t = base::Trim(v); !t.empty()) req.usernames.push_back(std::move(t));
    req.action = base::Trim(net::FirstValue(*form, "action"));
    std::string vms = net::FirstValue(*form, "suspend_vms");
    req.vms = vms == "1" || vms == "true";
  }

  // Both counts are taken before trimming and de-duplication. For example, 51 copies of "bob" are
  // refused even though only one row would run.
  if (req.usernames.empty()) return WriteError(w, 400, "empty_usernames", "At least one username is required");
  if (req.usernames.size() > kMaxBatch) return WriteError(w, 400, "too_many_usernames", "Batch size cannot exceed 50");

  std::vector<std::string> names;
  for (const auto& raw : req.usernames) {
    std::string name = base::Trim(raw);
    if (name.empty()) continue;
    // The first name that fails the pattern stops the whole batch, before any account is changed.
    if (!re2::RE2::FullMatch(name, AccountNamePattern()))
      return WriteError(w, 400, "invalid_username", "Invalid username: " + base::Quote(name));
    // A linear search is enough for at most 50 names. It keeps the first occurrence and the
    // submission order.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  if (names.empty()) return WriteError(w, 400, "empty_usernames", "At least one non-empty username is required");
  // The action is checked after the names, so a bad name is reported before an unknown action. An
  // unknown action gives 404 not_found, like the single route.
  if (req.action != "suspend" && req.action != "unsuspend")
    return WriteError(w, 404, code::kNotFound, "Unknown user action");

  // Row by row: one failure neither stops the others nor undoes them.
  boost::json::array results;
  for (const auto& name : names) results.emplace_back(RunOneUserBatch(ctx, req.action, name, req.vms));
  boost::json::object data;
  data.emplace("results", std::move(results));
  // The reply is 200 even when every row failed; the outcome of each name is in its row.
  WriteJSON(w, 200, data);
}

}  // namespace apiv1
