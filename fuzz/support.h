// What several fuzz targets share.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

// The text up to the next newline, taken off the front of rest.
inline std::string_view Line(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return line;
}

// A folder of the process's own, for targets whose parser works on files.
// It lies in memory where the machine has a memory file system: code that
// syncs what it writes would otherwise spend its runs waiting on the disk.
// Made on first use and removed at exit; the path is never destroyed, since
// the exit handler runs after statics go.
inline const std::string& Scratch() {
  static const std::string* dir = [] {
    std::error_code ec;
    std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(Scratch()); });
    return new std::string(tmpl);
  }();
  return *dir;
}

}  // namespace fuzz
