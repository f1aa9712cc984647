// The live VM and container statistics streams through the real router and
// server on loopback, with curl -N as the browser.
#include "panel/handlers/events/stats.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/route_fixture_test.h"
#include "panel/handlers/events/curlstream_test.h"
#include "panel/services/stats/manager.h"
#include "pkg/agentwire/encode_test.h"
#include "pkg/net/server.h"
#include "pkg/net/websocket.h"
#include "tests/support/support.h"

namespace events {
namespace {

using namespace std::chrono_literals;
using testing::CurlStream;

// Each test owns a hub and a panel whose VM, container and general event routes are bound to it,
// so published events and client counts are that test's alone.
class StatsStreamTest : public apiv1::testing::RouteTest {
 protected:
  static void SetUpTestSuite() { Env(); }
  void SetUp() override {
    Env().Configure();
    Env().Reset();
    // Nodes and containers are emptied before fixed ids are inserted, so the seeding below cannot
    // collide with rows left behind.
    ASSERT_TRUE(db::Exec("DELETE FROM nodes"));
    ASSERT_TRUE(db::Exec("DELETE FROM containers"));
    // The accounts are an administrator, two resellers and a user named web01. That user shares a
    // VM's name without being that VM's login.
    ASSERT_TRUE(
        db::Exec("INSERT INTO users (id, username, level, can_create_resources, login_status) VALUES "
                 "(1, 'root', 'admin', 0, ''), (2, 'res', 'reseller', 1, ''), (3, 'web01', 'user', 0, ''), "
                 "(4, 'other', 'reseller', 1, '')"));
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (id, hostname) VALUES (5, 'n1')"));
    // web01 and "we\"b" belong to res, and web02 belongs to other. The quoted name checks that a
    // quote survives the query string and the opening frame's JSON.
    ASSERT_TRUE(
        db::Exec("INSERT INTO vm (id, username, node, owner) VALUES (1, 'web01', 'n1', 'res'), (2, 'web02', 'n1', "
                 "'other'), (3, 'we\"b', 'n1', 'res')"));
    // Container shop belongs to account 2 (res) and blog to account 4 (other), both on node 5,
    // "n1". Account id 2 is also VM web02's id, which one refusal case relies on.
    ASSERT_TRUE(
        db::Exec("INSERT INTO containers (container_id, node_id, user_id, name, incus_name) VALUES "
                 "(7, 5, 2, 'shop', 'u2-shop'), (8, 5, 4, 'blog', 'u4-blog')"));
  }
  std::unique_ptr<Panel> Start(SSEHub& hub) {
    // A 30 s ping keeps keepalive frames out of these short tests' output, and no task watch hook
    // is installed.
    StreamOptions o{.hub = &hub, .ping_interval = 30s, .watch = std::nullopt};
    endpoints_.SSEVMStats = Bind(SSEVMStats, o);
    endpoints_.SSEContainerStats = Bind(SSEContainerStats, o);
    endpoints_.SSEEvents = Bind(SSEEvents, o);
    router::Options ro = PanelOptions();
    ro.endpoints = &endpoints_;
    return std::make_unique<Panel>(ro);
  }
  // Sample processing of the test's own, without a store, publishing on hub.
  static std::unique_ptr<stats::Samples> HubSamples(SSEHub& hub, support::TempDir& dir) {
    stats::SamplesOptions so;
    so.Store = [] { return std::shared_ptr<stats::FileStore>(); };
    so.CheckpointPath = dir.File("stats_checkpoint.json");
    so.PlanRows = [] { return base::Result<std::vector<std::pair<std::string, std::string>>>(); };
    auto samples = std::make_unique<stats::Samples>(so);
    samples->SetHook([&hub](const std::string& event, const boost::json::value& data, const std::string& filter,
                            const acl::EventSubject& about) {
      hub.Broadcast({event, data, filter, Space::kHub, about});
    });
    return samples;
  }
  // Returns the result instead of asserting, so callers decide whether a missed count ends the
  // test.
  static bool WaitCount(SSEHub& hub, size_t n) {
    return support::WaitUntil([&] { return hub.ClientCount() == n; });
  }
  router::Endpoints endpoints_;
};

TEST_F(StatsStreamTest, RefusalsBeforeTheStream) {
  SSEHub hub;
  auto p = Start(hub);
  struct Case {
    const char *path, *user;
    int status;
    const char* body;
  } cases[] = {
      {"/events/vm?vm=web01", "", 401, "Unauthorized\n"},
      {"/events/vms", "", 401, "Unauthorized\n"},
      {"/events/container", "", 401, "Unauthorized\n"},
      {"/events/vm?vm=nope", "root", 404, "VM not found\n"},
      {"/events/vm?vm=web02", "res", 403, "Forbidden\n"},                 // another account's VM
      {"/events/vm?vm=web01", "web02", 403, "Forbidden\n"},               // a VM login sees its own VM only
      {"/events/vm?vm=web01", "web01", 403, "Forbidden\n"},               // an account that only shares web01's name
      {"/events/container?container=shop", "web02", 403, "Forbidden\n"},  // VM id 2 is not account 2
      {"/events/container?container=nope", "root", 404, "Container not found\n"},
      {"/events/container?container=blog", "res", 403, "Forbidden\n"},
      {"/events/container?container=shop", "web01", 403, "Forbidden\n"},
  };
  // An empty user means the request carries no login at all. Every refusal must be plain text, and
  // none may leave a client on the hub.
  for (const auto& c : cases) {
    auto r = *c.user ? p->Get(c.path, As(c.user)) : p->Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.user;
    EXPECT_EQ(r.body, c.body) << c.path << " " << c.user;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.path;
  }
  EXPECT_EQ(hub.ClientCount(), 0u);
}

// Who may watch what, each seen by its opening frame.
TEST_F(StatsStreamTest, OpeningFrames) {
  SSEHub hub;
  auto p = Start(hub);
  struct Case {
    const char *path, *user, *opening;
  } cases[] = {
      {"/events/vm?vm=web01", "root", R"({"vm":"web01"})"},
      {"/events/vm?vm=web01", "res", R"({"vm":"web01"})"},
      {"/events/vm?vm=web02", "web02", R"({"vm":"web02"})"},  // the VM's own login (no account row)
      {"/events/vm?vm=we%22b", "res", R"({"vm":"we\"b"})"},
      {"/events/vms", "web01", R"({"type":"vms"})"},
      {"/events/vm/", "res", R"({"type":"vms"})"},
      {"/events/container?container=shop", "res", R"({"container":"shop"})"},
      {"/events/container?container=blog", "root", R"({"container":"blog"})"},
      {"/events/container", "web01", R"({"type":"containers"})"},
  };
  for (const auto& c : cases) {
    // Each stream lives for one iteration only; its destructor stops curl before the next case
    // opens.
    CurlStream s(p->URL(c.path), As(c.user));
    // The connected frame must be the first thing in the body, ahead of any event.
    std::string want = std::string("event: connected\ndata: ") + c.opening + "\n\n";
    ASSERT_TRUE(s.WaitFor(want)) << c.path << " " << c.user << "\n" << s.Output();
    EXPECT_NE(s.Output().find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_TRUE(s.Body().starts_with(want)) << s.Body();
  }
}

TEST_F(StatsStreamTest, EachStreamGetsItsEntityAndTheUnfilteredEvents) {
  SSEHub hub;
  auto p = Start(hub);
  CurlStream vm(p->URL("/events/vm?vm=web01"), As("res"));
  CurlStream all(p->URL("/events/vms"), As("res"));
  CurlStream ct(p->URL("/events/container?container=shop"), As("res"));
  // Waiting for each opening frame and then for three registered clients ensures all three streams
  // hear the broadcasts below.
  for (auto* s : {&vm, &all, &ct}) ASSERT_TRUE(s->WaitFor("}\n\n")) << s->Output();
  ASSERT_TRUE(WaitCount(hub, 3));

  hub.Broadcast({"vm_stats", boost::json::object{{"vm", "web01"}, {"cpu", 12.5}}, "web01"});
  hub.Broadcast({"vm_stats", boost::json::object{{"vm", "web02"}}, "web02"});
  // Of this event and the next, the container stream is expected to count exactly one.
  hub.Broadcast({"container_stats", boost::json::object{{"name", "shop"}}, "shop@n1"});
  // What the pages following the bare name get, of this or another node's.
  hub.Broadcast({"container_stats", boost::json::object{{"name", "shop"}}, "shop"});
  // The events addressed to the VM's user name (its status, its tasks) reach
  // its stream, those of an account named like a container do not.
  hub.Broadcast({"vm_update", boost::json::object{{"username", "web01"}}, "web01", Space::kAccount});
  // An account-space event whose filter equals a container's name. The container stream hears hub
  // events only, so it must not receive this.
  hub.Broadcast({"vm_update", boost::json::object{{"username", "shop"}}, "shop", Space::kAccount});
  // The sentinel: once "last" arrives in a stream, everything broadcast earlier has reached it.
  hub.Broadcast({"last", 1, ""});
  for (auto* s : {&vm, &all, &ct}) ASSERT_TRUE(s->WaitFor("\"last\"")) << s->Output();
  EXPECT_EQ(vm.Occurrences("\"vm_update\""), 1) << vm.Body();
  EXPECT_EQ(ct.Occurrences("\"vm_update\""), 0) << ct.Body();
  EXPECT_EQ(vm.Occurrences("\"vm_stats\""), 1) << vm.Body();
  EXPECT_NE(vm.Body().find("\"cpu\":"), std::string::npos) << vm.Body();
  EXPECT_EQ(vm.Occurrences("web02"), 0) << vm.Body();
  // "_stats\"" matches both vm_stats and container_stats. The unnamed stream, with its empty
  // filter, must get neither of the filtered statistics events.
  EXPECT_EQ(all.Occurrences("_stats\""), 0) << all.Body();
  EXPECT_EQ(ct.Occurrences("\"container_stats\""), 1) << ct.Body();
  EXPECT_EQ(ct.Occurrences("\"vm_stats\""), 0) << ct.Body();
  EXPECT_NE(vm.Body().find("data: {"), std::string::npos) << vm.Body();
}

// Container names are unique per node only: "site" on n1 (res's), "site"
// on n2 (other's, newer) and a VM "site". Each owner's stream carries the
// figures of their own container alone, the VM's stream its VM's alone; an
// administrator's page following the name gets them all.
TEST_F(StatsStreamTest, SameNamedContainersStreamTheirOwnFigures) {
  // A second node, so the second "site" container lives on a different host from res's.
  ASSERT_TRUE(db::Exec("INSERT INTO nodes (id, hostname) VALUES (6, 'n2')"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO containers (container_id, node_id, user_id, name, incus_name) VALUES "
               "(20, 5, 2, 'site', 'u2-site'), (21, 6, 4, 'site', 'u4-site')"));
  // A VM also named site, on n1 and owned by res, the same owner as the n1 container.
  ASSERT_TRUE(db::Exec("INSERT INTO vm (username, node, owner) VALUES ('site', 'n1', 'res')"));
  SSEHub hub;
  auto p = Start(hub);
  support::TempDir dir;
  // The unique_ptr keeps the sample processor alive for the whole test; `samples` is only a handle
  // to it.
  auto samples_owner = HubSamples(hub, dir);
  stats::Samples& samples = *samples_owner;

  CurlStream mine(p->URL("/events/container?container=site"), As("res"));
  CurlStream theirs(p->URL("/events/container?container=site"), As("other"));
  CurlStream vm_site(p->URL("/events/vm?vm=site"), As("res"));
  // The general event stream, opened as administrator and filtered by the bare name, hears both
  // hub and account events.
  CurlStream admin(p->URL("/events?filter=site"), As("root"));
  for (auto* s : {&mine, &theirs})
    ASSERT_TRUE(s->WaitFor("event: connected\ndata: {\"container\":\"site\"}\n\n")) << s->Output();
  for (auto* s : {&vm_site, &admin}) ASSERT_TRUE(s->WaitFor("event: connected")) << s->Output();
  ASSERT_TRUE(WaitCount(hub, 4));
  // The two samples are told apart by RAM: 1111 comes from n1 and 2222 from n2. Time is the same
  // instant in whole seconds.
  for (auto [host, ram] : {std::pair{"n1", 1111}, std::pair{"n2", 2222}}) {
    stats::ContainerSample c;
    c.RAM = ram;
    c.TimeNanos = base::UnixNowNanos();
    c.Time = c.TimeNanos / 1000000000;
    samples.SendContainerStats("site", host, c);
  }
  agentwire::StatsRecord vm;
  vm.TimeNanos = base::UnixNowNanos();
  samples.SendStats("site", 5, vm, "n1");
  hub.Broadcast({"last", 1, ""});
  for (auto* s : {&mine, &theirs, &vm_site, &admin}) ASSERT_TRUE(s->WaitFor("\"last\"")) << s->Output();
  EXPECT_EQ(vm_site.Occurrences("\"vm_stats\""), 1) << vm_site.Body();
  EXPECT_EQ(vm_site.Occurrences("\"container_stats\""), 0) << vm_site.Body();
  EXPECT_EQ(admin.Occurrences("\"vm_stats\""), 1) << admin.Body();
  // Both container samples reach the bare-name filter, so the administrator counts two.
  EXPECT_EQ(admin.Occurrences("\"container_stats\""), 2) << admin.Body();
  struct Case {
    CurlStream* s;
    const char *own, *foreign;
  } cases[] = {{&mine, "\"ram\":1111", "\"ram\":2222"}, {&theirs, "\"ram\":2222", "\"ram\":1111"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.s->Occurrences("\"container_stats\""), 1) << c.s->Body();
    EXPECT_EQ(c.s->Occurrences(c.own), 1) << c.s->Body();
    EXPECT_EQ(c.s->Occurrences(c.foreign), 0) << c.s->Body();
    EXPECT_EQ(c.s->Occurrences("\"vm_stats\""), 0) << c.s->Body();
    // The event names the container as the browser knows it.
    EXPECT_NE(c.s->Body().find("\"vm\":\"site\""), std::string::npos) << c.s->Body();
  }
}

// Every viewer counts while its stream is open and is let go when it ends.
TEST_F(StatsStreamTest, ViewersAreCountedWhileTheirStreamsLast) {
  SSEHub hub;
  auto p = Start(hub);
  auto& m = stats::GetManager();
  // This is the process-wide manager, which the VM route's fast-poll requests reach. web01 starts
  // with no viewers.
  ASSERT_EQ(m.FastPollViewers("web01"), 0);
  {
    CurlStream a(p->URL("/events/vm?vm=web01"), As("res"));
    ASSERT_TRUE(a.WaitFor("event: connected")) << a.Output();
    CurlStream b(p->URL("/events/vm?vm=web01"), As("root"));
    ASSERT_TRUE(b.WaitFor("event: connected")) << b.Output();
    // Two open streams on the same VM count as two viewers, whoever opened them.
    EXPECT_EQ(m.FastPollViewers("web01"), 2);
    CurlStream none(p->URL("/events/vms"), As("res"));
    ASSERT_TRUE(none.WaitFor("event: connected")) << none.Output();
    // The unnamed stream makes no fast-poll request, so nothing is counted under an empty name.
    EXPECT_EQ(m.FastPollViewers(""), 0);

    a.Stop();
    // The server sees the close only after curl is gone, so the drop to one viewer is polled for.
    EXPECT_TRUE(support::WaitUntil([&] { return m.FastPollViewers("web01") == 1; }));
  }
  // Leaving the block destroys b and none, and their curl processes end. The hub is expected to
  // empty as well.
  EXPECT_TRUE(support::WaitUntil([&] { return m.FastPollViewers("web01") == 0; }));
  EXPECT_TRUE(WaitCount(hub, 0));
}

// From a node agent's frame to the browser: the agent's session on a metrics
// manager of the test's own, its samples published on the stream's hub.
TEST_F(StatsStreamTest, AnAgentsFrameReachesTheVMStream) {
  SSEHub hub;
  auto p = Start(hub);
  support::TempDir dir;
  auto samples_owner = HubSamples(hub, dir);
  stats::Samples& samples = *samples_owner;
  // This manager belongs to the test: it has no store and feeds its samples into the test's sample
  // processor.
  stats::ManagerOptions mo;
  mo.samples = &samples;
  mo.store = [] { return std::shared_ptr<stats::FileStore>(); };
  std::unique_ptr<stats::Manager> manager;
  // The agents' server upgrades each request offering the vm-stats subprotocol. It hands the
  // socket to the manager as the session of the hostname named in the request header.
  net::Server agents([&](net::Request& r, net::ResponseWriter& w) {
    net::UpgradeOptions up;
    up.subprotocols = {"vm-stats"};
    if (auto ws = w.UpgradeWebSocket(r, up))
      manager->RegisterServerSession(r.Header("X-Tavrinx-Hostname"), "127.0.0.1", *ws);
  });
  // The sessions go before the server whose connections they hold.
  struct StopFirst {
    std::unique_ptr<stats::Manager>& m;
    // Stops the manager and then frees it. The guard is declared after `agents`, so it is
    // destroyed first, and it still runs if an assertion returns early.
    ~StopFirst() {
      if (m) m->Stop();
      m.reset();
    }
  } stop_first{manager};
  // Created after the guard exists, so every exit path from here stops it.
  manager = std::make_unique<stats::Manager>(mo);
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(agents.Listen("127.0.0.1:0"));
  ASSERT_TRUE(agents.Start());

  CurlStream s(p->URL("/events/vm?vm=web01"), As("res"));
  ASSERT_TRUE(s.WaitFor("event: connected\ndata: {\"vm\":\"web01\"}\n\n")) << s.Output();
  net::WsDialOptions d;
  d.headers.Set("X-Tavrinx-Hostname", "n1");
  d.subprotocols = {"vm-stats"};
  auto ws = net::DialWebSocket(fmt::format("ws://127.0.0.1:{}/stats", agents.Port()), d);
  ASSERT_TRUE(ws) << ws.error().message();
  // No frame is written until the manager has registered the session under n1.
  ASSERT_TRUE(support::WaitUntil([&] { return manager->Session("n1") != nullptr; }));
  // The first frame only sets the counters' base; the second makes rates.
  int64_t t = base::UnixNow() / 60 * 60;
  for (int i = 0; i < 2; i++)
    ASSERT_TRUE(
        (*ws)->Write(agentwire::testing::EncodeFrame((t + 60 * i) * 1000000000, {{"CPU", {{"web01", 10 + 30 * i}}}}),
                     net::MessageType::kBinary));
  // A vm_stats event must reach the browser, and the connected frame must still come first.
  EXPECT_TRUE(s.WaitFor("data: {\"event\":\"vm_stats\"")) << s.Output();
  EXPECT_TRUE(s.Body().starts_with("event: connected\n")) << s.Body();
  (*ws)->Abort();
}

}  // namespace
}  // namespace events
