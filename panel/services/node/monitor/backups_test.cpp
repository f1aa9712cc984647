// The node's S3 backup catalogue against a fake node whose agent lists and
// deletes objects of a bucket kept as a file: rows added, marked missing,
// un-marked, purged and deleted past their retention.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/services/node/monitor/backup_listing.h"
#include "panel/services/node/monitor/node_test.h"
#include "pkg/base/file.h"
#include "pkg/base/time.h"

namespace servermon {
namespace {

using namespace std::chrono_literals;
using testing::Log;
using testing::OneNode;

// Seconds in a day.
constexpr int64_t kDay = 86400;

// Each test gets one node, host "a", whose agent lists whatever objects.json holds. Two disk rows
// give owners: vm1 for volume vm1_disk0 and vm2 for vm2_disk0. Every other volume has no owner.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(n.Start());
    ASSERT_TRUE(n.node.AddFleetStandIn("vm"));
    ASSERT_TRUE(base::MakeDirs(n.node.StateDir() + "/backups"));
    n.server->S3Configured = 1;
    ASSERT_TRUE(db::Exec("INSERT INTO vm_disks (owner, file) VALUES ('vm1', 'vm1_disk0'), ('vm2', 'vm2_disk0')"));
  }

  // The bucket as the agent lists it.
  void Bucket(const boost::json::array& objects) {
    // The atomic write means a sync never reads a half-written listing.
    ASSERT_TRUE(base::WriteFileAtomic(Folder() + "/objects.json", boost::json::serialize(objects), 0644));
  }
  // Builds a listing record. The keys after "timestamp" are ones the parser ignores, so each
  // record also exercises skipping unused keys.
  static boost::json::object Object(const std::string& lv, const std::string& key, int64_t ts, int64_t size = 4096) {
    return {{"lv", lv},           {"s3_key", key},      {"type", "full"},       {"size", size},
            {"timestamp", ts},    {"duration_ms", 9},   {"source_bytes", size}, {"disk_read_bps", 1},
            {"s3_upload_bps", 1}, {"disk_read_iops", 1}};
  }
  std::string Folder() { return n.node.StateDir() + "/backups"; }

  // A catalogue row; answers its id.
  int64_t Row(const std::string& key, const std::string& node, int64_t created, int64_t expired = 0,
              int64_t delete_after = 0, const std::string& type = "s3") {
    EXPECT_TRUE(
        db::Exec("INSERT INTO backups (owner, filename, backup_type, node, created_at, expired_at, "
                 "delete_after_time) VALUES ('vm1', ?, ?, ?, ?, ?, ?)",
                 key, type, node, created, expired, delete_after));
    // The id comes from the last insert on this database, or -1 when that query fails.
    return db::Get<int64_t>("SELECT last_insert_rowid()").value_or(-1);
  }
  // expired_at of the row with this key, or -1 when there is none.
  int64_t Expired(const std::string& key) {
    return db::Get<int64_t>("SELECT expired_at FROM backups WHERE filename = ?", key).value_or(-1);
  }
  // Matches the key across every node and type, as the sync's own check does, or answers -1 on a
  // failed query.
  int64_t Rows(const std::string& key) {
    return db::Get<int64_t>("SELECT COUNT(*) FROM backups WHERE filename = ?", key).value_or(-1);
  }

  OneNode n;
};

// One pass over a listing of four objects and eight rows, one case per branch of the sync.
TEST_F(Catalogue, ASyncAddsMarksUnmarksAndPurgesTheNodesRows) {
  int64_t now = base::UnixNow();
  Bucket({Object("vm1_disk0", "vm1_disk0/full-1.img", now - 3600, 1 << 20),
          Object("orphan", "orphan/full.img", now - 3600), Object("vm2_disk0", "vm2_disk0/full.img", now - 3600),
          Object("vm1_disk0", "vm1_disk0/back.img", now - 5 * kDay)});
  // Another node sharing the bucket has catalogued one object already.
  Row("vm2_disk0/full.img", "b", now - 3600);
  // The row was marked 3 days ago but its object is listed, so the pass clears the mark.
  Row("vm1_disk0/back.img", "a", now - 5 * kDay, now - 3 * kDay);
  // Unlisted and 3 hours old, past the 2-hour grace, so the pass marks it.
  Row("vm1_disk0/gone.img", "a", now - 3 * 3600);
  // Unlisted but only 30 minutes old, inside the grace, so it stays unmarked.
  Row("vm1_disk0/uploading.img", "a", now - 1800);
  // The next two rows straddle the 90-day purge: a mark 89 days old stays, one 91 days old is
  // deleted.
  Row("vm1_disk0/missing89.img", "a", now - 100 * kDay, now - 89 * kDay);
  Row("vm1_disk0/missing91.img", "a", now - 100 * kDay, now - 91 * kDay);
  // Rows that are not S3 or belong to node "b" fall outside the marking query.
  Row("vm1_disk0/local.img", "a", now - 10 * kDay, 0, 0, "local");
  Row("vm1_disk0/other-node.img", "b", now - 10 * kDay);

  Log log;
  n.server->SyncS3BackupsOnce();

  // These fields show what an auto-synced row holds: the owner from vm_disks, the node's host
  // name, the object's timestamp and size, deletable and compressed set, and no retention time or
  // task.
  auto row = db::Query(
      "SELECT owner, backup_type, node, created_at, deletable, compressed, comment, delete_after_time, task_id, size, "
      "expired_at FROM backups WHERE filename = 'vm1_disk0/full-1.img'");
  ASSERT_TRUE(row);
  ASSERT_EQ(row->rows.size(), 1u);
  const auto& r = row->rows[0];
  EXPECT_EQ(r[0].Text(), "vm1");
  EXPECT_EQ(r[1].Text(), "s3");
  EXPECT_EQ(r[2].Text(), "a");
  EXPECT_EQ(r[3].Int(), now - 3600);
  EXPECT_EQ(r[4].Int(), 1);
  EXPECT_EQ(r[5].Int(), 1);
  EXPECT_EQ(r[6].Text(), "auto-synced");
  EXPECT_EQ(r[7].Int(), 0);
  EXPECT_EQ(r[8].Int(), 0);
  EXPECT_EQ(r[9].Int(), 1 << 20);
  EXPECT_EQ(r[10].Int(), 0);
  EXPECT_EQ(log.Count("[a] S3 backup synced: vm1_disk0/full-1.img for vm1"), 1u) << log.All();
  EXPECT_EQ(log.Count("[a] S3 backup sync: added 1 new records"), 1u);

  EXPECT_EQ(Rows("orphan/full.img"), 0) << "no VM disk claims its volume";
  EXPECT_EQ(Rows("vm2_disk0/full.img"), 1) << "already catalogued by the other node";
  EXPECT_EQ(Expired("vm1_disk0/back.img"), 0) << "listed again";
  // GE, because the mark time is read during the pass, at or after now.
  EXPECT_GE(Expired("vm1_disk0/gone.img"), now);
  EXPECT_EQ(Expired("vm1_disk0/uploading.img"), 0) << "may still be uploading";
  EXPECT_EQ(Expired("vm1_disk0/missing89.img"), now - 89 * kDay);
  EXPECT_EQ(Rows("vm1_disk0/missing91.img"), 0);
  EXPECT_EQ(Expired("vm1_disk0/local.img"), 0) << "not an S3 row";
  EXPECT_EQ(Expired("vm1_disk0/other-node.img"), 0) << "another node's row";
  EXPECT_EQ(log.Count("[a] S3 backup expired: vm1_disk0/gone.img"), 1u);
  EXPECT_EQ(log.Count("[a] S3 backup sync: marked 1 backups as expired"), 1u);
  EXPECT_EQ(log.Count("[a] S3 backup sync: purged 1 expired backups older than 3 months"), 1u);

  // The same listing again changes nothing.
  n.server->SyncS3BackupsOnce();
  EXPECT_EQ(Rows("vm1_disk0/full-1.img"), 1);
  // Counts every log line containing "added"; only the first pass wrote one.
  EXPECT_EQ(log.Count("added"), 1u);
}

TEST_F(Catalogue, AListingThatFailsOrDoesNotParseChangesNoMark) {
  int64_t now = base::UnixNow();
  Row("vm1_disk0/present.img", "a", now - kDay);
  Row("vm1_disk0/marked.img", "a", now - kDay, now - 3600);
  // A full pass would mark present.img (unlisted, a day old) and unmark marked.img (listed). The
  // checks below see neither change, which proves each failing listing stopped the pass first.
  Bucket({Object("vm1_disk0", "vm1_disk0/marked.img", now - kDay)});

  struct Case {
    const char* name;
    std::string objects;  // objects.json as written
    bool fail;
  };
  // The first case's "[]" is valid. The list.fail file makes the agent fail anyway, and an empty
  // listing that got through would mark present.img.
  const Case cases[] = {
      {"the agent reports a failure", "[]", true},
      {"not an array", R"({"s3_key": "vm1_disk0/marked.img"})", false},
      {"a size that is not a number", R"([{"lv": "vm1_disk0", "s3_key": "x", "size": "big"}])", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(Folder() + "/objects.json", c.objects, 0644));
    if (c.fail) {
      ASSERT_TRUE(base::WriteFileAtomic(Folder() + "/list.fail", "access denied", 0644));
    }
    n.server->SyncS3BackupsOnce();
    // Removed before the next case, so only the first case fails at the agent.
    std::remove((Folder() + "/list.fail").c_str());
    EXPECT_EQ(Expired("vm1_disk0/present.img"), 0) << c.name;
    EXPECT_EQ(Expired("vm1_disk0/marked.img"), now - 3600) << c.name;
    EXPECT_EQ(Rows("x"), 0) << c.name;
  }
}

// Runs retention twice: first against a failing delete, then as the last step of a full sync.
TEST_F(Catalogue, RetentionDeletesThePassedBackupsOnStorageAndInTheCatalogue) {
  int64_t now = base::UnixNow();
  // A key with a space and a quote tests the shell quoting.
  const std::string spaced = "vm1_disk0/snap 1 it's.img";
  Bucket({Object("vm1_disk0", spaced, now - 40 * kDay), Object("vm1_disk0", "vm1_disk0/keep.img", now - 40 * kDay),
          Object("vm1_disk0", "vm1_disk0/later.img", now - 40 * kDay)});
  // The first row's retention time has passed, the second has none (0), and the third's lies a day
  // ahead.
  Row(spaced, "a", now - 40 * kDay, 0, now - 60);
  Row("vm1_disk0/keep.img", "a", now - 40 * kDay, 0, 0);
  Row("vm1_disk0/later.img", "a", now - 40 * kDay, 0, now + kDay);

  // A failed delete keeps the row for the next pass.
  ASSERT_TRUE(base::WriteFileAtomic(Folder() + "/delete.fail", "AccessDenied", 0644));
  Log log;
  n.server->EnforceBackupRetention();
  EXPECT_EQ(Rows(spaced), 1);
  EXPECT_EQ(log.Count("[a] Retention: found 1 backups past retention period"), 1u) << log.All();
  EXPECT_EQ(log.Count("[a] Retention: failed to delete " + spaced + " from S3: "), 1u) << log.All();

  std::remove((Folder() + "/delete.fail").c_str());
  // A full sync ends with retention, which retries the delete.
  n.server->SyncS3BackupsOnce();
  EXPECT_EQ(Rows(spaced), 0);
  EXPECT_EQ(Rows("vm1_disk0/keep.img"), 1);
  EXPECT_EQ(Rows("vm1_disk0/later.img"), 1);
  EXPECT_EQ(log.Count("[a] Retention: deleted expired backup " + spaced + " (owner: vm1)"), 1u) << log.All();
  // The agent was handed the key as one word, and the object is gone.
  EXPECT_EQ(n.CallsOf("vm", "backup delete " + spaced), 2u);
  // The listing file is read back to show the agent removed the object from the bucket; "keep.img"
  // now comes first.
  auto left = ParseBackupListing(*base::ReadFile(Folder() + "/objects.json"));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].S3Key, "vm1_disk0/keep.img");
}

TEST_F(Catalogue, TheJobEndsAtOnceWithoutS3AndOtherwiseSyncsUntilStopped) {
  Log log;
  n.server->S3Configured = 0;
  // A default stop token, which can never be stopped.
  n.server->SyncS3Backups("SyncS3Backups", {});
  EXPECT_EQ(log.Count("[a] S3 backup sync: not configured, exiting"), 1u);
  // The job reports its end under the given name even when it never synced.
  EXPECT_EQ(n.server->GetShutdownNotify().TryReceive(), "SyncS3Backups");

  n.server->S3Configured = 1;
  // With no first wait, the sync starts at once.
  n.server->timing.s3_first = 0ms;
  Bucket({Object("vm1_disk0", "vm1_disk0/full.img", base::UnixNow())});
  {
    std::stop_source stop;
    std::jthread job([&] { n.server->SyncS3Backups("SyncS3Backups", stop.get_token()); });
    ASSERT_TRUE(log.WaitFor("[a] S3 backup synced: vm1_disk0/full.img for vm1"));
    stop.request_stop();
  }
  EXPECT_EQ(log.Count("[a] SyncS3Backups exiting"), 1u);
  EXPECT_EQ(n.server->GetShutdownNotify().TryReceive(), "SyncS3Backups");
}

TEST(BackupListing, ReadsTheAgentsRecords) {
  auto ok = ParseBackupListing(
      R"([{"lv":"vm1_disk0","s3_key":"vm1_disk0/a.img","type":"snap-2","size":12,"timestamp":1700000000,"extra":[1]},)"
      R"(null,{"s3_key":"b","size":null}])");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].LV, "vm1_disk0");
  EXPECT_EQ((*ok)[0].Type, "snap-2");
  EXPECT_EQ((*ok)[0].Size, 12);
  EXPECT_EQ((*ok)[0].Timestamp, 1700000000);
  EXPECT_EQ((*ok)[2].S3Key, "b");
  EXPECT_EQ((*ok)[2].Size, 0);
  EXPECT_TRUE(ParseBackupListing("[]")->empty());

  // Bad inputs: empty text, an object, a number as a record, a fractional size, a timestamp above
  // int64, a number for a text key, and truncated JSON.
  for (const char* bad :
       {"", "{}", "[1]", R"([{"size":1.5}])", R"([{"timestamp":18446744073709551615}])", R"([{"s3_key":7}])", "[{}"})
    EXPECT_FALSE(ParseBackupListing(bad)) << bad;
}

}  // namespace
}  // namespace servermon
