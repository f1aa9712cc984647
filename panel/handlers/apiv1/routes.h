// The REST API's routes: one ordered table of rows, each saying which
// method(s) and path it takes, who may reach it and which handler answers.
// Finding a path's handler is reading its row; an unbuilt route is a row
// answered by NotImplemented.
//
// Matching (P is the URL path less one trailing "/"): rows are tried in
// order. Rows that share a path form a group; the first group whose path
// matches P decides: its first row that takes the method runs (after its
// guard), and when none does the answer is 405. No group: 404.
// Built once, read-only afterwards; safe from any request thread.
#pragma once

#include <string_view>
#include <vector>

#include "panel/handlers/apiv1/context.h"
#include "panel/handlers/apiv1/route_match.h"

namespace apiv1 {

// Who may reach a row's handler. Every row states one; the first four are
// checked after the method, before the handler (401 without an account,
// then 403). The others name a rule that can only be told once the path
// or body is read, so the handler applies it, through acl for VMs and
// containers, in the order its answers have always come in.
enum class Guard {
  kUnset,            // states nothing: the table's test refuses such a row
  kPublic,           // anyone, logged in or not
  kLoggedIn,         // 401 without an account
  kAdmin,            // RequireAdmin
  kAdminOrReseller,  // RequireAdminOrReseller
  // Logged in, and the VM named in the path within acl's reach; a VM out of
  // reach is answered like a missing one. Resolved once by the VM dispatcher
  // (HandleVMRoute), after the route's method and own parameters and before
  // its work is given the VM.
  kReachesVM,
  // 401 without an account, at the guard; then the handler holds the caller
  // to the containers within acl's reach (404 by name, 403 "Not your
  // container" by id) and to the role each sub-path needs.
  kReachesContainer,
  // The handler decides, for the reason in the row's `why`.
  kHandlerDecides,
};

struct Route {
  std::string_view name;     // the handler's name, for tests that stand in for it
  std::string_view methods;  // space-separated; empty takes every method
  Match match;
  std::string_view path;
  RouteHandler handler;
  Guard guard = Guard::kUnset;
  std::string_view why = {};  // for kHandlerDecides: the rule and why the handler applies it
};

class Routes {
 public:
  explicit Routes(std::vector<Route> rows) : rows_(std::move(rows)) {}

  const std::vector<Route>& Rows() const { return rows_; }
  // Every row named name answered by h instead (tests).
  Routes& Replace(std::string_view name, RouteHandler h);
  // Every row answered by make(row) instead (tests).
  Routes& ReplaceAll(const std::function<RouteHandler(const Route&)>& make);

 private:
  std::vector<Route> rows_;
};

// The panel's table.
const Routes& DefaultRoutes();

// Runs the row that P and the method name; 404 "not_found" when no row takes P.
void Dispatch(const Routes& routes, std::string_view p, net::Request& r, net::ResponseWriter& w, Context& ctx);

}  // namespace apiv1
