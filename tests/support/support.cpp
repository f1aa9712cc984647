/*
 * Implements the shared test helpers: a TempDir made with mkdtemp and removed with all its
 * contents on destruction, and RunCommand, which reads a shell command's whole standard output
 * through popen.
 */
#include "tests/support/support.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace support {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
  // When mkdtemp fails, path_ stays empty, so the destructor removes nothing and File and Write
  // build paths relative to the current folder.
  if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name) const { return (std::filesystem::path(path_) / name).string(); }

std::string TempDir::Write(std::string_view name, std::string_view data) const {
  std::string file = File(name);
  std::ofstream(file, std::ios::binary) << data;
  return file;
}

std::pair<std::string, int> RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // A command ended by a signal reports -1 rather than a signal number.
  return {out, WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
}

}  // namespace support
