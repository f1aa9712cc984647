// A folder of the process's own under the temporary directory, for targets
// whose parser works on files. Made on first use and removed at exit; the
// path is never destroyed, since the exit handler runs after statics go.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

inline const std::string& Scratch() {
  static const std::string* dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(Scratch()); });
    return new std::string(tmpl);
  }();
  return *dir;
}

}  // namespace fuzz
