/*
 * Checks MmapCache against real files in a fresh temporary folder: refused and clipped ranges,
 * least-recently-used eviction with views outliving it, remapping after a file grows while old
 * views stay readable, and Forget limited to one folder's prefix.
 */
#include "panel/services/stats/format/mmap_cache.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace format {
namespace {

class MmapCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mmap-cache-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string File(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    // Opens in append mode, so calling File again on a name grows that file.
    std::ofstream(p, std::ios::binary | std::ios::app) << content;
    return p;
  }
  std::string dir_;
};

TEST_F(MmapCacheTest, RefusesEmptyNegativeAndPastEndRanges) {
  MmapCache c(4, 1 << 20);
  std::string a = File("a", "0123456789");
  EXPECT_EQ(c.Get(a, 0, 0).error().message(), "mmap: length must be positive");
  EXPECT_EQ(c.Get(a, -1, 4).error().message(), "mmap: offset must be non-negative");
  // An offset at the end of the file leaves an empty range, which is refused.
  EXPECT_EQ(c.Get(a, 10, 4).error().message(), "mmap: range [10,10) past EOF (size 10)");
  EXPECT_FALSE(c.Get(dir_ + "/missing", 0, 4));
  // Failed requests leave no entry behind.
  EXPECT_EQ(c.Size(), 0u);
  auto v = c.Get(a, 8, 4);  // cut at the end of the file
  ASSERT_TRUE(v);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v->data), v->size), "89");
}

TEST_F(MmapCacheTest, EvictsTheLeastRecentlyUsed) {
  std::string a = File("a", "aaaa"), b = File("b", "bbbb"), cc = File("c", "cccc");
  MmapCache c(2, 1 << 20);
  auto va = c.Get(a, 0, 4);
  ASSERT_TRUE(c.Get(b, 0, 4));
  // Touching a again makes b the least recent, so the Get of c evicts b.
  ASSERT_TRUE(c.Get(a, 0, 4));
  ASSERT_TRUE(c.Get(cc, 0, 4));
  EXPECT_EQ(c.Size(), 2u);
  // b went, so its next Get maps it again and evicts a, the oldest now.
  std::filesystem::remove(b);
  // Only an evicted b goes back to disk, where the file is now gone.
  EXPECT_FALSE(c.Get(b, 0, 4));
  // The first view of a outlives its eviction.
  MmapCache one(1, 1 << 20);
  auto v1 = one.Get(a, 0, 4);
  ASSERT_TRUE(one.Get(cc, 0, 4));
  EXPECT_EQ(one.Size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v1->data), 4), "aaaa");
  // va is still readable after the other Gets on c, since its View holds its own share.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(va->data), 4), "aaaa");
}

TEST_F(MmapCacheTest, MapsAGrownFileAgainAndKeepsOldViewsReadable) {
  std::string a = File("a", "0123");
  MmapCache c(2, 1 << 20);
  auto old = c.Get(a, 0, 4);
  ASSERT_TRUE(old);
  File("a", "4567");
  // The first mapping reached only the 4 bytes then in the file, so this longer request misses and
  // the file is mapped again.
  auto grown = c.Get(a, 0, 8);
  ASSERT_TRUE(grown);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(grown->data), 8), "01234567");
  // The old View still holds the first mapping of the same bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(old->data), 4), "0123");
  // The remapped entry replaced the old one under the same path.
  EXPECT_EQ(c.Size(), 1u);
}

TEST_F(MmapCacheTest, ForgetDropsAFolderOnly) {
  std::filesystem::create_directories(dir_ + "/x");
  std::string a = File("x/a", "aaaa"), b = File("b", "bbbb");
  MmapCache c(4, 1 << 20);
  ASSERT_TRUE(c.Get(a, 0, 4));
  ASSERT_TRUE(c.Get(b, 0, 4));
  // The trailing slash keeps the prefix to the folder's contents.
  c.Forget(dir_ + "/x/");
  EXPECT_EQ(c.Size(), 1u);
}

}  // namespace
}  // namespace format
