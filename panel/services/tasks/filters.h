// Event filters of the task engine's publications that name an account.
#pragma once

#include <string>
#include <string_view>

namespace tasks {

// The filter of the events addressed to one account (a panel account or a
// VM's login). Account names are chosen by people, so they get a namespace
// of their own: an account called "tasks" or "syslog" must never open the
// streams of the hub's own filters.
inline std::string AccountFilter(std::string_view account) { return "account:" + std::string(account); }

}  // namespace tasks
