#include <fmt/format.h>

#include "panel/startup/startup.h"

namespace startup {
namespace {

BuildInfo& Current() {
  static BuildInfo info = BuiltIn();
  return info;
}

// Placeholder of the web application's fingerprint line until the static
// tree's generated tag is built in; same form as the real one.
constexpr std::string_view kBuildTag =
    "build-tag: 1970-01-01T00:00:00Z sha256:0000000000000000000000000000000000000000000000000000000000000000\n";

}  // namespace

BuildInfo BuiltIn() { return {MOXEL_BUILD_VERSION, MOXEL_BUILD_COMMIT, MOXEL_BUILD_TIME, ""}; }

const BuildInfo& Info() { return Current(); }
void SetInfo(BuildInfo info) { Current() = std::move(info); }

std::string BuildHash(std::string_view version, std::string_view commit, int64_t unix_now) {
  if (version == "dev" || commit == "dev") return fmt::format("dev+g{}", unix_now);
  return fmt::format("{}+g{}", version, commit.substr(0, 12));
}

std::string_view BuildTag() { return kBuildTag; }

}  // namespace startup
