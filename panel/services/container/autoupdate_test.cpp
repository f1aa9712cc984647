// The nightly image refresh: how one refresh's answer is judged, how the
// fingerprint is found, what the row keeps, and the ticker itself on a
// short interval with a clock that reads 04:00 (or not).
#include "panel/services/container/autoupdate.h"

#include <gtest/gtest.h>

#include <ctime>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/fake_nodes_test.h"
#include "pkg/base/log.h"
#include "tests/support/support.h"

namespace container {
namespace {

using namespace std::chrono_literals;

// Registered at static initialisation, so the test database is installed before any test runs; the
// pointer is kept only to force the registration.
auto* env = ::testing::AddGlobalTestEnvironment(new dbupdate::testing::InstallEnvironment);

// The exact command lines PullImage and ResolveFingerprint send for images:debian/13, with the
// binary at /usr/bin/incus and the image single-quoted.
const std::string kRefresh = "/usr/bin/incus image refresh -- 'images:debian/13'";
const std::string kPull = "/usr/bin/incus pull -- 'images:debian/13'";
const std::string kInfo = "/usr/bin/incus image info -- 'images:debian/13'";
const std::string kList = "/usr/bin/incus image list --format=json";

// Today at hh:mm:30 in the local time zone.
int64_t LocalTime(int hour, int minute) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // Thirty seconds keeps the time well inside the minute.
  tm.tm_sec = 30;
  // -1 lets mktime work out daylight saving for today's date, so the result reads back as hh:mm in
  // the local zone.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class AutoUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tables holding references are cleared before the ones they reference.
    for (const char* t : {"container_volumes", "containers", "nodes", "users"})
      ASSERT_TRUE(db::Exec(fmt::format("DELETE FROM {}", t))) << t;
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (id, hostname) VALUES (1, 'n1'), (2, 'n2')"));
    ASSERT_TRUE(db::Exec("INSERT INTO users (id, username) VALUES (7, 'alice')"));
    // Container 1 sits on n1, is flagged, and has prior fingerprint 'old', pull time 100 and
    // failure time 50; container 2 sits on n2, is flagged and has no history; container 3 sits on
    // n1 and is not flagged.
    ASSERT_TRUE(db::Exec(
        "INSERT INTO containers (container_id, node_id, user_id, name, image, auto_update, image_fingerprint, "
        "last_image_pull_at, last_image_pull_failed_at) VALUES "
        "(1, 1, 7, 'a', 'images:debian/13', 1, 'old', 100, 50), "
        "(2, 2, 7, 'b', 'images:debian/13', 1, NULL, NULL, NULL), "
        "(3, 1, 7, 'c', 'images:debian/13', 0, NULL, NULL, NULL)"));
  }

  // Fingerprint, pull time and failure time joined by commas, NULL for nulls, "none" when no row
  // exists, for example "NULL,2000,3000".
  static std::string Row(int64_t id) {
    auto r = db::Query(
        "SELECT image_fingerprint, last_image_pull_at, last_image_pull_failed_at FROM containers WHERE "
        "container_id = ?",
        id);
    if (!r || r->rows.empty()) return "none";
    std::string out;
    for (auto& v : r->rows[0]) out += (out.empty() ? "" : ",") + (v.IsNull() ? "NULL" : v.kind() == db::Value::Kind::kInt ? std::to_string(v.Int()) : v.Text());
    return out;
  }
};

// The last case with a non-zero status shows the status check winning over stderr that would
// otherwise trigger the pull fallback.
TEST_F(AutoUpdateTest, RefreshAnswers) {
  struct Case {
    std::string name;
    int status = 0;
    std::string err = {};
    int pull_status = 0;
    std::string want = {};  // empty: success
    std::vector<std::string> commands = {};
    bool broken = false;
  } cases[] = {
      {.name = "refreshed", .commands = {kRefresh}},
      {.name = "a warning is no failure", .err = "Warning: slow mirror", .commands = {kRefresh}},
      {.name = "a tool without refresh falls back to pull",
       .err = "Error: unknown command \"refresh\" for \"incus image\"\nDid you mean this?\n\tpull",
       .commands = {kRefresh, kPull}},
      {.name = "the fallback pull's failure counts",
       .err = "Error: unknown command \"refresh\"; use pull",
       .pull_status = 1,
       .want = "SSH error: exit code: 1",
       .commands = {kRefresh, kPull}},
      {.name = "a public remote has nothing to refresh",
       .err = "Error: The remote \"images\" isn't a private server",
       .commands = {kRefresh}},
      {.name = "the node's own error",
       .err = "Error: Image not found",
       .want = "Error: Image not found",
       .commands = {kRefresh}},
      {.name = "a non-zero status whatever it says",
       .status = 2,
       .err = "Error: unknown command, try pull",
       .want = "SSH error: exit code: 2",
       .commands = {kRefresh}},
      {.name = "the link fails", .want = "SSH connection not ready for n1", .commands = {kRefresh}, .broken = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services::testing::FakeNodes fake;
    // Each case gets a fresh fake, so the recorded commands are that case's alone.
    fake.On("refresh", c.status, "", c.err);
    fake.On(" pull ", c.pull_status, "", "");
    // A broken link's message comes back from PullImage unchanged.
    if (c.broken) fake.Broken("refresh", "SSH connection not ready for n1");
    auto st = PullImage("n1", "images:debian/13");
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
    EXPECT_EQ(fake.Commands(), c.commands);
  }
}

// Traced: info whose trimmed text starts with "Fingerprint:" gives "f-info". A failed info leads
// to the list, where alpine/3 does not match and "debian/13" matches through the images: prefix.
// Info with "Size: 10MB" is not JSON and yields empty, so the update source alias is found in the
// list instead.
TEST_F(AutoUpdateTest, FingerprintLookup) {
  const std::string list =
      R"([{"fingerprint":"f-other","aliases":[{"name":"alpine/3"}],"update_source":{"alias":"alpine/3"}},)"
      R"({"fingerprint":"f-alias","aliases":[{"name":"debian/13"}]}])";
  const std::string by_source =
      R"([{"fingerprint":"f-source","aliases":[],"update_source":{"alias":"debian/13","protocol":"simplestreams"}}])";
  struct Case {
    std::string name;
    int info_status;
    std::string info, list;
    std::string want;
  } cases[] = {
      {"the info line", 0, "  Fingerprint: f-info \nSize: 10MB\nArchitecture: x86_64", "", "f-info"},
      {"info fails, the alias under the standard remote", 1, "", list, "f-alias"},
      {"info without a fingerprint, the update source", 0, "Size: 10MB", by_source, "f-source"},
      {"nothing matches", 1, "", R"([{"fingerprint":"x","aliases":[{"name":"debian/12"}]}])", ""},
      {"the list is no JSON", 1, "", "not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services::testing::FakeNodes fake;
    fake.On("image info", c.info_status, c.info);
    fake.On("image list", 0, c.list);
    EXPECT_EQ(ResolveFingerprint("n1", "images:debian/13"), c.want);
  }
}

TEST_F(AutoUpdateTest, OutcomeOnTheRow) {
  services::testing::FakeNodes fake;
  fake.On("image info", 0, "Fingerprint: f-new");
  ASSERT_TRUE(AutoUpdateContainer(1, "n1", "images:debian/13"));
  // "> 1000" shows the default clock wrote the pull time rather than the seeded 100.
  auto row = db::Query("SELECT image_fingerprint, last_image_pull_at > 1000, last_image_pull_failed_at FROM containers "
                       "WHERE container_id = 1");
  ASSERT_TRUE(row);
  // The seeded 'old' fingerprint and failure time 50 are replaced.
  EXPECT_EQ(row->rows[0][0].Text(), "f-new");
  EXPECT_EQ(row->rows[0][1].Int(), 1);
  EXPECT_TRUE(row->rows[0][2].IsNull());

  // Explicit times make the rows exact. A success with no fingerprint stores NULL.
  RecordPullResult(1, "", base::Ok(), 2000);
  EXPECT_EQ(Row(1), "NULL,2000,NULL") << "no fingerprint found is no failure";
  // On failure the "ignored" fingerprint is not stored and the earlier pull time survives.
  RecordPullResult(1, "ignored", base::Fail("Error: boom"), 3000);
  EXPECT_EQ(Row(1), "NULL,2000,3000") << "a failure stamps only its own time";

  ASSERT_TRUE(SetAutoUpdate(1, false));
  ASSERT_TRUE(SetAutoUpdate(99, true)) << "no row need match";
  auto rows = LoadAutoUpdateRows();
  ASSERT_TRUE(rows);
  // Container 1 is now off and container 3 was never on, so only container 2 is left; its host
  // name comes from the join.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ID, 2);
  EXPECT_EQ((*rows)[0].Hostname, "n2");
}

// Answers every command as the fake node would, from any thread.
struct Recorder : services::testing::FakeNodes {
  // Run before each answer, on the thread that sent the command; the stop test uses it to request
  // a stop in the middle of a pass.
  std::function<void()> on_command;
  Recorder() {
    Respond("", [this](const Call& c) -> base::Result<sshpool::SSHResponse> {
      if (on_command) on_command();
      sshpool::SSHResponse r;
      // Info answers "Fingerprint: f-<node>", so each row's stored fingerprint names the node it
      // was refreshed on.
      if (c.command.find("image info") != std::string::npos) r.StdOut = {"Fingerprint: f-" + c.node};
      return r;
    });
  }
  // The nodes asked to refresh, in order.
  std::vector<std::string> Hosts() const {
    std::vector<std::string> hosts;
    // Only commands containing "refresh" count, one per container refreshed.
    for (const auto& c : Calls())
      if (c.command.find("refresh") != std::string::npos) hosts.push_back(c.node);
    return hosts;
  }
};

TEST_F(AutoUpdateTest, PassWalksFlaggedContainersAndStopsBetweenThem) {
  Recorder rec;
  base::CaptureLog(true);
  RunAutoUpdatePass(std::stop_token{}, LocalTime(4, 0));
  auto log = base::CapturedLog();
  base::CaptureLog(false);
  EXPECT_EQ(rec.Hosts(), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(Row(1).substr(0, 5), "f-n1,");
  EXPECT_EQ(Row(2).substr(0, 5), "f-n2,");
  // Container 3 is not flagged, so its row keeps the seeded NULLs.
  EXPECT_EQ(Row(3), "NULL,NULL,NULL");
  ASSERT_FALSE(log.empty());
  // The first log line is the scanning line with the tick's local date.
  EXPECT_NE(log[0].find("autoupdate: scanning 2 containers for " + base::FormatLocal(LocalTime(4, 0), "%Y-%m-%d")),
            std::string::npos)
      << log[0];

  // A stop during the first container lets it finish and starts no other.
  ASSERT_TRUE(db::Exec("UPDATE containers SET image_fingerprint = NULL"));
  std::stop_source stop;
  // The stop comes with the first command of this pass, container 1's refresh.
  rec.on_command = [&] { stop.request_stop(); };
  RunAutoUpdatePass(stop.get_token(), LocalTime(4, 0));
  // Two from the first pass plus one: container 1 finishes its refresh and lookup, and container 2
  // never starts.
  EXPECT_EQ(rec.Hosts().size(), 3u);
  EXPECT_EQ(Row(1).substr(0, 5), "f-n1,");
  // Container 2's fingerprint was cleared before this pass and stays NULL.
  EXPECT_EQ(Row(2).substr(0, 5), "NULL,");
}

TEST_F(AutoUpdateTest, TickerActsAtFourOnlyAndRestartsAfterItsStop) {
  Recorder rec;
  std::atomic<int> ticks{0};
  std::atomic<int64_t> now{LocalTime(3, 59)};
  // Counting reads lets the test wait on ticks rather than on time.
  auto clock = [&] {
    ++ticks;
    return now.load();
  };
  std::stop_source first;
  StartAutoUpdateTicker(first.get_token(), {.interval = 20ms, .clock = clock});
  ASSERT_TRUE(AutoUpdateTickerRunning());
  // Three ticks at 03:59 pass without any refresh.
  ASSERT_TRUE(support::WaitUntil([&] { return ticks >= 3; }, 60s));
  EXPECT_TRUE(rec.Hosts().empty()) << "03:59 is not the hour";

  // A second start while the loop runs starts nothing: a second loop would
  // read its own clock, which says 04:00.
  StartAutoUpdateTicker(first.get_token(), {.interval = 20ms, .clock = [] { return LocalTime(4, 0); }});
  // Five more reads of the first clock show the first loop still ticking. No refresh shows the
  // second clock, which reads 04:00, was never used.
  int seen = ticks;
  ASSERT_TRUE(support::WaitUntil([&] { return ticks >= seen + 5; }, 60s));
  EXPECT_TRUE(rec.Hosts().empty());
  // The shared clock now reads 04:00, so the next tick runs a pass over both flagged containers.
  now = LocalTime(4, 0);
  // Every tick now reads 04:00, so passes repeat; hence at least two refreshes rather than exactly
  // two.
  ASSERT_TRUE(support::WaitUntil([&] { return rec.Hosts().size() >= 2; }, 60s));
  EXPECT_EQ(Row(2).substr(0, 5), "f-n2,");

  // Once stopped, the loop finishes any container in progress, returns and clears the running
  // flag.
  first.request_stop();
  ASSERT_TRUE(support::WaitUntil([] { return !AutoUpdateTickerRunning(); }, 60s));

  // Stopped, a new start runs a new loop.
  ASSERT_TRUE(db::Exec("UPDATE containers SET auto_update = 1 WHERE container_id = 3"));
  std::stop_source second;
  // With the flag clear, this start joins the old thread and launches a new loop. Container 3,
  // newly flagged on n1, receives f-n1.
  StartAutoUpdateTicker(second.get_token(), {.interval = 20ms, .clock = [] { return LocalTime(4, 0); }});
  EXPECT_TRUE(support::WaitUntil([&] { return Row(3).starts_with("f-n1,"); }, 60s));
  // Stopping here keeps a ticker from outliving the test.
  second.request_stop();
  EXPECT_TRUE(support::WaitUntil([] { return !AutoUpdateTickerRunning(); }, 60s));
}

}  // namespace
}  // namespace container
