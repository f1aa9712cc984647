/*
 * Tests the vmops backup entry points against the test database, with a StoredQueue capturing each
 * queued task instead of running it. Each test checks the script text for expected steps in order,
 * the exact variables JSON, the task description, the action log row, or the sentinel a refusal
 * returns. The fixture seeds node n1, whose archive directory is /srv/archive, and VM web, owned
 * by alice and created at 1000. Disk and Stored then add disk and catalogue rows for each case.
 * Between cases a test empties the tasks table so the next call is not refused as queued.
 */
#include "panel/services/vmops/backups.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "panel/services/vmops/fixture_test.h"

namespace vmops {
namespace {

using namespace testing;

// Registers the shared test environment, which gtest owns and sets up before the tests.
auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// The cases show the rules: pieces are split on commas and trimmed, and a piece is kept only if it
// is an optional sign followed by digits. Order, duplicates and negatives are kept, so "1.5" and
// "0x10" drop out while "+4" reads as 4.
TEST(ParseSelectedDiskIDs, KeepsDecimalPiecesInOrder) {
  struct Case {
    std::string text;
    std::vector<int64_t> want;
  } cases[] = {
      {"", {}},
      {"3, x, ,5", {3, 5}},
      {" 7 ,7,-2,+4", {7, 7, -2, 4}},
      {"a,,b", {}},
      {"1.5,0x10,12", {12}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSelectedDiskIDs(c.text), c.want) << c.text;
}

class Backups : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClearTables());
    ASSERT_TRUE(db::Exec("DELETE FROM backups"));
    ASSERT_NO_FATAL_FAILURE(
        AddRow("nodes", {{"hostname", "n1"}, {"interface_public", "eth0"}, {"archive_path", "/srv/archive"}}));
    ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "web"},
                                          {"node", "n1"},
                                          {"owner", "alice"},
                                          {"status", "running"},
                                          {"vnc_display", 7},
                                          {"created_at", 1000}}));
    admin_.Username = "root";
    admin_.Level = "admin";
    user_.Username = "alice";
    user_.Level = "user";
  }
  // Inserts a disk of mb megabytes for web and returns its id, or 0 if the insert failed. For
  // example, mb = 2 shows up as size 2097152 in the variables.
  int64_t Disk(const std::string& file, const std::string& dir, int mb = 10) {
    auto id = db::Insert("vm_disks", {{"owner", "web"}, {"file", file}, {"dir", dir}, {"disk_type", "D"}, {"size", mb}});
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  // The defaults give a row created at 2000 (after the VM's 1000) on n1 that is deletable, has no
  // delete_after_time and is uncompressed.
  void Stored(const std::string& file, const std::string& type, int64_t created = 2000, const std::string& node = "n1",
              int deletable = 1, int64_t delete_after = 0, int compressed = 0) {
    AddRow("backups", {{"owner", "web"},
                       {"filename", file},
                       {"backup_type", type},
                       {"node", node},
                       {"created_at", created},
                       {"deletable", deletable},
                       {"compressed", compressed},
                       {"delete_after_time", delete_after}});
  }
  models::User admin_, user_;
  StoredQueue queue_;
};

// The run's one time stamp, read from the variables.
std::string Stamp(const std::string& vars) {
  // at() throws if the key is absent, which fails the test instead of yielding an empty stamp.
  return std::string(boost::json::parse(vars).as_object().at("timestamp").as_string());
}

// Covers four locations: thin LVM, flat file, qcow2 and rbd. The expected steps list the disks as
// web_img, web_os, web_q, not in insertion order, and the rbd disk never appears. Block devices
// are archived through dd into lzop, while files go to lzop directly. S3 takes only the thin LVM
// disk and leaves the variables' backups list empty.
TEST_F(Backups, CreateScriptsByLocationAndType) {
  Disk("web_os", "lvmthin:/dev/vg0/", 2);
  Disk("web_img", "flatfile:/srv/img/", 3);
  Disk("web_q", "qcow2:/data/", 4);
  Disk("web_rbd", "rbd:pool");
  struct Case {
    std::string type, desc;
    std::vector<std::string> steps;  // in order; {t} is the run's time
    std::string entries;             // the variables' backups list
  } cases[] = {
      {"snapshot",
       "Backup",
       {"'Creating snapshot of web_img'", "cp /srv/img/web_img.img /srv/img/web_img_backup_{t}.img || exit;",
        "'Creating snapshot of web_os'", "lvcreate -q -s -n web_os_backup_{t} /dev/vg0/web_os || exit;",
        "'Creating snapshot of web_q'", "cp /data/web_q.qcow2 /data/web_q_backup_{t}.qcow2 || exit;",
        "'Complete'"},
       R"([{"filename":"/srv/img/web_img_backup_{t}.img","type":"snapshot","compressed":false,"size":3145728},)"
       R"({"filename":"/dev/vg0/web_os_backup_{t}","type":"snapshot","compressed":false,"size":2097152},)"
       R"({"filename":"/data/web_q_backup_{t}.qcow2","type":"snapshot","compressed":false,"size":4194304}])"},
      {"archive",
       "Archive Backup",
       {"'Creating archive of web_img'",
        "ionice -c2 -n7 lzop /srv/img/web_img.img > /srv/archive/web_img_backup_{t} || exit;",
        "'Creating archive of web_os'",
        "ionice -c2 -n7 dd if=/dev/vg0/web_os bs=4M | lzop > /srv/archive/web_os_backup_{t} || exit;",
        "'Creating archive of web_q'", "ionice -c2 -n7 lzop /data/web_q.qcow2 > /srv/archive/web_q_backup_{t} || exit;",
        "'Complete'"},
       R"([{"filename":"/srv/archive/web_img_backup_{t}","type":"archive","compressed":true,"size":3145728},)"
       R"({"filename":"/srv/archive/web_os_backup_{t}","type":"archive","compressed":true,"size":2097152},)"
       R"({"filename":"/srv/archive/web_q_backup_{t}","type":"archive","compressed":true,"size":4194304}])"},
      {"s3", "S3 Backup", {"'S3 backup of web_os'", "vm backup create --lv vg0/web_os || exit;", "'Complete'"}, "[]"},
  };
  for (const auto& c : cases) {
    auto vm = LoadVM("web");
    auto t = BackupCreate(&vm, &user_, c.type, {});
    ASSERT_TRUE(t) << c.type << ": " << t.error().message();
    EXPECT_EQ(t->Description, c.desc);
    auto r = queue_.Last();
    EXPECT_EQ(r.Type, "vm");
    EXPECT_EQ(r.Server, "n1");
    EXPECT_EQ(r.Owner, "web");
    EXPECT_EQ(r.Admin, "alice");
    const std::string stamp = Stamp(r.Vars);
    // Replaces every {t} with the stamp, searching again from the start each time; this ends
    // because the stamp contains no "{t}".
    auto fill = [&](std::string s) {
      for (auto at = s.find("{t}"); at != std::string::npos; at = s.find("{t}")) s.replace(at, 3, stamp);
      return s;
    };
    std::vector<std::string> steps;
    for (const auto& s : c.steps) steps.push_back(fill(s));
    ASSERT_NO_FATAL_FAILURE(ExpectInOrder(r.Script, steps)) << c.type;
    // The rbd disk is skipped for every backup type.
    EXPECT_EQ(r.Script.find("rbd"), std::string::npos) << c.type;
    EXPECT_EQ(r.Vars, fill(R"({"backups":)" + c.entries + R"(,"timestamp":"{t}"})")) << c.type;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE action = ?", "Backup created: " + c.type), 1);
    // Clears tasks so the next case is not refused as already queued, as the "queued" case below
    // shows a pending task would be.
    ASSERT_TRUE(db::Exec("DELETE FROM tasks"));
  }
}

// No flat-file disk qualifies for S3, yet a task is still queued, with only the closing stage and
// an empty backups list.
TEST_F(Backups, S3OfImageDisksOnlyQueuesTheCompleteStage) {
  Disk("web_img", "flatfile:/srv/img/");
  auto vm = LoadVM("web");
  ASSERT_TRUE(BackupCreate(&vm, &user_, "s3", {}));
  auto r = queue_.Last();
  EXPECT_EQ(r.Script.find("web_img"), std::string::npos) << r.Script;
  EXPECT_NE(r.Script.find("'Complete'"), std::string::npos);
  EXPECT_TRUE(r.Vars.starts_with(R"({"backups":[],"timestamp":")")) << r.Vars;
}

TEST_F(Backups, CreateSelectsDisksAndRefuses) {
  const int64_t a = Disk("web_a", "lvmthin:vg0"), b = Disk("web_b", "lvmthin:vg0");
  auto vm = LoadVM("web");
  // The unknown id 999 is ignored and only web_b is backed up; the bare "lvmthin:vg0" dir still
  // yields "-n web_b_backup_".
  ASSERT_TRUE(BackupCreate(&vm, &user_, "snapshot", {b, 999}));
  EXPECT_EQ(queue_.Last().Script.find("web_a"), std::string::npos);
  EXPECT_NE(queue_.Last().Script.find("-n web_b_backup_"), std::string::npos);
  ASSERT_TRUE(db::Exec("DELETE FROM tasks"));
  (void)a;

  struct Case {
    std::string name, type;
    std::vector<int64_t> ids;
    std::function<void(models::VM&)> change;
    const base::Sentinel* want;
  } cases[] = {
      {"letter case", "S3", {}, nullptr, &ErrInvalidBackupType},
      {"letter case", "Snapshot", {}, nullptr, &ErrInvalidBackupType},
      {"no match", "snapshot", {999}, nullptr, &ErrNoValidDisks},
      {"migrating", "snapshot", {}, [](models::VM& v) { v.Status = "migrating"; }, &ErrMigrating},
      {"no disks", "snapshot", {}, [](models::VM&) { ASSERT_TRUE(db::Exec("DELETE FROM vm_disks")); }, &ErrNoDisks},
      {"queued", "snapshot", {}, [](models::VM&) {
         AddRow("tasks", {{"owner", "web"}, {"status", "Pending"}, {"description", "x"}});
       }, &ErrTaskQueued},
  };
  // Each case starts from a fresh VM, with its change applied to the VM or the database. Types
  // must match exactly in letter case, a selection with no known id matches nothing, and
  // migrating, diskless or already-queued VMs are refused.
  for (const auto& c : cases) {
    auto v = LoadVM("web");
    if (c.change) c.change(v);
    auto t = BackupCreate(&v, &user_, c.type, c.ids);
    ASSERT_FALSE(t) << c.name;
    EXPECT_TRUE(base::Is(t.error(), *c.want)) << c.name << ": " << t.error().message();
  }
  // Only the successful call at the top queued a task.
  EXPECT_TRUE(queue_.Requests().size() == 1) << "refusals queue nothing";
  EXPECT_TRUE(base::Is(BackupCreate(nullptr, &user_, "s3", {}).error(), ErrVMNotFound));
  EXPECT_TRUE(base::Is(BackupCreate(&vm, nullptr, "s3", {}).error(), ErrAccessDenied));
}

TEST_F(Backups, TwoDisksShareOneTimeStamp) {
  Disk("web_a", "lvmthin:vg0");
  Disk("web_b", "lvmthin:vg0");
  auto vm = LoadVM("web");
  ASSERT_TRUE(BackupCreate(&vm, &user_, "snapshot", {}));
  auto r = queue_.Last();
  const std::string t = Stamp(r.Vars);
  EXPECT_NE(r.Script.find("-n web_a_backup_" + t + " "), std::string::npos);
  EXPECT_NE(r.Script.find("-n web_b_backup_" + t + " "), std::string::npos);
}

// For S3, the key /web_os/... restores onto /dev/vg0/web_os. A compressed archive passes through
// lzop -d. The uncompressed case stores /elsewhere/... but is read from /srv/archive by its base
// name. Snapshot restores check that the copy exists (lvs or test -f) before removing the current
// disk.
TEST_F(Backups, RestoreScriptsByType) {
  Disk("web_os", "lvmthin:/dev/vg0/");
  Disk("web_img", "flatfile:/srv/img/");
  struct Case {
    std::string file, type;
    int compressed;
    std::vector<std::string> steps;
  } cases[] = {
      {"/web_os/1700_full.zst", "s3", 1,
       {"'Restoring from S3'", "vm backup restore --file /web_os/1700_full.zst --target /dev/vg0/web_os || exit;"}},
      {"/srv/archive/web_img_backup_1700", "archive", 1,
       {"'Restoring archived snapshot'",
        "ionice -c2 -n7 pv -n -i 5 /srv/archive/web_img_backup_1700 | lzop -d | dd conv=sparse of=/srv/img/web_img.img "
        "|| exit;"}},
      {"/elsewhere/web_os_backup_1800", "archive", 0,
       {"pv -n -i 5 /srv/archive/web_os_backup_1800 | dd conv=sparse of=/dev/vg0/web_os || exit;"}},
      {"/dev/vg0/web_os_backup_1700", "snapshot", 0,
       {"'Removing current logical volume'",
        "lvs /dev/vg0/web_os_backup_1700 >/dev/null 2>&1 || exit;lvremove -f /dev/vg0/web_os;",
        "'Activating snapshot'", "lvchange -ay -Ky /dev/vg0/web_os_backup_1700 || exit;", "'Renaming snapshot'",
        "lvrename /dev/vg0/web_os_backup_1700 web_os || exit;"}},
      {"/srv/img/web_img_backup_1700.img", "snapshot", 0,
       {"'Removing current disk'", "test -f /srv/img/web_img_backup_1700.img || exit;rm -f /srv/img/web_img.img;",
        "'Restoring Disk'", "mv /srv/img/web_img_backup_1700.img /srv/img/web_img.img;"}},
  };
  for (const auto& c : cases) {
    Stored(c.file, c.type, 2000, "n1", 1, 0, c.compressed);
    auto vm = LoadVM("web");
    auto t = BackupRestore(&vm, &user_, c.file);
    ASSERT_TRUE(t) << c.file << ": " << t.error().message();
    EXPECT_EQ(t->Description, "Restore Backup " + c.file);
    // Every restore script opens by powering off and has exactly one closing 'Complete' stage.
    std::vector<std::string> steps = {"Powering off server"};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    steps.push_back("'Complete'");
    const auto r = queue_.Last();
    ASSERT_NO_FATAL_FAILURE(ExpectInOrder(r.Script, steps)) << c.file;
    EXPECT_EQ(r.Script.find("'Complete'"), r.Script.rfind("'Complete'")) << "one closing stage";
    EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE action = ?", "Backup restore: " + c.file), 1);
    ASSERT_TRUE(db::Exec("DELETE FROM tasks"));
  }
}

// The rows cover five refusals. One predates the VM (500 < 1000). One is an S3 key with no leading
// disk segment, and one is a key naming no disk of the VM. One is a snapshot stored on n2 while
// the VM is on n1, and one has the unknown type "tape".
TEST_F(Backups, RestoreRefusals) {
  Disk("web_os", "lvmthin:vg0");
  Stored("/web_os/1_full.zst", "s3", 500);  // before the VM was made
  Stored("nokey", "s3");
  Stored("/gone/1_full.zst", "s3");
  Stored("/dev/vg0/web_os_backup_9", "snapshot", 2000, "n2");
  Stored("/x/web_os_backup_9", "tape");
  struct Case {
    std::string file;
    const models::User* user;
    const base::Sentinel* want;
  } cases[] = {
      {"", &user_, &ErrInvalidBackup},
      {"/web_os/1_full.zst", nullptr, &ErrAccessDenied},
      {"/not/stored", &user_, &ErrInvalidBackup},
      {"/web_os/1_full.zst", &user_, &ErrRestorePredatesVM},
      {"nokey", &admin_, &ErrS3PathFormat},
      {"/gone/1_full.zst", &admin_, &ErrNoOriginalDisk},
      {"/dev/vg0/web_os_backup_9", &admin_, &ErrOtherServer},
      {"/x/web_os_backup_9", &admin_, &ErrUnknownBackupType},
  };
  auto vm = LoadVM("web");
  for (const auto& c : cases) {
    auto t = BackupRestore(&vm, c.user, c.file);
    ASSERT_FALSE(t) << c.file;
    EXPECT_TRUE(base::Is(t.error(), *c.want)) << c.file << ": " << t.error().message();
  }
  // A missing filename carries its reason after the sentinel's text.
  EXPECT_EQ(BackupRestore(&vm, &user_, "").error().message(), "invalid backup: missing filename");
  EXPECT_TRUE(queue_.Requests().empty());
  // An administrator may restore what predates the VM.
  EXPECT_TRUE(BackupRestore(&vm, &admin_, "/web_os/1_full.zst"));
}

// A delete goes to the backup's own node, so the snapshot on n2 runs there, and the variables
// carry only the row id. A nonzero delete_after_time or deletable = 0 refuses even an
// administrator. A backup older than the VM refuses only a plain user.
TEST_F(Backups, DeleteScriptsAndRefusals) {
  Stored("/web_os/1700_full.zst", "s3");
  Stored("/srv/archive/web_os_backup_1", "archive");
  Stored("/dev/vg0/web_os_backup_1", "snapshot", 2000, "n2");
  Stored("/srv/img/web_img_backup_1.img", "snapshot");
  Stored("/web_os/1800_full.zst", "s3", 2000, "n1", 1, 99999);
  Stored("/web_os/1900_full.zst", "s3", 2000, "n1", 0, 0);
  Stored("/web_os/1_full.zst", "s3", 500);
  struct Case {
    std::string file, node, step;
  } cases[] = {
      {"/web_os/1700_full.zst", "n1", "'Removing S3 backup';vm backup delete /web_os/1700_full.zst;"},
      {"/srv/archive/web_os_backup_1", "n1", "rm -f /srv/archive/web_os_backup_1;"},
      {"/dev/vg0/web_os_backup_1", "n2", "'Removing snapshot';lvremove -f /dev/vg0/web_os_backup_1;"},
      {"/srv/img/web_img_backup_1.img", "n1", "rm -f /srv/img/web_img_backup_1.img;"},
  };
  auto vm = LoadVM("web");
  for (const auto& c : cases) {
    auto id = db::Get<int64_t>("SELECT id FROM backups WHERE filename = ?", c.file);
    ASSERT_TRUE(id);
    auto t = BackupDelete(&vm, &user_, c.file);
    ASSERT_TRUE(t) << c.file << ": " << t.error().message();
    EXPECT_EQ(t->Description, "Delete Backup " + c.file);
    auto r = queue_.Last();
    EXPECT_EQ(r.Server, c.node) << "the backup's own node";
    EXPECT_EQ(r.Admin, "alice") << "the acting user";
    EXPECT_EQ(r.Vars, fmt::format(R"({{"backup_id":{}}})", *id));
    EXPECT_NE(r.Script.find(c.step), std::string::npos) << r.Script;
  }
  struct Refusal {
    std::string file;
    const models::User* user;
    const base::Sentinel* want;
  } refusals[] = {
      {"", &user_, &ErrInvalidBackup},
      {"/web_os/1700_full.zst", nullptr, &ErrAccessDenied},
      {"/web_os/1800_full.zst", &admin_, &ErrNotDeletable},
      {"/web_os/1900_full.zst", &admin_, &ErrNotDeletable},
      {"/web_os/1_full.zst", &user_, &ErrDeletePredatesVM},
  };
  const size_t queued = queue_.Requests().size();
  for (const auto& c : refusals) {
    auto t = BackupDelete(&vm, c.user, c.file);
    ASSERT_FALSE(t) << c.file;
    EXPECT_TRUE(base::Is(t.error(), *c.want)) << c.file << ": " << t.error().message();
  }
  // No refusal queued anything.
  EXPECT_EQ(queue_.Requests().size(), queued);
  // Deletion has no migration or queue guard.
  vm.Status = "migrating";
  EXPECT_TRUE(BackupDelete(&vm, &admin_, "/web_os/1_full.zst"));
}

// Five rows for web plus one for another owner: limit 2 returns the two newest of web's, while
// Total still counts all five. Limit 0 falls back to 200 and returns all five.
TEST_F(Backups, ListNewestFirstWithTotal) {
  for (int i = 1; i <= 5; ++i) Stored(fmt::format("/web_os/{}_full.zst", i), "s3", 1000 + i);
  AddRow("backups", {{"owner", "other"}, {"filename", "x"}, {"backup_type", "s3"}, {"created_at", 5000}});
  auto vm = LoadVM("web");
  auto l = ListBackups(&vm, 2);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->Total, 5);
  ASSERT_EQ(l->Rows.size(), 2u);
  EXPECT_EQ(l->Rows[0].Filename, "/web_os/5_full.zst");
  EXPECT_EQ(l->Rows[0].Created, 1005);
  EXPECT_EQ(l->Rows[0].Server, "n1");
  EXPECT_EQ(l->Rows[0].Type, "s3");
  // The VM's own list names the task "taskid" and shows none of the
  // administrators' listing figures.
  auto shown = OwnBackupsJSON(l->Rows);
  ASSERT_EQ(shown.size(), 2u);
  std::vector<std::string> keys;
  // The object's key order is part of what is checked.
  for (const auto& kv : shown[0].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "owner", "created", "filename", "comment", "server", "type",
                                            "deletable", "delete_after_time", "taskid", "compressed", "size"}));
  EXPECT_EQ(shown[0].at("filename"), "/web_os/5_full.zst");
  EXPECT_EQ(shown[0].at("created"), 1005);
  EXPECT_EQ(ListBackups(&vm, 0)->Rows.size(), 5u);
  EXPECT_TRUE(base::Is(ListBackups(nullptr, 1).error(), ErrVMNotFound));
}

}  // namespace
}  // namespace vmops
