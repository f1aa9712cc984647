// The log and syslog routes as the web application meets them: the panel's
// router with its real route table on a loopback server, curl as the
// browser, and the test installation's database.
#include "panel/handlers/apiv1/log_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/route_fixture_test.h"
#include "pkg/base/time.h"

namespace apiv1 {
namespace {

class LogRoutesTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Env().Configure());
    ASSERT_NO_FATAL_FAILURE(Env().Reset());
    for (const char* t : {"DELETE FROM syslog", "DELETE FROM tasks", "DELETE FROM logs_login", "DELETE FROM alerts",
                          "DELETE FROM nodes"})
      ASSERT_TRUE(db::Exec(t));
    ASSERT_TRUE(db::Exec("INSERT INTO users (username, level, can_create_resources, login_status, email) VALUES "
                         "('root', 'admin', 0, 'active', ''), ('plain', 'user', 0, 'active', '')"));
    StartPanel();
  }

  std::string Call(const std::string& method, const std::string& path, const std::string& user = "root") {
    std::vector<std::string> args = {"-X", method};
    if (!user.empty())
      for (auto& a : As(user)) args.push_back(a);
    return Got(panel_->Get(path, args));
  }
  // The data of a successful answer.
  boost::json::value Data(const std::string& path, const std::string& method = "GET") {
    std::string got = Call(method, path);
    EXPECT_EQ(got.substr(0, 4), "200 ") << path << ": " << got;
    auto v = boost::json::parse(got.substr(4));
    return v.as_object()["data"];
  }

  static void Syslog(int64_t age, const std::string& host, const std::string& subsystem, int severity,
                     const std::string& message) {
    ASSERT_TRUE(db::Exec("INSERT INTO syslog (\"time\", server_id, hostname, facility, severity, app_name, proc_id, "
                         "message, subsystem) VALUES (?, 1, ?, 3, ?, 'app', '7', ?, ?)",
                         base::UnixNow() - age, host, severity, message, subsystem));
  }
  // The messages of a syslog listing, newest first, and its total.
  std::string Messages(const std::string& query) {
    auto d = Data("/api/v1/logs?type=syslog" + query);
    std::string out;
    for (const auto& row : d.at("rows").as_array()) out += std::string(row.at("extra").at("message").as_string()) + ",";
    return out + " total " + std::to_string(d.at("total").as_int64());
  }
};

TEST_F(LogRoutesTest, GuardsMethodsAndPaths) {
  CallCase cases[] = {
      {"GET", "/api/v1/logs?type=task", "", AuthRequired()},
      {"GET", "/api/v1/logs?type=task", "plain", AdminOnly()},
      {"POST", "/api/v1/logs?type=task", "root", NotAllowed()},
      {"GET", "/api/v1/logs", "root", Error(400, "invalid_input", "Missing or unknown type")},
      {"GET", "/api/v1/logs?type=%20%20", "root", Error(400, "invalid_input", "Missing or unknown type")},
      {"GET", "/api/v1/logs?type=audit", "root", Error(400, "invalid_input", "Missing or unknown type")},
      {"GET", "/api/v1/syslog/servers", "", AuthRequired()},
      {"GET", "/api/v1/syslog/unread", "plain", AdminOnly()},
      {"GET", "/api/v1/syslog/mark-seen", "root", NotAllowed()},
      {"POST", "/api/v1/syslog/servers", "root", NotAllowed()},
      {"GET", "/api/v1/syslog/servers/more", "root", Error(404, "not_found", "API route not found")},
      {"GET", "/api/v1/syslog/other", "root", Error(404, "not_found", "Unknown syslog action")},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.method, c.path, c.user), c.want) << c.method << " " << c.path;
}

TEST_F(LogRoutesTest, SyslogListingFiltersAndPages) {
  Syslog(30, "n1", "qemu", 3, "Disk 100% full");
  Syslog(20, "n1", "system", 6, "user_x logged in");
  Syslog(10, "n2", "kernel", 0, "Kernel PANIC");
  Syslog(604800 + 60, "n1", "qemu", 0, "ancient disk panic");
  struct Case {
    std::string query, want;
  } cases[] = {
      {"", "Kernel PANIC,user_x logged in,Disk 100% full, total 3"},
      {"&hostname=n1", "user_x logged in,Disk 100% full, total 2"},
      {"&hostname=n", " total 0"},
      {"&subsystem=qemu", "Disk 100% full, total 1"},
      {"&severity=3", "Kernel PANIC,Disk 100% full, total 2"},
      {"&severity=0", "Kernel PANIC,user_x logged in,Disk 100% full, total 3"},
      {"&severity=x", "Kernel PANIC,user_x logged in,Disk 100% full, total 3"},
      {"&search=PANIC", "Kernel PANIC, total 1"},  // the old one is outside the window
      {"&search=100%25", "Disk 100% full, total 1"},
      {"&search=r_x", "user_x logged in, total 1"},
      {"&search=d_s", "Disk 100% full, total 1"},  // "_" is any one character
      {"&limit=1&offset=1", "user_x logged in, total 3"},
      {"&limit=0", "Kernel PANIC,user_x logged in,Disk 100% full, total 3"},
      {"&offset=-4&limit=abc", "Kernel PANIC,user_x logged in,Disk 100% full, total 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(Messages(c.query), c.want) << c.query;

  // The type is read trimmed and in any case; times are UTC to the second.
  auto d = Data("/api/v1/logs?type=%20Syslog%20&limit=1");
  const auto& row = d.at("rows").at(0).as_object();
  EXPECT_EQ(row.at("id").as_int64(), 0);
  auto stored = db::Get<int64_t>("SELECT \"time\" FROM syslog WHERE message = 'Kernel PANIC'");
  ASSERT_TRUE(stored);
  EXPECT_EQ(row.at("time").as_string(), base::FormatUTC(*stored, "%Y-%m-%dT%H:%M:%SZ"));
  std::vector<std::string> keys;
  for (const auto& kv : row.at("extra").as_object()) keys.emplace_back(kv.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("server_id", "hostname", "facility", "severity", "app_name", "proc_id",
                                           "message", "subsystem"));
}

TEST_F(LogRoutesTest, OtherListingsGiveTheirRowsNewestFirst) {
  ASSERT_TRUE(db::Exec("INSERT INTO tasks (id, description, started, owner) VALUES (1, 'Starting VM', 1781524800, 'vm1'), "
                       "(2, 'Stopping VM', 0, 'vm1')"));
  auto tasks = Data("/api/v1/logs?type=task");
  const auto& task = tasks.at("rows").at(1).as_object();
  EXPECT_EQ(task.at("id"), 1);
  EXPECT_EQ(task.at("time"), "2026-06-15T12:00:00Z");
  EXPECT_EQ(task.at("extra").at("description"), "Starting VM");
  EXPECT_EQ(task.at("extra").at("owner"), "vm1");
  EXPECT_FALSE(task.at("extra").as_object().contains("started"));
  EXPECT_FALSE(task.at("extra").as_object().contains("id"));
  EXPECT_FALSE(tasks.at("rows").at(0).as_object().contains("time"));  // never started

  // Alerts name their node by host name, or by number once it is gone.
  auto node = db::Insert("nodes", {{"hostname", "n1"}});
  ASSERT_TRUE(node);
  ASSERT_TRUE(db::Exec("INSERT INTO alerts (node, created_at, message) VALUES (?, 1781524800, 'sda failing'), "
                       "(999, 1781524801, 'sdb failing')",
                       *node));
  auto alerts = Data("/api/v1/logs?type=alerts");
  EXPECT_EQ(alerts.at("rows").at(0).at("extra").at("node"), 999);
  EXPECT_EQ(alerts.at("rows").at(1).at("extra").at("node"), "n1");
  EXPECT_EQ(alerts.at("rows").at(1).at("time"), "2026-06-15T12:00:00Z");

  // No upper bound on the limit; 100 when none is given.
  for (int i = 0; i < 105; ++i) ASSERT_TRUE(db::Exec("INSERT INTO logs_login (date, username) VALUES (?, 'root')", i + 1));
  auto logins = Data("/api/v1/logs?type=login");
  EXPECT_EQ(logins.at("rows").as_array().size(), 100u);
  EXPECT_EQ(logins.at("total"), 105);
  EXPECT_EQ(logins.at("rows").at(0).at("time"), "1970-01-01T00:01:45Z");
  EXPECT_EQ(Data("/api/v1/logs?type=login&limit=100000").at("rows").as_array().size(), 105u);
  EXPECT_EQ(Data("/api/v1/logs?type=action").at("rows").as_array().size(), 0u);
}

TEST_F(LogRoutesTest, UnreadCountsSinceTheAccountsMark) {
  Syslog(90000, "n1", "system", 4, "two days ago... almost");
  Syslog(3600, "n1", "system", 4, "an hour ago");
  EXPECT_EQ(Call("GET", "/api/v1/syslog/unread"), "200 {\"data\":{\"unread\":1}}\n");
  EXPECT_EQ(Call("POST", "/api/v1/syslog/mark-seen"), "200 {\"data\":{\"status\":\"ok\"}}\n");
  auto mark = db::Get<int64_t>("SELECT last_seen_syslog FROM users WHERE username = 'root'");
  ASSERT_TRUE(mark);
  EXPECT_NEAR(static_cast<double>(*mark), static_cast<double>(base::UnixNow()), 60);
  EXPECT_EQ(Call("GET", "/api/v1/syslog/unread"), "200 {\"data\":{\"unread\":0}}\n");
  Syslog(-5, "n1", "system", 4, "just now");
  EXPECT_EQ(Call("GET", "/api/v1/syslog/unread"), "200 {\"data\":{\"unread\":1}}\n");
}

TEST_F(LogRoutesTest, SyslogServersAreEveryNodeByName) {
  EXPECT_EQ(Call("GET", "/api/v1/syslog/servers"), "200 {\"data\":{\"servers\":[]}}\n");
  for (const char* h : {"zeta", "alpha"}) ASSERT_TRUE(db::Insert("nodes", {{"hostname", h}}));
  EXPECT_EQ(Call("GET", "/api/v1/syslog/servers"),
            "200 {\"data\":{\"servers\":[{\"hostname\":\"alpha\"},{\"hostname\":\"zeta\"}]}}\n");
}

}  // namespace
}  // namespace apiv1
