/*
 * Turns database cells into text or integers for the hook files, and registers the VM, backup and
 * container hooks in that order.
 */
#include "panel/services/tasks/hooks.h"

#include <string>

#include "panel/services/tasks/hooks_internal.h"

namespace tasks {
namespace hooks {

// Kinds other than text, integer or blob, a null among them, read as the empty string.
std::string CellText(const db::Value& v) {
  switch (v.kind()) {
    case db::Value::Kind::kText:
      return v.Text();
    case db::Value::Kind::kInt:
      return std::to_string(v.Int());
    case db::Value::Kind::kBlob:
      return v.Bytes().bytes;
    default:
      return "";
  }
}

// Reals truncate toward zero, so 2.9 gives 2; text, null and every other kind give 0.
int64_t CellInt(const db::Value& v) {
  switch (v.kind()) {
    case db::Value::Kind::kInt:
      return v.Int();
    case db::Value::Kind::kReal:
      return static_cast<int64_t>(v.Real());
    default:
      return 0;
  }
}

}  // namespace hooks

void RegisterCompletionHooks() {
  hooks::RegisterVM();
  hooks::RegisterBackup();
  hooks::RegisterContainer();
}

}  // namespace tasks
