// Event filters of the task engine's publications that name an account.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tasks {

// The filter of the events addressed to one account (a panel account or a
// VM's login). Account names are chosen by people, so they get a namespace
// of their own: an account called "tasks" or "syslog" must never open the
// streams of the hub's own filters. The hub keeps the namespace to itself
// and sends the bare name (AccountOf).
inline constexpr std::string_view kAccountPrefix = "account:";
inline std::string AccountFilter(std::string_view account) {
  return std::string(kAccountPrefix) + std::string(account);
}

// The account an AccountFilter names; none for the engine's other filters
// (the empty one, "tasks", "tasks:" + admin, "task_<id>_<session>"), none of
// which begins like it.
inline std::optional<std::string_view> AccountOf(std::string_view filter) {
  if (!filter.starts_with(kAccountPrefix)) return std::nullopt;
  return filter.substr(kAccountPrefix.size());
}

}  // namespace tasks
