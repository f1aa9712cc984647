// The engine and its runner against a private sshd node and a real SQLite
// database installed by the schema runner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testutil.h"
#include "panel/services/secrets.h"
#include "panel/services/tasks/filters.h"
#include "panel/services/tasks/manager.h"
#include "panel/services/tasks/manager_fixture_test.h"
#include "panel/services/tasks/progress.h"
#include "panel/services/tasks_create.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "tests/harness/test_node.h"
#include "tests/support/support.h"

namespace tasks {
namespace {

using namespace std::chrono_literals;
using testing::kNodeKey;

struct Event {
  std::string event, filter;
  boost::json::value data;
};

// Collects broadcasts from any thread. Of picks events with the given name and filter whose data
// carries the task id under "id" or, failing that, "task_id"; data with neither counts as id 0.
class Recorder {
 public:
  void Add(const std::string& e, const boost::json::value& d, const std::string& f) {
    std::lock_guard lock(mu_);
    events_.push_back({e, f, d});
  }
  std::vector<Event> Of(int64_t id, const std::string& event, const std::string& filter) {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (auto& e : events_) {
      if (e.event != event || e.filter != filter) continue;
      auto& o = e.data.as_object();
      int64_t tid = o.contains("id") ? o.at("id").as_int64() : o.contains("task_id") ? o.at("task_id").as_int64() : 0;
      if (tid == id) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// One database for the whole test binary, installed by the schema runner and connected before any
// test; each test clears the tables it uses instead.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    install = new dbupdate::testing::Install();
    ASSERT_TRUE(dbupdate::Run(install->Opts(stdout)));
    ASSERT_TRUE(db::Connect("sqlite", install->db));
  }
  void TearDown() override { delete install; }
  dbupdate::testing::Install* install = nullptr;
};
// Registered during static initialization, so gtest runs SetUp before the first test.
Env* env = static_cast<Env*>(::testing::AddGlobalTestEnvironment(new Env));

class RunnerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh node and log folder, empty nodes, tasks and ssh_host_keys tables, and
  // one node row named node1 whose private key is sealed with kNodeKey, so the runner's decryption
  // path is used.
  void SetUp() override {
    ASSERT_TRUE(node_.Start());
    char tmpl[] = "/tmp/tasklogs.XXXXXX";
    logs_ = mkdtemp(tmpl);
    auto sealed = services::Encrypt(node_.PrivateKeyPEM(), kNodeKey);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(db::Exec("DELETE FROM nodes"));
    ASSERT_TRUE(db::Exec("DELETE FROM tasks"));
    ASSERT_TRUE(db::Exec("DELETE FROM ssh_host_keys"));
    ASSERT_TRUE(
        db::Exec("INSERT INTO nodes (hostname, ssh_user, ip_address_public, ssh_port, ssh_privatekey) "
                 "VALUES (?, ?, ?, ?, ?)",
                 "node1", node_.User(), node_.Address(), std::to_string(node_.Port()), *sealed));
  }
  void TearDown() override {
    m_.reset();
    std::filesystem::remove_all(logs_);
  }

  Options Opts() { return testing::TestOptions(logs_ + "/tasks"); }
  // Routes every broadcast into the recorder, so tests can check events by name, filter and task
  // id.
  Manager& Make(Options o) {
    m_ = std::make_unique<Manager>(std::move(o));
    m_->SetBroadcast([this](auto& e, auto& d, auto& f, auto&) { rec_.Add(e, d, f); });
    EXPECT_TRUE(m_->Start());
    return *m_;
  }
  Manager& Make() { return Make(Opts()); }

  base::Result<models::Task> Create(const std::string& type, const std::string& desc, const std::string& script,
                                    const std::string& owner = "web1", const std::string& status = kScheduled) {
    return m_->CreateTask({.Type = type,
                           .Desc = desc,
                           .Server = "node1",
                           .Owner = owner,
                           .Admin = "alice",
                           .Script = script,
                           .Status = status});
  }
  struct Row {
    std::string status;
    int64_t percent = 0, finished = 0;
  };
  Row RowOf(int64_t id) {
    auto r = db::Query("SELECT status, percent, finished FROM tasks WHERE id = ?", id);
    if (!r || r->rows.empty()) return {};
    return {r->rows[0][0].Text(), r->rows[0][1].Int(), r->rows[0][2].Int()};
  }
  // Done means both a finish time in the row and the manager no longer holding the task. At the
  // limit the last row is returned as it is, so the caller's checks fail instead of hanging.
  Row WaitEnd(int64_t id, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto row = RowOf(id);
      if (row.finished != 0 && !m_->GetTask(id)) return row;
      std::this_thread::sleep_for(20ms);
    }
    return RowOf(id);
  }
  std::string Log(int64_t id) {
    auto r = base::ReadFile(logs_ + "/tasks/" + std::to_string(id));
    return r ? *r : "<none>";
  }
  // Output of a command on the node, over a connection of its own.
  std::string OnNode(const std::string& cmd) {
    auto out = node_.Shell(cmd, 10s);
    return out ? *out : out.error().message();
  }

  harness::TestNode node_;
  std::string logs_;
  Recorder rec_;
  std::unique_ptr<Manager> m_;
};

// Traced with three markers, three stages of 50: One opens at 0, "progress 40% done" gives 20, "at
// the end 45%" has no white space after its percent and is skipped, Two opens at 50, "100" gives
// 50 + 50 = 100, "1000" is too long to count, and the Complete marker is named, so it is broadcast
// at 100 though the percent stays.
TEST_F(RunnerTest, StagedScriptGivesExactEventsPercentsAndLog) {
  Make();
  std::string script = "echo before-stage";
  services::AddCmdInfo(script, "One");
  script += "\necho 'progress 40% done'\necho 'at the end 45%'";
  services::AddCmdInfo(script, "Two");
  script += "\necho 100\necho 1000; sleep 0.3; echo oops >&2; sleep 0.3";
  services::AddCmdInfo(script, "Complete");
  auto r = Create("vm", "Starting VM", script);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, kInProgress);
  EXPECT_GT(r->Started, 0);
  auto row = WaitEnd(r->ID);
  EXPECT_EQ(row.status, kComplete);
  EXPECT_EQ(row.percent, 100);

  std::vector<std::pair<int, std::string>> seen;
  for (auto& e : rec_.Of(r->ID, "task_update", "tasks")) {
    auto& o = e.data.as_object();
    seen.emplace_back(static_cast<int>(o.at("percent").as_int64()), std::string(o.at("stage").as_string()));
  }
  std::vector<std::pair<int, std::string>> want = {{0, "One"},   {20, "One"},       {50, "Two"},
                                                   {100, "Two"}, {100, "Complete"}, {100, "Complete"}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(rec_.Of(r->ID, "task_new", "tasks").size(), 1u);
  EXPECT_EQ(rec_.Of(r->ID, "task_new", "tasks:alice").size(), 1u);
  EXPECT_EQ(rec_.Of(r->ID, "task_update", AccountFilter("web1")).size(), want.size());  // a vm task: again for its owner

  const std::string esc = "\x1b";
  // Each marker brings the blank line from its format's leading newline, and the stderr line sits
  // in red between its neighbours because the sleeps keep the streams apart.
  EXPECT_EQ(Log(r->ID), "before-stage\n\n" + esc + "[94mTavrinx" + esc +
                            "[0m> One\nprogress 40% done\nat the end 45%\n\n" + esc + "[94mTavrinx" + esc +
                            "[0m> Two\n100\n1000\n" + esc + "[31moops" + esc + "[0m\n\n" + esc + "[94mTavrinx" + esc +
                            "[0m> Complete\n");
  // Mode 0600 is checked on the file itself, not only asked for at open.
  struct stat sb {};
  ASSERT_EQ(::stat((logs_ + "/tasks/" + std::to_string(r->ID)).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The vm owner's stream got every line.
  EXPECT_EQ(rec_.Of(r->ID, "task_output", AccountFilter("web1")).size(), 12u);
}

// With a download blocker of 98 and a share of 1, the next stage opens at 98; with a middle
// blocker of 40, the stage after it opens at 70.
TEST(StagePercent, StaysWithinAHundredAndNeverFallsAtAStage) {
  struct Case {
    const char* what;
    int stage;
    bool in_blocker, blocker_found;
    int share, block_pct, line_pct, want;
  } cases[] = {
      {"before the first marker", 0, false, false, 100, 0, 50, 50},
      {"the only stage opens at 0", 1, false, false, 100, 0, 0, 0},
      {"the only stage, half done", 1, false, false, 100, 0, 50, 50},
      {"first of three", 1, false, false, 50, 0, 40, 20},
      {"second of three opens", 2, false, false, 50, 0, 0, 50},
      {"last of three opens", 3, false, false, 50, 0, 0, 100},
      {"last of three reporting more", 3, false, false, 50, 0, 100, 100},
      {"more markers than counted", 5, false, false, 50, 0, 60, 100},
      {"download blocker opens", 1, true, true, 1, 98, 0, 0},
      {"download blocker half way", 1, true, true, 1, 98, 50, 49},
      {"download blocker done", 1, true, true, 1, 98, 100, 98},
      {"stage after the download", 2, false, true, 1, 98, 0, 98},
      {"stage before a middle blocker", 1, false, false, 30, 40, 100, 30},
      {"middle blocker half way", 2, true, true, 30, 40, 50, 50},
      {"stage after a middle blocker", 3, false, true, 30, 40, 0, 70},
      {"stage after a middle blocker done", 3, false, true, 30, 40, 100, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StagePercent(c.stage, c.in_blocker, c.blocker_found, c.share, c.block_pct, c.line_pct), c.want)
        << c.what;
}

TEST_F(RunnerTest, OutputBeforeStartMarkerIsDropped) {
  // A login banner: printed on the channel before the script starts.
  ASSERT_TRUE(node_.AddStandIn("setsid", "echo 'Welcome banner Complete'\nexec /usr/bin/setsid \"$@\""));
  Make();
  auto r = Create("server", "Check", "echo hello");
  ASSERT_TRUE(r);
  auto row = WaitEnd(r->ID);
  EXPECT_EQ(Log(r->ID), "hello\n");
  EXPECT_EQ(row.status, kFailed);  // the banner's " Complete" did not count
}

// taskFail stops the script and its message is stored as "Task Aborted: ...". The exit status does
// not decide: a success line with nine blanks after it succeeds though the script ends in false,
// ten blanks push it out of the window, a success line on stderr never counts, and taskWarn prints
// in red and lets the script go on.
TEST_F(RunnerTest, TaskFailAndTheTenLineRule) {
  Make();
  struct Case {
    std::string script, status, log;
  } cases[] = {
      {"echo a; taskFail 'disk 100% full'; echo never", kFailed, "a\nTask Aborted: disk 100% full\n"},
      {"echo done Complete; for i in 1 2 3 4 5 6 7 8 9; do echo; done; false", kComplete, ""},
      {"echo done Complete; for i in 1 2 3 4 5 6 7 8 9 10; do echo; done", kFailed, ""},
      {"echo done Complete >&2", kFailed, ""},
      {"taskWarn 'low 5% space'; sleep 0.3; echo ok; exit 0", kFailed, "\x1b[31mlow 5% space\x1b[0m\nok\n"},
  };
  for (auto& c : cases) {
    auto r = Create("server", "Check", c.script, "n" + c.status);
    ASSERT_TRUE(r);
    auto row = WaitEnd(r->ID);
    EXPECT_EQ(row.status, c.status) << c.script;
    if (!c.log.empty()) {
      EXPECT_EQ(Log(r->ID), c.log) << c.script;
    }
  }
}

// The row is inserted In Progress before the manager starts, so the manager picks it up at start,
// runs its script again and then calls the hook named from its type and description with the
// stored vars; the start time 111 is kept.
TEST_F(RunnerTest, RestartReloadsInProgressTaskWithItsVars) {
  std::string script = "echo again";
  services::AddCmdInfo(script, "Complete");
  auto ins = db::Query(
      "INSERT INTO tasks (description,task_type,node,owner,admin,status,started,finished,percent,nonblocking,cmd,"
      "blocker,block_pct,vars) VALUES ('Reboot','vm','node1','web1','alice','In Progress',111,0,0,0,?,NULL,NULL,?) "
      "RETURNING id",
      script, "{\"k\":1}");
  ASSERT_TRUE(ins);
  int64_t id = ins->rows[0][0].Int();
  std::string vars, status;
  RegisterHook("VM_Reboot", [&](Manager&, Task& t) {
    vars = t.vars;
    status = t.GetStatus();
  });
  Make();
  auto row = WaitEnd(id);
  EXPECT_EQ(row.status, kComplete);
  EXPECT_EQ(status, kComplete);
  EXPECT_EQ(vars, "{\"k\":1}");
  EXPECT_NE(Log(id).find("again\n"), std::string::npos);
  auto started = db::Query("SELECT started FROM tasks WHERE id = ?", id);
  EXPECT_EQ(started->rows[0][0].Int(), 111);
}

// Two tasks run the same sleep, and cancelling one must leave exactly one such process. The port
// in the sleep's length tells this node's sleeps from others on the machine, and pgrep -x -f
// matches the whole command line.
TEST_F(RunnerTest, CancelStopsTheScriptOnTheNode) {
  Make();
  std::string hook_status;
  // The hook records the status it sees, which must already be Cancelled.
  RegisterHook("SERVER_Long", [&](Manager&, Task& t) { hook_status = t.GetStatus(); });
  // Another task's sleep of the same length must survive the cancel. The
  // node shares this machine's processes with whatever else runs on it: the
  // length is this node's own.
  const std::string sleep = fmt::format("sleep 600.{}", node_.Port());
  const std::string count = fmt::format("pgrep -x -f '{}' | wc -l", sleep);
  auto other = Create("server", "Other sleeper", sleep, "other");
  ASSERT_TRUE(other);
  auto r = Create("server", "Long wait", "echo started; " + sleep);
  ASSERT_TRUE(r);
  EXPECT_TRUE(support::WaitUntil([&] { return Log(r->ID).find("started") != std::string::npos; }));
  // Both sleeps must be running before the cancel, so the counts after it mean something.
  EXPECT_TRUE(support::WaitUntil([&] { return OnNode(count) == "2\n"; })) << OnNode(count);
  ASSERT_TRUE(m_->CancelTask(r->ID));
  auto row = WaitEnd(r->ID);
  EXPECT_EQ(row.status, kCancelled);
  EXPECT_EQ(hook_status, kCancelled);
  EXPECT_EQ(OnNode(count), "1\n");  // only the other task's
  // A finished task is gone from the manager, so cancelling it again reports ErrTaskNotFound.
  EXPECT_TRUE(base::Is(m_->CancelTask(r->ID).error(), ErrTaskNotFound));
  ASSERT_TRUE(m_->CancelTask(other->ID));
  EXPECT_EQ(WaitEnd(other->ID).status, kCancelled);
  EXPECT_EQ(OnNode(count), "0\n");
}

TEST_F(RunnerTest, CancelBeforeStartNeverRunsTheScript) {
  Make();
  auto first = Create("server", "First", "sleep 1", "own1", kPending);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, kPending);
  auto second = Create("server", "Second", "touch \"$STANDIN_STATE/ran\"", "own1", kPending);
  ASSERT_TRUE(second);
  ASSERT_TRUE(m_->CancelTask(second->ID));
  // Asked again while the first request is pending, no error; but the
  // manager starts a waiting task at once to end it, so the task may be gone.
  auto again = m_->CancelTask(second->ID);
  EXPECT_TRUE(again || base::Is(again.error(), ErrTaskNotFound)) << again.error().message();
  EXPECT_EQ(WaitEnd(second->ID).status, kCancelled);
  EXPECT_EQ(WaitEnd(first->ID).status, kFailed);
  EXPECT_FALSE(base::FileExists(node_.StateDir() + "/ran"));
}

// Nothing listens on the free port, so every dial fails and each task ends Failed. The expected
// calls show the ISO and Template hooks called with status Failed and none for the Verify task.
TEST_F(RunnerTest, UnreachableNodeStillSettlesTemplateAndISOHooks) {
  auto port = harness::FreePort();
  ASSERT_TRUE(port);
  ASSERT_TRUE(db::Exec("UPDATE nodes SET ssh_port = ?", std::to_string(*port)));
  std::vector<std::string> called;
  std::mutex mu;
  for (auto name : {"SERVER_ISO", "SERVER_Template", "SERVER_Verify"})
    RegisterHook(name, [&, name = std::string(name)](Manager&, Task& t) {
      std::lock_guard lock(mu);
      called.push_back(name + ":" + t.GetStatus());
    });
  auto o = Opts();
  o.connect_timeout = 2s;
  Make(o);
  for (auto d : {"ISO Download: a.iso", "Template Download debian", "Verify Template debian"}) {
    auto r = Create("server", d, "echo x", std::string("o-") + d);
    ASSERT_TRUE(r);
    EXPECT_EQ(WaitEnd(r->ID).status, kFailed);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(called, (std::vector<std::string>{"SERVER_ISO:Failed", "SERVER_Template:Failed"}));
}

// Requests are refused in the order shown: status, type, then server; an empty description or
// script stores nothing. The watchers join during the script's one-second pause: s1, the owner,
// gets the five earlier lines as backlog and then tail; s2 is not the owner and gets nothing.
TEST_F(RunnerTest, ValidationAndWatchers) {
  Make();
  AddTaskRequest bad;
  bad.Script = "x";
  bad.Status = "Running";
  EXPECT_EQ(m_->CreateTask(bad).error().message(), "status is invalid");
  bad.Status = kScheduled;
  bad.Type = "lxc";
  EXPECT_EQ(m_->CreateTask(bad).error().message(), "invalid type");
  bad.Type = "vm";
  EXPECT_EQ(m_->CreateTask(bad).error().message(), "server not provided");
  EXPECT_FALSE(Create("vm", "", "echo"));                    // empty description: not stored
  EXPECT_FALSE(Create("server", "CPU Pin x", "", "node1"));  // empty script: not stored

  auto r = Create("vm", "Long", "for i in $(seq 1 5); do echo line$i; done; sleep 1; echo tail");
  ASSERT_TRUE(r);
  // Watched from within the pause, the first five lines come as the backlog.
  ASSERT_TRUE(support::WaitUntil([&] { return Log(r->ID).find("line5") != std::string::npos; }));
  m_->WatchTask(SSEWatcher{r->ID, "s1", "web1", "vm", "alice"});
  m_->WatchTask(SSEWatcher{r->ID, "s2", "bob", "reseller", "bob"});  // not his task
  WaitEnd(r->ID);
  auto got = rec_.Of(r->ID, "task_output", fmt::format("task_{}_s1", r->ID));
  ASSERT_EQ(got.size(), 6u);  // the backlog first, then the new line
  EXPECT_EQ(got[0].data.at("line").as_string(), "line1\n");
  EXPECT_EQ(got[5].data.at("line").as_string(), "tail\n");
  EXPECT_TRUE(rec_.Of(r->ID, "task_output", fmt::format("task_{}_s2", r->ID)).empty());
}

// Every process's command line and environment on the node, and what the
// Base64 words among them decode to: where a script sent on a command line
// would show.
std::string ProcessTexts(const std::string& dump) {
  // Words of 16 bytes or more that decode as Base64 are added decoded, so a script or secret sent
  // in a Base64 command line would still be found.
  std::string out = dump;
  for (const auto& word : base::Split(base::ReplaceAll(dump, "\n", " "), " "))
    if (word.size() >= 16)
      if (auto decoded = base::Base64Decode(word)) out += "\n" + *decoded;
  return out;
}

// The secret holds quotes, expansions and newlines to prove it arrives whole. The script saves
// what it received and walks its parents' command lines and environments; five places are then
// searched: the process texts, the script's environment, the stored script and variables, and the
// log.
TEST_F(RunnerTest, SecretsReachTheScriptOnItsInputAndNowhereElse) {
  Make();
  const std::string root = "s3cr3t-R00t 'q' \"d\" $x `y` %s\nsecond line\n";
  const std::string vnc = "vnc-Zq81";
  // The script keeps what it got, and the command lines and environments of
  // itself and every process above it (its login shell among them) while it
  // runs. This node shares the machine's /proc: the walk goes by parent ids.
  const std::string script =
      "printf '%s' \"$TASK_SECRET_ROOT_PASSWORD\" > \"$STANDIN_STATE/root\"; "
      "printf '%s' \"$TASK_SECRET_VNC_PASSWORD\" > \"$STANDIN_STATE/vnc\"; "
      "p=$(awk '/^PPid:/ { print $2 }' /proc/self/status); "
      "while [ \"${p:-0}\" -gt 1 ]; do tr '\\0' ' ' < \"/proc/$p/cmdline\"; echo; tr '\\0' ' ' < \"/proc/$p/environ\"; "
      "echo; p=$(awk '/^PPid:/ { print $2 }' \"/proc/$p/status\"); done > \"$STANDIN_STATE/ps\" 2>/dev/null; "
      "env > \"$STANDIN_STATE/env\"; echo done Complete";
  AddTaskRequest r;
  r.Script = script;
  r.Desc = "Reset Password";
  r.Owner = "web1";
  r.Admin = "alice";
  r.Status = kScheduled;
  r.Type = "vm";
  r.Server = "node1";
  r.Vars = "{}";
  r.Secrets = {{"ROOT_PASSWORD", root}, {"VNC_PASSWORD", vnc}};
  auto t = m_->CreateTask(r);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(WaitEnd(t->ID).status, kComplete) << Log(t->ID);

  EXPECT_EQ(base::ReadFile(node_.StateDir() + "/root").value_or("<none>"), root);
  EXPECT_EQ(base::ReadFile(node_.StateDir() + "/vnc").value_or("<none>"), vnc);
  auto ps = base::ReadFile(node_.StateDir() + "/ps");
  ASSERT_TRUE(ps);
  // Proves the walk reached the task's own command line, so an empty search below means something.
  EXPECT_NE(ps->find("base64 -d"), std::string::npos) << *ps;  // the task's own command line was seen
  auto row = db::Query("SELECT COALESCE(cmd, ''), COALESCE(vars, '') FROM tasks WHERE id = ?", t->ID);
  ASSERT_TRUE(row && !row->rows.empty());
  const std::vector<std::pair<std::string, std::string>> places = {
      {"process list", ProcessTexts(*ps)},
      {"script's environment", base::ReadFile(node_.StateDir() + "/env").value_or("")},
      {"stored script", row->rows[0][0].Text()},
      {"stored variables", row->rows[0][1].Text()},
      {"log", Log(t->ID)}};
  // The root secret is searched by its distinctive start, which any copy of the value would
  // contain.
  for (const auto& [where, text] : places)
    for (const auto& secret : {std::string("s3cr3t-R00t"), vnc})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the " << where;

  // A name the wrapper could not take as a plain variable is refused.
  for (const std::string name : {"", "lower", "1ST", "A-B", "A[$(id)]", "A B"}) {
    // Each name is empty, lower-case, starts with a digit or holds characters outside letters,
    // digits and "_"; the error must be ErrSecretName.
    r.Secrets = {{name, "x"}};
    auto bad = m_->CreateTask(r);
    ASSERT_FALSE(bad) << name;
    EXPECT_TRUE(base::Is(bad.error(), ErrSecretName)) << name;
  }
}

// The creator gets the row as the engine stored it, one record: a
// "Scheduled" task already "In Progress" with its start time, a "Pending" one
// waiting; the secrets it carried are nowhere in it.
TEST_F(RunnerTest, CreateAnswersTheStoredRowWithoutSecrets) {
  Options o = Opts();
  // A fixed clock makes the start time known, and a run_task that does nothing keeps each task
  // exactly as stored.
  o.clock = [] { return int64_t{1700000000}; };
  o.run_task = [](Manager&, std::shared_ptr<Task>) {};  // the tasks stay as stored
  Make(std::move(o));
  const std::string secret = "pa55-W0rd-never-stored";
  struct Case {
    std::string status, want_status;
    int64_t want_started;
  };
  // A Scheduled task comes back In Progress, started at the clock's time; a Pending one stays
  // Pending with no start time.
  for (const Case& c : {Case{kScheduled, kInProgress, 1700000000}, Case{kPending, kPending, 0}}) {
    SCOPED_TRACE(c.status);
    auto t = m_->CreateTask({.Type = "vm",
                             .Desc = "Reset Password",
                             .Server = "node1",
                             .Owner = "web-" + c.status,
                             .Admin = "alice",
                             .Script = "echo \"$TASK_SECRET_ROOT_PASSWORD\" | chpasswd",
                             .Status = c.status,
                             .Blocker = "Stage",
                             .BlockPct = 40,
                             .Vars = R"({"vm":"web"})",
                             .Secrets = {{"ROOT_PASSWORD", secret}}});
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_GT(t->ID, 0);
    EXPECT_EQ(t->Status, c.want_status);
    EXPECT_EQ(t->Started, c.want_started);
    EXPECT_EQ(t->Node, "node1");
    EXPECT_EQ(t->TaskType, "vm");
    EXPECT_EQ(t->Owner, "web-" + c.status);
    EXPECT_EQ(t->Admin, "alice");
    EXPECT_EQ(t->Cmd.value_or(""), "echo \"$TASK_SECRET_ROOT_PASSWORD\" | chpasswd");
    EXPECT_EQ(t->Vars.value_or(""), R"({"vm":"web"})");
    EXPECT_EQ(t->Blocker.value_or(""), "Stage");
    EXPECT_EQ(t->BlockPct.value_or(-1), 40);
    // The answer must equal the row read back, field by field.
    auto stored = db::Get<models::Task>("SELECT * FROM tasks WHERE id = ?", t->ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(
        std::tie(stored->ID, stored->Status, stored->Started, stored->Node, stored->Owner, stored->Admin, stored->Cmd,
                 stored->Vars, stored->Blocker, stored->BlockPct),
        std::tie(t->ID, t->Status, t->Started, t->Node, t->Owner, t->Admin, t->Cmd, t->Vars, t->Blocker, t->BlockPct));
    auto row = db::Query("SELECT * FROM tasks WHERE id = ?", t->ID);
    ASSERT_TRUE(row && row->rows.size() == 1);
    // Scanning every text column, not just cmd and vars, catches the secret in any of them.
    for (const auto& v : row->rows[0]) {
      if (v.kind() == db::Value::Kind::kText) {
        EXPECT_EQ(v.Text().find(secret), std::string::npos) << v.Text();
      }
    }
  }
}

// A node's own task is asked for by no account; any other needs one.
TEST_F(RunnerTest, OnlyANodesOwnTaskGoesWithoutAnAdmin) {
  Options o = Opts();
  o.run_task = [](Manager&, std::shared_ptr<Task>) {};
  Make(std::move(o));
  struct Case {
    std::string type, owner;
    bool accepted;
  };
  // Only a server task owned by the node's own name, node1, is accepted without an admin; a server
  // task owned by an account, a vm task or a ct task is refused with "admin not provided".
  for (const Case& c : {Case{"server", "node1", true}, Case{"server", "alice", false}, Case{"vm", "node1", false},
                        Case{"ct", "web", false}}) {
    SCOPED_TRACE(c.type + " owned by " + c.owner);
    auto t = m_->CreateTask(
        {.Type = c.type, .Desc = "CPU Pin web", .Server = "node1", .Owner = c.owner, .Script = "echo x"});
    ASSERT_EQ(bool(t), c.accepted);
    if (t) {
      EXPECT_EQ(t->Admin, "");
    } else {
      EXPECT_EQ(t.error().message(), "admin not provided");
    }
  }
}

// A request that creates a task while the engine is down (before its start,
// after its stop) gets an answer instead of waiting for ever.
TEST_F(RunnerTest, StoppedEngineRefusesNewTasksAtOnce) {
  // The manager is built but not started, so the first two creations meet a stopped engine, and
  // Stop later brings back the same refusal. The elapsed time bound shows none of them waited, and
  // the count shows none was stored.
  m_ = std::make_unique<Manager>(Opts());
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(base::Is(Create("vm", "Before start", "echo").error(), ErrCreateFailed));
  EXPECT_FALSE(Create("server", "CPU Pin x", "echo", "node1"));
  ASSERT_TRUE(m_->Start());
  ASSERT_TRUE(Create("vm", "Running", "echo"));
  m_->Stop();
  EXPECT_FALSE(Create("vm", "After stop", "echo"));
  EXPECT_FALSE(Create("server", "CPU Pin y", "echo", "node1"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  auto stored = db::Get<int64_t>("SELECT COUNT(*) FROM tasks WHERE description IN ('Before start', 'After stop')");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, 0);
}

}  // namespace
}  // namespace tasks
