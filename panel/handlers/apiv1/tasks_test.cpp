// The task routes through the real router and server on loopback, curl as
// the client: the listing's three access rules and paging, the log, and
// cancel with its refusals and its handling of tasks that end (or were
// never held by the engine) while the request runs.
#include "panel/handlers/apiv1/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/route_fixture_test.h"
#include "panel/services/tasks/manager.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "tests/support/support.h"

namespace apiv1 {
namespace {

using namespace std::chrono_literals;

class TaskRoutesTest : public testing::RouteTest {
 protected:
  static void SetUpTestSuite() { Env(); }
  void SetUp() override {
    Env().Configure();
    Env().Reset();
    for (const char* t : {"DELETE FROM tasks", "DELETE FROM containers", "DELETE FROM nodes"}) ASSERT_TRUE(db::Exec(t));
    ASSERT_TRUE(
        db::Exec("INSERT INTO users (username, level, can_create_resources, login_status) VALUES "
                 "('root', 'admin', 0, ''), ('res', 'reseller', 1, ''), ('plain', 'user', 0, ''), ('other', "
                 "'reseller', 1, '')"));
    ASSERT_TRUE(db::Exec("INSERT INTO vm (username, owner) VALUES ('vm1', 'res'), ('vm2', 'other')"));
    // id owner type admin status
    ASSERT_TRUE(
        db::Exec("INSERT INTO tasks (id, description, owner, task_type, admin, status, node) VALUES "
                 "(1, 'Starting VM', 'vm1', 'vm', 'res', 'Complete', 'node1'), "
                 "(2, 'Starting VM', 'vm2', 'vm', 'other', 'Complete', 'node1'), "
                 "(3, 'Create', 'res', 'ct', 'res', 'Complete', 'node1'), "
                 "(4, 'Pin CPU', 'node1', 'server', '', 'Complete', 'node1'), "
                 "(5, 'Create', 'plain', 'ct', 'plain', 'Failed', 'node1'), "
                 "(6, 'Stopping VM', 'vm1', 'vm', 'other', 'In Progress', 'node1')"));
    char tmpl[] = "/tmp/task-routes.XXXXXX";
    logs_ = mkdtemp(tmpl);
    sessions_.clear();
  }
  void TearDown() override {
    RouteTest::TearDown();
    std::filesystem::remove_all(logs_);
  }

  // A panel whose task routes use these options (the log folder is the test's).
  std::unique_ptr<Panel> Start(TaskRouteOptions o = {}) {
    o.log_dir = logs_;
    routes_ = DefaultRoutes();
    routes_.Replace("HandleTaskRoute",
                    [o](net::Request& r, net::ResponseWriter& w, Context& ctx) { HandleTaskRoute(r, w, ctx, o); });
    router::Options ro = PanelOptions();
    ro.api = &routes_;
    ro.endpoints = &endpoints_;
    return std::make_unique<Panel>(ro);
  }

  std::vector<std::string> As(const std::string& user) {
    if (user.empty()) return {};
    if (!sessions_.contains(user)) sessions_[user] = Session(user);
    return {"-b", "tavrinx_auth=" + sessions_[user]};
  }
  static std::vector<std::string> Post(std::vector<std::string> a) {
    a.insert(a.begin(), {"-X", "POST"});
    return a;
  }

  static boost::json::value Body(const Reply& r) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v;
  }
  // "id id id" of a listing, and its total.
  static std::string Ids(const Reply& r) {
    auto v = Body(r);
    std::vector<std::string> ids;
    for (const auto& row : v.at("data").at("rows").as_array()) ids.push_back(std::to_string(row.at("id").as_int64()));
    return base::Join(ids, " ") + " / " + std::to_string(v.at("data").at("total").as_int64());
  }
  static std::string Code(const Reply& r) {
    auto v = Body(r);
    return fmt::format("{} {} {}", r.status, std::string(v.at("error").at("code").as_string()),
                       std::string(v.at("error").at("message").as_string()));
  }
  struct Row {
    std::string status;
    int64_t finished = 0, percent = 0;
  };
  static Row RowOf(int64_t id) {
    auto rows = db::Query("SELECT status, finished, percent FROM tasks WHERE id = ?", id);
    EXPECT_TRUE(rows && rows->rows.size() == 1);
    return {rows->rows[0][0].Text(), rows->rows[0][1].Int(), rows->rows[0][2].Int()};
  }

  Routes routes_ = DefaultRoutes();
  router::Endpoints endpoints_;
  std::string logs_;
  std::map<std::string, std::string> sessions_;
};

TEST_F(TaskRoutesTest, ListingByAccount) {
  auto p = Start();
  EXPECT_EQ(Ids(p->Get("/api/v1/tasks", As("root"))), "6 5 4 3 2 1 / 6");
  EXPECT_EQ(Ids(p->Get("/api/v1/tasks/", As("root"))), "6 5 4 3 2 1 / 6");
  // The reseller: tasks of his VMs (whoever ran them), never node tasks, and
  // his own container tasks only while he owns a container.
  EXPECT_EQ(Ids(p->Get("/api/v1/tasks", As("res"))), "6 1 / 2");
  ASSERT_TRUE(db::Exec("INSERT INTO nodes (id, hostname) VALUES (1, 'node1')"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO containers (node_id, user_id, name) "
               "SELECT 1, id, 'box' FROM users WHERE username = 'res'"));
  EXPECT_EQ(Ids(p->Get("/api/v1/tasks", As("res"))), "6 3 1 / 3");
  EXPECT_EQ(Ids(p->Get("/api/v1/tasks", As("other"))), "2 / 1");
  EXPECT_EQ(Ids(p->Get("/api/v1/tasks", As("plain"))), "5 / 1");

  auto r = p->Get("/api/v1/tasks", As(""));
  EXPECT_EQ(Code(r), "401 unauthorized Authentication required");
  r = p->Get("/api/v1/tasks", Post(As("root")));
  EXPECT_EQ(Code(r), "405 method_not_allowed Method not allowed");
  r = p->Get("/api/v1/tasks", Post(As("")));
  EXPECT_EQ(Code(r), "405 method_not_allowed Method not allowed");

  // The row's JSON form.
  auto row = Body(p->Get("/api/v1/tasks?limit=1", As("root"))).at("data").at("rows").at(0);
  std::vector<std::string> keys;
  for (const auto& kv : row.as_object()) keys.push_back(kv.key());
  EXPECT_EQ(base::Join(keys, ","),
            "id,description,percent,status,started,finished,nonblocking,admin,owner,task_type,node,vm");
}

TEST_F(TaskRoutesTest, Paging) {
  ASSERT_TRUE(db::WithTx([](db::Tx& tx) -> base::Status {
    for (int i = 0; i < 520; i++)
      if (auto r = tx.Exec("INSERT INTO tasks (description, owner, status) VALUES ('x', 'n', 'Complete')"); !r)
        return base::Fail(r.error());
    return {};
  }));
  auto p = Start();
  struct Case {
    std::string query;
    size_t rows;
    int64_t first;
  } cases[] = {
      {"", 50, 526},
      {"?limit=0", 50, 526},
      {"?limit=-5", 50, 526},
      {"?limit=ten", 50, 526},
      {"?limit=1000", 500, 526},
      {"?limit=500", 500, 526},
      {"?limit=2", 2, 526},
      {"?limit=2&offset=2", 2, 524},
      {"?offset=-1&limit=1", 1, 526},
      {"?offset=x&limit=1", 1, 526},
      {"?offset=525", 1, 1},
      {"?offset=526", 0, 0},
  };
  for (const auto& c : cases) {
    auto v = Body(p->Get("/api/v1/tasks" + c.query, As("root")));
    const auto& rows = v.at("data").at("rows").as_array();
    EXPECT_EQ(rows.size(), c.rows) << c.query;
    EXPECT_EQ(v.at("data").at("total").as_int64(), 526) << c.query;
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].at("id").as_int64(), c.first) << c.query;
    }
  }
}

// A failing step of the listing is answered and logged as that step.
TEST_F(TaskRoutesTest, ListingFailuresNameTheirStep) {
  auto p = Start();
  struct Case {
    const char* name;
    std::vector<std::string> break_it, mend_it;
    const char* want_answer;
    const char* want_op;
  } cases[] = {
      {"no table to count",
       {"ALTER TABLE tasks RENAME TO tasks_away"},
       {"ALTER TABLE tasks_away RENAME TO tasks"},
       "500 database_unavailable Failed to count tasks",
       "op=\"count tasks\""},
      // Counting never reads the column that cannot be read; loading does.
      {"rows that cannot be read",
       {"ALTER TABLE tasks RENAME TO tasks_away",
        "CREATE VIEW tasks AS SELECT *, json('{') AS unreadable FROM tasks_away"},
       {"DROP VIEW tasks", "ALTER TABLE tasks_away RENAME TO tasks"},
       "500 database_unavailable Failed to load tasks",
       "op=\"load tasks\""},
  };
  for (const auto& c : cases) {
    for (const auto& q : c.break_it) ASSERT_TRUE(db::Exec(q)) << c.name;
    base::CaptureLog(true);
    auto r = p->Get("/api/v1/tasks", As("root"));
    auto log = base::CapturedLog();
    base::CaptureLog(false);
    for (const auto& q : c.mend_it) ASSERT_TRUE(db::Exec(q)) << c.name;
    EXPECT_EQ(Code(r), c.want_answer) << c.name;
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const std::string& l) { return l.find(c.want_op) != std::string::npos; }),
              1)
        << c.name << ": " << ::testing::PrintToString(log);
  }
  EXPECT_EQ(Ids(p->Get("/api/v1/tasks", As("root"))), "6 5 4 3 2 1 / 6");
}

TEST_F(TaskRoutesTest, Log) {
  auto p = Start();
  std::ofstream(logs_ + "/1") << "line one\nline two\n";
  std::ofstream(logs_ + "/5") << "boom\n";
  struct Case {
    std::string user, path;
    std::string expect;  // "200 <content>|<exists>" or the error
  } cases[] = {
      {"root", "/api/v1/tasks/1/log", "200 line one\nline two\n|true"},
      {"root", "/api/v1/tasks/2/log", "200 |false"},
      {"res", "/api/v1/tasks/1/log", "200 line one\nline two\n|true"},
      {"res", "/api/v1/tasks/6/log", "200 |false"},  // his VM, run by someone else
      {"res", "/api/v1/tasks/2/log", "404 task_not_found Task not found"},
      {"res", "/api/v1/tasks/3/log", "404 task_not_found Task not found"},  // his container task: VM rule only
      {"res", "/api/v1/tasks/4/log", "404 task_not_found Task not found"},
      {"plain", "/api/v1/tasks/5/log", "200 boom\n|true"},
      {"plain", "/api/v1/tasks/1/log", "404 task_not_found Task not found"},
      {"root", "/api/v1/tasks/999/log", "404 task_not_found Task not found"},
      {"root", "/api/v1/tasks/abc/log", "400 invalid_task_id Task ID must be an integer"},
      {"root", "/api/v1/tasks/1/log/", "404 not_found API route not found"},
      {"root", "/api/v1/tasks//log", "404 not_found API route not found"},
      {"root", "/api/v1/tasks/1/logs", "404 not_found API route not found"},
      {"root", "/api/v1/tasks/1", "404 not_found API route not found"},
      {"", "/api/v1/tasks/1/log", "401 unauthorized Authentication required"},
  };
  for (const auto& c : cases) {
    auto r = p->Get(c.path, As(c.user));
    std::string got;
    if (r.status == 200) {
      auto d = Body(r).at("data");
      got = fmt::format("200 {}|{}", std::string(d.at("content").as_string()), d.at("exists").as_bool());
      EXPECT_EQ(d.at("task").at("id"), d.at("id")) << c.path;
    } else {
      got = Code(r);
    }
    EXPECT_EQ(got, c.expect) << c.user << " " << c.path;
  }
  EXPECT_EQ(Code(p->Get("/api/v1/tasks/1/log", Post(As("root")))), "405 method_not_allowed Method not allowed");
}

taskops::Engine NoEngine();

// A VM named like a node gives its owner and its login nothing of the
// node's own tasks, on any route; its own VM tasks stay theirs, and an
// account's own "server" task (an ISO download) stays the account's.
TEST_F(TaskRoutesTest, NodeTasksAreForAdministratorsOnly) {
  ASSERT_TRUE(db::Exec("INSERT INTO vm (username, owner) VALUES ('node1', 'res')"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO tasks (id, description, owner, task_type, admin, status, node) VALUES "
               "(20, 'Template Download x', 'node1', 'server', '', 'In Progress', 'node1'), "
               "(21, 'Starting VM', 'node1', 'vm', 'res', 'Pending', 'node2'), "
               "(22, 'ISO Download a.iso', 'plain', 'server', 'plain', 'Complete', 'node1')"));
  std::ofstream(logs_ + "/20") << "node output\n";
  auto p = Start({.engine = NoEngine()});
  struct Row {
    std::string route;
    std::vector<std::pair<std::string, std::string>> want;  // account -> answer, in this order
  };
  // res: reseller owning the VM node1; other: another reseller; plain: a
  // user; node1: the VM's own login.
  const std::vector<Row> rows = {
      {"list has 20", {{"root", "yes"}, {"res", "no"}, {"other", "no"}, {"plain", "no"}, {"node1", "no"}}},
      {"list has 21", {{"root", "yes"}, {"res", "yes"}, {"other", "no"}, {"plain", "no"}, {"node1", "yes"}}},
      {"list has 22", {{"root", "yes"}, {"res", "no"}, {"other", "no"}, {"plain", "yes"}, {"node1", "no"}}},
      {"log 20", {{"root", "200"}, {"res", "404"}, {"other", "404"}, {"plain", "404"}, {"node1", "404"}}},
      {"log 21", {{"root", "200"}, {"res", "200"}, {"other", "404"}, {"plain", "404"}, {"node1", "200"}}},
      {"cancel 20", {{"res", "403"}, {"other", "403"}, {"plain", "403"}, {"node1", "403"}, {"root", "200"}}},
  };
  for (const auto& row : rows) {
    for (const auto& [user, want] : row.want) {
      std::string got;
      if (row.route.starts_with("list has ")) {
        auto v = Body(p->Get("/api/v1/tasks?limit=500", As(user)));
        got = "no";
        for (const auto& t : v.at("data").at("rows").as_array())
          if (std::to_string(t.at("id").as_int64()) == row.route.substr(9)) got = "yes";
      } else if (row.route.starts_with("log ")) {
        got = std::to_string(p->Get("/api/v1/tasks/" + row.route.substr(4) + "/log", As(user)).status);
      } else {
        got = std::to_string(p->Get("/api/v1/tasks/" + row.route.substr(7) + "/cancel", Post(As(user))).status);
      }
      EXPECT_EQ(got, want) << row.route << " as " << user;
    }
  }
  EXPECT_EQ(RowOf(20).status, "Cancelled");  // by root alone: the refusals changed nothing before
}

// An engine that holds nothing, so every live row is one nobody will end.
taskops::Engine NoEngine() {
  return {.cancel = [](int64_t) -> base::Status { return base::Fail(tasks::ErrTaskNotFound); },
          .holds = [](int64_t) { return false; },
          .now = [] { return int64_t{1700000000}; }};
}

TEST_F(TaskRoutesTest, CancelRefusals) {
  ASSERT_TRUE(
      db::Exec("INSERT INTO tasks (id, description, owner, task_type, admin, status) VALUES "
               "(7, 'x', 'plain', 'ct', 'root', 'Cancelled'), (8, 'y', 'vm1', 'vm', 'res', 'Pending')"));
  auto p = Start({.engine = NoEngine()});
  struct Case {
    std::string user, path, expect;
  } cases[] = {
      {"root", "/api/v1/tasks/0/cancel", "400 task_id_required Task ID is required"},
      {"root", "/api/v1/tasks/-3/cancel", "404 task_not_found Task not found"},
      {"root", "/api/v1/tasks/abc/cancel", "400 invalid_task_id Task ID must be an integer"},
      {"root", "/api/v1/tasks/1/cancel", "409 task_already_finished Task has already finished"},
      {"root", "/api/v1/tasks/5/cancel", "409 task_already_finished Task has already finished"},
      {"res", "/api/v1/tasks/6/cancel", "403 access_denied Access denied"},  // his VM, another's task
      {"res", "/api/v1/tasks/2/cancel", "403 access_denied Access denied"},
      {"plain", "/api/v1/tasks/8/cancel", "403 access_denied Access denied"},
      {"", "/api/v1/tasks/8/cancel", "401 unauthorized Authentication required"},
      {"root", "/api/v1/tasks/8/cancel/x", "404 not_found API route not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(Code(p->Get(c.path, Post(As(c.user)))), c.expect) << c.user << " " << c.path;
  EXPECT_EQ(Code(p->Get("/api/v1/tasks/8/cancel", As("root"))), "405 method_not_allowed Method not allowed");

  // A cancelled task answers again and stays as it is; a user cancels what he
  // owns, a reseller what runs on his behalf.
  for (auto [user, id] : {std::pair{"root", 7}, {"plain", 7}, {"res", 8}}) {
    auto r = p->Get(fmt::format("/api/v1/tasks/{}/cancel", id), Post(As(user)));
    ASSERT_EQ(r.status, 200) << user << " " << id << " " << r.body;
    EXPECT_EQ(r.body, fmt::format("{{\"data\":{{\"success\":true,\"id\":{}}}}}\n", id));
  }
  EXPECT_EQ(RowOf(7).status, "Cancelled");
  EXPECT_EQ(RowOf(8).status, "Cancelled");
}

TEST_F(TaskRoutesTest, CancelKeepsWhatEndedAndEndsWhatNobodyHolds) {
  // 6 "In Progress", 8 "Pending", 9 "Cancelled" left with finished 0.
  ASSERT_TRUE(
      db::Exec("INSERT INTO tasks (id, description, owner, task_type, admin, status) VALUES "
               "(8, 'y', 'vm1', 'vm', 'res', 'Pending'), (9, 'z', 'vm1', 'vm', 'res', 'Cancelled'), "
               "(10, 'w', 'vm1', 'vm', 'res', 'In Progress')"));
  struct Case {
    std::string what;
    int64_t id;
    taskops::Engine engine;
    Row expect;
  };
  auto held = NoEngine();
  held.cancel = [](int64_t) -> base::Status { return {}; };
  held.holds = [](int64_t) { return true; };
  // The run ends while the request is under way: the engine writes the
  // final row and no longer holds the task.
  auto ended = NoEngine();
  ended.cancel = [](int64_t id) -> base::Status {
    EXPECT_TRUE(
        db::Exec("UPDATE tasks SET status = 'Complete', finished = 1600000000, percent = 100 WHERE id = ?", id));
    return base::Fail(tasks::ErrTaskNotFound);
  };
  Case cases[] = {
      {"held: the engine ends it", 6, held, {"Cancelled", 0, 0}},
      {"ended meanwhile", 10, ended, {"Complete", 1600000000, 100}},
      {"not held, live", 8, NoEngine(), {"Cancelled", 1700000000, 0}},
      {"not held, cancelled before", 9, NoEngine(), {"Cancelled", 1700000000, 0}},
  };
  for (const auto& c : cases) {
    auto p = Start({.engine = c.engine});
    auto r = p->Get(fmt::format("/api/v1/tasks/{}/cancel", c.id), Post(As("root")));
    EXPECT_EQ(r.status, 200) << c.what << " " << r.body;
    Row got = RowOf(c.id);
    EXPECT_EQ(got.status, c.expect.status) << c.what;
    EXPECT_EQ(got.finished, c.expect.finished) << c.what;
    EXPECT_EQ(got.percent, c.expect.percent) << c.what;
  }
  // A finished row is never touched again by a later cancel.
  auto p = Start({.engine = NoEngine()});
  EXPECT_EQ(p->Get("/api/v1/tasks/9/cancel", Post(As("root"))).status, 200);
  EXPECT_EQ(RowOf(9).finished, 1700000000);
}

// Cancel through the process's engine: a running task is signalled and
// ended "Cancelled" by the engine; a row the engine never held gets its end,
// so after a restart it no longer holds back its owner's pending task.
TEST_F(TaskRoutesTest, CancelWithTheEngine) {
  ASSERT_TRUE(db::Exec("DELETE FROM tasks"));  // the engine reloads unfinished rows
  std::atomic<bool> quit{false};
  std::mutex mu;
  std::vector<std::string> ran;
  tasks::Options o;
  o.log_dir = logs_;
  o.idle_pass = 100ms;
  // Stands in for the SSH runner: "wait" runs until cancelled, the rest end
  // at once.
  o.run_task = [&](tasks::Manager& m, std::shared_ptr<tasks::Task> t) {
    {
      std::lock_guard l(mu);
      ran.push_back(t->Desc);
    }
    if (t->Desc == "wait") {
      while (!quit) {
        if (t->cancelRequest.ReceiveFor(20ms)) {
          m.SendCancelled(t);
          break;
        }
      }
    }
    t->finishedLog = {"Task Complete\n"};
    m.SendFinished(t);
  };
  auto engine = std::make_unique<tasks::Manager>(o);
  ASSERT_TRUE(engine->Start());
  tasks::Manager* m = engine.get();
  taskops::Engine e{.cancel = [m](int64_t id) { return m->CancelTask(id); },
                    .holds = [m](int64_t id) { return m->GetTask(id) != nullptr; },
                    .now = [] { return base::UnixNow(); }};
  auto p = Start({.engine = e});

  tasks::AddTaskRequest req{.Type = "vm",
                            .Desc = "wait",
                            .Server = "node1",
                            .Owner = "vm1",
                            .Admin = "res",
                            .Script = "sleep 600\n",
                            .Status = tasks::kScheduled};
  auto t = m->CreateTask(req);
  ASSERT_TRUE(t);
  auto r = p->Get(fmt::format("/api/v1/tasks/{}/cancel", t->ID), Post(As("res")));
  EXPECT_EQ(r.status, 200) << r.body;
  Row row;
  EXPECT_TRUE(support::WaitUntil([&] { return (row = RowOf(t->ID)).finished != 0; }));
  EXPECT_EQ(row.status, "Cancelled");
  EXPECT_GE(row.finished, base::UnixNow() - 60);

  // A row left "In Progress" by an earlier run that this engine never held,
  // and a pending task of the same owner behind it.
  ASSERT_TRUE(
      db::Exec("INSERT INTO tasks (id, description, owner, task_type, admin, status, node, cmd) VALUES "
               "(100, 'stale', 'vm9', 'vm', 'root', 'In Progress', 'node1', 'true'), "
               "(101, 'behind', 'vm9', 'vm', 'root', 'Pending', 'node1', 'true')"));
  r = p->Get("/api/v1/tasks/100/cancel", Post(As("root")));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(RowOf(100).status, "Cancelled");
  EXPECT_NE(RowOf(100).finished, 0);

  // The next start reloads only what is unfinished: the pending task runs.
  quit = true;
  engine.reset();
  engine = std::make_unique<tasks::Manager>(o);
  ASSERT_TRUE(engine->Start());
  EXPECT_TRUE(support::WaitUntil([&] { return RowOf(101).finished != 0; }));
  EXPECT_EQ(RowOf(101).status, "Complete");
  {
    std::lock_guard l(mu);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "stale"), 0);
  }
  engine.reset();
}

}  // namespace
}  // namespace apiv1
