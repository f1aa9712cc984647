// The dashboard routes as the web application meets them: the panel's router
// with its real route table on a loopback server, curl as the browser, the
// test installation's database and a metrics store in a folder of its own.
#include "panel/handlers/apiv1/dashboard_routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/route_fixture_test.h"
#include "panel/services/dashboard/dashboard.h"
#include "panel/services/stats/store.h"
#include "pkg/base/time.h"
#include "tests/support/support.h"

namespace apiv1 {
namespace {

// Each test starts with no nodes, containers, backup metrics or action log rows, plus an admin
// "root" and a user "plain".
class DashboardRoutesTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Env().Configure());
    ASSERT_NO_FATAL_FAILURE(Env().Reset());
    for (const char* t :
         {"DELETE FROM nodes", "DELETE FROM containers", "DELETE FROM backup_metrics", "DELETE FROM logs_vmaction"})
      ASSERT_TRUE(db::Exec(t));
    ASSERT_TRUE(
        db::Exec("INSERT INTO users (username, level, can_create_resources, login_status, email) VALUES "
                 "('root', 'admin', 0, 'active', ''), ('plain', 'user', 0, 'active', '')"));
    StartPanel();
  }
  // The global metrics store is cleared so a store opened by one test does not answer the next.
  void TearDown() override {
    stats::SetGlobalStore(nullptr);
    RouteTest::TearDown();
  }

  // Sends the request through curl with the chosen method and, unless user is empty, that
  // account's sign-in arguments. It returns the status and body as one text.
  std::string Call(const std::string& path, const std::string& user = "root", const std::string& method = "GET") {
    std::vector<std::string> args = {"-X", method};
    if (!user.empty())
      for (auto& a : As(user)) args.push_back(a);
    return Got(panel_->Get(path, args));
  }
  // Records a failure for anything but 200 and then returns null, so callers can stop on a
  // non-object value.
  boost::json::value Data(const std::string& path, const std::string& user = "root") {
    std::string got = Call(path, user);
    EXPECT_EQ(got.substr(0, 4), "200 ") << path << ": " << got;
    if (got.substr(0, 4) != "200 ") return nullptr;
    return boost::json::parse(got.substr(4)).as_object()["data"];
  }
};

// Sign-in, method and administrator refusals come from the route table. The 400s come from the
// routes and the service. Each case compares the whole status and envelope text.
TEST_F(DashboardRoutesTest, GuardsAndErrors) {
  CallCase cases[] = {
      {"GET", "/api/v1/dashboard/summary", "", AuthRequired()},
      {"POST", "/api/v1/dashboard/summary", "plain", NotAllowed()},
      {"GET", "/api/v1/dashboard/graph?type=cpu", "", AuthRequired()},
      {"GET", "/api/v1/dashboard/graph?type=cpu", "plain", AdminOnly()},
      {"GET", "/api/v1/dashboard/backup-graph", "plain", AdminOnly()},
      {"GET", "/api/v1/dashboard/audit-log", "plain", AdminOnly()},
      {"DELETE", "/api/v1/dashboard/audit-log", "root", NotAllowed()},
      {"GET", "/api/v1/dashboard/graph", "root", Error(400, "invalid_graph_type", "type is required")},
      {"GET", "/api/v1/dashboard/graph?type=%20", "root", Error(400, "invalid_graph_type", "type is required")},
      {"GET", "/api/v1/dashboard/graph?type=gpu", "root", Error(400, "invalid_graph", R"(invalid graph type \"gpu\")")},
      {"GET", "/api/v1/dashboard/graph?type=cpu&time=2d", "root",
       Error(400, "invalid_graph", R"(invalid time range \"2d\")")},
      {"GET", "/api/v1/dashboard/graph?type=cpu&scope=vm", "root",
       Error(400, "invalid_scope", R"(scope must be empty or \"container\")")},
      {"GET", "/api/v1/dashboard/backup-graph?time=30d", "root", Error(400, "invalid_graph_type", "type is required")},
      {"GET", "/api/v1/dashboard/backup-graph?type=backup_x", "root",
       Error(400, "invalid_graph", R"(invalid backup graph type \"backup_x\")")},
      {"GET", "/api/v1/dashboard/backup-graph?type=backup_bw&time=1y", "root",
       Error(400, "invalid_graph", R"(invalid time range \"1y\")")},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.path, c.user, c.method), c.want) << c.method << " " << c.path;
}

// The summary is open to a non-admin account: 2 nodes, 3 VMs, the fixture's 2 accounts and 1
// container.
TEST_F(DashboardRoutesTest, SummaryCountsForAnyAccount) {
  ASSERT_TRUE(db::Exec("INSERT INTO nodes (id, hostname) VALUES (5, 'n1'), (6, 'n2')"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO vm (username, node, owner) VALUES ('a', 'n1', 'root'), ('b', 'n1', 'root'), "
               "('c', 'n2', 'root')"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO containers (container_id, node_id, user_id, name, incus_name) VALUES "
               "(7, 5, (SELECT id FROM users WHERE username = 'root'), 'shop', 'u1-shop')"));
  EXPECT_EQ(boost::json::serialize(Data("/api/v1/dashboard/summary", "plain")),
            R"({"servers":2,"vms":3,"users":2,"containers":1})");
}

TEST_F(DashboardRoutesTest, GraphsOfTheClusterAndOfAnOwner) {
  // No store open: the series are there, without points.
  EXPECT_EQ(boost::json::serialize(Data("/api/v1/dashboard/graph?type=bw")),
            R"({"type":"bw","time_range":"24h","series":[{"label":"Download","points":[]},)"
            R"({"label":"Upload","points":[]}]})");

  support::TempDir dir;
  stats::StoreConfig c;
  c.DataDir = dir.Path();
  auto store = stats::NewFileStore(&c);
  ASSERT_TRUE(store) << store.error().message();
  stats::SetGlobalStore(*store);
  // One five-minute bucket two hours back is written to the cold tier: 600 for the cluster and 300
  // for owner alice. The graph then shows 200 and 100 for them.
  int64_t bucket = (base::UnixNow() - 7200) / 300 * 300;
  for (auto [scope, name, v] : {std::tuple{stats::Scope::kCluster, "", 600}, {stats::Scope::kOwners, "alice", 300}}) {
    ASSERT_TRUE((*store)->AllocateEntity(scope, name));
    ASSERT_TRUE((*store)->WriteSlotToTier(scope, name, stats::Metric::kCPU, stats::Tier::kCold, bucket, v));
  }
  // The value of the bucket two hours ago, and that no other carries one.
  auto cpu = [&](const std::string& query) {
    auto d = Data("/api/v1/dashboard/graph?type=cpu" + query);
    std::string out = std::string(d.at("time_range").as_string()) + ":";
    for (const auto& p : d.at("series").at(0).at("points").as_array())
      if (p.at("v").to_number<double>() != 0)
        out += fmt::format(" {}@{}", p.at("v").to_number<double>(),
                           p.at("t").as_string() == base::FormatUTC(bucket, "%Y-%m-%dT%H:%M:%SZ") ? "bucket" : "?");
    return out;
  };
  EXPECT_EQ(cpu(""), "24h: 200@bucket");
  EXPECT_EQ(cpu("&owner=alice&time=3h"), "3h: 100@bucket");
  // A one-hour range does not reach back to a bucket two hours old.
  EXPECT_EQ(cpu("&owner=alice&time=1h"), "1h:");
  // scope=container drops the owner, so the cluster's value is shown.
  EXPECT_EQ(cpu("&owner=alice&scope=container"), "24h: 200@bucket");  // the cluster's
  EXPECT_EQ(cpu("&scope=%20container%20"), "24h: 200@bucket");
}

TEST_F(DashboardRoutesTest, BackupGraphsAverageEachUTCDay) {
  // today is the start of the current UTC day, so each row falls on a known day.
  int64_t today = base::UnixNow() / 86400 * 86400;
  struct Row {
    int64_t time;
    const char* server;
    int64_t read, upload, iops;
  } rows[] = {
      {today - 86400 + 60, "n1", 1048576 * 10, 1048576 * 2, 300},
      {today - 86400 + 7200, "n1", 1048576 * 20, 1048576, 100},
      {today - 86400 + 9000, "n2", 1048576 * 60, 0, 50},
      {today + 10, "n2", 3 * 1048576 / 4, 0, 7},
      {today - 40 * 86400, "n1", 1048576 * 999, 0, 1},  // older than the default range
  };
  for (const auto& r : rows)
    ASSERT_TRUE(
        db::Exec("INSERT INTO backup_metrics (\"time\", server, owner, backup_type, disk_read_bps, "
                 "s3_upload_bps, disk_read_iops) VALUES (?, ?, 'root', 'full', ?, ?, ?)",
                 r.time, r.server, r.read, r.upload, r.iops));
  std::string yesterday = base::FormatUTC(today - 86400, "%Y-%m-%dT%H:%M:%SZ");
  std::string now = base::FormatUTC(today, "%Y-%m-%dT%H:%M:%SZ");
  // Yesterday's disk reads average across all nodes: (10+20+60)/3 = 30 MB/s. Uploads average
  // (2+1+0)/3 = 1. Today's single row gives 0.75, and the 40-day-old row falls outside the default
  // 30 days.
  EXPECT_EQ(boost::json::serialize(Data("/api/v1/dashboard/backup-graph?type=backup_bw")),
            R"({"type":"backup_bw","time_range":"30d","suffix":" MB/s","series":[{"label":"Disk Read","points":[)"
            R"({"t":")" +
                yesterday + R"(","v":30},{"t":")" + now + R"(","v":7.5E-1}]},)" +
                R"({"label":"S3 Upload","points":[{"t":")" + yesterday + R"(","v":1},{"t":")" + now +
                R"(","v":0}]}]})");
  // For node n1 alone over 7 days, yesterday's IOPS average (300+100)/2 = 200.
  EXPECT_EQ(boost::json::serialize(Data("/api/v1/dashboard/backup-graph?type=backup_iops&node=n1&time=7d")),
            R"({"type":"backup_iops","time_range":"7d","server":"n1","suffix":" IOPS","series":[)"
            R"({"label":"Disk Read IOPS","points":[{"t":")" +
                yesterday + R"(","v":200}]}]})");
  // An unknown node still returns every series, with no points, and echoes the server.
  EXPECT_EQ(boost::json::serialize(Data("/api/v1/dashboard/backup-graph?type=backup_bw&node=n9")),
            R"({"type":"backup_bw","time_range":"30d","server":"n9","suffix":" MB/s","series":[)"
            R"({"label":"Disk Read","points":[]},{"label":"S3 Upload","points":[]}]})");
}

// The 130 rows get ids 1 to 130, and pages run from the highest id down.
TEST_F(DashboardRoutesTest, AuditLogPages) {
  for (int i = 1; i <= 130; ++i)
    ASSERT_TRUE(db::Exec("INSERT INTO logs_vmaction (date, username, object, action) VALUES (?, 'root', ?, ?)",
                         1702944000 + i, i % 2 ? "web01" : "", i % 3 ? "Reboot" : ""));
  struct Case {
    const char* query;
    size_t rows;
    int64_t firstID;
  } cases[] = {
      {"", 20, 130},           {"?limit=500", 100, 130},       {"?limit=0", 20, 130},
      {"?limit=abc", 20, 130}, {"?limit=5&offset=10", 5, 120}, {"?limit=5&offset=-3", 5, 130},
      {"?offset=x", 20, 130},  {"?offset=200", 0, 0},
  };
  for (const auto& c : cases) {
    auto d = Data(std::string("/api/v1/dashboard/audit-log") + c.query);
    ASSERT_TRUE(d.is_object()) << c.query;
    EXPECT_EQ(d.at("total").as_int64(), 130) << c.query;
    const auto& rows = d.at("rows").as_array();
    EXPECT_EQ(rows.size(), c.rows) << c.query;
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].at("id").as_int64(), c.firstID) << c.query;
    }
  }
}

// What each row shows, and the filters other views pass.
TEST_F(DashboardRoutesTest, AuditLogRowsAndFilters) {
  // Row 4 has the earliest date but is listed first, so order follows id, not date.
  ASSERT_TRUE(
      db::Exec("INSERT INTO logs_vmaction (id, date, username, object, action, task_id) VALUES "
               "(1, 100, 'root', 'web01', 'Reboot', 9), (2, 200, 'root', '', 'Login failed', NULL), "
               "(3, 300, 'res', 'web02', '', NULL), (4, 0, 'res', 'web01', 'IPv4 added', NULL)"));
  auto page = dashboard::ListAuditLog(10, 0);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->rows.size(), 4u);
  std::vector<std::string> desc;
  for (const auto& e : page->rows) desc.push_back(e.desc);
  // desc joins the action and the object with a space, leaving out whichever is empty.
  EXPECT_EQ(desc, (std::vector<std::string>{"IPv4 added web01", "web02", "Login failed", "Reboot web01"}));
  EXPECT_EQ(page->rows[3].task_id, 9);
  EXPECT_FALSE(page->rows[2].task_id);
  auto json = boost::json::serialize(dashboard::ToJSON(*page));
  // A date of 0 is written as "0001-01-01T00:00:00Z".
  EXPECT_NE(json.find(R"("id":4,"time":"0001-01-01T00:00:00Z","username":"res","action":"IPv4 added",)"
                      R"("object":"web01","desc":"IPv4 added web01"})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("desc":"Reboot web01","task_id":9})"), std::string::npos) << json;

  struct Case {
    dashboard::AuditLogFilter filter;
    std::vector<int64_t> ids;
  } cases[] = {
      {{.object = "web01", .from = std::nullopt, .to = std::nullopt, .action = ""}, {4, 1}},
      {{.object = "", .from = 150, .to = 300, .action = ""}, {3, 2}},
      {{.object = "", .from = std::nullopt, .to = 100, .action = ""}, {4, 1}},
      {{.object = "", .from = std::nullopt, .to = std::nullopt, .action = "REBOOT"}, {1}},
      {{.object = "", .from = std::nullopt, .to = std::nullopt, .action = "%"}, {}},  // a character, not a pattern
      {{.object = "", .from = std::nullopt, .to = std::nullopt, .action = "v4_"}, {}},
      {{.object = "web01", .from = 50, .to = std::nullopt, .action = "boo"}, {1}},
  };
  for (const auto& c : cases) {
    auto p = dashboard::ListAuditLog(10, 0, c.filter);
    ASSERT_TRUE(p) << p.error().message();
    std::vector<int64_t> ids;
    for (const auto& e : p->rows) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids) << c.filter.object << " " << c.filter.action;
    // total counts only the rows that pass the filter.
    EXPECT_EQ(p->total, int64_t(c.ids.size()));
  }
}

}  // namespace
}  // namespace apiv1
