// One action of the action table over several VMs, one after another, with
// a result row per VM. Every VM is loaded as the caller may see it, and each
// action reads a form of its own, so one VM's values never reach another's.
#include <re2/re2.h>

#include <boost/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/handlers/apiv1/vm_action_routes.h"
#include "panel/handlers/apiv1/vm_routes.h"
#include "panel/services/access/access.h"
#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

namespace json = boost::json;

// Compared with the raw count of submitted names, before trimming or de-duplication.
constexpr size_t kMaxBatch = 50;

struct BatchRequest {
  std::vector<std::string> usernames;
  std::string action;
  bool poweroff = false;
  net::Values form;  // what each VM's action reads, before its own values
};

// task_id 0 stands for "no task" and is left out of the JSON row.
struct BatchRow {
  std::string username, status, code, message;
  int64_t task_id = 0;
};

const RE2& VMNamePattern() {
  // A lowercase letter followed by up to ten of [a-z0-9_], so names are 1 to 11 characters long:
  // "abcdefghijkl" (12) fails, and so do "Web1" and "web1,web2". The pattern is compiled once and
  // kept in a function-local static.
  static const RE2 kRe("^[a-z][a-z0-9_]{0,10}$");
  return kRe;
}

// The JSON body: only usernames, action and poweroff are read, each of its
// own type.
bool DecodeJSON(std::string_view body, BatchRequest& out) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  // A top-level null or array is refused here, unlike the users batch decoder, which accepts null.
  if (ec || !v.is_object()) return false;
  const json::object& o = v.as_object();
  if (auto* names = o.if_contains("usernames")) {
    if (!names->is_array() && !names->is_null()) return false;
    if (names->is_array())
      for (const auto& n : names->as_array()) {
        if (!n.is_string()) return false;
        out.usernames.emplace_back(n.as_string());
      }
  }
  if (auto* action = o.if_contains("action")) {
    if (!action->is_string() && !action->is_null()) return false;
    if (action->is_string()) out.action = action->as_string();
  }
  if (auto* off = o.if_contains("poweroff")) {
    if (!off->is_bool() && !off->is_null()) return false;
    // Both null and false leave poweroff off.
    out.poweroff = off->is_bool() && off->as_bool();
  }
  return true;
}

BatchRow RunOneVMBatch(net::Request& r, const Context& ctx, const std::string& name, const BatchRequest& req,
                       const VMActionFn& fn) {
  // The row starts as failed and becomes "ok" only after the action succeeds.
  BatchRow row{name, "failed", "", "", 0};
  // A load error is logged and reported as database_unavailable. A VM the caller may not see gets
  // the same code as a missing one.
  auto vm = acl::LoadVM(name, *ctx.User);
  if (!vm) {
    base::Logf("[DB ERROR] op={} user={} path={}: {}", base::Quote("load VM (batch)"), ctx.User->Username, r.path,
               vm.error().message());
    row.code = "database_unavailable";
    row.message = "Failed to load VM";
    return row;
  }
  if (!*vm) {
    row.code = "vm_not_found";
    row.message = "VM not found or not accessible";
    return row;
  }
  // Each VM works on its own copy, so the "vm" and "poweroff" entries written for one VM never
  // carry over to the next.
  net::Values form = req.form;
  // Overwrites any "vm" value in the shared form, so the action always targets the VM of this row.
  form["vm"] = {name};
  // The flag only adds "yes" for stop. A "poweroff" value already in the form is kept, so a form
  // value of "yes" still forces the stop while the flag stays off.
  if (req.action == "stop" && req.poweroff) form["poweroff"] = {"yes"};
  auto result = fn(**vm, form, ctx);
  if (!result) {
    row.code = std::string(VmActionErrorToCode(result.error()));
    row.message = result.error().message();
    return row;
  }
  row.status = "ok";
  if (result->task) row.task_id = result->task->ID;
  return row;
}

}  // namespace

void HandleVMBatchAction(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "POST") || !RequireLogin(w, ctx)) return;
  if (!ctx.User->CanCreateResources()) return WriteError(w, 403, code::kForbidden, "Reseller or admin only");

  BatchRequest req;
  // Comparing the first 16 characters works as a prefix match, so "application/json;
  // charset=utf-8" also takes the JSON branch.
  if (r.Header("Content-Type").substr(0, 16) == "application/json") {
    auto body = r.Body();
    if (!body || !DecodeJSON(*body, req)) return WriteError(w, 400, code::kInvalidJSON, "Failed to parse JSON body");
    // A JSON batch takes the actions' own values (such as order or hostname) from the query
    // string.
    req.form = r.Query();
  } else {
    auto form = ParseForm(r, w);
    if (!form) return;
    if (auto it = form->find("usernames"); it != form->end())
      for (const auto& n : it->second)
        if (std::string t = base::Trim(n); !t.empty()) req.usernames.push_back(std::move(t));
    req.action = base::Trim(net::FirstValue(*form, "action"));
    const std::string off = net::FirstValue(*form, "poweroff");
    req.poweroff = off == "1" || off == "true";
    // The whole form, including the usernames, action and poweroff keys, becomes the shared form
    // that each action reads.
    req.form = std::move(*form);
  }

  if (req.usernames.empty()) return WriteError(w, 400, "empty_usernames", "At least one username is required");
  if (req.usernames.size() > kMaxBatch) return WriteError(w, 400, "too_many_usernames", "Batch size cannot exceed 50");
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& n : req.usernames) {
    std::string name = base::Trim(n);
    if (name.empty()) continue;
    if (!RE2::FullMatch(name, VMNamePattern()))
      return WriteError(w, 400, "invalid_username", "Invalid VM username: " + base::Quote(name));
    // The set keeps the first occurrence of each name in submission order. A trimmed " web1"
    // counts as a repeat of "web1".
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  if (names.empty()) return WriteError(w, 400, "empty_usernames", "At least one non-empty username is required");
  // The action is looked up only after all names pass, so a bad name is reported before an unknown
  // action.
  const VMActionFn* fn = FindVMAction(req.action);
  if (!fn) return WriteError(w, 404, code::kNotFound, "Unknown VM action");
  // The shared form is checked once, before any VM is loaded. An invalid value refuses the whole
  // batch with the single route's error and leaves every VM untouched.
  if (auto st = CheckVMActionForm(req.action, req.form); !st) return WriteVMActionError(w, st.error());

  json::array results;
  for (const auto& name : names) {
    BatchRow row = RunOneVMBatch(r, ctx, name, req, *fn);
    json::object o{{"username", row.username}, {"status", row.status}};
    if (!row.code.empty()) o.emplace("code", row.code);
    if (!row.message.empty()) o.emplace("message", row.message);
    if (row.task_id != 0) o.emplace("task_id", row.task_id);
    results.emplace_back(std::move(o));
  }
  WriteJSON(w, 200, json::object{{"results", std::move(results)}});
}

}  // namespace apiv1
