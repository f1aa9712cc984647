// The console against the real server (router in-process on loopback) and a
// private sshd as the node: a browser's WebSocket client and curl.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "panel/handlers/console.h"
#include "tests/support/panel_env.h"
#include "tests/support/loopback_panel.h"
#include "panel/services/console/console.h"
#include "pkg/base/strings.h"
#include "pkg/net/websocket.h"
#include "tests/harness/test_node.h"
#include "tests/support/support.h"

namespace handlers::testing {

struct Msg {
  std::string t, d, error;
};

inline std::optional<Msg> ReadMsg(net::WebSocket& ws, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  ws.SetReadDeadline(std::chrono::steady_clock::now() + limit);
  auto m = ws.Read();
  if (!m) return std::nullopt;
  EXPECT_EQ(m->type, net::MessageType::kText);
  auto v = boost::json::parse(m->data).as_object();
  Msg out;
  out.t = v.at("t").as_string().c_str();
  if (auto* d = v.if_contains("d")) out.d = d->as_string().c_str();
  if (auto* e = v.if_contains("error")) out.error = e->as_string().c_str();
  EXPECT_TRUE(!v.contains("d") || !out.d.empty()) << m->data;
  EXPECT_TRUE(!v.contains("error") || !out.error.empty()) << m->data;
  return out;
}

// The text a person would see: control sequences (CSI) and carriage returns left out.
inline std::string Visible(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) i++;
      continue;
    }
    if (s[i] != '\r') out += s[i];
  }
  return out;
}

// Terminal output until its visible text contains want (or the limit passes); every "d"
// message in order, for tests that look at the message boundaries.
struct Output {
  std::string text;
  std::vector<std::string> pieces;
  std::vector<std::string> others;  // types of the non-"d" messages
};
inline Output ReadUntil(net::WebSocket& ws, const std::string& want,
                        std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  Output out;
  auto end = std::chrono::steady_clock::now() + limit;
  while (Visible(out.text).find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto m = ReadMsg(ws, left);
    if (!m) break;
    if (m->t == "d") {
      out.text += m->d;
      out.pieces.push_back(m->d);
    } else {
      out.others.push_back(m->t);
    }
  }
  return out;
}

inline void SendInput(net::WebSocket& ws, std::string_view keys) {
  boost::json::object o{{"t", "d"}, {"d", base::Base64Encode(keys)}};
  ASSERT_TRUE(ws.Write(boost::json::serialize(o)));
}
inline void SendResize(net::WebSocket& ws, int cols, int rows) {
  boost::json::object o{{"t", "resize"}, {"cols", cols}, {"rows", rows}};
  ASSERT_TRUE(ws.Write(boost::json::serialize(o)));
}

// One node and one panel for a whole test binary.
class ConsoleEnv {
 public:
  static ConsoleEnv& Get() {
    static ConsoleEnv* env = new ConsoleEnv();
    return *env;
  }
  harness::TestNode& Node() { return *node_; }

  base::Result<std::string> RegisterNode(console::Registry& reg) {
    return reg.Register(node_->Address(), node_->Port(), node_->User(), node_->PrivateKeyPEM());
  }

 private:
  ConsoleEnv() {
    support::PanelEnv::Get();  // configuration and the host-key table
    node_ = std::make_unique<harness::TestNode>();
    auto st = node_->Start();
    EXPECT_TRUE(st) << st.error().message();
  }
  std::unique_ptr<harness::TestNode> node_;
};

inline std::string WsURL(const support::Panel& p, const std::string& path) {
  auto u = p.URL(path);
  return "ws" + u.substr(4);
}

using support::Panel;

// A registry on a clock the test moves, served by the real router.
struct Fixture {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(2'000'000);
  console::Registry* reg;  // kept for the life of the binary: a console may outlive its test
  size_t open_before = OpenConsoles();
  router::Endpoints endpoints;
  std::unique_ptr<Panel> panel;

  explicit Fixture(ConsoleOptions opts = {}, size_t max_workers = net::ServerOptions{}.max_workers) {
    ConsoleEnv::Get();
    console::RegistryOptions ro;
    ro.clock = [n = now] { return n->load(); };
    ro.start_cleanup = false;
    static std::vector<std::unique_ptr<console::Registry>> registries;
    registries.push_back(std::make_unique<console::Registry>(ro));
    reg = registries.back().get();
    opts.registry = reg;
    // A shell on a terminal does not end when its input does: every close
    // waits this long before the session is cut.
    opts.drain_timeout = std::chrono::milliseconds(300);
    endpoints.PTYWebSocket = NewPTYWebSocket(opts);
    endpoints.InternalConsoleConsume = NewInternalConsoleConsume(reg);
    router::Options o;
    o.domain = "panel.test";
    o.endpoints = &endpoints;
    panel = std::make_unique<Panel>(o, max_workers);
  }
  // Every console the test opened has ended (and let go of the endpoints).
  ~Fixture() { EXPECT_TRUE(support::WaitUntil([&] { return OpenConsoles() <= open_before; })); }

  std::string Token() {
    auto t = ConsoleEnv::Get().RegisterNode(*reg);
    EXPECT_TRUE(t);
    return t ? *t : "";
  }
  base::Result<std::shared_ptr<net::WebSocket>> Open(const std::string& token) {
    return net::DialWebSocket(WsURL(*panel, "/pty?auth=" + token));
  }
};

inline std::shared_ptr<net::WebSocket> OpenConnected(Fixture& f, const std::string& token) {
  auto ws = f.Open(token);
  EXPECT_TRUE(ws) << ws.error().message();
  if (!ws) return nullptr;
  auto first = ReadMsg(**ws);
  EXPECT_TRUE(first);
  if (!first) return nullptr;
  EXPECT_EQ(first->t, "connected") << first->error;
  return *ws;
}

}  // namespace handlers::testing
