// The VM detail against the real schema, a real metrics store on a set
// clock, and its one node command run by a real shell.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "panel/db/db.h"
#include "panel/services/fake_nodes_test.h"
#include "panel/services/vms/fixture_test.h"
#include "pkg/base/strings.h"
#include "tests/support/support.h"

namespace vms {
namespace {

namespace json = boost::json;
using namespace vms::testing;

// Two node rows: n1 has a CPU, valid archive and S3 flags, and a diskpaths text padded with blanks
// and empty entries; n2 has zeros, empty texts and both flags off.
class DetailTest : public VMsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(VMsTest::SetUp());
    ASSERT_TRUE(db::Exec(
        "INSERT INTO nodes (hostname, cpu_ghz, cpu_model, diskpaths, archive_path, archive_path_valid, s3_configured) "
        "VALUES ('n1', 3.5, 'Test CPU', ' lvmthin:/dev/vg0/ , ,dir:/var/lib/vz,', '/mnt/archive', 1, 1), "
        "('n2', 0, '', '', '/mnt/archive', 0, 0)"));
  }
};

TEST_F(DetailTest, AssemblesTheVMsRows) {
  // The AESGCM$ prefix on the stored password is what makes PasswordRecoverable true below;
  // plan_memory is set but no history is read here.
  AddVM("web", {{"owner", "res"}, {"node", "n1"}, {"password", "AESGCM$c2VhbGVk"}, {"plan_memory", "2048"}});
  // A second VM on the same node, whose disks, ports and tasks must not leak into web's detail.
  AddVM("other", {{"node", "n1"}});
  // Disk usage comes from lv_alloc over size: (5120 + 768) / (10240 + 1536) = 5888 / 11776 = 50
  // percent. Capacity is size divided by 1024 with one decimal: 10240 gives "10.0 GB" and 1536
  // gives "1.5 GB".
  ASSERT_TRUE(db::Exec(
      "INSERT INTO vm_disks (owner, size, lv_alloc, dir, file, disk_type) VALUES "
      "('web', 10240, 5120, 'lvmthin:/dev/vg0', 'web-os', 'os'), ('web', 1536, 768, 'dir:/data', 'b.qcow2', 'data'), "
      "('other', 999, 999, 'dir:/data', 'a', 'os')"));
  ASSERT_TRUE(db::Exec("INSERT INTO ports (owner, proto, port, dst) VALUES ('web', 'tcp', 2222, 22), "
                       "('other', 'udp', 1, 1)"));
  // Pool 3 supplies the prefix length shown as "/64" and the gateway taken from its dns column.
  ASSERT_TRUE(db::Exec("INSERT INTO ipv6_pools (id, assignments, dns) VALUES (3, 64, '2001:db8::1')"));
  // The second block points at pool 9, which has no row, so only the first block appears.
  ASSERT_TRUE(db::Exec("INSERT INTO ipv6 (vm, pool, ip) VALUES ('web', 3, '2001:db8:0:7::'), ('web', 9, 'x')"));
  ASSERT_TRUE(db::Exec(
      "INSERT INTO pci_devices (id, node, pci_address, vendor_id, device_id, description, iommu_group) VALUES "
      "(1, 'n1', '0000:03:00.0', '10de', '1eb8', 'GPU', 12), (2, 'n1', '0000:01:00.0', '8086', '1572', 'NIC', 4)"));
  ASSERT_TRUE(db::Exec("INSERT INTO vm_pci (id, vm, pci_device_id, created) VALUES (5, 'web', 1, 100), "
                       "(6, 'web', 2, 200)"));
  // Twelve finished tasks for web; the detail keeps the ten with the highest ids, 12 down to 3.
  for (int i = 1; i <= 12; ++i)
    ASSERT_TRUE(db::Exec("INSERT INTO tasks (id, owner, description, status, task_type) VALUES (?, 'web', "
                         "'Starting VM', 'Complete', 'vm')",
                         i));
  ASSERT_TRUE(db::Exec("INSERT INTO tasks (id, owner, status, task_type) VALUES (13, 'other', 'Pending', 'vm')"));
  // A node named like the VM: its own tasks are not the VM's.
  ASSERT_TRUE(db::Exec("INSERT INTO tasks (id, owner, node, status, task_type) VALUES (14, 'web', 'web', 'Complete', "
                       "'server')"));

  auto d = Get("web", src_);
  ASSERT_TRUE(d) << d.error().message();
  json::value j = ToJSON(*d);
  EXPECT_EQ(j.at("vm").at("username"), "web");
  // The stored password text must never reach the document.
  EXPECT_FALSE(j.at("vm").as_object().contains("password"));
  const auto& tasks = j.at("tasks").as_array();
  ASSERT_EQ(tasks.size(), 10u);
  EXPECT_EQ(tasks.front().at("id"), 12);
  EXPECT_EQ(tasks.back().at("id"), 3);
  // Each path is dir plus "/" plus file; the expected list has id 2 ahead of id 1.
  EXPECT_EQ(j.at("disks"), json::parse(R"([
      {"id":2,"path":"dir:/data/b.qcow2","capacity":"1.5 GB","size":1536,"dir":"dir:/data","file":"b.qcow2","type":"data"},
      {"id":1,"path":"lvmthin:/dev/vg0/web-os","capacity":"10.0 GB","size":10240,"dir":"lvmthin:/dev/vg0",
       "file":"web-os","type":"os"}])"));
  EXPECT_EQ(j.at("ports"), json::parse(R"([{"proto":"tcp","port":2222,"dst":"22"}])"));
  EXPECT_EQ(j.at("ipv6"), json::parse(R"([{"vm":"web","cidr":"/64","gateway":"2001:db8::1","address":"2001:db8:0:7::"}])"))
      << "a block whose pool is gone is not shown";
  // Device rows are joined with their pci_devices row, id 6 (created 200) ahead of id 5 (created
  // 100).
  EXPECT_EQ(j.at("pci_devices"), json::parse(R"([
      {"id":6,"vm":"web","pci_device_id":2,"created":200,"pci_address":"0000:01:00.0","vendor_id":"8086",
       "device_id":"1572","description":"NIC","iommu_group":4},
      {"id":5,"vm":"web","pci_device_id":1,"created":100,"pci_address":"0000:03:00.0","vendor_id":"10de",
       "device_id":"1eb8","description":"GPU","iommu_group":12}])"));
  EXPECT_DOUBLE_EQ(d->Stats.DiskUsage, 50);
  EXPECT_DOUBLE_EQ(d->Server.CPUGHz, 3.5);
  EXPECT_EQ(d->Server.CPUModel, "Test CPU");
  // The diskpaths text is split on commas, each entry trimmed, and empty entries dropped; the
  // trailing slash on the first entry stays.
  EXPECT_EQ(d->Server.DiskPaths, (std::vector<std::string>{"lvmthin:/dev/vg0/", "dir:/var/lib/vz"}));
  EXPECT_TRUE(d->Backups.Capabilities.Archive);
  EXPECT_TRUE(d->Backups.Capabilities.S3);
  EXPECT_TRUE(d->PasswordRecoverable);

  // The key order of the document and of its parts is what the page reads.
  std::vector<std::string> keys;
  // boost::json objects keep insertion order, so walking the keys shows the order ToJSON wrote
  // them in.
  for (const auto& kv : j.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(base::Join(keys, ","),
            "vm,tasks,disks,ports,ipv6,stats,history,bandwidth,backups,node,pci_devices,password_recoverable");
  keys.clear();
  for (const auto& kv : j.at("stats").as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(base::Join(keys, ","),
            "cpu_usage,ram_usage,ram_buffer,disk_usage,net_rx,net_tx,pps_rx,pps_tx,disk_rx,disk_w,iops_r,iops_w");
}

TEST_F(DetailTest, AnEmptyVMHasEmptyListsAndDefaults) {
  // Node "gone" has no nodes row, so the node part falls back to zeros and an empty list.
  AddVM("bare", {{"node", "gone"}});
  auto d = Get("bare", src_);
  ASSERT_TRUE(d) << d.error().message();
  json::value j = ToJSON(*d);
  for (const char* key : {"tasks", "disks", "ports", "ipv6", "pci_devices"}) {
    ASSERT_TRUE(j.at(key).is_array()) << key;
    EXPECT_TRUE(j.at(key).as_array().empty()) << key;
  }
  EXPECT_EQ(j.at("stats").at("disk_usage"), 0.0);
  EXPECT_EQ(j.at("node"), json::parse(R"({"cpu_ghz":0.0,"cpu_model":"","diskpaths":[]})"));
  // Snapshot stays true while archive and s3 are false when no node row supplies those flags.
  EXPECT_EQ(j.at("backups"),
            json::parse(R"({"count":0,"capacity_gb":0.0,"capabilities":{"snapshot":true,"archive":false,"s3":false}})"));
  EXPECT_EQ(j.at("password_recoverable"), false);

  // A missing VM is an error that base::Is matches against db::ErrNoRows, not an empty detail.
  auto none = Get("nobody", src_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), db::ErrNoRows)) << none.error().message();
}

// Only stored texts in argon2 hash form count as unrecoverable; an empty text counts too, and any
// other text counts as recoverable.
TEST_F(DetailTest, PasswordRecoverableUnlessHashed) {
  struct Case {
    std::string stored;
    bool want;
  } cases[] = {
      {"", false},
      {"$argon2id$v=19$m=65536,t=1,p=4$c2FsdA$a2V5", false},
      {"$argon2i$whatever", false},
      {"AESGCM$bm9uY2U=", true},
      {"legacy-reversible", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each case needs its own VM row, so the names run p0, p1, and so on.
    std::string name = "p" + std::to_string(n++);
    AddVM(name, {{"password", c.stored}});
    auto d = Get(name, src_);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->PasswordRecoverable, c.want);
  }
}

TEST_F(DetailTest, LiveFiguresComeFromTheCache) {
  AddVM("web");
  // The cache entry overrides everything the store holds; ts 0 still counts as present.
  live_["web"] = {.vm = "web", .ts = 0, .cpu = 3, .ram = 40, .ramBuffer = 12, .BwRX = 5, .BwTX = 6, .ppsRX = 7,
                  .ppsTX = 8, .diskR = 9, .diskW = 10, .iopsR = 11, .iopsW = 12};
  auto d = Get("web", src_);
  ASSERT_TRUE(d) << d.error().message();
  // CPU and RAM figures come out as doubles, the traffic and IO figures as integers, and
  // disk_usage is 0.0 because the VM has no disks.
  EXPECT_EQ(ToJSON(*d).at("stats"),
            json::parse(R"({"cpu_usage":3.0,"ram_usage":40.0,"ram_buffer":12.0,"disk_usage":0.0,"net_rx":5,"net_tx":6,)"
                        R"("pps_rx":7,"pps_tx":8,"disk_rx":9,"disk_w":10,"iops_r":11,"iops_w":12})"));
}

TEST_F(DetailTest, HistoryOfTheLastThreeHours) {
  // Three hours is 36 buckets of 300 s: first opens bucket 0 and last opens bucket 35.
  int64_t first = kNow - 10800, last = kNow - 300;
  Slot("web", Metric::kCPU, first, 12);
  // Both minutes fall in bucket 0, so CPU[0] is 12 + 3 = 15.
  Slot("web", Metric::kCPU, first + 60, 3);  // minutes add up to their bucket
  // The slot at kNow is in the bucket still open at kNow + 299, so CPU[35] stays 0.
  Slot("web", Metric::kCPU, kNow, 77);       // the unfinished bucket is left out
  Slot("web", Metric::kRAM, last, 524288);
  // RAM takes the bucket's largest minute, not the sum: 1048576 KiB against 2048 MiB = 2097152 KiB
  // gives 50.
  Slot("web", Metric::kRAM, last + 120, 1048576);  // the bucket's largest minute counts
  // 8388608 KiB is four times the plan, so RAM[0] is capped at 100.
  Slot("web", Metric::kRAM, first, 8388608);       // above the plan
  Slot("web", Metric::kIOPSR, last, 30);
  // IOPS adds reads and writes: 30 + 12 = 42.
  Slot("web", Metric::kIOPSW, last, 12);
  Slot("web", Metric::kBWRx, first + 300, 36621);
  // Bandwidth adds rx and tx: 73242 KiB × 8192 bits over 300 s is about 1999995 bit/s, which
  // rounds to 2.0 Mbit/s in bucket 1.
  Slot("web", Metric::kBWTx, first + 300, 36621);

  auto h = LoadHistory(store_.get(), "web", "2048", kNow + 299);
  ASSERT_TRUE(h) << h.error().message();
  for (auto* list : {&h->CPU, &h->RAM, &h->IOPS, &h->BW}) ASSERT_EQ(list->size(), 36u);
  EXPECT_EQ(h->CPU[0], 15);
  EXPECT_EQ(h->CPU[35], 0);
  EXPECT_EQ(h->RAM[35], 50) << "1048576 KiB of 2048 MiB";
  EXPECT_EQ(h->RAM[0], 100) << "capped at the plan";
  EXPECT_EQ(h->RAM[1], 0) << "no data";
  EXPECT_EQ(h->IOPS[35], 42);
  EXPECT_NEAR(h->BW[1], 2.0, 0.001) << "73242 KiB in 300 s is 2 Mbit/s";
  EXPECT_EQ(h->BW[0], 0);

  // A plan memory that is empty, not a number, or zero gives no RAM percentages at all.
  for (const char* plan : {"", "lots", "0"}) {
    auto none = LoadHistory(store_.get(), "web", plan, kNow + 299);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->RAM, std::vector<double>(36, 0)) << plan;
  }
  // A null store still gives 36 zero buckets for each series.
  auto empty = LoadHistory(nullptr, "web", "2048", kNow);
  ASSERT_TRUE(empty);
  for (auto* list : {&empty->CPU, &empty->RAM, &empty->IOPS, &empty->BW}) EXPECT_EQ(*list, std::vector<double>(36, 0));
}

TEST_F(DetailTest, BandwidthByCalendarDays) {
  // Today is 2 March 2026: this month before today is 1 March, the month
  // before it the 28 days of February.
  Day("web", UTC(2026, 1, 31), 1, 0);  // before last month
  // Each day's rx and tx are added together and come back multiplied by 1024.
  Day("web", UTC(2026, 2, 1), 2, 0);
  Day("web", UTC(2026, 2, 28), 0, 4);
  Day("web", UTC(2026, 3, 1), 8, 8);
  Day("web", UTC(2026, 3, 2), 32, 0);  // today: only in the daily list

  auto b = LoadBandwidth(store_.get(), "web", "", kNow);
  // Used is this month before today: only 1 March, 8 + 8 = 16.
  EXPECT_EQ(b.Used, 16 * 1024);
  // LastMonth is all of February: 2 + 4 = 6; 31 January is outside it.
  EXPECT_EQ(b.LastMonth, 6 * 1024);
  // The daily list has thirty days ending with today, so index 29 is 2 March and index 0 is 1
  // February.
  ASSERT_EQ(b.MonthlyHistory.size(), 30u);
  EXPECT_EQ(b.MonthlyHistory[29], 32 * 1024);
  EXPECT_EQ(b.MonthlyHistory[28], 16 * 1024);
  EXPECT_EQ(b.MonthlyHistory[27], 4 * 1024);
  EXPECT_EQ(b.MonthlyHistory[0], 2 * 1024) << "29 days before 2 March is 1 February";

  // At 01:00 on 1 March no day of March has finished, while February is still the month before.
  auto first = LoadBandwidth(store_.get(), "web", "", UTC(2026, 3, 1) + 3600);
  EXPECT_EQ(first.Used, 0) << "on the first day of a month nothing is used yet";
  EXPECT_EQ(first.LastMonth, 6 * 1024);

  // On 31 March the previous month is still all of February, not the days
  // from 3 March backwards.
  Day("web", UTC(2026, 3, 3), 64, 0);
  auto late = LoadBandwidth(store_.get(), "web", "", UTC(2026, 3, 31) + 60);
  EXPECT_EQ(late.LastMonth, 6 * 1024);
  EXPECT_EQ(late.Used, (16 + 32 + 64) * 1024);

  struct Case {
    std::string plan, want;
  } limits[] = {{"", "unlimited"}, {"0", "unlimited"}, {"unlimited", "unlimited"},
                {"Unlimited", "Unlimited GB"}, {"500", "500 GB"}};
  // Only "", "0" and lowercase "unlimited" read as unlimited; "Unlimited" gets " GB" appended like
  // any other text.
  for (const auto& c : limits) EXPECT_EQ(LoadBandwidth(nullptr, "web", c.plan, kNow).Limit, c.want) << c.plan;
  auto none = LoadBandwidth(nullptr, "web", "", kNow);
  EXPECT_EQ(none.Used, 0);
  EXPECT_EQ(none.MonthlyHistory, std::vector<double>(30, 0));
}

TEST_F(DetailTest, DetailWithoutAStoreShowsZeros) {
  AddVM("web", {{"plan_memory", "1024"}});
  Slot("web", Metric::kCPU, kNow - 600, 40);
  // With no store, the slot written just above must not show in the history.
  src_.Store = nullptr;
  auto d = Get("web", src_);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->History.CPU, std::vector<double>(36, 0));
  EXPECT_EQ(d->Bandwidth.MonthlyHistory, std::vector<double>(30, 0));
}

// The node command runs in a local shell whose lvs answers each volume's
// size in gibibytes, as lvs prints them.
class BackupCapacityTest : public DetailTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DetailTest::SetUp());
    bin_ = install_.dir / "bin";
    std::filesystem::create_directories(bin_);
    // The fake lvs prints, for each /dev/ argument, two spaces, the contents of sizes/<basename>
    // and a "g", the way lvs prints sizes in gibibytes.
    std::ofstream(bin_ / "lvs") << "#!/bin/sh\n"
                                   "for a in \"$@\"; do case \"$a\" in /dev/*) echo \"  $(cat \"" +
                                       (install_.dir / "sizes").string() + "/$(basename \"$a\")\")g\";; esac; done\n";
    // The script must be executable for the shell to run it through PATH.
    std::filesystem::permissions(bin_ / "lvs", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(install_.dir / "sizes");
    // Calls are answered by running the command in a local shell with bin_ first on PATH, so the
    // fake lvs is found; fail_ returns an error instead, and the shell's exit status is ignored.
    nodes_.Respond("", [this](const services::testing::FakeNodes::Call& c) -> base::Result<sshpool::SSHResponse> {
      if (fail_) return base::Fail("connection refused");
      auto [out, status] = support::RunCommand("PATH=" + bin_.string() + ":$PATH; " + c.command);
      return services::testing::FakeNodes::Answer(0, out);
    });
  }
  // Writes the size text the fake lvs prints for the volume named lv.
  void Size(const std::string& lv, const std::string& gib) {
    std::ofstream(install_.dir / "sizes" / lv) << gib;
  }

  std::filesystem::path bin_;
  services::testing::FakeNodes nodes_;
  bool fail_ = false;
};

TEST_F(BackupCapacityTest, SumsTheSnapshotVolumesOnTheNode) {
  AddVM("web", {{"node", "n1"}});
  // Count takes all four of web's rows of every type; capacity takes only the two snapshot volumes
  // under /dev/, and other's snapshot is ignored.
  ASSERT_TRUE(db::Exec("INSERT INTO backups (owner, filename, backup_type) VALUES "
                       "('web', '/dev/vg0/web-snap 1', 'snapshot'), ('web', '/dev/vg0/web-snap2', 'snapshot'), "
                       "('web', '/dev/vg0/web-arch', 'archive'), ('web', 'web-s3.tar', 's3'), "
                       "('other', '/dev/vg0/other', 'snapshot')"));
  Size("web-snap 1", "10.00");
  Size("web-snap2", "2.50");
  auto d = Get("web", src_);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Backups.Count, 4);
  // 10.00 + 2.50 = 12.5, summed on the node by awk.
  EXPECT_DOUBLE_EQ(d->Backups.CapacityGB, 12.5);
  ASSERT_EQ(nodes_.Calls().size(), 1u);
  // The volume name with a space arrives quoted, so the shell passes it to lvs as one argument.
  EXPECT_EQ(nodes_.Sent()[0],
            "n1: lvs --noheadings --units g -o lv_size '/dev/vg0/web-snap 1' '/dev/vg0/web-snap2' 2>/dev/null | "
            "awk '{sum += $1} END {print sum}'");

  // A failing node or an answer that is no number shows 0.
  fail_ = true;
  d = Get("web", src_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Backups.CapacityGB, 0);
  fail_ = false;
  // Replaces lvs with a version that prints "  x" for every call.
  std::ofstream(bin_ / "lvs") << "#!/bin/sh\necho '  x'\n";
  d = Get("web", src_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Backups.CapacityGB, 0);
}

TEST_F(BackupCapacityTest, NoSnapshotVolumesRunNoCommand) {
  AddVM("web", {{"node", "n1"}});
  AddVM("bare", {{"node", "n1"}});
  ASSERT_TRUE(db::Exec("INSERT INTO backups (owner, filename, backup_type) VALUES "
                       "('web', '/dev/vg0/web-arch', 'archive'), ('web', 'web.tar.zst', 'snapshot')"));
  for (const char* vm : {"web", "bare"}) {
    auto d = Get(vm, src_);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Backups.CapacityGB, 0) << vm;
  }
  // With no snapshot volume to measure, no command is sent to the node.
  EXPECT_TRUE(nodes_.Calls().empty());
}

}  // namespace
}  // namespace vms
