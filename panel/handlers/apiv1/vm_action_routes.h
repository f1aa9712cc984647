// The VM action table that the single action route and the batch route
// share, and the one mapping of an action's error to its answer.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <optional>
#include <string_view>

#include "panel/handlers/apiv1/context.h"
#include "panel/models/models.h"
#include "pkg/base/error.h"
#include "pkg/net/http.h"

namespace apiv1 {

// Actions that change what the VM may use or who holds it are for an
// administrator or the reseller owning the VM, never for the VM's own login
// or a plain account.
inline const base::Sentinel ErrVMActionNotAllowed{
    "this action needs an administrator or the reseller owning the vm", base::Kind::kPermissionDenied};

struct VMActionResult {
  std::optional<models::Task> task;  // the task the action queued
  boost::json::object extra;         // fields of an answer without a task
};
using VMActionFn =
    std::function<base::Result<VMActionResult>(const models::VM& vm, const net::Values& form, const Context& ctx)>;

// The action of that name; null when there is none.
const VMActionFn* FindVMAction(std::string_view name);

// The error answer of a failed action: status and code by the error's
// value, its whole text as the message.
void WriteVMActionError(net::ResponseWriter& w, const base::Error& err);
// The code that answer would carry.
std::string_view VmActionErrorToCode(const base::Error& err);

}  // namespace apiv1
