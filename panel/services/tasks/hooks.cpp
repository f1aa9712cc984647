#include "panel/services/tasks/hooks.h"

#include <mutex>
#include <string>

#include "panel/services/tasks/hooks_internal.h"

namespace tasks {
namespace hooks {
namespace {

std::mutex& OptionsMu() {
  static std::mutex mu;
  return mu;
}
HookOptions& Stored() {
  static HookOptions o;
  return o;
}

}  // namespace

HookOptions Options() {
  std::lock_guard lock(OptionsMu());
  return Stored();
}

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

void RegisterCompletionHooks(HookOptions options) {
  if (!options.execute)
    options.execute = [](const std::string& host, const std::string& cmd) { return sshpool::Execute(host, cmd); };
  {
    std::lock_guard lock(hooks::OptionsMu());
    hooks::Stored() = std::move(options);
  }
  hooks::RegisterVM();
  hooks::RegisterBackup();
  hooks::RegisterContainer();
}

}  // namespace tasks
