// The main of every folder's test binary (see moxel_tests in moxel.cmake).
//
// A folder's test files are linked into one binary, since linking the
// sanitizer builds costs more than compiling most test files. CTest still runs
// each file's tests in a process of their own, selected with
// --moxel_test_file=<path from the checkout root>: whatever a file's tests set
// up for the whole process (services, environments, signal handlers, files of
// the process) stays theirs alone, as when every file was a binary. Run
// without the option, the binary runs the tests of all its files at once.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

constexpr std::string_view kFileFlag = "--moxel_test_file=";

// The compiler names a test's file from the checkout's root where the build maps
// the checkout away, and with the full path where it does not.
bool SameFile(std::string_view defined_in, std::string_view wanted) {
  if (defined_in == wanted) return true;
  return defined_in.size() > wanted.size() && defined_in.ends_with(wanted) &&
         defined_in[defined_in.size() - wanted.size() - 1] == '/';
}

// The gtest filter that runs exactly the tests defined in `file`, or an empty
// string (after saying why) when that cannot be done.
std::string FilterForFile(std::string_view file) {
  // A name defined in two files of the binary cannot tell them apart.
  std::map<std::string, std::string> defined_in;
  std::string filter;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  bool clash = false;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& test = *suite.GetTestInfo(j);
      std::string name = std::string(test.test_suite_name()) + "." + test.name();
      auto [it, fresh] = defined_in.emplace(name, test.file());
      if (!fresh && (SameFile(it->second, file) || SameFile(test.file(), file))) {
        std::fprintf(stderr, "test %s is defined in both %s and %s: rename one\n", name.c_str(), it->second.c_str(),
                     test.file());
        clash = true;
      }
      if (!SameFile(test.file(), file)) continue;
      if (!filter.empty()) filter += ':';
      filter += name;
    }
  }
  if (clash) return "";
  if (filter.empty()) std::fprintf(stderr, "no test of this binary is defined in %.*s\n", int(file.size()), file.data());
  return filter;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string_view file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kFileFlag)) file = arg.substr(kFileFlag.size());
  }
  if (!file.empty()) {
    // gtest has one filter; narrowing the file's tests further would need a
    // second, so a test of the file is chosen with --gtest_filter alone.
    if (GTEST_FLAG_GET(filter) != "*") {
      std::fprintf(stderr, "--gtest_filter and %.*s exclude each other\n", int(kFileFlag.size() - 1), kFileFlag.data());
      return 2;
    }
    std::string filter = FilterForFile(file);
    if (filter.empty()) return 1;
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
