#include "panel/services/stats/fresh.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace stats {
namespace {

TEST(Fresh, ListsRecentWritersAndForgetsOldOnes) {
  int64_t now = 1700000000;
  FreshVMTracker tracker([&] { return now; });
  MarkFreshVM("a", now - 300);
  MarkFreshVM("b", now - 301);
  MarkFreshVM("old", now - 172801);
  MarkFreshVM("kept", now - 172800);
  MarkFreshContainer("c", now);
  EXPECT_EQ(tracker.VMsWithFreshData(), std::vector<std::string>{"a"});
  EXPECT_EQ(tracker.ContainersWithFreshData(), std::vector<std::string>{"c"});
  // "old" went with that listing; marking again keeps the later time.
  MarkFreshVM("kept", now);
  MarkFreshVM("kept", now - 10);
  ClearFreshVM("nobody");
  auto names = tracker.VMsWithFreshData();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "kept"}));
  MarkFreshVM("old", now - 10);  // back only because it was marked again
  ClearFreshVM("a");
  names = tracker.VMsWithFreshData();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "old"}));
}

}  // namespace
}  // namespace stats
