// The event streams through the real router and server on loopback, with
// curl -N as the browser: refusals, opening frames, live delivery by filter,
// the ping, the stream limit, the task notification endpoint and a real
// task's events from the engine running a script on a private sshd node.
#include "panel/handlers/events/streams.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "panel/buildinfo/buildinfo.h"
#include "panel/db/db.h"
#include "panel/handlers/apiv1/route_fixture_test.h"
#include "panel/handlers/events/curlstream_test.h"
#include "panel/handlers/events/stats.h"
#include "panel/services/node/monitor/server.h"
#include "panel/services/secrets.h"
#include "panel/services/tasks/descriptions.h"
#include "panel/services/tasks/hooks.h"
#include "panel/services/tasks/manager.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "tests/harness/test_node.h"

namespace events {
namespace {

using namespace std::chrono_literals;
using testing::CurlStream;

// The same key seals the test node's private key before it is stored and opens it again in the
// engine's decrypt_key, so both uses must stay identical.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// One recorded call of the watch hook, with the fields in the hook's argument order: task id,
// session id, user name, level, admin.
struct WatchCall {
  int64_t id;
  std::string sid, user, level, admin;
};

class StreamsTest : public apiv1::testing::RouteTest {
 protected:
  static void SetUpTestSuite() { Env(); }
  void SetUp() override {
    Env().Configure();
    Env().Reset();
    // Three accounts, one per level: root is an administrator, res a reseller and plain a user.
    // The refusal, filter and watch cases below depend on exactly these levels.
    ASSERT_TRUE(
        db::Exec("INSERT INTO users (username, level, can_create_resources, login_status) VALUES "
                 "('root', 'admin', 0, ''), ('res', 'reseller', 1, ''), ('plain', 'user', 0, '')"));
    // These values reappear verbatim in the "/events" opening frame: build_hash "1.2.3+gabc" and
    // version "1.2.3".
    buildinfo::SetInfo({.version = "1.2.3", .git_commit = "abc", .build_time = "t", .build_hash = "1.2.3+gabc"});
  }

  // A panel whose streams run on hub with these options, on a server with
  // that write limit.
  std::unique_ptr<Panel> Start(SSEHub& hub, StreamOptions o = {}, std::chrono::milliseconds write_timeout = {}) {
    // Every route is bound to the test's own hub, whatever hub the caller's options carried.
    o.hub = &hub;
    // When no watch hook is given (std::nullopt counts as none), a recorder is installed that
    // appends each call to watches_. TaskEventsArriveLive passes the engine's real hook instead,
    // so nothing is recorded there.
    if (!o.watch)
      o.watch = [this](int64_t id, const std::string& sid, const std::string& user, const std::string& level,
                       const std::string& admin) {
        // The hook runs on a server thread while the test reads through Watches(), so both sides
        // take mu_.
        std::lock_guard l(mu_);
        watches_.push_back({id, sid, user, level, admin});
      };
    // Bind fixes o into each handler, so the router's slots run the routes with this hub, ping
    // interval and hook.
    endpoints_.SSEEvents = Bind(SSEEvents, o);
    endpoints_.SSETasks = Bind(SSETasks, o);
    endpoints_.SSESyslog = Bind(SSESyslog, o);
    // The notify route takes the hub directly; the router's third string argument is ignored.
    endpoints_.InternalTaskNotify = [&hub](net::Request& r, net::ResponseWriter& w, const std::string&) {
      InternalTaskNotify(r, w, &hub);
    };
    router::Options ro = PanelOptions();
    // The router keeps a pointer to endpoints_, so a slot filled after Start (as SSEVMStats is
    // below) is still served.
    ro.endpoints = &endpoints_;
    return std::make_unique<Panel>(ro, net::ServerOptions{}.max_workers, write_timeout);
  }

  // curl arguments that carry that session.
  static std::vector<std::string> Cookie(const std::string& sid) { return {"-b", "tavrinx_auth=" + sid}; }

  // Streams join and leave the hub on its thread: wait for the count, with
  // room for a loaded machine.
  static void WaitCount(SSEHub& hub, size_t n) {
    // Polls every 5 ms for at most 30 s.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (hub.ClientCount() != n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // An ASSERT inside a helper ends only the helper; the calling test goes on with the failure
    // recorded.
    ASSERT_EQ(hub.ClientCount(), n) << "the hub's client count did not settle";
  }

  // Returns a copy taken under the lock, so the caller reads a snapshot while the hook may still
  // be appending.
  std::vector<WatchCall> Watches() {
    std::lock_guard l(mu_);
    return watches_;
  }

  router::Endpoints endpoints_;
  std::mutex mu_;
  std::vector<WatchCall> watches_;
};

// Each refusal must be plain text and register no stream. Missing sessions get 401. A plain user
// on the task stream and a reseller on syslog also get 401. A reseller asking for the hub's
// "tasks" filter or for another account's name gets 403.
TEST_F(StreamsTest, RefusalsArePlainText) {
  SSEHub hub;
  auto p = Start(hub);
  std::string res = Session("res"), plain = Session("plain");
  struct Case {
    std::string path;
    std::vector<std::string> who;
    int status;
    std::string body;
  } cases[] = {
      {"/events", {}, 401, "Unauthorized\n"},
      {"/events/tasks", {}, 401, "Unauthorized\n"},
      {"/events/tasks", Cookie(plain), 401, "Unauthorized\n"},
      {"/events/syslog", {}, 401, "Unauthorized\n"},
      {"/events/syslog", Cookie(res), 401, "Unauthorized\n"},
      {"/events?filter=tasks", Cookie(res), 403, "Forbidden\n"},
      {"/events?filter=plain", Cookie(res), 403, "Forbidden\n"},
  };
  for (const auto& c : cases) {
    auto r = p->Get(c.path, c.who);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.path;
  }
  // No refused request reached registration.
  EXPECT_EQ(hub.ClientCount(), 0u);
}

// The first frame of each route must match exactly. The trailing-slash "/events/" is served like
// "/events". The syslog opening frame carries the query's hostname and subsystem.
TEST_F(StreamsTest, OpeningFrames) {
  SSEHub hub;
  auto p = Start(hub);
  std::string root = Session("root"), res = Session("res");
  struct Case {
    std::string path, sid, body;
  } cases[] = {
      {"/events", res,
       "event: connected\ndata: {\"status\":\"connected\",\"build_hash\":\"1.2.3+gabc\",\"version\":\"1.2.3\"}\n\n"},
      {"/events/", root,
       "event: connected\ndata: {\"status\":\"connected\",\"build_hash\":\"1.2.3+gabc\",\"version\":\"1.2.3\"}\n\n"},
      {"/events/tasks", res, "event: connected\ndata: {\"type\":\"tasks\"}\n\n"},
      {"/events/syslog", root, "event: connected\ndata: {\"type\":\"syslog\"}\n\n"},
      {"/events/syslog?subsystem=kern&hostname=n1", root,
       "event: connected\ndata: {\"hostname\":\"n1\",\"subsystem\":\"kern\",\"type\":\"syslog\"}\n\n"},
  };
  for (const auto& c : cases) {
    CurlStream s(p->URL(c.path), Cookie(c.sid));
    // Matching the header terminator together with the frame proves the opening frame is the very
    // first thing in the body.
    ASSERT_TRUE(s.WaitFor("\r\n\r\nevent: connected")) << c.path << ": " << s.Output();
    // The blank line after the closing brace ends the opening frame's data.
    ASSERT_TRUE(s.WaitFor("}\n\n")) << s.Output();
    auto out = s.Output();
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << out;
    EXPECT_NE(out.find("Content-Type: text/event-stream"), std::string::npos) << out;
    EXPECT_NE(out.find("Cache-Control: no-cache"), std::string::npos) << out;
    // With the default 30 s ping nothing else has arrived yet, so the whole body equals the
    // opening frame.
    EXPECT_EQ(s.Body(), c.body) << c.path;
  }
}

TEST_F(StreamsTest, LiveEventsByFilterAndPing) {
  SSEHub hub;
  // A 300 ms ping lets the ping check below finish quickly.
  auto p = Start(hub, {.ping_interval = 300ms, .watch = std::nullopt});
  std::string root = Session("root"), res = Session("res");
  CurlStream admin_tasks(p->URL("/events/tasks"), Cookie(root));
  CurlStream res_tasks(p->URL("/events/tasks"), Cookie(res));
  CurlStream general(p->URL("/events"), Cookie(res));
  CurlStream own(p->URL("/events?filter=res"), Cookie(res));
  CurlStream admin_res(p->URL("/events?filter=res"), Cookie(root));
  CurlStream admin_general_tasks(p->URL("/events?filter=tasks"), Cookie(root));
  CurlStream syslog_all(p->URL("/events/syslog"), Cookie(root));
  CurlStream syslog_n1(p->URL("/events/syslog?hostname=n1"), Cookie(root));
  CurlStream syslog_n2(p->URL("/events/syslog?hostname=n2"), Cookie(root));
  std::vector<CurlStream*> all = {&admin_tasks,         &res_tasks,  &general,   &own,      &admin_res,
                                  &admin_general_tasks, &syslog_all, &syslog_n1, &syslog_n2};
  for (auto* s : all) ASSERT_TRUE(s->WaitFor("event: connected")) << s->Output();
  // Broadcasting before every stream has joined the hub could miss the late ones, so the count
  // must settle first.
  WaitCount(hub, all.size());

  // "tasks" is the administrators' task filter. Both /events/tasks for root and
  // /events?filter=tasks for root hear it.
  hub.Broadcast({"task_new", boost::json::object{{"id", 1}}, "tasks"});
  // "tasks:res" is the reseller's own task filter, and it reaches res's /events/tasks.
  hub.Broadcast({"task_new", boost::json::object{{"id", 2}}, "tasks:res"});
  // An account-space event for "res" reaches the account's own stream and an administrator's
  // stream naming it, but not res's general stream.
  hub.Broadcast({"vm_update", boost::json::object{{"username", "res"}}, "res", Space::kAccount});
  // The two syslog broadcasts (all hosts, then n1) each reach one syslog stream; n2 hears neither.
  hub.Broadcast({"syslog", boost::json::object{{"host", "n1"}}, "syslog"});
  hub.Broadcast({"syslog", boost::json::object{{"host", "n1"}}, "syslog:n1"});
  // The empty filter reaches every stream; sent last, it marks the end of the batch.
  hub.Broadcast({"everyone", 1, ""});
  for (auto* s : all) ASSERT_TRUE(s->WaitFor("\"everyone\"")) << s->Output();

  // Pulls each event name out of the data lines. substr(15) skips `data: {"event":` (6 + 9
  // characters), and the name runs up to the first comma, so `data: {"event":"everyone","data":1}`
  // gives `"everyone"` with its quotes.
  auto events = [](CurlStream& s) {
    std::vector<std::string> out;
    for (const auto& line : base::Split(s.Body(), "\n"))
      if (line.starts_with("data: {\"event\":")) out.push_back(line.substr(15, line.find(',') - 15));
    return base::Join(out, " ");
  };
  EXPECT_EQ(events(admin_tasks), "\"task_new\" \"everyone\"");
  EXPECT_EQ(events(admin_general_tasks), "\"task_new\" \"everyone\"");
  EXPECT_EQ(events(res_tasks), "\"task_new\" \"everyone\"");
  // The reseller's task_new is the "tasks:res" one, carrying id 2.
  EXPECT_NE(res_tasks.Body().find("{\"id\":2}"), std::string::npos);
  EXPECT_EQ(events(general), "\"everyone\"");
  EXPECT_EQ(events(own), "\"vm_update\" \"everyone\"");
  EXPECT_EQ(events(admin_res), "\"vm_update\" \"everyone\"");
  // Frames name the filter they matched under "Filter"; for the account-space event it is the bare
  // "res".
  for (auto* s : {&own, &admin_res}) EXPECT_NE(s->Body().find(R"("Filter":"res")"), std::string::npos) << s->Output();
  EXPECT_EQ(events(syslog_all), "\"syslog\" \"everyone\"");
  EXPECT_EQ(events(syslog_n1), "\"syslog\" \"everyone\"");
  EXPECT_EQ(events(syslog_n2), "\"everyone\"");
  // Event frames carry no "event:" line; only the opening frame does.
  for (auto* s : all) EXPECT_EQ(s->Occurrences("event: "), 1) << s->Output();

  // The ping, every interval.
  ASSERT_TRUE(general.WaitFor(": ping\n\n", 30s, 2)) << general.Output();

  // A client that goes away leaves the hub.
  general.Stop();
  // Once curl is gone, the hub drops that stream and the count falls by one.
  WaitCount(hub, all.size() - 1);
}

// A stream has no end, so the server's write limit holds for each of its
// writes: every stream, the live task log and the statistics streams (one
// of a VM's own login) among them, stays open for many times the limit
// while its browser reads it.
TEST_F(StreamsTest, StreamsOutliveTheWriteLimit) {
  // web01 is a VM owned by res. Its own login opens /events/vm?vm=web01, and res opens
  // /events/vms.
  ASSERT_TRUE(db::Exec("INSERT INTO vm (id, username, node, owner) VALUES (1, 'web01', 'n1', 'res')"));
  SSEHub hub;
  StreamOptions o{.ping_interval = 100ms, .watch = std::nullopt};
  // A 1 s write limit with a 100 ms ping: each stream must still be open after many multiples of
  // the limit.
  auto p = Start(hub, o, 1s);
  // Start set the hub only in its own copy, so the stats binding needs it set here too.
  o.hub = &hub;
  endpoints_.SSEVMStats = Bind(SSEVMStats, o);
  struct Case {
    const char *path, *user;
  } cases[] = {
      {"/events", "plain"},       {"/events", "root"},
      {"/events/tasks", "res"},   {"/events/tasks?watch=7", "res"},
      {"/events/syslog", "root"}, {"/events/vm?vm=web01", "web01"},
      {"/events/vms", "res"},
  };
  std::vector<std::unique_ptr<CurlStream>> streams;
  // Session("web01") is a VM's own login, not a panel account.
  for (const auto& c : cases) streams.push_back(std::make_unique<CurlStream>(p->URL(c.path), Cookie(Session(c.user))));
  for (size_t i = 0; i < streams.size(); i++)
    ASSERT_TRUE(streams[i]->WaitFor("event: connected")) << cases[i].path << " " << cases[i].user;
  // 35 pings take 3.5 s at the least.
  for (size_t i = 0; i < streams.size(); i++)
    ASSERT_TRUE(streams[i]->WaitFor(": ping\n\n", 30s, 35)) << cases[i].path << " " << cases[i].user << "\n"
                                                            << streams[i]->Output();
  hub.Broadcast({"everyone", 1, ""});
  for (size_t i = 0; i < streams.size(); i++)
    EXPECT_TRUE(streams[i]->WaitFor("\"everyone\"")) << cases[i].path << " " << cases[i].user;
  // None of the seven streams left the hub while its client kept reading.
  WaitCount(hub, streams.size());
}

// Accounts whose names equal the hub's own filters ("tasks", "syslog", "tasks:res") must hear only
// their account-space events, never the hub's events of the same name.
TEST_F(StreamsTest, AccountsNamedLikeTheHubsFiltersGetOnlyTheirOwnEvents) {
  ASSERT_TRUE(
      db::Exec("INSERT INTO users (username, level, can_create_resources, login_status) VALUES "
               "('tasks', 'user', 0, ''), ('syslog', 'user', 0, ''), ('tasks:res', 'user', 0, '')"));
  SSEHub hub;
  auto p = Start(hub);
  const std::vector<std::string> names = {"tasks", "syslog", "tasks:res"};
  std::vector<std::unique_ptr<CurlStream>> own, admin;
  std::string root = Session("root");
  for (const auto& name : names) {
    own.push_back(std::make_unique<CurlStream>(p->URL("/events?filter=" + name), Cookie(Session(name))));
    admin.push_back(std::make_unique<CurlStream>(p->URL("/events?filter=" + name), Cookie(root)));
  }
  for (auto* set : {&own, &admin})
    for (auto& s : *set) ASSERT_TRUE(s->WaitFor("event: connected")) << s->Output();
  // One own stream and one administrator's stream for each of the three names.
  WaitCount(hub, 2 * names.size());

  hub.Broadcast({"task_new", boost::json::object{{"id", 1}}, "tasks"});
  hub.Broadcast({"task_new", boost::json::object{{"id", 2}}, "tasks:res"});
  hub.Broadcast({"syslog", boost::json::object{{"host", "n1"}}, "syslog"});
  // An account-space vm_update for each name.
  for (const auto& name : names)
    hub.Broadcast({"vm_update", boost::json::object{{"username", name}}, name, Space::kAccount});
  // The empty-filter "end" event marks the end of the batch.
  hub.Broadcast({"end", 0, ""});
  auto got = [](CurlStream& s) {
    std::vector<std::string> out;
    for (const auto& line : base::Split(s.Body(), "\n"))
      if (line.starts_with("data: {\"event\":")) out.push_back(line.substr(15, line.find(',') - 15));
    return base::Join(out, " ");
  };
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(own[i]->WaitFor("\"end\"")) << own[i]->Output();
    ASSERT_TRUE(admin[i]->WaitFor("\"end\"")) << admin[i]->Output();
    // The account hears its own events only; an administrator naming the
    // same text hears the hub's filter and the account's.
    EXPECT_EQ(got(*own[i]), "\"vm_update\" \"end\"") << own[i]->Output();
    // For "syslog" the administrator also hears the hub's syslog event. For "tasks" and
    // "tasks:res" it hears the matching task_new (id 1 or id 2).
    EXPECT_EQ(got(*admin[i]),
              (names[i] == "syslog" ? "\"syslog\"" : "\"task_new\"") + std::string(" \"vm_update\" \"end\""))
        << admin[i]->Output();
  }
}

// Whose streams hear a VM's, a container's and a node's events, published
// the way the panel publishes them: a VM's start through its task's hook and
// through the node's status poll, a container's stop through its hook, a
// node's figures through its monitor. Each caller hears what the REST API
// would show it, whatever stream it opened.
TEST_F(StreamsTest, EventsReachOnlyThoseWhoMaySeeTheirSubject) {
  ASSERT_TRUE(
      db::Exec("INSERT INTO users (username, level, can_create_resources, login_status) VALUES "
               "('res1', 'reseller', 1, ''), ('res2', 'reseller', 1, ''), ('usr1', 'user', 0, ''), "
               "('usr2', 'user', 0, '')"));
  // r1vm and r2vm log in as themselves; usr1's VM bears its name.
  ASSERT_TRUE(
      db::Exec("INSERT INTO vm (username, owner, node, status, login_status) VALUES "
               "('r1vm', 'res1', 'n1', 'stopped', 'active'), ('r2vm', 'res2', 'n1', 'stopped', 'active'), "
               "('usr1', 'res1', 'n1', 'stopped', 'active')"));
  // Both tables are emptied so only the rows inserted here exist; n1 becomes node id 1.
  ASSERT_TRUE(db::Exec("DELETE FROM containers"));
  ASSERT_TRUE(db::Exec("DELETE FROM nodes"));
  ASSERT_TRUE(db::Exec("INSERT INTO nodes (id, hostname) VALUES (1, 'n1')"));
  // The INSERT ... SELECT looks up user ids by name: c1 belongs to res1 and cu1 to usr1.
  ASSERT_TRUE(
      db::Exec("INSERT INTO containers (container_id, node_id, user_id, name, status) "
               "SELECT 31, 1, id, 'c1', 'running' FROM users WHERE username = 'res1' UNION ALL "
               "SELECT 32, 1, id, 'cu1', 'running' FROM users WHERE username = 'usr1'"));

  // The process's hub: the node monitor publishes there.
  SSEHub& hub = GetHub();
  // The streams run on the process hub, since servermon::PublishLiveEvent publishes there.
  auto p = Start(hub);
  // Root's expectation, listed in the order the events are published below.
  const std::string all = "vm r1vm, vm usr1, container c1, container cu1, node n1";
  struct Case {
    std::string who, path, want;
  } cases[] = {
      {"root", "/events", all},
      {"root", "/events/syslog", all},
      {"res1", "/events", "vm r1vm, vm usr1, container c1"},
      {"res1", "/events/tasks", "vm r1vm, vm usr1, container c1"},
      {"res2", "/events", ""},
      {"res2", "/events/tasks", ""},
      {"usr1", "/events", "vm usr1, container cu1"},
      {"usr2", "/events", ""},
      {"r1vm", "/events", "vm r1vm"},
      {"r2vm", "/events", ""},
  };
  std::vector<std::unique_ptr<CurlStream>> streams;
  for (const auto& c : cases) {
    streams.push_back(std::make_unique<CurlStream>(p->URL(c.path), Cookie(Session(c.who))));
    ASSERT_TRUE(streams.back()->WaitFor("event: connected")) << c.who << c.path << ": " << streams.back()->Output();
  }
  WaitCount(hub, std::size(cases));

  tasks::RegisterCompletionHooks();
  tasks::Manager engine;
  // The engine's events go through PublishTaskEvent onto the same hub the streams read.
  engine.SetBroadcast([&hub](const std::string& e, const boost::json::value& d, const std::string& f,
                             const acl::EventSubject& about) { PublishTaskEvent(hub, e, d, f, about); });
  // Builds a completed task on n1 and runs its completion hook, which publishes the subject's
  // event.
  auto finish = [&](const std::string& type, const std::string& desc, const std::string& owner) {
    tasks::Task t;
    t.Id = 1;
    t.Type = type;
    t.Desc = desc;
    t.Owner = owner;
    t.Server = "n1";
    t.SetStatus(tasks::kComplete);
    engine.RunHook(t);
  };
  // Published in the same order as the list in all: VM r1vm, VM usr1, container c1, container cu1,
  // node n1.
  finish("vm", tasks::kDescStartingVM, "r1vm");
  servermon::PublishLiveEvent("vm_update", servermon::VMUpdate{"usr1", "running", 0});
  // Both container tasks are owned by "admin", yet res1 and usr1 each hear their own container.
  // Who hears the event follows the container named in the description.
  finish("ct", tasks::DescStopContainer("c1"), "admin");
  finish("ct", tasks::DescStopContainer("cu1"), "admin");
  // Node figures reach only the administrator among these callers.
  servermon::PublishLiveEvent("server_stats", boost::json::value{{"hostname", "n1"}, {"cpu_user", 1}});
  hub.Broadcast({"end", 0, ""});

  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto& s = *streams[i];
    ASSERT_TRUE(s.WaitFor("\"end\"")) << c.who << c.path << ": " << s.Output();
    std::vector<std::string> heard;
    for (const auto& line : base::Split(s.Body(), "\n")) {
      if (!line.starts_with("data: {\"event\":")) continue;
      // substr(6) drops "data: " so the whole frame parses as JSON.
      auto v = boost::json::parse(line.substr(6)).as_object();
      const auto& data = v.at("data");
      if (v.at("event") == "vm_update") heard.push_back("vm " + std::string(data.at("username").as_string()));
      if (v.at("event") == "container_update")
        heard.push_back("container " + std::string(data.at("username").as_string()));
      if (v.at("event") == "server_stats") heard.push_back("node " + std::string(data.at("hostname").as_string()));
    }
    // res2 and usr2 hear nothing. r1vm, a VM's login, hears only its own VM. usr1 hears the VM
    // bearing its name and its container. Root hears everything even on the syslog stream.
    EXPECT_EQ(base::Join(heard, ", "), c.want) << c.who << " on " << c.path;
  }
}

TEST_F(StreamsTest, AtCapacity) {
  // A hub that admits two streams at most.
  SSEHub hub({.max_clients = 2});
  auto p = Start(hub);
  std::string root = Session("root");
  auto a = std::make_unique<CurlStream>(p->URL("/events"), Cookie(root));
  CurlStream b(p->URL("/events/tasks"), Cookie(root));
  ASSERT_TRUE(a->WaitFor("event: connected"));
  ASSERT_TRUE(b.WaitFor("event: connected"));
  // The third stream is refused with the plain-text 503.
  auto r = p->Get("/events/syslog", Cookie(root));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "SSE server at capacity\n");
  // Destroying the first client frees a slot only once the hub has dropped it, hence the wait
  // before reconnecting.
  a.reset();
  WaitCount(hub, 1);
  CurlStream c(p->URL("/events/syslog"), Cookie(root));
  EXPECT_TRUE(c.WaitFor("event: connected")) << c.Output();
}

// CloseAll ends every open stream, and the hub keeps accepting new streams afterward.
TEST_F(StreamsTest, CloseAllEndsStreams) {
  SSEHub hub;
  auto p = Start(hub);
  std::string root = Session("root");
  CurlStream a(p->URL("/events"), Cookie(root)), b(p->URL("/events/tasks"), Cookie(root));
  ASSERT_TRUE(a.WaitFor("event: connected"));
  ASSERT_TRUE(b.WaitFor("event: connected"));
  hub.CloseAll();
  EXPECT_TRUE(a.WaitEnd());
  EXPECT_TRUE(b.WaitEnd());
  // After both clients saw the end, the hub counts no streams.
  EXPECT_EQ(hub.ClientCount(), 0u);
  CurlStream c(p->URL("/events"), Cookie(root));
  EXPECT_TRUE(c.WaitFor("event: connected"));
  WaitCount(hub, 1);
}

TEST_F(StreamsTest, TaskWatch) {
  SSEHub hub;
  auto p = Start(hub);
  std::string root = Session("root"), res = Session("res");

  // No number: the headers and nothing else.
  auto r = p->Get("/events/tasks?watch=abc", Cookie(res));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.body, "");
  WaitCount(hub, 0);

  {
    // "%20007" arrives as " 007". ScanInt skips the blank and reads 7, which goes to the hook. The
    // stream's filter is "task_" + the text as sent + "_" + the session id.
    CurlStream s(p->URL("/events/tasks?watch=%20007"), Cookie(res));
    ASSERT_TRUE(s.WaitFor("event: connected"));
    // The hook got 7; the stream's filter keeps the text as sent.
    hub.Broadcast({"task_output", 1, "task_7_" + res});
    hub.Broadcast({"task_output", 2, "task_ 007_" + res});
    hub.Broadcast({"end", 0, ""});
    ASSERT_TRUE(s.WaitFor("\"end\""));
    EXPECT_EQ(s.Occurrences("task_output"), 1);
    // The one heard task_output is the second broadcast, whose data is 2.
    EXPECT_NE(s.Body().find("\"data\":2"), std::string::npos);
  }
  {
    // A zero id opens a stream but is not passed to the hook, so the recorder holds only the call
    // for 7.
    CurlStream s(p->URL("/events/tasks?watch=0"), Cookie(root));
    ASSERT_TRUE(s.WaitFor("event: connected"));
  }
  auto w = Watches();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].id, 7);
  EXPECT_EQ(w[0].sid, res);
  EXPECT_EQ(w[0].user, "res");
  EXPECT_EQ(w[0].level, "reseller");
  // For a reseller the admin argument is its own user name; the session id is passed through
  // unchanged.
  EXPECT_EQ(w[0].admin, "res");

  // The scanner on its own.
  EXPECT_EQ(ScanInt("  -12x"), -12);
  EXPECT_EQ(ScanInt("+5"), 5);
  EXPECT_EQ(ScanInt("x5"), std::nullopt);
  EXPECT_EQ(ScanInt(""), std::nullopt);
  EXPECT_EQ(ScanInt("-"), std::nullopt);
  EXPECT_EQ(ScanInt("99999999999999999999"), std::nullopt);
}

TEST_F(StreamsTest, TaskNotify) {
  SSEHub hub;
  auto p = Start(hub);
  std::string root = Session("root"), res = Session("res");
  CurlStream admin(p->URL("/events/tasks"), Cookie(root));
  CurlStream reseller(p->URL("/events/tasks"), Cookie(res));
  CurlStream owner(p->URL("/events?filter=res"), Cookie(res));
  CurlStream admin_owner(p->URL("/events?filter=res"), Cookie(root));
  for (auto* s : {&admin, &reseller, &owner, &admin_owner}) ASSERT_TRUE(s->WaitFor("event: connected"));
  WaitCount(hub, 4);

  // From a peer that is not local: refused by the router before the route.
  auto r = p->GetFromOutside("/internal/task-notify", {"-d", R"({"id":1})"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Forbidden\n");
  // Not one JSON object.
  for (const char* body : {"[1]", "{", "nope"}) {
    r = p->Get("/internal/task-notify", {"-d", body});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "Invalid JSON\n") << body;
  }
  // "new": tasks and tasks:<admin>; the owner gets nothing.
  r = p->Get("/internal/task-notify", {"-H", "X-Task-Action: new", "-d", R"({"id":1,"owner":"res"})"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  // The same action given in the query; admin res adds "tasks:res".
  r = p->Get("/internal/task-notify?action=new", {"-d", R"({"id":2,"admin":"res"})"});
  // Update (the query's action, or none): tasks, tasks:<admin>, the owner.
  r = p->Get("/internal/task-notify?action=update", {"-d", R"({"id":3,"owner":"res","admin":"res"})"});
  // A PUT with no action counts as an update. An owner that is not a string is not delivered, so
  // only the administrator hears id 4.
  r = p->Get("/internal/task-notify", {"-X", "PUT", "-d", R"({"id":4,"owner":7})"});
  // An empty owner name is not delivered either.
  r = p->Get("/internal/task-notify", {"-d", R"({"id":5,"owner":""})"});
  hub.Broadcast({"end", 0, ""});
  for (auto* s : {&admin, &reseller, &owner, &admin_owner}) ASSERT_TRUE(s->WaitFor("\"end\"")) << s->Output();

  auto seen = [](CurlStream& s) {
    std::vector<std::string> out;
    for (const auto& line : base::Split(s.Body(), "\n")) {
      if (!line.starts_with("data: {\"event\":\"task_")) continue;
      auto v = boost::json::parse(line.substr(6));
      out.push_back(
          fmt::format("{}:{}", std::string(v.at("event").as_string()).substr(5), v.at("data").at("id").as_int64()));
    }
    return base::Join(out, " ");
  };
  EXPECT_EQ(seen(admin), "new:1 new:2 update:3 update:4 update:5");
  EXPECT_EQ(seen(reseller), "new:2 update:3");
  EXPECT_EQ(seen(owner), "update:3");
  // An administrator naming the owner hears the same, and the frame names
  // the owner as given.
  EXPECT_EQ(seen(admin_owner), "update:3");
  for (auto* s : {&owner, &admin_owner})
    EXPECT_NE(s->Body().find(R"("owner":"res","admin":"res"},"Filter":"res"})"), std::string::npos) << s->Output();
}

TEST_F(StreamsTest, NotifyPeerRule) {
  SSEHub hub;
  struct Case {
    std::string peer;
    int status;
  } cases[] = {{"", 200},
               {"127.0.0.1", 200},
               {"127.0.0.1:5000", 200},
               {"@", 200},
               {"@/run/x", 200},
               {"[::1]:5000", 403},
               {"127.0.0.2:1", 403},
               {"10.0.0.1:1", 403},
               {"127.0.0.10:1", 403},
               {"127.0.0.1.evil:1", 403}};
  for (const auto& c : cases) {
    auto req = net::NewTestRequest("POST", "/internal/task-notify", R"({"id":1})");
    req.remote_addr = c.peer;
    net::RecordingWriter w;
    InternalTaskNotify(req, w, &hub);
    EXPECT_EQ(w.Status(), c.status) << c.peer;
  }
}

// A real task: the engine runs a script on a private sshd node and publishes
// through the hub; the admin's task stream and a watch stream see it live.
TEST_F(StreamsTest, TaskEventsArriveLive) {
  harness::TestNode node;
  ASSERT_TRUE(node.Start());
  // The node's private key is stored sealed; decrypt_key below reverses this.
  auto sealed = services::Encrypt(node.PrivateKeyPEM(), kKey);
  ASSERT_TRUE(sealed);
  // The node, task and host-key tables start empty for this node.
  ASSERT_TRUE(db::Exec("DELETE FROM nodes"));
  ASSERT_TRUE(db::Exec("DELETE FROM tasks"));
  ASSERT_TRUE(db::Exec("DELETE FROM ssh_host_keys"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO nodes (hostname, ssh_user, ip_address_public, ssh_port, ssh_privatekey) "
               "VALUES ('node1', ?, ?, ?, ?)",
               node.User(), node.Address(), std::to_string(node.Port()), *sealed));
  char tmpl[] = "/tmp/events-tasks.XXXXXX";
  // mkdtemp fills in the template to make a unique log directory, removed at the end.
  std::string logs = mkdtemp(tmpl);

  SSEHub hub;
  tasks::Options to;
  to.log_dir = logs;
  to.idle_pass = 200ms;
  to.decrypt_key = [](const std::string& stored) -> base::Result<std::string> {
    auto k = services::Decrypt(stored, kKey);
    // An empty decryption result is treated as failure.
    if (k.empty()) return base::Fail("unreadable");
    return k;
  };
  auto engine = std::make_unique<tasks::Manager>(to);
  engine->SetBroadcast([&hub](const std::string& e, const boost::json::value& d, const std::string& f,
                              const acl::EventSubject& about) { PublishTaskEvent(hub, e, d, f, about); });
  ASSERT_TRUE(engine->Start());

  tasks::Manager* m = engine.get();
  auto p = Start(hub, {.watch = [m](int64_t id, const std::string& sid, const std::string& user,
                                    const std::string& level, const std::string& admin) {
                   // Watch requests go straight to the engine, which streams the task's backlog
                   // and live output.
                   m->WatchTask({id, sid, user, level, admin});
                 }});
  std::string root = Session("root");
  CurlStream all(p->URL("/events/tasks"), Cookie(root));
  ASSERT_TRUE(all.WaitFor("event: connected"));

  // The script waits for a file so the watch stream can join while it runs.
  std::string gate = node.StateDir() + "/go";
  tasks::AddTaskRequest req;
  req.Script = fmt::format(
      "echo first line\nwhile [ ! -e {} ]; do sleep 0.1; done\necho second line\necho Task Complete\n", gate);
  req.Desc = "Live test";
  req.Owner = "node1";
  req.Admin = "root";
  req.Status = tasks::kScheduled;
  req.Type = "server";
  req.Server = "node1";
  auto t = engine->CreateTask(req);
  ASSERT_TRUE(t) << t.error().message();

  // The task exists and is running before the watch stream opens.
  ASSERT_TRUE(all.WaitFor("\"event\":\"task_new\"")) << all.Output();
  CurlStream watch(p->URL(fmt::format("/events/tasks?watch={}", t->ID)), Cookie(root));
  ASSERT_TRUE(watch.WaitFor("event: connected"));
  // The backlog reaches the watcher, then the live lines.
  ASSERT_TRUE(watch.WaitFor("first line\\n")) << watch.Output();
  // Creating the gate lets the script go on to its second line and finish.
  ASSERT_TRUE(base::WriteFileAtomic(gate, "", 0644));
  ASSERT_TRUE(watch.WaitFor("second line\\n", 30s)) << watch.Output();
  ASSERT_TRUE(all.WaitFor("\"status\":\"Complete\"", 30s)) << all.Output();
  auto body = watch.Body();
  EXPECT_LT(body.find("event: connected"), body.find("first line"));
  // The watch stream's filter is "task_<id>_<session id>".
  EXPECT_NE(body.find(fmt::format("\"Filter\":\"task_{}_{}\"", t->ID, root)), std::string::npos) << body;

  // A VM's task: its status and output go again to the VM's user name, which
  // its own stream and an administrator's naming it both hear, under that
  // name.
  ASSERT_TRUE(
      db::Exec("INSERT INTO users (username, level, can_create_resources, login_status) VALUES "
               "('usra', 'user', 0, '')"));
  CurlStream own(p->URL("/events?filter=usra"), Cookie(Session("usra")));
  CurlStream admin_named(p->URL("/events?filter=usra"), Cookie(root));
  ASSERT_TRUE(own.WaitFor("event: connected"));
  ASSERT_TRUE(admin_named.WaitFor("event: connected"));
  req.Script = "echo vm line\necho Task Complete\n";
  req.Desc = "Live VM test";
  req.Owner = "usra";
  req.Type = "vm";
  auto vt = engine->CreateTask(req);
  ASSERT_TRUE(vt) << vt.error().message();
  for (auto* s : {&own, &admin_named}) {
    ASSERT_TRUE(s->WaitFor("\"status\":\"Complete\"", 30s)) << s->Output();
    auto got = s->Body();
    EXPECT_NE(got.find("vm line\\n\"},\"Filter\":\"usra\"}"), std::string::npos) << got;
    // The VM task's output and status reach the account streams under the bare name, with no
    // "account:" prefix and no task_new.
    EXPECT_EQ(got.find("account:"), std::string::npos) << got;
    EXPECT_EQ(got.find("task_new"), std::string::npos) << got;
  }

  // Clients stop first, then the engine, then the panel; the log directory goes last.
  own.Stop();
  admin_named.Stop();
  watch.Stop();
  all.Stop();
  engine.reset();
  p.reset();
  std::filesystem::remove_all(logs);
}

}  // namespace
}  // namespace events
