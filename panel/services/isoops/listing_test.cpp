/*
 * Checks ParseISOListing on empty text, padded lines, a repeated name, malformed lines and a
 * trailing extra field.
 */
#include "panel/services/isoops/listing.h"

#include <gtest/gtest.h>

namespace isoops {
namespace {

// "9 /d/" has a valid size, but its name after the last slash is empty, so it is dropped like the
// other malformed lines.
TEST(ParseISOListing, SizesByName) {
  struct Case {
    std::string text;
    std::map<std::string, int64_t> want;
  } cases[] = {
      {"", {}},
      {"4096 /d/alice/a.iso\n  7 /d/alice/b.iso  \n", {{"a.iso", 4096}, {"b.iso", 7}}},
      {"1 /d/a.iso\n2 /d/a.iso\n", {{"a.iso", 2}}},  // the later line wins
      {"total 12\nx /d/a.iso\n5\n9 /d/\n", {}},
      {"3 plain.iso extra\n", {{"plain.iso", 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseISOListing(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace isoops
