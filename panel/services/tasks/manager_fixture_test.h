// What the task manager's tests share: the key node rows are sealed with and
// manager options that read them back, with a short idle pass so that a test
// waits on its condition rather than on the manager's sleep.
#pragma once

#include <chrono>
#include <string>

#include "panel/services/secrets.h"
#include "panel/services/tasks/manager.h"

namespace tasks::testing {

inline constexpr const char* kNodeKey = "0123456789abcdef0123456789abcdef";

inline Options TestOptions(const std::string& log_dir) {
  Options o;
  o.log_dir = log_dir;
  o.idle_pass = std::chrono::milliseconds(200);
  o.decrypt_key = [](const std::string& stored) -> base::Result<std::string> {
    auto k = services::Decrypt(stored, kNodeKey);
    if (k.empty()) return base::Fail("unreadable");
    return k;
  };
  return o;
}

}  // namespace tasks::testing
