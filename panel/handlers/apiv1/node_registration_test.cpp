// Registering a node through the API brings it up end to end: the real
// router, monitor manager, SSH pool, task engine and task stream against a
// fake node, which only lets the panel in once it trusts the key the panel
// made for it at registration.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/node_routes.h"
#include "panel/handlers/apiv1/route_fixture_test.h"
#include "panel/handlers/apiv1/routes.h"
#include "panel/handlers/events/curlstream_test.h"
#include "panel/handlers/events/streams.h"
#include "panel/services/node/manager/servermgr.h"
#include "panel/services/node/monitor/fleet_test.h"
#include "panel/services/node/ssh/sshpool.h"
#include "panel/services/node_command.h"
#include "panel/services/sealed.h"
#include "panel/services/task_submitter_test.h"
#include "panel/services/tasks/manager.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "tests/harness/test_node.h"
#include "tests/support/support.h"

namespace apiv1 {
namespace {

using namespace std::chrono_literals;
using events::testing::CurlStream;
using servermon::testing::Log;

class NodeRegistrationTest : public testing::RouteTest {
 protected:
  static void SetUpTestSuite() { Env(); }
  void SetUp() override {
    Env().Configure();
    Env().Reset();
    for (const char* t : {"DELETE FROM nodes", "DELETE FROM tasks", "DELETE FROM ssh_host_keys"})
      ASSERT_TRUE(db::Exec(t));
    ASSERT_TRUE(
        db::Exec("INSERT INTO users (username, level, can_create_resources, login_status) VALUES "
                 "('root', 'admin', 0, '')"));
  }
};

TEST_F(NodeRegistrationTest, ARegisteredNodeComesUpAndItsTasksStreamLive) {
  harness::TestNode node({.own_network = true});
  ASSERT_TRUE(node.Start()) << node.LogText();
  // Holds the CPU pin task's script on the node until the test lets it go
  // (or a few minutes pass, so a failed test still ends), so its line is
  // written while the browser is already watching.
  ASSERT_TRUE(node.AddStandIn("taskset",
                              "touch \"$STANDIN_STATE/taskset.started\"\n"
                              "for i in $(seq 3000); do [ -e \"$STANDIN_STATE/go\" ] && break; sleep 0.1; done"));

  sshpool::Options po = sshpool::DefaultOptions();
  po.connect_timeout = 3s;
  po.reply_timeout = 10s;
  po.keepalive_interval = 1s;
  po.start_poll = 100ms;
  sshpool::Pool pool(po);
  services::PoolShell shell(pool);
  services::ScopedNodeShell use(shell);
  servermgr::Options mo;
  mo.pool = &pool;
  mo.ssh_wait_tries = 10;
  mo.ssh_wait_step = 200ms;
  mo.ssh_retry = 200ms;
  servermgr::Manager fleet(mo);
  ASSERT_TRUE(fleet.Start());

  auto logs = support::TempDir("node-registration");
  events::SSEHub hub;
  tasks::Options to;
  to.log_dir = logs.Path();
  to.idle_pass = 200ms;
  auto engine = std::make_unique<tasks::Manager>(to);
  engine->SetBroadcast(
      [&hub](const std::string& e, const boost::json::value& d, const std::string& f, const acl::EventSubject& about) {
        hub.Broadcast({e, d, f, events::Space::kHub, about});
      });
  ASSERT_TRUE(engine->Start());

  services::testing::ScopedTaskSubmitter submitter(
      [&](const tasks::AddTaskRequest& r) { return engine->CreateTask(r); });
  NodeRouteOptions o;
  o.deps.start_monitor = [&](const std::string& host) { fleet.AddServer(host); };
  o.deps.stop_monitor = [&](const std::string& host) { fleet.DelServer(host); };
  Routes routes = DefaultRoutes();
  routes.Replace("HandleNodeRoute",
                 [o](net::Request& r, net::ResponseWriter& w, Context& ctx) { HandleNodeRoute(r, w, ctx, o); });
  routes.Replace("CreateNode",
                 [o](net::Request& r, net::ResponseWriter& w, Context& ctx) { CreateNode(r, w, ctx, o); });
  router::Endpoints endpoints;
  tasks::Manager* m = engine.get();
  events::StreamOptions so{.hub = &hub,
                           .watch = [m](int64_t id, const std::string& sid, const std::string& user,
                                        const std::string& level, const std::string& admin) {
                             m->WatchTask({id, sid, user, level, admin});
                           }};
  endpoints.SSEEvents = events::Bind(events::SSEEvents, so);
  endpoints.SSETasks = events::Bind(events::SSETasks, so);
  router::Options ro = PanelOptions();
  ro.api = &routes;
  ro.endpoints = &endpoints;
  StartPanel(ro);
  std::string root = Session("root");
  std::vector<std::string> as = {"-b", "tavrinx_auth=" + root};
  auto call = [&](const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), as.begin(), as.end());
    extra.insert(extra.begin(), {"-X", method});
    return panel_->Get(path, extra);
  };

  Log log;
  auto reg = call("POST", "/api/v1/nodes",
                  {"-H", "Content-Type: application/json", "--data-binary",
                   fmt::format(R"({{"hostname":" Node-A ","ip_address":"{}","ssh_port":0}})", node.Address())});
  ASSERT_EQ(reg.status, 201) << reg.body;
  // Its monitor starts at once and waits for the node to let it in.
  ASSERT_TRUE(support::WaitUntil([&] { return fleet.Monitored() == std::vector<std::string>{"node-a"}; }, 60s));
  auto key = call("GET", "/api/v1/nodes/node-a/ssh-keys");
  ASSERT_EQ(key.status, 200) << key.body;
  std::string public_key(boost::json::parse(key.body).at("data").at("public_key").as_string());
  ASSERT_TRUE(public_key.starts_with("ssh-ed25519 ")) << public_key;
  ASSERT_TRUE(node.Authorize(public_key));

  // The first-time set-up: the node's token in its row and in the node's
  // configuration file, its statistics service enabled.
  EXPECT_TRUE(log.WaitFor("[node-a] Server reinstalled (or first connection), running full InitInfo", 120s))
      << log.All();
  EXPECT_TRUE(log.WaitFor("[node-a] Stats token configured", 120s)) << log.All();
  auto stored = db::Get<std::string>("SELECT stats_token FROM nodes WHERE hostname = 'node-a'");
  ASSERT_TRUE(stored && stored->starts_with("AESGCM$")) << "kept sealed: " << stored.value_or("?");
  auto token = std::optional<std::string>(services::RevealSealed(*stored));
  ASSERT_EQ(token->size(), 64u);
  EXPECT_GT(db::Get<int64_t>("SELECT installed FROM nodes WHERE hostname = 'node-a'").value_or(0), 1)
      << "the monitor's start is the node's installation time";
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        auto cfg = node.Shell("cat /etc/tavrinx/config.ini 2>/dev/null");
        return cfg && cfg->find("stats_token=" + *token) != std::string::npos;
      },
      120s));
  EXPECT_TRUE(support::WaitUntil(
      [&] {
        for (const auto& c : node.Calls("systemctl"))
          if (c.args == std::vector<std::string>{"enable", "vm-stats"}) return true;
        return false;
      },
      120s));

  // A task on the node, followed live from the browser's task stream.
  auto pin = call("POST", "/api/v1/nodes/node-a/cpu-pin", {"--data-binary", "vm=vm1&cpu=0"});
  ASSERT_EQ(pin.status, 200) << pin.body;
  auto id = db::Get<int64_t>("SELECT id FROM tasks WHERE node = 'node-a' AND description = 'CPU Pin vm1'");
  ASSERT_TRUE(id) << id.error().message();
  CurlStream watch(panel_->URL(fmt::format("/events/tasks?watch={}", *id)), as);
  ASSERT_TRUE(watch.WaitFor("event: connected"));
  ASSERT_TRUE(support::WaitUntil([&] { return std::filesystem::exists(node.StateDir() + "/taskset.started"); }, 120s))
      << "the task never ran";
  EXPECT_EQ(watch.Body().find("CPU pinned"), std::string::npos);
  ASSERT_TRUE(base::WriteFileAtomic(node.StateDir() + "/go", "", 0644));
  EXPECT_TRUE(watch.WaitFor("CPU pinned", 60s)) << watch.Output();
  EXPECT_TRUE(support::WaitUntil(
      [&] { return db::Get<std::string>("SELECT status FROM tasks WHERE id = ?", *id).value_or("") == "Complete"; },
      60s));

  watch.Stop();
  fleet.Stop();
  engine.reset();
  panel_.reset();
}

}  // namespace
}  // namespace apiv1
