/*
 * Exercises SnapshotManager and the free functions without a real pool. FakeTools installs a run
 * hook that records each command line and answers from a table, an exists hook that always says
 * yes, a print hook that collects text, and a temporary lock folder. The tests cover query
 * parsing, device names, range validation, report parsing, the order of reserve, thin_delta and
 * release, and two threads taking turns on one pool's lock. The last test runs the real
 * thin_restore and thin_delta tools over metadata it builds.
 */
#include "pkg/backup/thin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "tests/support/support.h"

namespace backup {
namespace {

using namespace std::chrono_literals;

// Stand-in programs: each call is recorded; answers come from a table keyed
// by the program and its first argument.
struct FakeTools {
  // Each command as its arguments joined by spaces, in call order.
  std::vector<std::string> calls;
  std::map<std::string, ProgramOutput> answers;
  // When set, handles every thin_delta call instead of the table.
  std::function<ProgramOutput(const std::vector<std::string>&)> thin_delta;

  // The hooks capture this, so the FakeTools must outlive every manager it makes, and all of them
  // share one call list and one lock folder.
  SnapshotManager Manager(std::string vg = "vg0", std::string pool = "pool0") {
    SnapshotManager m;
    m.VG = std::move(vg);
    m.ThinPool = std::move(pool);
    m.LV = "vm1_os";
    m.run = [this](const std::vector<std::string>& argv, bool) -> ProgramOutput {
      calls.push_back(base::Join(argv, " "));
      if (argv[0] == "thin_delta" && thin_delta) return thin_delta(argv);
      // Keys are the program plus its first argument, e.g. "lvs -o". A dmsetup message is keyed by
      // the message itself, argv[4], since argv[2] is the device. Unknown keys succeed with empty
      // output.
      std::string key = argv[0] + (argv.size() > 1 ? " " + argv[1] : "");
      if (argv[0] == "dmsetup" && argv[1] == "message") key = "dmsetup message " + argv[4];
      auto it = answers.find(key);
      if (it == answers.end()) return {base::Ok(), ""};
      return it->second;
    };
    m.exists = [](const std::string&) { return true; };
    m.print = [this](std::string_view s) { printed += s; };
    m.lock_dir = locks.Path();
    return m;
  }
  std::string printed;
  support::TempDir locks;
};

ProgramOutput Ok(std::string out) { return {base::Ok(), std::move(out)}; }
// Built like RunProgram's result for a non-zero exit: the same error text with exit_code set.
ProgramOutput Failed(int status, std::string out) {
  return {base::Fail("exit status {}", status), std::move(out), status};
}

TEST(Thin, QueriesReadTheToolsOutput) {
  FakeTools t;
  t.answers["lvs -o"] = Ok("  65536B\n");
  t.answers["lvs --noheadings"] = Ok("   12\n");
  t.answers["lvs --reportformat=json"] =
      Ok(R"({"report":[{"lv":[{"lv_size":"10737418240"}]}],"log":[]})");
  auto m = t.Manager();
  EXPECT_EQ(m.GetChunkSize().value(), 65536u);
  EXPECT_EQ(m.GetSnapshotID("vm1_os_snap1").value(), 12u);
  EXPECT_EQ(m.GetLVSize("vg0", "vm1_os").value(), 10737418240u);
  EXPECT_EQ(t.printed, "LV Size: 10737418240\n");
  EXPECT_EQ(t.calls, (std::vector<std::string>{
                         "lvs -o chunksize --noheadings --units b vg0/pool0",
                         "lvs --noheadings -o thin_id vg0/vm1_os_snap1",
                         "lvs --reportformat=json --units=b --nosuffix --options=lv_size vg0/vm1_os",
                     }));

  // A blank line trims to empty text and fails to parse as an id.
  t.answers["lvs --noheadings"] = Ok("\n");
  EXPECT_FALSE(m.GetSnapshotID("x"));
  t.answers["lvs --reportformat=json"] = Ok(R"({"report":[{"lv":[]}]})");
  EXPECT_EQ(m.GetLVSize("vg0", "gone").error().message(), "failed to get lv_size");
  // The error carries only the exit status, not lvs's message.
  t.answers["lvs -o"] = Failed(5, "  Volume group \"vg0\" not found\n");
  EXPECT_EQ(m.GetChunkSize().error().message(), "exit status 5");
}

TEST(Thin, DeviceNamesDoubleHyphens) {
  FakeTools t;
  // With the query failing, the path is built with doubled hyphens, while the query itself used
  // the undoubled names.
  t.answers["dmsetup info"] = Failed(1, "Device does not exist.\n");
  auto m = t.Manager("my-vg", "thin_my-vg");
  EXPECT_EQ(m.GetMetadataDevice(), "/dev/mapper/my--vg-thin_my--vg_tmeta");
  EXPECT_EQ(m.GetThinPoolDevice(), "/dev/mapper/my--vg-thin_my--vg-tpool");
  EXPECT_EQ(t.calls.back(), "dmsetup info -c --noheadings -o name my-vg-thin_my-vg-tpool");
  t.answers["dmsetup info"] = Ok("vg0-pool0-tpool\n");
  EXPECT_EQ(m.GetThinPoolDevice(), "/dev/mapper/vg0-pool0-tpool");
}

TEST(Thin, ValidationOfRanges) {
  const uint64_t max64 = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::vector<Range> diff, right;
    std::string error;  // empty: valid
  } cases[] = {
      {{{0, 0, ""}}, {{90, 10, ""}}, ""},  // zero length logged; end == max passes
      {{}, {{90, 11, ""}}, "thin_delta right_only range 0 exceeds LV size: end block 101 > max blocks 100"},
      {{{1, 1, ""}, {max64, 1, ""}}, {},
       "thin_delta different range 1 overflows: begin=18446744073709551615 + length=1 exceeds uint64 max"},
  };
  // Collects log lines so the zero-length warning can be checked.
  base::CaptureLog(true);
  for (const auto& c : cases) {
    ThinDiff d;
    d.DiffRanges = c.diff;
    d.RightOnlyRanges = c.right;
    auto st = ValidateThinDeltaRanges(d, 100);
    if (c.error.empty())
      EXPECT_TRUE(st) << st.error().message();
    else
      EXPECT_EQ(st.error().message(), c.error);
  }
  auto log = base::CapturedLog();
  base::CaptureLog(false);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("Warning: thin_delta returned zero-length different range at index 0 (begin=0)"),
            std::string::npos);
}

TEST(Thin, ReportParsing) {
  // Leading warning text and trailing words must both be passed over.
  auto d = ParseThinDelta(
      "WARNING: Sum of all thin volume sizes exceeds the size of thin pools\n"
      "<superblock uuid=\"\" time=\"1\" transaction=\"2\" data_block_size=\"128\" nr_data_blocks=\"1000\">\n"
      " <diff left=\"1\" right=\"2\">\n  <same begin=\"0\" length=\"1\"/>\n  <different begin=\"1\" length=\"2\"/>\n"
      "  <left_only begin=\"9\" length=\"1\"/>\n  <right_only begin=\"7\" length=\"1\" type=\"x\"/>\n"
      "  <same begin=\"3\" length=\"4\"/>\n </diff>\n</superblock>\ntrailing words");
  ASSERT_TRUE(d) << d.error().message();
  std::string all;
  for (const auto& r : d->GetAllRanges()) all += fmt::format("{}:{}+{} ", r.Type, r.Begin, r.Length);
  EXPECT_EQ(all, "same:0+1 same:3+4 different:1+2 right_only:7+1 left_only:9+1 ");
  // The list keeps the type attribute as read, while GetAllRanges replaced it with the list's name
  // above.
  EXPECT_EQ(d->RightOnlyRanges[0].Type, "x");
  EXPECT_FALSE(ParseThinDelta("<metadata><diff/></metadata>"));
  EXPECT_FALSE(ParseThinDelta("<superblock><diff><same begin=\"x\" length=\"1\"/></diff></superblock>"));
}

TEST(Thin, BlockChangesReserveAndAlwaysRelease) {
  FakeTools t;
  // thin_delta fails here, yet release must still run.
  t.thin_delta = [](const std::vector<std::string>&) { return Failed(1, "bad metadata\n"); };
  auto m = t.Manager();
  auto r = m.GetBlockChanges(3, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "thin_delta failed: exit status 1, output: bad metadata\n");
  // dmsetup info appears twice because reserve and release each look up the pool device.
  EXPECT_EQ(t.calls, (std::vector<std::string>{
                         "dmsetup info -c --noheadings -o name vg0-pool0-tpool",
                         "dmsetup message /dev/mapper/vg0-pool0-tpool 0 reserve_metadata_snap",
                         "thin_delta --metadata-snap --snap1 3 --snap2 4 /dev/mapper/vg0-pool0_tmeta",
                         "dmsetup info -c --noheadings -o name vg0-pool0-tpool",
                         "dmsetup message /dev/mapper/vg0-pool0-tpool 0 release_metadata_snap",
                     }));

  // A reservation left by a crashed run is released and the reservation tried once more.
  FakeTools left;
  int reserves = 0;
  auto lm = left.Manager();
  auto inner = lm.run;
  // Only the first reserve fails; the release then succeeds through the inner hook, so exactly one
  // retry happens.
  lm.run = [&](const std::vector<std::string>& argv, bool combined) -> ProgramOutput {
    if (argv.size() > 4 && argv[4] == "reserve_metadata_snap" && ++reserves == 1)
      return Failed(1, "device-mapper: message ioctl failed: Device or resource busy\n");
    if (argv[0] == "thin_delta") return Ok("<superblock><diff left=\"3\" right=\"4\"/></superblock>");
    return inner(argv, combined);
  };
  auto ok = lm.GetBlockChanges(3, 4);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(reserves, 2);

  // A pool that keeps refusing fails the run with what dmsetup said.
  FakeTools busy;
  // Every reserve fails while release succeeds, so after its single retry the run gives up before
  // thin_delta.
  busy.answers["dmsetup message reserve_metadata_snap"] = Failed(1, "Device or resource busy\n");
  auto bm = busy.Manager();
  auto refused = bm.GetBlockChanges(3, 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to reserve metadata snapshot: dmsetup reserve failed: exit status 1, output: Device or resource "
            "busy\n");
  for (const auto& c : busy.calls) EXPECT_EQ(c.find("thin_delta"), std::string::npos);
}

// Whether some thread waits for the flock on path (a "->" line of
// /proc/locks names the waiter, with the file's device and inode).
bool SomeoneWaitsFor(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // The leading colon and trailing space match the whole inode field of "major:minor:inode", not a
  // longer number that contains it.
  const std::string inode = fmt::format(":{} ", st.st_ino);
  for (const auto& line : base::Split(base::ReadFile("/proc/locks").value_or(""), "\n"))
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// Two runs on volumes of one pool: the second must wait for the first's
// reservation to end, never release it while the first reads through it.
TEST(Thin, RunsOnOnePoolTakeTurnsWithTheMetadataSnapshot) {
  FakeTools t;
  std::mutex mu;
  std::condition_variable cv;
  // reserved models the pool's single metadata snapshot. A second reserve while it is set fails as
  // busy, which would send the second run into its release-and-retry path.
  bool reserved = false, first_in_delta = false, first_may_go = false;
  std::vector<std::string> order;
  auto make = [&](std::string who) {
    auto m = t.Manager();
    m.run = [&, who](const std::vector<std::string>& argv, bool) -> ProgramOutput {
      std::unique_lock l(mu);
      if (argv[0] == "dmsetup" && argv[1] == "message") {
        order.push_back(who + " " + argv[4]);
        if (argv[4] == "reserve_metadata_snap") {
          if (reserved) return Failed(1, "Device or resource busy\n");
          reserved = true;
        }
        if (argv[4] == "release_metadata_snap") reserved = false;
        cv.notify_all();
        return Ok("");
      }
      if (argv[0] == "thin_delta") {
        order.push_back(who + " thin_delta" + (reserved ? "" : " with nothing reserved"));
        if (who == "first") {
          first_in_delta = true;
          cv.notify_all();
          // The wait frees mu, so the second thread can run while the first stays inside
          // thin_delta.
          cv.wait(l, [&] { return first_may_go; });
          // Records a release of the reservation that happens while the first run is still
          // reading.
          if (!reserved) order.push_back("first read on with nothing reserved");
        }
        return Ok("<superblock><diff left=\"3\" right=\"4\"/></superblock>");
      }
      return Ok("");
    };
    return m;
  };
  // Both managers share t's lock folder, VG and pool, so they contend for the same lock even
  // though their volumes differ.
  auto first = make("first"), second = make("second");
  second.LV = "vm2_os";
  std::jthread a([&] { EXPECT_TRUE(first.GetBlockChanges(3, 4)); });
  {
    std::unique_lock l(mu);
    // Holds off the second run until the first owns both the lock and the reservation.
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return first_in_delta; }));
  }
  std::jthread b([&] { EXPECT_TRUE(second.GetBlockChanges(5, 6)); });
  // The second run either queues for the pool or touches its reservation.
  const std::string lock = t.locks.Path() + "/vg0_pool0.metadata-snap.lock";
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard l(mu);
      // More than the first run's two entries means the second got past the lock.
      if (order.size() > 2) break;
    }
    // Otherwise the kernel listing a waiter on the lock file shows the second run is queued.
    if (SomeoneWaitsFor(lock)) break;
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard l(mu);
    first_may_go = true;
    cv.notify_all();
  }
  a.join();
  b.join();
  // Every step of the second run must follow the first run's release.
  EXPECT_EQ(order, (std::vector<std::string>{"first reserve_metadata_snap", "first thin_delta",
                                             "first release_metadata_snap", "second reserve_metadata_snap",
                                             "second thin_delta", "second release_metadata_snap"}));
}

TEST(Thin, FlushFailureIsOnlyLogged) {
  FakeTools t;
  t.answers["dmsetup message flush"] = Failed(1, "");
  auto m = t.Manager();
  EXPECT_TRUE(m.FlushThinPool());
  // sync still runs after the failed flush.
  EXPECT_EQ(t.calls.back(), "sync");
}

// The real thin_delta over pool metadata that thin_restore built: the volume
// 1 maps chunks 0-2, its later snapshot 2 rewrote chunk 1 and added chunk 7.
TEST(Thin, RealThinDeltaOverRestoredMetadata) {
  support::TempDir dir;
  // Device 2 shares data blocks 0 and 2 with device 1 and maps origin blocks 1 and 7 to new data
  // blocks 10 and 11.
  std::string xml = dir.Write("pool.xml", R"(<superblock uuid="" time="1" transaction="2" flags="0" version="2" data_block_size="128" nr_data_blocks="1000">
  <device dev_id="1" mapped_blocks="3" transaction="0" creation_time="0" snap_time="1">
    <range_mapping origin_begin="0" data_begin="0" length="3" time="0"/>
  </device>
  <device dev_id="2" mapped_blocks="4" transaction="0" creation_time="0" snap_time="1">
    <single_mapping origin_block="0" data_block="0" time="0"/>
    <single_mapping origin_block="1" data_block="10" time="1"/>
    <single_mapping origin_block="2" data_block="2" time="0"/>
    <single_mapping origin_block="7" data_block="11" time="1"/>
  </device>
</superblock>
)");
  std::string meta = dir.File("tmeta");
  // truncate makes an 8 MiB file for thin_restore to write the metadata into. This needs both
  // tools on PATH.
  auto [out, status] = support::RunCommand("truncate -s 8M " + base::ShellQuote(meta) + " && thin_restore -i " +
                                           base::ShellQuote(xml) + " -o " + base::ShellQuote(meta) + " 2>&1");
  ASSERT_EQ(status, 0) << out;

  FakeTools t;
  auto m = t.Manager();
  std::vector<std::string> asked;
  // The pool's metadata snapshot exists only in a live pool: the metadata
  // file stands for the metadata device, read as the current metadata.
  t.thin_delta = [&](const std::vector<std::string>& argv) {
    asked = argv;
    std::vector<std::string> real{"thin_delta"};
    // Drops --metadata-snap and the final device argument, then points thin_delta at the file.
    for (size_t i = 1; i + 1 < argv.size(); ++i)
      if (argv[i] != "--metadata-snap") real.push_back(argv[i]);
    real.push_back(meta);
    return RunProgram(real, true);
  };
  auto d = m.GetBlockChanges(1, 2);
  ASSERT_TRUE(d) << d.error().message();
  // The manager itself still asks for the pool's metadata device path.
  EXPECT_EQ(asked.back(), "/dev/mapper/vg0-pool0_tmeta");
  std::string all;
  for (const auto& r : d->GetAllRanges()) all += fmt::format("{}:{}+{} ", r.Type, r.Begin, r.Length);
  EXPECT_EQ(all, "same:0+1 same:2+1 different:1+1 right_only:7+1 ");
  // The last range, 7+1, ends at 8, so a limit of 8 passes and 7 fails.
  EXPECT_TRUE(ValidateThinDeltaRanges(*d, 8));
  EXPECT_FALSE(ValidateThinDeltaRanges(*d, 7));
}

}  // namespace
}  // namespace backup
