// The template queue and the re-verification against a real SQLite database:
// the one-download-per-node and per-pool rules and the re-verification
// batches with an engine whose tasks never end, and whole downloads through
// the real engine and runner on a private sshd node with stand-in LVM tools
// and a local mirror.
#include "panel/services/tasks/template_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testutil.h"
#include "panel/services/secrets.h"
#include "panel/services/tasks/hooks.h"
#include "panel/services/tasks/manager.h"
#include "panel/services/tasks/manager_fixture_test.h"
#include "panel/services/tasks/template_fixture_test.h"
#include "panel/services/tasks/template_scripts.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"
#include "tests/harness/test_node.h"
#include "tests/support/support.h"

namespace tasks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using testing::kNodeKey;
constexpr int64_t kCreated = 1709294400;  // 2024-03-01 in any zone from UTC-11 to UTC+11
// Fixed engine clock; the re-verification marks are checked against it as verified_at.
constexpr int64_t kNow = 1750000000;

// One database for the whole test binary. It installs the schema into a temporary install,
// connects to SQLite and registers the completion hooks before any test runs.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    install = new dbupdate::testing::Install();
    ASSERT_TRUE(dbupdate::Run(install->Opts(stdout)));
    ASSERT_TRUE(db::Connect("sqlite", install->db));
    RegisterCompletionHooks();
  }
  void TearDown() override { delete install; }
  dbupdate::testing::Install* install = nullptr;
};
// gtest owns the registered environment and runs its SetUp before the first test.
Env* env = static_cast<Env*>(::testing::AddGlobalTestEnvironment(new Env));

// Template settings as stored in the templates table, with a fixed created time. filesize and bios
// are extra keys the queue ignores, and an empty sha leaves out sha256sum, so no checksum step is
// built.
std::string Settings(int64_t disk_size, const std::string& sha = "") {
  boost::json::object o{{"created", kCreated}, {"disk_size", disk_size}, {"filesize", 1}, {"bios", "seabios"}};
  if (!sha.empty()) o["sha256sum"] = sha;
  return boost::json::serialize(o);
}

// "node/name:status" of every copy, by node and name.
std::string Copies() {
  auto rows = db::Query("SELECT node, name, status FROM template_status ORDER BY node, name");
  std::vector<std::string> out;
  for (auto& r : rows->rows) out.push_back(r[0].Text() + "/" + r[1].Text() + ":" + r[2].Text());
  return base::Join(out, " ");
}

// "desc@node" of every task row, by id.
std::string Tasks() {
  auto rows = db::Query("SELECT description, node FROM tasks ORDER BY id");
  std::vector<std::string> out;
  for (auto& r : rows->rows) out.push_back(r[0].Text() + "@" + r[1].Text());
  return base::Join(out, ", ");
}

// Keeps only the queue's own lines, dropping per-task engine lines ("Task ", "Added"), and cuts
// each line at the marker so that whatever precedes it does not affect the assertions.
std::vector<std::string> Logged() {
  std::vector<std::string> out;
  for (auto& l : base::CapturedLog())
    if (l.find("Tasks Manager: ") != std::string::npos && l.find("Tasks Manager: Task ") == std::string::npos &&
        l.find("Tasks Manager: Added") == std::string::npos)
      out.push_back(l.substr(l.find("Tasks Manager: ")));
  return out;
}

// The database is shared by every test, so each test first empties the four tables it uses; the
// temporary directory holds the engine's task logs.
class QueueRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"DELETE FROM nodes", "DELETE FROM tasks", "DELETE FROM templates", "DELETE FROM template_status"})
      ASSERT_TRUE(db::Exec(t));
    char tmpl[] = "/tmp/tplqueue.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    m_.reset();
    base::CaptureLog(false);
    fs::remove_all(dir_);
  }
  // An engine whose tasks start and never end.
  Manager& Make(std::string mirror = "https://mirror.example") {
    Options o;
    o.log_dir = dir_ + "/tasks";
    o.idle_pass = 1h;
    o.clock = [] { return kNow; };
    // Tasks never run, so no completion hook fires and every started copy stays 'downloading'.
    o.run_task = [](Manager&, std::shared_ptr<Task>) {};
    o.templates.mirror = [mirror] { return mirror; };
    // The engine pauses this long between re-verification batches, which makes the batch
    // boundaries measurable.
    o.templates.reverify_pause = pause_;
    m_ = std::make_unique<Manager>(o);
    // Records when each task_new event for the tasks feed arrives, with its description. It runs
    // under mu_ because the events can come from another thread than the test's.
    m_->SetBroadcast(
        [this](const std::string& e, const boost::json::value& d, const std::string& f, const acl::EventSubject&) {
          if (e != "task_new" || f != "tasks") return;
          std::lock_guard lock(mu_);
          news_.emplace_back(std::chrono::steady_clock::now(), std::string(d.at("desc").as_string()));
        });
    EXPECT_TRUE(m_->Start());
    return *m_;
  }

  std::string dir_;
  // Long enough for a batch pause to stand clearly apart from the spacing between tasks in one
  // batch.
  std::chrono::milliseconds pause_{800};
  std::unique_ptr<Manager> m_;
  std::mutex mu_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> news_;
};

// Queue order by created_at descending: n1/A, n1/B, n2/A, n3/B, n3/A, n4/A, n5/A, n3/C, n3/Z; n2/B
// is 'failed' and never read. n1/B and n3/A find their node busy, and n2/A finds pool p busy
// through n1.
TEST_F(QueueRulesTest, OneDownloadPerNodeAndPool) {
  ASSERT_TRUE(db::Exec(
      "INSERT INTO nodes (hostname, pool, diskpaths, reload_speed) VALUES "
      "('n1', 'p', 'lvmthin:vg0', 0), ('n2', 'p', 'lvmthin:vg0', 0), ('n3', '', 'lvmthin:vg0', 25), "
      "('n4', '', 'lvm:vg0, lvmthin:vg1', 0)"));
  ASSERT_TRUE(db::Exec("INSERT INTO templates (name, arch, settings) VALUES ('A', 'x86_64', ?), ('B', 'x86_64', ?), "
                       "('C', 'x86_64', 'not json')",
                       Settings(10 << 20), Settings(20 << 20)));
  ASSERT_TRUE(db::Exec(
      "INSERT INTO template_status (node, name, arch, status, created_at) VALUES "
      "('n1', 'A', 'x86_64', 'queued', 50), ('n1', 'B', 'x86_64', 'queued', 40), ('n2', 'A', 'x86_64', 'queued', 30), "
      "('n3', 'B', 'x86_64', 'queued', 20), ('n3', 'A', 'x86_64', 'queued', 10), ('n4', 'A', 'x86_64', 'queued', 5), "
      "('n5', 'A', 'x86_64', 'queued', 4), ('n3', 'C', 'x86_64', 'queued', 3), ('n3', 'Z', 'x86_64', 'queued', 2), "
      "('n2', 'B', 'x86_64', 'failed', 60)"));
  auto& m = Make();
  base::CaptureLog(true);

  // Newest first: n1 takes A, which also holds n2 (same pool); n3 (no pool)
  // takes B; n4 has no thin group.
  m.ProcessTemplateQueue();
  EXPECT_EQ(Tasks(), "Template Download A@n1, Template Download B@n3");
  EXPECT_EQ(Copies(),
            "n1/A:downloading n1/B:queued n2/A:queued n2/B:failed n3/A:queued n3/B:downloading n3/C:queued n3/Z:queued "
            "n4/A:queued n5/A:queued");
  // n4 logs "Starting" before its script comes back empty. The three failures are logged even
  // though n3 is busy, because the lookups and the decode come before the busy check.
  EXPECT_THAT(Logged(), ::testing::ElementsAre(
                            "Tasks Manager: Starting template A (x86_64) on n1",
                            "Tasks Manager: Starting template B (x86_64) on n3",
                            "Tasks Manager: Starting template A (x86_64) on n4",
                            "Tasks Manager: Failed to find server n5 - sql: no rows in result set",
                            "Tasks Manager: Failed to JSON decode template settings - syntax error",
                            "Tasks Manager: Failed to find template Z (x86_64) - sql: no rows in result set"));

  // The scripts the engine got: the node's rate limit, the template's size.
  auto row = db::Query("SELECT cmd FROM tasks WHERE node = 'n3'");
  ASSERT_TRUE(row && row->rows.size() == 1);
  // 20 << 20 bytes gives 20 MiB, n3's reload_speed gives the rate 25, and vg0 is the only thin
  // group. With no checksum the sha argument is left empty.
  EXPECT_EQ(row->rows[0][0].Text(),
            BuildTemplateDownloadCmd("https://mirror.example", "x86_64", "B.lzo", "tpl_B_2024-03-01", 20, 25, {"vg0"}));

  // Nothing more while both run; the node without a thin group is tried again.
  m.ProcessTemplateQueue();
  EXPECT_EQ(Tasks(), "Template Download A@n1, Template Download B@n3");
  EXPECT_THAT(Logged(), ::testing::Contains("Tasks Manager: Starting template A (x86_64) on n4"));

  // n1's download ends: its older copy goes next, n2 still waits for the pool.
  ASSERT_TRUE(db::Exec("UPDATE template_status SET status = 'complete' WHERE node = 'n1' AND name = 'A'"));
  m.ProcessTemplateQueue();
  EXPECT_EQ(Tasks(), "Template Download A@n1, Template Download B@n3, Template Download B@n1");
  EXPECT_THAT(Copies(), HasSubstr("n1/B:downloading n2/A:queued"));
}

TEST_F(QueueRulesTest, NothingStartsWithoutMirrorOrEngine) {
  ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname, diskpaths) VALUES ('n1', 'lvmthin:vg0')"));
  ASSERT_TRUE(db::Exec("INSERT INTO templates (name, arch, settings) VALUES ('A', 'x86_64', ?)", Settings(1 << 20)));
  ASSERT_TRUE(db::Exec("INSERT INTO template_status (node, name, arch, status) VALUES ('n1', 'A', 'x86_64', 'queued')"));
  // An empty mirror ends the pass before any lookup; the count in the log is the number of queued
  // rows.
  auto& m = Make("");
  base::CaptureLog(true);
  m.ProcessTemplateQueue();
  EXPECT_THAT(Logged(), ::testing::ElementsAre(
                            "Tasks Manager: template mirror not set (template_mirror), 1 template(s) stay queued"));
  m.Stop();
  // Replacing m_ destroys the first engine before the second one is made.
  auto& stopped = Make();
  stopped.Stop();
  stopped.ProcessTemplateQueue();  // would wait for ever on a stopped engine
  EXPECT_EQ(Tasks(), "");
  EXPECT_EQ(Copies(), "n1/A:queued");
}

// Twelve complete copies, ten on n1 and two on n3, which has no nodes row; verified_ok alternates
// NULL and 0, and both are selected. On n2, 'bad' is selected while t00 (verified_ok = 1) and t01
// (queued) are not, giving 13 found and 12 spawned.
TEST_F(QueueRulesTest, ReVerifyMarksThenSpawnsInBatches) {
  ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname, diskpaths) VALUES ('n1', 'lvmthin:vg0'), ('n2', '')"));
  ASSERT_TRUE(db::WithTx([](db::Tx& tx) -> base::Status {
    for (int i = 0; i < 12; ++i) {
      std::string name = fmt::format("t{:02}", i);
      if (auto r = tx.Exec("INSERT INTO templates (name, arch, settings) VALUES (?, 'x86_64', ?)", name,
                           Settings(8 << 20));
          !r)
        return base::Fail(r.error());
      // n1 and n3 (not a node: its diskpaths fail to load) share the copies.
      if (auto r = tx.Exec("INSERT INTO template_status (node, name, arch, status, verified_ok) VALUES (?, ?, "
                           "'x86_64', 'complete', ?)",
                           i < 10 ? "n1" : "n3", name, i % 2 ? db::Value(0) : db::Value(nullptr));
          !r)
        return base::Fail(r.error());
    }
    return base::Ok();
  }));
  ASSERT_TRUE(db::Exec("INSERT INTO templates (name, arch, settings) VALUES ('bad', 'x86_64', '{')"));
  ASSERT_TRUE(db::Exec(
      "INSERT INTO template_status (node, name, arch, status, verified_ok, verified_by, verified_at) VALUES "
      "('n2', 'bad', 'x86_64', 'complete', NULL, NULL, NULL), ('n2', 't00', 'x86_64', 'complete', 1, 'system', 7), "
      "('n2', 't01', 'x86_64', 'queued', NULL, NULL, NULL)"));
  auto& m = Make();
  base::CaptureLog(true);
  m.ReVerifyTemplates();

  EXPECT_THAT(Logged(), ::testing::ElementsAre("Tasks Manager: ReVerifyTemplates: found 13 templates to verify",
                                               "Tasks Manager: ReVerifyTemplates load diskpaths for n3: sql: no rows "
                                               "in result set",
                                               "Tasks Manager: ReVerifyTemplates load diskpaths for n3: sql: no rows "
                                               "in result set",
                                               "Tasks Manager: ReVerifyTemplates: spawned 12 verification tasks"));
  // Every selected copy was marked, the bad one too; the others were not.
  auto marks = db::Query(
      "SELECT node || '/' || name || ':' || IFNULL(verified_ok, 'null') || ',' || IFNULL(verified_by, 'null') || ',' "
      "|| IFNULL(verified_at, 'null') FROM template_status WHERE node = 'n2' ORDER BY name");
  std::vector<std::string> got;
  for (auto& r : marks->rows) got.push_back(r[0].Text());
  // 'bad' was marked even though its settings failed to decode; t00 keeps its earlier mark and t01
  // is untouched.
  EXPECT_EQ(base::Join(got, " "), fmt::format("n2/bad:0,reverify,{} n2/t00:1,system,7 n2/t01:null,null,null", kNow));
  EXPECT_EQ(db::Get<int64_t>("SELECT COUNT(*) FROM template_status WHERE verified_by = 'reverify' AND verified_ok = 0 "
                             "AND verified_at = ?",
                             kNow)
                .value_or(-1),
            13);

  // 12 tasks in node then name order, in batches of 5, 5 and 2 with a pause
  // between batches. The last event may follow the engine's answer.
  support::WaitUntil([&] {
    std::lock_guard lock(mu_);
    return news_.size() >= 12;
  });
  std::lock_guard lock(mu_);
  ASSERT_EQ(news_.size(), 12u);
  EXPECT_EQ(news_[0].second, "ReVerify Template t00");
  EXPECT_EQ(news_[11].second, "ReVerify Template t11");
  std::vector<size_t> gaps;
  for (size_t i = 1; i < news_.size(); ++i)
    if (news_[i].first - news_[i - 1].first >= pause_ * 9 / 10) gaps.push_back(i);
  EXPECT_EQ(gaps, (std::vector<size_t>{5, 10}));

  // The scripts: the node's groups, and none for the unknown node.
  auto cmd = db::Get<std::string>("SELECT cmd FROM tasks WHERE description = 'ReVerify Template t11'");
  ASSERT_TRUE(cmd);
  // n3 has no nodes row, so its script is the one built from empty diskpaths.
  EXPECT_EQ(*cmd, BuildReVerifyCmd("t11", "n3", "tpl_t11_2024-03-01", "", 8) + ReVerifyStageLine("t11"));
  cmd = db::Get<std::string>("SELECT cmd FROM tasks WHERE description = 'ReVerify Template t03'");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, BuildReVerifyCmd("t03", "n1", "tpl_t03_2024-03-01", "lvmthin:vg0", 8) + ReVerifyStageLine("t03"));
}

// Whole downloads through the engine's runner on a private sshd node.
class QueueNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, body] : testing::LvmStandIns()) ASSERT_TRUE(node_.AddStandIn(name, body));
    ASSERT_TRUE(node_.Start());
    fs::create_directories(node_.StateDir() + "/dev/vg0");
    fs::create_directories(node_.StateDir() + "/dev/vg1");
    char tmpl[] = "/tmp/tplnode.XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/mirror/x86_64");
    image_ = testing::PatternImage(12);
    ASSERT_TRUE(testing::WriteLzo(dir_ + "/mirror/x86_64/Debian-12.lzo", image_));
    sum_ = base::HexEncode(crypto::Sha256(*base::ReadFile(dir_ + "/mirror/x86_64/Debian-12.lzo")));
    mirror_ = std::make_unique<testing::Mirror>(dir_ + "/mirror");
    ASSERT_TRUE(mirror_->Start());

    for (const char* t : {"DELETE FROM nodes", "DELETE FROM tasks", "DELETE FROM templates",
                          "DELETE FROM template_status", "DELETE FROM ssh_host_keys"})
      ASSERT_TRUE(db::Exec(t));
    auto sealed = services::Encrypt(node_.PrivateKeyPEM(), kNodeKey);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(db::Exec(
        "INSERT INTO nodes (hostname, ssh_user, ip_address_public, ssh_port, ssh_privatekey, diskpaths, reload_speed) "
        "VALUES ('node1', ?, ?, ?, ?, 'lvmthin:vg0,lvmthin:vg1', 100)",
        node_.User(), node_.Address(), std::to_string(node_.Port()), *sealed));
  }
  void TearDown() override {
    // The queue goes before the engine, as the queue's contract requires, and the mirror goes
    // last.
    queue_.reset();
    m_.reset();
    mirror_.reset();
    fs::remove_all(dir_);
  }
  Manager& Make() {
    Options o = testing::TestOptions(dir_ + "/tasks");
    o.templates.mirror = [base = mirror_->Base()] { return base; };
    o.templates.dev_dir = node_.StateDir() + "/dev";
    m_ = std::make_unique<Manager>(o);
    EXPECT_TRUE(m_->Start());
    // Uses the default pass, so each wake-up runs the real ProcessTemplateQueue.
    queue_ = std::make_unique<TemplateQueue>(*m_);
    queue_->Start();
    return *m_;
  }
  // Waits until the query gives want (or 30 s pass); returns what it gave.
  std::string WaitFor(const std::string& sql, const std::string& want) {
    std::string got;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      auto v = db::Get<std::string>(sql);
      // A failed query is shown in angle brackets, so a mismatch prints the error instead of an
      // empty value.
      got = v ? *v : "<" + v.error().message() + ">";
      if (got == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return got;
  }
  // The engine's log for a task is the file named by the task id under the log dir.
  std::string TaskLog(const std::string& desc) {
    auto id = db::Get<int64_t>("SELECT id FROM tasks WHERE description = ?", desc);
    if (!id) return "<no task>";
    return base::ReadFile(dir_ + "/tasks/" + std::to_string(*id)).value_or("<no log>");
  }

  harness::TestNode node_;
  std::string dir_, image_, sum_;
  std::unique_ptr<testing::Mirror> mirror_;
  std::unique_ptr<Manager> m_;
  std::unique_ptr<TemplateQueue> queue_;
};

TEST_F(QueueNodeTest, QueuedDownloadsRunOneAfterTheOther) {
  // TemplateSafeName turns "Debian 12" into Debian-12 in the volume name.
  const std::string vol = "tpl_Debian-12_2024-03-01";
  ASSERT_TRUE(db::Exec("INSERT INTO templates (name, arch, settings) VALUES ('Debian 12', 'x86_64', ?), "
                       "('Broken', 'x86_64', ?)",
                       Settings(12 << 20, sum_), Settings(12 << 20)));
  ASSERT_TRUE(db::Exec("INSERT INTO template_status (node, name, arch, status, created_at) VALUES "
                       "('node1', 'Debian 12', 'x86_64', 'queued', 20), ('node1', 'Broken', 'x86_64', 'queued', 10)"));
  auto& m = Make();
  // Wakes the queue thread for its first pass; later passes come from completion wake-ups.
  m.TriggerTemplateDownload();

  // The newer copy first; its completion wakes the queue for the older one,
  // which the mirror lacks: that one goes back to the queue, unconfirmed.
  const std::string state =
      "SELECT group_concat(name || ':' || status || ':' || IFNULL(verified_ok, 'null') || ':' || "
      "IFNULL(verified_by, 'null'), ' ') FROM (SELECT * FROM template_status ORDER BY name)";
  EXPECT_EQ(WaitFor("SELECT status FROM template_status WHERE name = 'Debian 12'", "complete"), "complete");
  EXPECT_EQ(WaitFor("SELECT group_concat(description || ':' || status, ', ') FROM (SELECT * FROM tasks ORDER BY id)",
                    "Template Download Debian 12:Complete, Template Download Broken:Failed"),
            "Template Download Debian 12:Complete, Template Download Broken:Failed");
  EXPECT_EQ(WaitFor(state, "Broken:queued:0:system Debian 12:complete:1:system"),
            "Broken:queued:0:system Debian 12:complete:1:system");

  // Both groups hold the image.
  EXPECT_TRUE(base::ReadFile(node_.StateDir() + "/dev/vg0/" + vol).value_or("") == image_);
  EXPECT_TRUE(base::ReadFile(node_.StateDir() + "/dev/vg1/" + vol).value_or("") == image_);
  std::string log = TaskLog("Template Download Debian 12");
  const std::string dev = node_.StateDir() + "/dev";
  // 12582912 is 12 << 20, the size from the settings. The first group gets the full checks, a
  // pattern image has no filesystem signature, and the second group only gets the copy size check.
  EXPECT_THAT(log, HasSubstr("VERIFIED: LV " + dev + "/vg0/" + vol + " ok (size=12582912, no fs sig)\n"));
  EXPECT_THAT(log, HasSubstr("VERIFIED: LV " + dev + "/vg1/" + vol + " copy ok (12582912 bytes)\n"));
  EXPECT_THAT(TaskLog("Template Download Broken"), HasSubstr("Template file not found on mirror\n"));

  // Re-verification of the unconfirmed copy: the verify hook confirms it.
  ASSERT_TRUE(db::Exec("UPDATE template_status SET verified_ok = NULL WHERE name = 'Debian 12'"));
  m.ReVerifyTemplates();
  EXPECT_EQ(WaitFor("SELECT status || ':' || verified_ok || ':' || verified_by FROM template_status "
                    "WHERE name = 'Debian 12'",
                    "complete:1:admin"),
            "complete:1:admin");
  log = TaskLog("ReVerify Template Debian 12");
  EXPECT_THAT(log, HasSubstr("VERIFIED: LV " + dev + "/vg0/" + vol + " ok (size=12582912, no fs sig)\n"));
  // The stage header that ReVerifyStageLine appends after the checks, with its colour escapes.
  EXPECT_THAT(log, HasSubstr("\x1b[94mTavrinx\x1b[0m> ReVerify Debian 12\n"));
}

}  // namespace
}  // namespace tasks
