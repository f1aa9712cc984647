/*
 * Tests the WebSocket server and client and the reverse proxy end to end over loopback. Each test
 * starts a server on a free port, dials it, and checks messages, subprotocol choice, control
 * frames, close codes, deadlines and refused handshakes. Echo handlers hand each upgraded socket
 * to a detached thread, counted in echo_loops under echo_mu. Servers are held in a unique_ptr
 * whose deleter closes the server, then waits for that count to reach zero before deleting it. The
 * proxy tests put a front server with a ReverseProxy in front of an upstream echo server.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/net/client.h"
#include "pkg/net/proxy.h"
#include "pkg/net/server.h"
#include "pkg/net/websocket.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// Echo loops still running; a server is only destroyed once they have
// dropped their sockets, which belong to its I/O service.
std::mutex echo_mu;
// Notified by each echo thread after it lowers echo_loops; CloseThenDelete waits on it.
std::condition_variable echo_cv;
int echo_loops = 0;

// Close runs first and the wait for echo_loops to reach zero second; only after both is the server
// deleted.
struct CloseThenDelete {
  void operator()(Server* s) const {
    s->Close();
    std::unique_lock l(echo_mu);
    echo_cv.wait(l, [] { return echo_loops == 0; });
    delete s;
  }
};

// Listening on port 0 lets the OS pick a free port, read back later with Port(). EXPECT is used
// because gtest's ASSERT only works in functions returning void.
std::unique_ptr<Server, CloseThenDelete> StartWsServer(Handler h) {
  std::unique_ptr<Server, CloseThenDelete> s(new Server(std::move(h), ServerOptions{.io_threads = 2}));
  EXPECT_TRUE(s->Listen("127.0.0.1:0").has_value());
  EXPECT_TRUE(s->Start().has_value());
  return s;
}

// Echoes every message back; a text "close:<code>" makes the server close
// with that code. Runs its loop on a thread of its own (the handler's worker
// is free as soon as the upgrade is done).
Handler EchoHandler(std::promise<std::string>* seen_headers = nullptr) {
  // The promise behind seen_headers can be set only once, so a handler given one must see a single
  // upgrade.
  return [seen_headers](Request& r, ResponseWriter& w) {
    UpgradeOptions o;
    // The server offers these; the first test expects the client's vm-stats to be the one chosen.
    o.subprotocols = {"vm-stats", "other"};
    o.headers.Set("X-Server", "echo");
    auto ws = w.UpgradeWebSocket(r, o);
    if (!ws) return;
    // Joins the hostname header and X-Forwarded-For with '|'. A direct dial sends no forwarding
    // header, which gives "node1|".
    if (seen_headers) seen_headers->set_value(r.Header("X-Tavrinx-Hostname") + "|" + r.Header("X-Forwarded-For"));
    {
      // Counted before the thread starts, so a server being destroyed waits for this loop even if
      // its thread has not run yet.
      std::lock_guard l(echo_mu);
      echo_loops++;
    }
    // Copies the shared socket into the thread, so it stays alive after the handler returns.
    std::thread([ws = *ws]() mutable {
      for (;;) {
        auto m = ws->Read();
        if (!m) break;
        if (m->type == MessageType::kText && m->data.starts_with("close:")) {
          (void)ws->Close(uint16_t(std::stoi(m->data.substr(6))), "bye");
          break;
        }
        if (!ws->Write(m->data, m->type)) break;
      }
      // The socket is dropped before the count falls, so the deleter cannot free the server while
      // this thread still holds it.
      ws.reset();
      std::lock_guard l(echo_mu);
      echo_loops--;
      echo_cv.notify_all();
    }).detach();
  };
}

// Covers subprotocol choice, header delivery, text and binary echo, ping and pong, and a close
// code chosen by the server, all on one connection.
TEST(WebSocket, EchoBothWaysWithCloseCodes) {
  std::promise<std::string> headers;
  auto s = StartWsServer(EchoHandler(&headers));
  WsDialOptions o;
  o.subprotocols = {"vm-stats"};
  o.headers.Set("X-Tavrinx-Hostname", "node1");
  auto ws = DialWebSocket(fmt::format("ws://127.0.0.1:{}/ws/stats", s->Port()), o);
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  EXPECT_EQ((*ws)->Subprotocol(), "vm-stats");
  // Shows that the upgrade request carried the custom header and no forwarding header.
  EXPECT_EQ(headers.get_future().get(), "node1|");

  ASSERT_TRUE((*ws)->Write("hello", MessageType::kText).has_value());
  auto m = (*ws)->Read();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->type, MessageType::kText);
  EXPECT_EQ(m->data, "hello");

  // The explicit length keeps the embedded NUL byte in the string.
  std::string bin("\x8d\x00\xff", 3);
  ASSERT_TRUE((*ws)->Write(bin, MessageType::kBinary).has_value());
  m = (*ws)->Read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, MessageType::kBinary);
  EXPECT_EQ(m->data, bin);

  // Pings are answered by the peer; the pong reaches the control handler.
  std::promise<std::string> pong;
  (*ws)->SetControlHandler([&](const std::string& kind, const std::string& payload) {
    if (kind == "pong") pong.set_value(payload);
  });
  ASSERT_TRUE((*ws)->Ping("p1").has_value());
  ASSERT_TRUE((*ws)->Write("after-ping").has_value());
  m = (*ws)->Read();  // reading lets the pong in
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(pong.get_future().get(), "p1");

  // The server closes with its own code; the client sees code and reason.
  ASSERT_TRUE((*ws)->Write("close:4001").has_value());
  // The echo loop closes instead of echoing, so this read ends with the closed error rather than a
  // message.
  m = (*ws)->Read();
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(base::Is(m.error(), ErrWebSocketClosed));
  // PeerClose keeps the code and reason the server's close frame carried.
  auto pc = (*ws)->PeerClose();
  ASSERT_TRUE(pc.has_value());
  EXPECT_EQ(pc->code, 4001);
  EXPECT_EQ(pc->reason, "bye");
}

// The server side uses the callback-driven Start instead of a Read loop; the handler returns at
// once and callbacks deliver the message and the close.
TEST(WebSocket, ClientCloseCodeReachesServerCallbacks) {
  std::promise<CloseInfo> closed;
  std::promise<std::string> got;
  auto s = StartWsServer([&](Request& r, ResponseWriter& w) {
    auto ws = w.UpgradeWebSocket(r, {});
    ASSERT_TRUE(ws.has_value());
    (*ws)->Start([&](WsMessage m) { got.set_value(m.data); }, [&](CloseInfo ci) { closed.set_value(ci); });
  });
  auto ws = DialWebSocket(fmt::format("ws://127.0.0.1:{}/", s->Port()));
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  // Neither side offers a subprotocol, so none is chosen.
  EXPECT_EQ((*ws)->Subprotocol(), "");
  ASSERT_TRUE((*ws)->Write("x").has_value());
  EXPECT_EQ(got.get_future().get(), "x");
  ASSERT_TRUE((*ws)->Close(kCloseGoingAway, "leaving").has_value());
  auto f = closed.get_future();
  // A bounded wait makes a lost close callback fail the test instead of hanging it.
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  auto ci = f.get();
  EXPECT_EQ(ci.code, kCloseGoingAway);
  EXPECT_EQ(ci.reason, "leaving");
}

// A peer that never reads leaves the close frame unanswered: Close ends the
// session after about a second, whether or not a read loop is running.
TEST(WebSocket, CloseGivesAnUnansweringPeerASecond) {
  // The same check runs with and without a client read loop, since Close has to bound the
  // handshake in both cases.
  for (bool reading : {false, true}) {
    SCOPED_TRACE(reading ? "with a read loop" : "without a reader");
    std::promise<std::shared_ptr<WebSocket>> held;
    auto s = StartWsServer([&](Request& r, ResponseWriter& w) {
      auto ws = w.UpgradeWebSocket(r, {});
      ASSERT_TRUE(ws.has_value());
      held.set_value(*ws);  // kept, never read
    });
    auto ws = DialWebSocket(fmt::format("ws://127.0.0.1:{}/", s->Port()));
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    // Holding the server socket keeps the TCP connection open, so Close can only return early by
    // its own limit.
    auto server_side = held.get_future().get();
    std::promise<void> ended;
    if (reading) (*ws)->Start([](WsMessage) {}, [&](CloseInfo) { ended.set_value(); });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE((*ws)->Close(kCloseNormal).has_value());
    // The stream's own limit for a closing handshake is tens of seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    if (reading) {
      EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    }
    // Aborted so that the server can be destroyed at the end of this pass.
    server_side->Abort();
  }
}

// An idle echo server sends nothing, so the read ends only by the 200 ms deadline; the 2 s bound
// leaves slack.
TEST(WebSocket, ReadDeadlineEndsTheSession) {
  auto s = StartWsServer(EchoHandler());
  auto ws = DialWebSocket(fmt::format("ws://127.0.0.1:{}/", s->Port()));
  ASSERT_TRUE(ws.has_value());
  (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
  auto t0 = std::chrono::steady_clock::now();
  auto m = (*ws)->Read();
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(base::Is(m.error(), ErrWebSocketTimeout)) << m.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(WebSocket, RefusedHandshakesNameTheirStatus) {
  auto s = StartWsServer([](Request& r, ResponseWriter& w) {
    if (r.path == "/plain") {
      Error(w, 401, "Unauthorized Server");
      return;
    }
    UpgradeOptions o;
    // Accepts only requests without an Origin header, so the second dial, which sets one, is
    // refused with 403.
    o.check_origin = [](const Request& r) { return !r.headers.Has("Origin"); };
    (void)w.UpgradeWebSocket(r, o);
  });
  auto ws = DialWebSocket(fmt::format("ws://127.0.0.1:{}/plain", s->Port()));
  ASSERT_FALSE(ws.has_value());
  // The dial error has to name the HTTP status that the server answered with.
  EXPECT_NE(ws.error().message().find("status 401"), std::string::npos) << ws.error().message();
  WsDialOptions o;
  o.headers.Set("Origin", "https://elsewhere.example");
  ws = DialWebSocket(fmt::format("ws://127.0.0.1:{}/ws", s->Port()), o);
  ASSERT_FALSE(ws.has_value());
  EXPECT_NE(ws.error().message().find("status 403"), std::string::npos) << ws.error().message();
  // A plain GET to a WebSocket endpoint is answered, not dropped.
  auto r = Fetch({.url = fmt::format("http://127.0.0.1:{}/ws", s->Port())});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
}

TEST(ReverseProxy, ForwardsRequestsAndUpgrades) {
  std::promise<std::string> ws_headers;
  auto echo_ws = EchoHandler(&ws_headers);
  auto upstream = StartWsServer([&](Request& r, ResponseWriter& w) {
    // WebSocket requests go to the shared echo handler; any other request is answered with a line
    // describing what upstream received.
    if (r.path == "/ws") return echo_ws(r, w);
    auto body = r.Body();
    w.Header().Set("X-Upstream", "1");
    w.Header().Set("X-Forwarded-Host", "to-be-stripped");
    (void)w.Write(fmt::format("{} {} host={} xff={} proto={} body={}", r.method, r.target, r.host,
                              r.Header("X-Forwarded-For"), r.Header("X-Forwarded-Proto"), body ? *body : "?"));
  });
  int up_port = upstream->Port();
  ReverseProxy proxy({
      .dial = [up_port](const Request&) { return DialTCP("127.0.0.1", uint16_t(up_port), 2s); },
      .rewrite =
          [](const Request& r, ProxyRequest& out) {
            // Host is overwritten, so upstream sees vm1.example instead of the front's address.
            out.headers.Set("Host", "vm1.example");
            out.headers.Set("X-Forwarded-For", r.remote_addr);
            out.headers.Set("X-Forwarded-Proto", "https");
          },
      .strip_response_headers = {"X-Forwarded-Host"},
  });
  auto front = StartWsServer([&](Request& r, ResponseWriter& w) { proxy.Serve(r, w); });

  // Twice on one connection would need keep-alive in our client; two
  // requests are enough to see the connection survive a proxied answer.
  ClientRequest req{.method = "POST", .url = fmt::format("http://127.0.0.1:{}/p?x=1", front->Port()), .body = "abc"};
  auto res = Fetch(req);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.Get("X-Upstream"), "1");
  // Upstream set X-Forwarded-Host, and strip_response_headers removes it before the answer reaches
  // the client.
  EXPECT_FALSE(res->headers.Has("X-Forwarded-Host"));
  // X-Forwarded-For is expected to start with the remote address set by rewrite, as ip:port, and
  // to end with the bare client IP.
  EXPECT_TRUE(res->body.starts_with("POST /p?x=1 host=vm1.example xff=127.0.0.1:")) << res->body;
  EXPECT_TRUE(res->body.ends_with(", 127.0.0.1 proto=https body=abc")) << res->body;

  // A WebSocket through the proxy, echo both ways.
  WsDialOptions o;
  o.headers.Set("X-Tavrinx-Hostname", "through");
  auto ws = DialWebSocket(fmt::format("ws://127.0.0.1:{}/ws", front->Port()), o);
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  // Through the proxy, the upgrade still carries the custom header, and X-Forwarded-For begins
  // with the client as the front saw it.
  EXPECT_TRUE(ws_headers.get_future().get().starts_with("through|127.0.0.1:"));
  for (auto type : {MessageType::kText, MessageType::kBinary}) {
    ASSERT_TRUE((*ws)->Write("via proxy", type).has_value());
    auto m = (*ws)->Read();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->data, "via proxy");
    EXPECT_EQ(m->type, type);
  }
  ASSERT_TRUE((*ws)->Write("close:4002").has_value());
  auto m = (*ws)->Read();
  ASSERT_FALSE(m.has_value());
  ASSERT_TRUE((*ws)->PeerClose().has_value());
  EXPECT_EQ((*ws)->PeerClose()->code, 4002);
}

TEST(ReverseProxy, UnreachableUpstreamIs502) {
  // A Unix socket path that does not exist makes every upstream dial fail.
  ReverseProxy proxy({.dial = [](const Request&) { return DialUnix("/nonexistent/app.sock"); }});
  auto front = StartWsServer([&](Request& r, ResponseWriter& w) { proxy.Serve(r, w); });
  auto res = Fetch({.url = fmt::format("http://127.0.0.1:{}/", front->Port())});
  ASSERT_TRUE(res.has_value());
  // A failed upstream dial is answered with 502 and an empty body.
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "");
}

}  // namespace
}  // namespace net
