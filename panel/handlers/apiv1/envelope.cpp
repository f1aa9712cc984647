/*
 * Builds the JSON bodies of API answers and maps error kinds to HTTP statuses and client codes.
 * WriteJSON and WriteError assemble the object and hand it to Send, which writes the header and
 * status before encoding, so an encoding failure still leaves the status sent. RespondError picks
 * the status with StatusOf and the code with CodeOf, and RespondDBError passes classified failures
 * to it and logs the rest. Each guard writes its own 401, 403 or 405 and returns false, so the
 * handler only has to return.
 */
#include "panel/handlers/apiv1/envelope.h"

#include <boost/json.hpp>

#include "panel/handlers/apiv1/json.h"
#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

// Content-Type is set before WriteHeader so it goes out with the status, replacing any earlier
// value such as "text/html". what labels the log line and is either "response" or "error".
void Send(net::ResponseWriter& w, int status, const boost::json::value& body, std::string_view what) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  auto text = MarshalJSON(body);
  if (!text) {
    // The status is out already; the client gets it with an empty body.
    base::Logf("[WARN] apiv1 {} encode failed: {}", what, text.error().message());
    return;
  }
  // Every encoded body ends with one newline, so an answer reads as a single line.
  text->push_back('\n');
  (void)w.Write(*text);
}

}  // namespace

// data is placed under "data" unchanged, and meta is added only when given. For example, Meta{2,
// 10} adds "meta":{"count":2,"total":10}, while Meta{0, none} adds "meta":{"count":0}.
void WriteJSON(net::ResponseWriter& w, int status, const boost::json::value& data, const std::optional<Meta>& meta) {
  boost::json::object body;
  body.emplace("data", data);
  if (meta) {
    boost::json::object m;
    m.emplace("count", meta->count);
    if (meta->total) m.emplace("total", *meta->total);
    body.emplace("meta", std::move(m));
  }
  Send(w, status, body, "response");
}

// The error object always carries code and message, and details only when given, all under a
// single "error" key.
void WriteError(net::ResponseWriter& w, int status, std::string_view code, std::string_view message,
                const std::optional<boost::json::value>& details) {
  boost::json::object e;
  e.emplace("code", code);
  e.emplace("message", message);
  if (details) e.emplace("details", *details);
  boost::json::object body;
  body.emplace("error", std::move(e));
  Send(w, status, body, "error");
}

// Both kAlreadyExists and kConflict map to 409. kUnknown, and any value not listed in the switch,
// falls through to 500.
int StatusOf(base::Kind kind) {
  switch (kind) {
    case base::Kind::kNotFound:
      return 404;
    case base::Kind::kInvalidArgument:
      return 400;
    case base::Kind::kAlreadyExists:
    case base::Kind::kConflict:
      return 409;
    case base::Kind::kPermissionDenied:
      return 403;
    case base::Kind::kUnauthenticated:
      return 401;
    case base::Kind::kUnavailable:
      return 503;
    case base::Kind::kUnknown:
      break;
  }
  return 500;
}

namespace {

// Follows the same cases as StatusOf, so a kind's code always matches its status. This code is
// used only when the caller passes no code of its own.
std::string_view CodeOf(base::Kind kind) {
  switch (kind) {
    case base::Kind::kNotFound:
      return code::kNotFound;
    case base::Kind::kInvalidArgument:
      return "invalid_argument";
    case base::Kind::kAlreadyExists:
      return "already_exists";
    case base::Kind::kConflict:
      return "conflict";
    case base::Kind::kPermissionDenied:
      return code::kForbidden;
    case base::Kind::kUnauthenticated:
      return code::kUnauthorized;
    case base::Kind::kUnavailable:
      return "unavailable";
    case base::Kind::kUnknown:
      break;
  }
  return code::kInternal;
}

}  // namespace

// An empty code or message is replaced by the kind's code or the error's text. For example,
// ErrGone wrapped with "load" and no code gives 404 with code "not_found" and message "load: pool
// gone".
void RespondError(net::ResponseWriter& w, const base::Error& err, std::string_view code, std::string_view message) {
  const base::Kind kind = base::KindOf(err);
  WriteError(w, StatusOf(kind), code.empty() ? CodeOf(kind) : code, message.empty() ? err.message() : message);
}

void RespondDBError(net::ResponseWriter& w, const net::Request* r, const Context* ctx, std::string_view op,
                    std::string_view message, const base::Error& err) {
  // A classified failure that reached a route's database path (a row gone,
  // a name taken, a refusal) is the caller's answer, not a fault of the
  // store: it answers as its kind does. What nobody classified, and a store
  // that cannot serve, is the one database answer.
  if (const base::Kind kind = base::KindOf(err); kind != base::Kind::kUnknown && kind != base::Kind::kUnavailable)
    return RespondError(w, err);
  // Falls back to "<anon>" when there is no context or the context has no user. The path is empty
  // when r is null.
  std::string user = ctx && ctx->User ? ctx->User->Username : "<anon>";
  // op is quoted, so inner quotes are escaped: list "users" is logged as op="list \"users\"".
  base::Logf("[DB ERROR] op={} user={} path={}: {}", base::Quote(op), user, r ? r->path : "", err.message());
  // Here kUnavailable also answers 500, unlike RespondError, which gives it 503.
  WriteError(w, 500, code::kDatabaseUnavailable, message.empty() ? kServiceUnavailable : message);
}

bool RequireLogin(net::ResponseWriter& w, const Context& ctx) {
  if (ctx.User) return true;
  WriteError(w, 401, code::kUnauthorized, kAuthenticationRequired);
  return false;
}

bool RequireAdmin(net::ResponseWriter& w, const Context& ctx) {
  if (!ctx.User) {
    WriteError(w, 401, code::kUnauthorized, kAuthenticationRequired);
    return false;
  }
  // The level is compared exactly, so "Admin" in capitals gets 403.
  if (ctx.User->Level != "admin") {
    WriteError(w, 403, code::kForbidden, "Admin only");
    return false;
  }
  return true;
}

bool RequireAdminOrReseller(net::ResponseWriter& w, const Context& ctx) {
  if (!ctx.User) {
    WriteError(w, 401, code::kUnauthorized, kAuthenticationRequired);
    return false;
  }
  // CanCreate passes whatever the level is, including "user".
  if (ctx.User->Level == "admin" || ctx.User->CanCreate) return true;
  WriteError(w, 403, code::kForbidden, "Admin or reseller only");
  return false;
}

bool Method(const net::Request& r, net::ResponseWriter& w, std::string_view method) {
  if (r.method == method) return true;
  MethodNotAllowed(w);
  return false;
}

void MethodNotAllowed(net::ResponseWriter& w) { WriteError(w, 405, code::kMethodNotAllowed, "Method not allowed"); }

void RouteNotFound(net::ResponseWriter& w) { WriteError(w, 404, code::kNotFound, "API route not found"); }

std::optional<net::Values> ParseForm(net::Request& r, net::ResponseWriter& w, std::string_view message) {
  auto form = r.Form();
  if (!form) {
    WriteError(w, 400, code::kInvalidForm, message);
    return std::nullopt;
  }
  return std::move(*form);
}

// Without the prefix the path is cut at its first '/'. So "/other/x" gives "" because it starts
// with '/', and "plain/rest" gives "plain".
std::string PathParamAfter(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return std::string(path.substr(0, path.find('/')));
}

// Has the route-handler signature so it can sit in the route table; it ignores the request and the
// context.
void NotImplemented(net::Request&, net::ResponseWriter& w, Context&) {
  WriteError(w, 501, code::kNotImplemented, "Not implemented");
}

}  // namespace apiv1
