// The build information of the panel binary: the version, commit and time
// fixed when the build was configured, the web application's fingerprint,
// and the one process-wide record the server fills at start-up (with its
// build hash) for everything that reports the running build.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace buildinfo {

struct BuildInfo {
  std::string version;
  std::string git_commit;
  std::string build_time;
  std::string build_hash;
};

// The values fixed by the build.
BuildInfo BuiltIn();
// The one process-wide record; written by the start-up before any server
// thread runs, read-only afterwards.
const BuildInfo& Info();
void SetInfo(BuildInfo info);
// "dev+g<unix seconds>" for a development build, "<version>+g<commit[:12]>"
// otherwise.
std::string BuildHash(std::string_view version, std::string_view commit, int64_t unix_now);
// The web application's fingerprint line, with its trailing newline.
std::string_view BuildTag();

}  // namespace buildinfo
