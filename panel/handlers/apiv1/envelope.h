// The envelope of every REST API answer and the role guards. Success:
// {"data": ..., "meta": {"count", "total"}} with meta left out when a route
// gives none; failure: {"error": {"code", "message", "details"}} with details
// left out when none. Always "application/json", the text followed by a
// newline, escaped as json.h says. Database failures of routes are answered
// through RespondDBError alone, which keeps the cause in the log.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "panel/handlers/apiv1/context.h"
#include "pkg/base/error.h"
#include "pkg/net/http.h"

namespace apiv1 {

// Error codes the core and many routes share; routes name their own codes
// beside their handlers.
namespace code {
inline constexpr std::string_view kMethodNotAllowed = "method_not_allowed";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kInvalidForm = "invalid_form";
inline constexpr std::string_view kInvalidJSON = "invalid_json";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kDatabaseUnavailable = "database_unavailable";
inline constexpr std::string_view kRemoteAddrUnavailable = "remote_addr_unavailable";
inline constexpr std::string_view kAccountSuspended = "account_suspended";
// A route whose subsystem is not built yet.
inline constexpr std::string_view kNotImplemented = "not_implemented";
}  // namespace code

inline constexpr std::string_view kServiceUnavailable = "Service temporarily unavailable";
inline constexpr std::string_view kAuthenticationRequired = "Authentication required";
inline constexpr std::string_view kSuspendedLogout =
    "You have been logged out because your account is suspended. Reason: ";

struct Meta {
  int64_t count = 0;
  std::optional<int64_t> total;  // paged lists: the rows that match without paging
};

void WriteJSON(net::ResponseWriter& w, int status, const boost::json::value& data,
               const std::optional<Meta>& meta = std::nullopt);
void WriteError(net::ResponseWriter& w, int status, std::string_view code, std::string_view message,
                const std::optional<boost::json::value>& details = std::nullopt);
// The one answer to a failed operation, its status following the error's
// kind: not found 404, invalid argument 400, already exists and conflict
// 409, permission denied 403, unauthenticated 401, unavailable 503,
// unclassified 500. code names the failure for the client (empty: the
// kind's own code); message defaults to the error's text.
void RespondError(net::ResponseWriter& w, const base::Error& err, std::string_view code = {},
                  std::string_view message = {});
int StatusOf(base::Kind kind);

// The answer to a route's failed database step. An unclassified or
// unavailable failure is 500 "database_unavailable" with message
// (kServiceUnavailable when empty), op, user, path and err going to the log
// only; any other kind answers as RespondError does with err alone.
void RespondDBError(net::ResponseWriter& w, const net::Request* r, const Context* ctx, std::string_view op,
                    std::string_view message, const base::Error& err);

// True for any account; otherwise 401 is written and false returned.
bool RequireLogin(net::ResponseWriter& w, const Context& ctx);
// True for an admin; otherwise 401 or 403 is written and false returned.
bool RequireAdmin(net::ResponseWriter& w, const Context& ctx);
// True for an admin or an account that may create resources.
bool RequireAdminOrReseller(net::ResponseWriter& w, const Context& ctx);

// The method check of a handler that takes one method: true when r has it,
// else false after the 405 "method_not_allowed" answer.
bool Method(const net::Request& r, net::ResponseWriter& w, std::string_view method);
void MethodNotAllowed(net::ResponseWriter& w);
// 404 "not_found" "API route not found".
void RouteNotFound(net::ResponseWriter& w);
// The request's form, or none after the 400 "invalid_form" answer with message.
std::optional<net::Values> ParseForm(net::Request& r, net::ResponseWriter& w,
                                     std::string_view message = "Failed to parse form");

// The path segment right after prefix ("/api/v1/users/", "/api/v1/users/bob/x"
// gives "bob"); a path without the prefix is cut the same way from its start.
std::string PathParamAfter(std::string_view path, std::string_view prefix);

// 501 "not_implemented": the answer of routes whose subsystem is not built.
void NotImplemented(net::Request& r, net::ResponseWriter& w, Context& ctx);

}  // namespace apiv1
