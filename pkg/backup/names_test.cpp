#include "pkg/backup/names.h"

#include <gtest/gtest.h>

namespace backup {
namespace {

TEST(ParseSnapshotID, NumberingRule) {
  struct Case {
    std::string name;
    int64_t number;
    std::string stem;
    std::string error;  // empty when the name parses
  } cases[] = {
      {"vm1_os_full", 0, "vm1_os_full", ""},
      {"vm1_os_snap12", 12, "vm1_os_snap", ""},
      {"vm1_os_snap1", 1, "vm1_os_snap", ""},
      // an S3 object name without its extension: the stem keeps the time
      {"1700000000_snap4", 4, "1700000000_snap", ""},
      {"1700000000_full", 0, "1700000000_full", ""},
      {"vm1_os_x3", 0, "", "unknown snapshot name: vm1_os_x3(vm1_os_x)"},
      {"vm1_os_fullx", 0, "", "failed to parse int from snapshot name: vm1_os_fullx"},
      // a run's temporary name is not a base
      {"vm1_os_snap3_lock", 0, "", "failed to parse int from snapshot name: vm1_os_snap3_lock"},
      {"vm1_os_snap", 0, "", "failed to parse int from snapshot name: vm1_os_snap"},
      {"", 0, "", "failed to parse int from snapshot name: "},
      {"vm1_os_snap99999999999999999999", 0, "",
       "failed to parse int from snapshot name: vm1_os_snap99999999999999999999"},
  };
  for (const auto& c : cases) {
    auto r = ParseSnapshotID(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->number, c.number) << c.name;
      EXPECT_EQ(r->stem, c.stem) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(BackupResult, JSONKeysInFixedOrder) {
  BackupResult r{.LV = "vm1_os",
                 .S3Key = "/vm1_os/1700000000_snap2.zst",
                 .Type = "snap2",
                 .Size = 5000000000,
                 .Timestamp = 1700000090,
                 .DurationMs = 90000,
                 .SourceBytes = 8,
                 .DiskReadBps = 9,
                 .S3UploadBps = 10,
                 .DiskReadIops = 11};
  EXPECT_EQ(ToJSON(r), R"({"lv":"vm1_os","s3_key":"/vm1_os/1700000000_snap2.zst","type":"snap2","size":5000000000,)"
                       R"("timestamp":1700000090,"duration_ms":90000,"source_bytes":8,"disk_read_bps":9,)"
                       R"("s3_upload_bps":10,"disk_read_iops":11})");
  // a listing's record leaves the figures at 0, which are still written
  EXPECT_EQ(ToJSON(BackupResult{}),
            R"({"lv":"","s3_key":"","type":"","size":0,"timestamp":0,"duration_ms":0,"source_bytes":0,)"
            R"("disk_read_bps":0,"s3_upload_bps":0,"disk_read_iops":0})");
  // the panel's page shows these texts: markup and quotes stay inert
  BackupResult marked;
  marked.LV = "a<b>&\"c\\";
  EXPECT_TRUE(ToJSON(marked).starts_with(R"({"lv":"a\u003cb\u003e\u0026\"c\\","s3_key")"));
}

}  // namespace
}  // namespace backup
