// Helpers of the backup server's tests: random payloads, and the tree's
// temporary folder and command runner.
#pragma once

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "tests/support/support.h"

namespace backupd::testutil {

// The tree's shared helpers, under the names these tests use.
using support::RunCommand;
using support::TempDir;

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

inline void WriteFile(const std::string& path, std::string_view data) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

}  // namespace backupd::testutil
