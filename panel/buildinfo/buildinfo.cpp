/*
 * Keeps the running binary's build record in one function-local static, seeded from the build-time
 * macros and replaceable through SetInfo, and derives the build hash string.
 */
#include "panel/buildinfo/buildinfo.h"

#include <fmt/format.h>

#include "panel/static/static.h"

namespace buildinfo {
namespace {

// Built from BuiltIn on the first call; SetInfo assigns into this same object, so references
// already taken from Info see the new values.
BuildInfo& Current() {
  static BuildInfo info = BuiltIn();
  return info;
}

}  // namespace

BuildInfo BuiltIn() { return {MOXEL_BUILD_VERSION, MOXEL_BUILD_COMMIT, MOXEL_BUILD_TIME, ""}; }

const BuildInfo& Info() { return Current(); }
void SetInfo(BuildInfo info) { Current() = std::move(info); }

// A "dev" version or commit gives "dev+g<unix_now>"; otherwise the commit is cut to 12 characters,
// so a 40-character commit keeps its first 12 and "abc" stays whole.
std::string BuildHash(std::string_view version, std::string_view commit, int64_t unix_now) {
  if (version == "dev" || commit == "dev") return fmt::format("dev+g{}", unix_now);
  return fmt::format("{}+g{}", version, commit.substr(0, 12));
}

// Made with the embedded web application's files.
std::string_view BuildTag() { return webstatic::BuildTag(); }

}  // namespace buildinfo
