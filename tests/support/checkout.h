// Where the running test's checkout and build folder are, for tests and
// fixtures that read the tree's files or run the programs built beside them.
// The two folders are written into a small source generated per build folder
// (cmake/checkout.cpp.in), never into the tests' own objects: those stay the
// same in every clone, so the compiler cache serves a clone in any folder.
#pragma once

#include <string>
#include <string_view>

namespace support {

// rel is a path relative to the checkout's root ("panel/files/db_postgres.sql").
std::string SourcePath(std::string_view rel);

// rel is a path relative to the build folder ("cmd/backupd/tavrinx-backupd").
std::string BuildPath(std::string_view rel);

}  // namespace support
