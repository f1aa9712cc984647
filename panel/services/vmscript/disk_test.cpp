/*
 * Table test of DiskFilePath over each known location type, a bare word and an unknown type, plus
 * a check that ParseDiskDir splits only at the first colon.
 */
#include "panel/services/vmscript/disk.h"

#include <gtest/gtest.h>

namespace vmscript {
namespace {

TEST(DiskFilePath, EveryLocationType) {
  struct Case {
    const char* location;
    const char* file;
    const char* want;
  } cases[] = {
      {"lvmthin:/dev/vg0/", "vm5_disk1", "/dev/vg0/vm5_disk1"},
      {"lvmthin:vg0", "vm5_disk1", "/dev/vg0/vm5_disk1"},
      {"lvm:/dev/data", "d2", "/dev/data/d2"},
      {"rbd:pool1", "vm5_disk2", "/dev/rbd/pool1/vm5_disk2"},
      {"flatfile:/srv/raw/", "vm5", "/srv/raw/vm5.img"},
      {"qcow2:/srv/q/", "vm5", "/srv/q/vm5.qcow2"},
      {"nfs", "vm5", "nfsvm5"},
      {"weird:/a/", "vm5", "weird:/a/vm5"},
  };
  // "nfs" and "weird:/a/" fall to the last branch, which appends the file to the whole location
  // text, colon included.
  for (const auto& c : cases) EXPECT_EQ(DiskFilePath(c.location, c.file), c.want) << c.location;
}

TEST(ParseDiskDir, SplitsAtTheFirstColonOnly) {
  auto d = ParseDiskDir("rbd:pool:client:extra");
  EXPECT_EQ(d.type, "rbd");
  EXPECT_EQ(d.path, "pool:client:extra");
  // With no colon, the whole text becomes the type and the path is empty.
  d = ParseDiskDir("lvm");
  EXPECT_EQ(d.type, "lvm");
  EXPECT_EQ(d.path, "");
}

}  // namespace
}  // namespace vmscript
