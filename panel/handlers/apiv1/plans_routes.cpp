/*
 * Serves the plan and server-pool routes. Each handler checks its method first, then parses the
 * name from the path or the form. Plans are open to resellers with a name rule: creation prefixes
 * the account's name and an underscore. Update and delete check that prefix and the ownership
 * service through CheckPlanOwner before touching the form. FillPlan validates type and CPU values
 * and copies the rest.
 */
#include <boost/json.hpp>

#include "panel/handlers/apiv1/account_routes.h"
#include "panel/handlers/apiv1/envelope.h"
#include "panel/models/json.h"
#include "panel/services/access/access.h"
#include "panel/services/node/pools/serverpools.h"
#include "panel/services/plans/plans.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

constexpr std::string_view kPlansPrefix = "/api/v1/plans/";
constexpr std::string_view kServerPoolsPrefix = "/api/v1/server-pools/";

constexpr std::string_view kFormRefusal = "Could not parse form body";

// Anything other than exactly "admin" counts as a reseller or user here.
bool IsAdmin(const Context& ctx) { return ctx.User->Level == "admin"; }

// The name after prefix, trimmed; empty when it is empty or holds a "/".
std::string NameAfter(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  std::string name = base::Trim(path);
  if (name.find('/') != std::string::npos) return "";
  return name;
}

// A decimal integer of the form, 0 when it does not parse.
int64_t FormInt(const net::Values& form, std::string_view key) {
  return base::ParseInt(net::FirstValue(form, key)).value_or(0);
}

// Type, CPU values and the rest of the record from the form; false after a
// 400 answer.
bool FillPlan(plans::Plan& p, const net::Values& form, net::ResponseWriter& w) {
  p.Type = base::ToLower(base::Trim(net::FirstValue(form, "type")));
  if (p.Type != "vm" && p.Type != "container") {
    WriteError(w, 400, "invalid_input", "Invalid Plan Type");
    return false;
  }
  int64_t cores = FormInt(form, "cpu_cores");
  if (cores < 1) {
    WriteError(w, 400, "invalid_input", "At least one CPU core is required");
    return false;
  }
  int64_t clock = FormInt(form, "cpu_clock");
  if (clock < 5) {
    WriteError(w, 400, "invalid_input", "At least 5% CPU limit is required");
    return false;
  }
  p.Description = net::FirstValue(form, "description");
  p.CPUCores = std::to_string(cores);
  p.CPUClock = std::to_string(clock);
  p.Memory = net::FirstValue(form, "memory");
  p.DiskQuota = net::FirstValue(form, "disk_quota");
  p.DiskIOPS = net::FirstValue(form, "disk_iops");
  p.DiskSpeed = net::FirstValue(form, "disk_speed");
  p.Bandwidth = net::FirstValue(form, "bandwidth");
  p.PortSpeed = net::FirstValue(form, "port_speed");
  plans::DecodeThrottleFields(p, form);
  return true;
}

// A reseller may change a plan that begins with its name and "_" and that no
// longer account name claims; false after the 403 (or 500) answer.
bool CheckPlanOwner(net::Request& r, net::ResponseWriter& w, Context& ctx, const std::string& name,
                    std::string_view refusal) {
  // Administrators skip every ownership check.
  if (IsAdmin(ctx)) return true;
  const std::string& account = ctx.User->Username;
  // For account "bob", "bob_small" is checked against plans::Owns. "alice_small" goes straight to
  // the 403, without a lookup.
  if (name.starts_with(account + "_")) {
    auto owns = plans::Owns(account, name);
    if (!owns) {
      RespondDBError(w, &r, &ctx, "verify plan owner", "Failed to verify access", owns.error());
      return false;
    }
    if (*owns) return true;
  }
  WriteError(w, 403, code::kForbidden, refusal);
  return false;
}

}  // namespace

void ListPlans(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (r.method != "GET") return MethodNotAllowed(w);
  // Administrators get every plan; anyone else only the plans their account owns.
  auto list = IsAdmin(ctx) ? plans::List(true, "") : plans::ListOwned(ctx.User->Username);
  if (!list) return RespondDBError(w, &r, &ctx, "load plans", "Failed to load plans", list.error());
  // An empty list is written as null data rather than an empty array.
  if (list->empty()) return WriteJSON(w, 200, nullptr);
  WriteJSON(w, 200, models::ToJSON(*list));
}

void CreatePlan(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (r.method != "POST") return MethodNotAllowed(w);
  auto form = ParseForm(r, w, kFormRefusal);
  if (!form) return;
  plans::Plan p;
  p.Name = base::Trim(net::FirstValue(*form, "name"));
  // The reserved custom plan name cannot be created under that name.
  if (p.Name.empty() || p.Name == plans::kCustomPlanName) return WriteError(w, 400, "invalid_input", "Invalid name");
  if (!FillPlan(p, *form, w)) return;
  if (!IsAdmin(ctx)) {
    const std::string& account = ctx.User->Username;
    std::string rest = p.Name;
    // For account "bob", both "small" and "bob_small" become "bob_small", so the prefix is never
    // doubled.
    if (rest.starts_with(account + "_")) rest.erase(0, account.size() + 1);
    // The whole account name, even one ending in "_": the ownership test of
    // listing, update and delete asks for exactly this prefix.
    p.Name = account + "_" + rest;
    // A name that a longer account's prefix claims ("bob_x_small" while
    // bob_x exists) would be bob_x's plan the moment it is stored.
    auto owner = plans::PlanOwner(p.Name);
    if (!owner) return WriteError(w, 500, "save_failed", "Failed to create plan: " + owner.error().message());
    // PlanOwner names the account that would claim the stored name. If that name is longer than
    // this account's, as with "bob_x" for "bob_x_small", the plan would belong to someone else.
    if (owner->size() > account.size())
      return WriteError(w, 403, code::kForbidden, "You can not create a plan you do not own");
  }
  auto st = plans::Create(p);
  if (st) return WriteJSON(w, 200, models::ToJSON(p));
  // A duplicate name answers 409; any other failure answers 500 with its message.
  if (base::Is(st.error(), plans::ErrNameInUse))
    return WriteError(w, 409, "name_in_use", "That name is already in use");
  WriteError(w, 500, "save_failed", "Failed to create plan: " + st.error().message());
}

void UpdatePlan(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (r.method != "PUT") return MethodNotAllowed(w);
  std::string name = NameAfter(r.path, kPlansPrefix);
  if (name.empty()) return WriteError(w, 400, "invalid_name", "Plan name is required");
  // Ownership is checked before the body is parsed, so a non-owner gets 403 even with an
  // unreadable form.
  if (!CheckPlanOwner(r, w, ctx, name, "You can not modify a plan you do not own")) return;
  auto form = ParseForm(r, w, kFormRefusal);
  if (!form) return;
  plans::Plan p;
  p.Name = name;
  if (!FillPlan(p, *form, w)) return;
  auto st = plans::Update(name, p);
  if (st) return WriteJSON(w, 200, models::ToJSON(p));
  if (base::Is(st.error(), plans::ErrNotFound)) return WriteError(w, 404, code::kNotFound, "Plan not found");
  WriteError(w, 500, "save_failed", "Failed to save plan: " + st.error().message());
}

void DeletePlan(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (r.method != "DELETE") return MethodNotAllowed(w);
  std::string name = NameAfter(r.path, kPlansPrefix);
  if (name.empty()) return WriteError(w, 400, "invalid_name", "Plan name is required");
  if (!CheckPlanOwner(r, w, ctx, name, "You can not delete a plan you do not own")) return;
  auto st = plans::Delete(name);
  // A deleted plan answers 204 with no body.
  if (st) return w.WriteHeader(204);
  if (base::Is(st.error(), plans::ErrNotFound)) return WriteError(w, 404, code::kNotFound, "Plan not found");
  WriteError(w, 500, "save_failed", "Failed to delete plan: " + st.error().message());
}

void ListServerPools(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (r.method != "GET") return MethodNotAllowed(w);
  auto list = acl::UsablePools(*ctx.User);
  if (!list) return RespondDBError(w, &r, &ctx, "load server pools", "Failed to load server pools", list.error());
  // Pools the user may use; an empty list is written as null, as in ListPlans.
  if (list->empty()) return WriteJSON(w, 200, nullptr);
  WriteJSON(w, 200, models::ToJSON(*list));
}

void CreateServerPool(net::Request& r, net::ResponseWriter& w, Context& /*ctx*/) {
  if (r.method != "POST") return MethodNotAllowed(w);
  auto form = ParseForm(r, w, kFormRefusal);
  if (!form) return;
  std::string name = base::Trim(net::FirstValue(*form, "name"));
  if (name.empty()) return WriteError(w, 400, "invalid_input", "Name is required");
  auto st = serverpools::Create(name);
  if (!st) {
    if (base::Is(st.error(), serverpools::ErrNameInUse))
      return WriteError(w, 409, "name_in_use", "A pool with that name already exists");
    return WriteError(w, 500, "save_failed", "Failed to create pool: " + st.error().message());
  }
  // Answers with the trimmed name and an empty owner.
  boost::json::object data;
  data.emplace("name", name);
  data.emplace("owner", "");
  WriteJSON(w, 200, data);
}

void DeleteServerPool(net::Request& r, net::ResponseWriter& w, Context& /*ctx*/) {
  if (r.method != "DELETE") return MethodNotAllowed(w);
  std::string name = NameAfter(r.path, kServerPoolsPrefix);
  if (name.empty()) return WriteError(w, 400, "invalid_name", "Pool name is required");
  // Any delete failure answers 500; no not-found case is told apart here.
  if (auto st = serverpools::Delete(name); !st)
    return WriteError(w, 500, "save_failed", "Failed to delete pool: " + st.error().message());
  w.WriteHeader(204);
}

}  // namespace apiv1
