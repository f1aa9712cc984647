// The node statistics stream through the real router and server on
// loopback, with curl -N as the browser.
#include "panel/handlers/events/nodes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/route_fixture_test.h"
#include "panel/handlers/events/curlstream_test.h"

namespace events {
namespace {

using namespace std::chrono_literals;
using testing::CurlStream;

// Each test builds its own hub and a panel whose node stream is bound to that hub, so client
// counts and broadcasts belong to that test alone.
class NodesStreamTest : public apiv1::testing::RouteTest {
 protected:
  static void SetUpTestSuite() { Env(); }
  void SetUp() override {
    Env().Configure();
    Env().Reset();
    ASSERT_TRUE(db::Exec(
        "INSERT INTO users (username, level, can_create_resources, login_status) VALUES "
        "('root', 'admin', 0, ''), ('res', 'reseller', 1, '')"));
  }
  // The options are taken by value and pointed at the given hub before binding, so every stream
  // this panel opens registers there and not on the process-wide hub.
  std::unique_ptr<Panel> Start(SSEHub& hub, StreamOptions o = {}) {
    o.hub = &hub;
    endpoints_.SSEServerStats = Bind(SSEServerStats, o);
    router::Options ro = PanelOptions();
    ro.endpoints = &endpoints_;
    return std::make_unique<Panel>(ro);
  }
  // The server registers a client on its own thread, after curl may already have bytes. So the
  // count is polled every 5 ms for up to 30 s instead of read once.
  static void WaitCount(SSEHub& hub, size_t n) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (hub.ClientCount() != n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(hub.ClientCount(), n) << "the hub's client count did not settle";
  }
  router::Endpoints endpoints_;
};

TEST_F(NodesStreamTest, AdministratorsOnly) {
  SSEHub hub;
  auto p = Start(hub);
  // An empty header list is the anonymous request, and "res" is a reseller. Both must be refused
  // with plain text and leave the hub empty.
  for (const auto& who : {std::vector<std::string>{}, As("res")}) {
    auto r = p->Get("/events/nodes", who);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Unauthorized\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(hub.ClientCount(), 0u);
}

TEST_F(NodesStreamTest, EveryNodesStatisticsReachEveryStream) {
  SSEHub hub;
  // A 300 ms ping interval lets two keepalive frames arrive well within the wait, and clearing
  // watch keeps the global task hook out of the test.
  auto p = Start(hub, {.ping_interval = 300ms, .watch = std::nullopt});
  auto root = As("root");
  CurlStream all(p->URL("/events/nodes"), root);
  CurlStream one(p->URL("/events/nodes?hostname=n1"), root);
  for (auto* s : {&all, &one}) {
    // "}\n\n" closes the opening frame, so both streams are attached before anything is broadcast.
    ASSERT_TRUE(s->WaitFor("}\n\n")) << s->Output();
    EXPECT_TRUE(s->Body().starts_with("event: connected\ndata: {\"type\":\"servers\"}\n\n")) << s->Body();
    EXPECT_NE(s->Output().find("Content-Type: text/event-stream"), std::string::npos) << s->Output();
  }
  WaitCount(hub, 2);

  for (const char* host : {"n1", "n2"})
    hub.Broadcast({"server_stats", boost::json::object{{"hostname", host}, {"cpu_user", 1.5}}, ""});
  hub.Broadcast({"node_only", boost::json::object{{"x", 1}}, "n1"});
  // Sent last, so once it shows up in a stream, every earlier broadcast has already been delivered
  // to that stream.
  hub.Broadcast({"last", 1, ""});
  for (auto* s : {&all, &one}) {
    ASSERT_TRUE(s->WaitFor("\"last\"")) << s->Output();
    EXPECT_EQ(s->Occurrences("\"server_stats\""), 2) << s->Body();
    EXPECT_NE(s->Body().find("\"hostname\":\"n2\""), std::string::npos) << s->Body();
  }
  EXPECT_EQ(one.Occurrences("\"node_only\""), 1);
  EXPECT_EQ(all.Occurrences("\"node_only\""), 0);
  ASSERT_TRUE(all.WaitFor(": ping\n\n", 30s, 2)) << all.Output();

  // Ending curl closes the connection, and the hub must drop that client while keeping the other.
  all.Stop();
  WaitCount(hub, 1);
}

TEST_F(NodesStreamTest, AtCapacity) {
  // With room for one client, a second request must get 503 while the first stream stays open.
  SSEHub hub({.max_clients = 1});
  auto p = Start(hub);
  CurlStream a(p->URL("/events/nodes"), As("root"));
  ASSERT_TRUE(a.WaitFor("event: connected")) << a.Output();
  auto r = p->Get("/events/nodes", As("root"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "SSE server at capacity\n");
}

}  // namespace
}  // namespace events
