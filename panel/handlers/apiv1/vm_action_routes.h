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

// The form values refused before any VM is loaded, whichever route carries
// the action: a boot order other than one to three of c and d, and a host
// name that is not dot-separated labels of letters, digits and inner
// hyphens (an empty one clears the name).
inline const base::Sentinel ErrInvalidBootOrder{"Boot order must be 1-3 characters from {c,d}",
                                                base::Kind::kInvalidArgument};
inline const base::Sentinel ErrInvalidHostname{
    "Hostname must be 1-253 chars of labels separated by dots, each label 1-63 chars from [a-zA-Z0-9-], not "
    "starting or ending with a hyphen",
    base::Kind::kInvalidArgument};

struct VMActionResult {
  std::optional<models::Task> task;  // the task the action queued
  boost::json::object extra;         // fields of an answer without a task
};
using VMActionFn =
    std::function<base::Result<VMActionResult>(const models::VM& vm, const net::Values& form, const Context& ctx)>;

// The action of that name; null when there is none.
const VMActionFn* FindVMAction(std::string_view name);

// The check of the action's form that needs no VM; the single and the
// batch route both make it before the action runs.
base::Status CheckVMActionForm(std::string_view action, const net::Values& form);

// The error answer of a failed action: status and code by the error's
// value, its whole text as the message.
void WriteVMActionError(net::ResponseWriter& w, const base::Error& err);
// The code that answer would carry.
std::string_view VmActionErrorToCode(const base::Error& err);

}  // namespace apiv1
