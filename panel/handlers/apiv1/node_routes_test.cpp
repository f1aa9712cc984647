// The node routes through the real router, with the node, the task engine
// and the monitor manager stood in for.
#include "panel/handlers/apiv1/node_routes.h"

#include <gmock/gmock.h>

#include <boost/json.hpp>

#include "panel/handlers/apiv1/route_fixture_test.h"
#include "panel/handlers/apiv1/routes.h"
#include "panel/router/router.h"
#include "panel/services/fake_nodes_test.h"
#include "panel/services/syslog/token.h"
#include "panel/services/task_submitter_test.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

using ::testing::HasSubstr;

class NodeRoutesTest : public testing::RouteTest {
 protected:
  // Calls Env() once for the whole suite before any test; each SetUp then configures and resets
  // it.
  static void SetUpTestSuite() { Env(); }
  void SetUp() override {
    Env().Configure();
    Env().Reset();
    // Empties the node, CPU-pin and template tables so each test starts with only n1. A failing
    // statement stops the setup.
    for (const char* t : {"DELETE FROM nodes", "DELETE FROM vm_cpupin", "DELETE FROM templates"})
      ASSERT_TRUE(db::Exec(t));
    // One account per level: root is the administrator, res a reseller allowed to create
    // resources, plain an ordinary user. The access test expects both non-admins to be refused
    // alike.
    ASSERT_TRUE(
        db::Exec("INSERT INTO users (username, level, can_create_resources, login_status) VALUES "
                 "('root', 'admin', 0, ''), ('res', 'reseller', 1, ''), ('plain', 'user', 0, '')"));
    // The one node the tests address by hostname. It is in pool p1, which the pool-owner cases
    // use, and has 2 CPUs.
    ASSERT_TRUE(
        db::Exec("INSERT INTO nodes (hostname, ip_address, pool, ssh_publickey, cpu_num) VALUES "
                 "('n1', '10.0.0.1', 'p1', 'ssh-ed25519 AAAA n1', 2)"));
    NodeRouteOptions o;
    // The fake node's answer. The cli action returns it as its output in the action test.
    nodes_.On("", 0, "node says hi");
    // Records each submitted task as "description @server" and answers with task 77. The action
    // test expects "CPU Pin vm1 @n1" from this.
    submitter_.emplace([this](const tasks::AddTaskRequest& r) -> base::Result<models::Task> {
      tasks_.push_back(r.Desc + " @" + r.Server);
      models::Task t;
      t.ID = 77;
      return t;
    });
    o.deps.stop_monitor = [this](const std::string& h) { stopped_.push_back(h); };
    o.deps.start_monitor = [this](const std::string& h) { started_.push_back(h); };
    // n1 has one disk, "bare" has none, and any other host fails. MethodsAndPaths expects a disk
    // list, a null list and a 500 answer with the error prefixed by "check smart: ".
    o.deps.smart = [](const std::string& h) -> base::Result<std::vector<smartmon::DiskHealth>> {
      if (h == "n1") {
        smartmon::DiskHealth d;
        d.Device = "/dev/sda", d.Name = "sda", d.Size = "1.8T", d.Model = "M", d.Serial = "S";
        d.Health = "failing", d.Hours = 1200, d.Writes = "12.34 TB", d.Life = 97, d.LastTested = 1700000000;
        return std::vector{d};
      }
      if (h == "bare") return std::vector<smartmon::DiskHealth>{};
      return base::Fail("failed to list disks: no route to host");
    };
    // A string of n 'x' characters makes the generated password (16) and console token (32)
    // predictable. The action test then checks that they reach the node only on standard input.
    o.deps.rand = [](size_t n) { return std::string(n, 'x'); };
    routes_ = DefaultRoutes();
    routes_.Replace("HandleNodeRoute",
                    [o](net::Request& r, net::ResponseWriter& w, Context& ctx) { HandleNodeRoute(r, w, ctx, o); });
    routes_.Replace("CreateNode",
                    [o](net::Request& r, net::ResponseWriter& w, Context& ctx) { CreateNode(r, w, ctx, o); });
    // The panel's router is pointed at routes_, which holds the two replaced handlers.
    router::Options ro = PanelOptions();
    ro.api = &routes_;
    StartPanel(ro);
  }

  // Builds the request arguments as "-X method" followed by any extra ones. For a named user,
  // As(user)'s arguments go in front. An empty user sends none of them, which gives an
  // unauthenticated request. Example: Do("POST", p, "root", Form("a=1")) sends As("root")'s
  // arguments, then "-X", "POST", "--data-binary", "a=1".
  Reply Do(const std::string& method, const std::string& path, const std::string& user,
           std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-X", method});
    if (!user.empty()) {
      auto as = As(user);
      extra.insert(extra.begin(), as.begin(), as.end());
    }
    return panel_->Get(path, extra);
  }
  // Form sends the body with no Content-Type header of its own. JSON adds "Content-Type:
  // application/json", which the registration cases rely on to be read as JSON.
  static std::vector<std::string> Form(const std::string& body) { return {"--data-binary", body}; }
  static std::vector<std::string> JSON(const std::string& body) {
    return {"-H", "Content-Type: application/json", "--data-binary", body};
  }
  // The text a 200 answer is compared against through Got: the status, a space, the body and a
  // newline.
  static std::string Ok(const std::string& body) { return "200 " + body + "\n"; }
  // Parses the body and returns its "data" member; at throws when the body has none.
  static boost::json::value Data(const Reply& r) { return boost::json::parse(r.body).at("data"); }

  Routes routes_ = DefaultRoutes();
  services::testing::FakeNodes nodes_;
  std::vector<std::string> tasks_, stopped_, started_;
  // Optional so that SetUp can emplace a fresh scoped submitter for each test; emplace first
  // destroys the one already held.
  std::optional<services::testing::ScopedTaskSubmitter> submitter_;
};

// Checks each route three ways. Without a session it answers auth-required; for the reseller and
// for the plain user it answers admin-only. None of these calls may reach the node, the task
// engine, a monitor or the nodes table.
TEST_F(NodeRoutesTest, OnlyAdministratorsReachAnyNodeRoute) {
  struct Call {
    const char* method;
    const char* path;
  } calls[] = {
      {"GET", "/api/v1/nodes"},
      {"POST", "/api/v1/nodes"},
      {"GET", "/api/v1/nodes/n1"},
      {"GET", "/api/v1/nodes/n1/cpu-pins"},
      {"GET", "/api/v1/nodes/n1/templates"},
      {"GET", "/api/v1/nodes/n1/ssh-keys"},
      {"GET", "/api/v1/nodes/n1/monitor-log"},
      {"GET", "/api/v1/nodes/n1/smart"},
  };
  // Each action is posted under n1, so a refusal cannot come from an unknown node.
  std::vector<std::string> actions = {"add",
                                      "cli",
                                      "save",
                                      "delete",
                                      "cpu-pin",
                                      "cpu-reset",
                                      "create-creds",
                                      "console-token",
                                      "restart-monitor",
                                      "template-verify",
                                      "complete-install",
                                      "pool-change-owner",
                                      "reinstall-ssh-key"};
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& c : calls) all.emplace_back(c.method, c.path);
  for (const auto& a : actions) all.emplace_back("POST", "/api/v1/nodes/n1/" + a);
  for (const auto& [method, path] : all) {
    EXPECT_EQ(Got(Do(method, path, "")), AuthRequired()) << method << " " << path;
    EXPECT_EQ(Got(Do(method, path, "res")), AdminOnly()) << method << " " << path;
    EXPECT_EQ(Got(Do(method, path, "plain")), AdminOnly()) << method << " " << path;
  }
  EXPECT_TRUE(nodes_.Calls().empty()) << "a refused call must not reach the node";
  EXPECT_TRUE(tasks_.empty());
  EXPECT_TRUE(stopped_.empty());
  EXPECT_TRUE(started_.empty());
  // Neither POST /api/v1/nodes nor the add action stored a row: the count is still n1's alone.
  EXPECT_EQ(db::Get<int64_t>("SELECT COUNT(*) FROM nodes").value_or(-1), 1);
  // Root's calls run only after the side effects were checked, because they may reach the node and
  // store rows. Any answer other than 401 or 403 counts as passing the checks.
  for (const auto& [method, path] : all) {
    int status = Do(method, path, "root").status;
    EXPECT_NE(status, 401) << method << " " << path;
    EXPECT_NE(status, 403) << method << " " << path;
  }
}

// A wrong method answers 405 before the node is looked up. An unknown last segment is an unknown
// action, while a deeper path or an empty hostname is an unknown route. An empty disk list becomes
// "disks":null.
TEST_F(NodeRoutesTest, MethodsAndPaths) {
  struct Case {
    const char* method;
    const char* path;
    std::string want;
  } cases[] = {
      {"POST", "/api/v1/nodes/n1/cpu-pins", NotAllowed()},
      {"GET", "/api/v1/nodes/n1/delete", NotAllowed()},
      {"POST", "/api/v1/nodes/n1/unknown", Error(404, "not_found", "Unknown node action")},
      {"GET", "/api/v1/nodes/n1/x/y", Error(404, "not_found", "API route not found")},
      {"GET", "/api/v1/nodes//x", Error(404, "not_found", "API route not found")},
      {"DELETE", "/api/v1/nodes", NotAllowed()},
      {"GET", "/api/v1/nodes/nope", Error(404, "node_not_found", "Node not found")},
      {"GET", "/api/v1/nodes/nope/ssh-keys", Error(404, "node_not_found", "Node not found")},
      {"POST", "/api/v1/nodes/n1/smart", NotAllowed()},
      {"GET", "/api/v1/nodes/n1/smart",
       Ok(R"({"data":{"disks":[{"device":"/dev/sda","name":"sda","size":"1.8T","model":"M","serial":"S",)"
          R"("health":"failing","hours":1200,"writes":"12.34 TB","life":97,"last_tested":1700000000}]}})")},
      {"GET", "/api/v1/nodes/bare/smart", Ok(R"({"data":{"disks":null}})")},
      {"GET", "/api/v1/nodes/gone/smart",
       Error(500, "node_smart_failed", "check smart: failed to list disks: no route to host")},
  };
  for (const auto& c : cases) EXPECT_EQ(Got(Do(c.method, c.path, "root")), c.want) << c.method << " " << c.path;
}

TEST_F(NodeRoutesTest, ActionsAnswerAndMapTheirErrors) {
  // busy carries a VM, so deleting it must answer 409 and leave its row in place.
  ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname) VALUES ('busy')"));
  ASSERT_TRUE(db::Exec("INSERT INTO vm (username, node) VALUES ('vm1', 'busy')"));
  struct Case {
    const char* action;
    const char* form;
    std::string want;
  } cases[] = {
      {"n1/save", "setting=enabled&value=0", Ok(R"({"data":{"status":"ok"}})")},
      {"n1/save", "setting=hostname&value=x", Error(400, "invalid_input", "Invalid setting")},
      {"nope/save", "setting=hostname&value=x", Error(404, "node_not_found", "Server not found")},
      {"n1/save", "setting=bw_throttle_speed_mbps&value=0",
       Error(500, "node_action_failed", "bw_throttle_speed_mbps must be a positive integer or empty")},
      {"n1/save", "setting=bw_throttle_speed_mbps&value=-5",
       Error(500, "node_action_failed", "bw_throttle_speed_mbps must be a positive integer or empty")},
      {"n1/save", "setting=bw_throttle_speed_mbps&value=abc",
       Error(500, "node_action_failed", "bw_throttle_speed_mbps must be a positive integer or empty")},
      {"busy/delete", "", Error(409, "node_has_vms", "Server has VMs and cannot be deleted")},
      {"nope/delete", "", Error(404, "node_not_found", "Server not found")},
      {"n1/cli", "command=", Error(500, "node_action_failed", "command is required")},
      {"n1/cli", "command=uptime", Ok(R"({"data":{"output":"node says hi"}})")},
      {"n1/cpu-pin", "vm=vm1&cpu=x", Error(400, "invalid_input", "cpu must be a valid number")},
      {"n1/cpu-pin", "cpu=1", Error(400, "invalid_input", "hostname and vm are required")},
      {"n1/cpu-pin", "vm=vm1&cpu=3", Ok(R"({"data":{"status":"ok"}})")},
      {"n1/cpu-reset", "vm=vm1", Ok(R"({"data":{"status":"ok"}})")},
      {"n1/create-creds", "", Ok(R"({"data":{"username":"admin","password":"xxxxxxxxxxxxxxxx"}})")},
      {"n1/console-token", "", Ok(R"({"data":{"token":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx","user":"admin"}})")},
      {"n1/restart-monitor", "", Ok(R"({"data":{"status":"restarted"}})")},
      {"n1/reinstall-ssh-key", "", Ok(R"({"data":{"status":"ok"}})")},
      {"n1/complete-install", "", Error(400, "invalid_input", "Server is not in the pending_install state")},
      {"nope/complete-install", "", Error(404, "node_not_found", "Server not found")},
      {"n1/template-verify", "arch=x86_64", Error(400, "invalid_input", "hostname, name, and arch are required")},
      {"n1/template-verify", "template_group=deb&arch=x86_64",
       Error(400, "invalid_input", "template not found: deb/x86_64")},
      {"x/pool-change-owner", "pool=p1", Error(400, "invalid_input", "pool and username are required")},
      {"x/pool-change-owner", "pool=p1&username=ghost", Error(400, "invalid_input", "user not found")},
  };
  // With installed set to 5, complete-install refuses n1 as not in the pending_install state.
  ASSERT_TRUE(db::Exec("UPDATE nodes SET installed = 5 WHERE hostname = 'n1'"));
  // Cases run in order: the first save sets enabled to 0, and cpu-pin comes before cpu-reset,
  // which fixes the order of the recorded tasks.
  for (const auto& c : cases) {
    auto r = Do("POST", std::string("/api/v1/nodes/") + c.action, "root", Form(c.form));
    EXPECT_EQ(Got(r), c.want) << c.action << " " << c.form;
  }
  EXPECT_EQ(db::Get<int64_t>("SELECT enabled FROM nodes WHERE hostname = 'n1'").value_or(-1), 0);
  EXPECT_EQ(db::Get<int64_t>("SELECT COUNT(*) FROM nodes WHERE hostname = 'busy'").value_or(-1), 1);
  // Only the two successful CPU actions reach the task engine; the refused cpu-pin cases submit
  // nothing.
  EXPECT_THAT(tasks_, ::testing::ElementsAre("CPU Pin vm1 @n1", "CPU Reset vm1 @n1"));
  // The password and the token reach the node on standard input, never on a
  // command line (the password, 16 x, is also where the token, 32, is).
  EXPECT_THAT(nodes_.Commands(), ::testing::Each(::testing::Not(HasSubstr(std::string(16, 'x')))));
  // Collects each call that sent standard input. There must be exactly two: the credentials for
  // chpasswd, and the 32-character token written to /etc/console_token.
  std::vector<std::pair<std::string, std::string>> fed;
  for (const auto& c : nodes_.Calls())
    if (!c.input.empty()) fed.emplace_back(c.command, c.input);
  EXPECT_THAT(
      fed, ::testing::UnorderedElementsAre(
               std::pair<std::string, std::string>("chpasswd; echo 'admin credentials set'",
                                                   "admin:" + std::string(16, 'x') + "\n"),
               std::pair<std::string, std::string>("(umask 077; tee /etc/console_token); chmod 600 /etc/console_token",
                                                   "admin:" + std::string(32, 'x') + "\n")));
}

// A throttle of "40" is stored as 40, while an empty value stores NULL.
TEST_F(NodeRoutesTest, ThrottleSaveDeleteAndPoolOwner) {
  auto save = [&](const std::string& v) {
    return Do("POST", "/api/v1/nodes/n1/save", "root", Form("setting=bw_throttle_speed_mbps&value=" + v)).status;
  };
  EXPECT_EQ(save("40"), 200);
  EXPECT_EQ(db::Get<int64_t>("SELECT bw_throttle_speed_mbps FROM nodes WHERE hostname = 'n1'").value_or(-1), 40);
  EXPECT_EQ(save(""), 200);
  EXPECT_TRUE(db::Query("SELECT 1 FROM nodes WHERE hostname = 'n1' AND bw_throttle_speed_mbps IS NULL")->rows.size());

  // pool-change-owner moves only the VMs on nodes of pool p1: 'a' on n1 goes to plain, 'b' on
  // 'elsewhere' keeps owner x. The "any" in the path plays no part.
  ASSERT_TRUE(db::Exec("INSERT INTO vm (username, node, owner) VALUES ('a', 'n1', 'x'), ('b', 'elsewhere', 'x')"));
  EXPECT_EQ(Do("POST", "/api/v1/nodes/any/pool-change-owner", "root", Form("pool=p1&username=plain")).status, 200);
  EXPECT_EQ(db::Get<std::string>("SELECT owner FROM vm WHERE username = 'a'").value_or(""), "plain");
  EXPECT_EQ(db::Get<std::string>("SELECT owner FROM vm WHERE username = 'b'").value_or(""), "x");

  // With the VMs gone, the delete is not refused as node_has_vms; it removes n1 and stops its
  // monitor.
  ASSERT_TRUE(db::Exec("DELETE FROM vm"));
  EXPECT_EQ(Got(Do("POST", "/api/v1/nodes/n1/delete", "root")), Ok(R"({"data":{"status":"ok"}})"));
  EXPECT_EQ(db::Get<int64_t>("SELECT COUNT(*) FROM nodes WHERE hostname = 'n1'").value_or(-1), 0);
  EXPECT_THAT(stopped_, ::testing::ElementsAre("n1"));
}

// The hostname is trimmed and lowercased and the address trimmed. An ssh_port of 0 is stored as
// 22. Defaults are filled in: a public address equal to the private one, auto_start with enabled 1
// and a wait of 10, installed 1, an ed25519 key pair with the private key sealed, and a
// stored-form syslog token.
TEST_F(NodeRoutesTest, RegistrationNormalisesAndChecks) {
  auto r = Do("POST", "/api/v1/nodes", "root",
              JSON(R"({"hostname":" Node-2.Example ","ip_address":" 10.0.0.2 ","ssh_port":0,"pool":"p1"})"));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Data(r).at("hostname").as_string(), "node-2.example");
  auto row = db::Query(
      "SELECT id, node_type, ssh_port, ssh_user, ip_address, ip_address_public, pool, reload_speed, auto_start, "
      "installed, ssh_publickey, secret, ssh_privatekey FROM nodes WHERE hostname = 'node-2.example'");
  ASSERT_TRUE(row);
  ASSERT_EQ(row->rows.size(), 1u);
  const auto& v = row->rows[0];
  EXPECT_EQ(v[0].Int(), Data(r).at("id").as_int64());
  EXPECT_EQ(v[1].Text(), "qemu");
  EXPECT_EQ(v[2].Int(), 22);
  EXPECT_EQ(v[3].Text(), "root");
  EXPECT_EQ(v[4].Text(), "10.0.0.2");
  EXPECT_EQ(v[5].Text(), "10.0.0.2");
  EXPECT_EQ(v[6].Text(), "p1");
  EXPECT_EQ(v[7].Int(), 50);
  EXPECT_EQ(v[8].Text(), R"({"enabled":1,"wait":10})");
  EXPECT_EQ(v[9].Int(), 1);
  EXPECT_TRUE(v[10].Text().starts_with("ssh-ed25519 ")) << v[10].Text();
  EXPECT_TRUE(syslog::IsStoredTokenForm(v[11].Text())) << "no slow hash for the syslog receiver: " << v[11].Text();
  EXPECT_TRUE(v[12].Text().starts_with("AESGCM$")) << "the private key is kept sealed";

  // The duplicate check ignores case ("NODE-2.example" against the stored "node-2.example"). With
  // both address and hostname bad, the address is reported first. An ssh_port given as a string
  // makes the whole body invalid JSON.
  struct Case {
    std::vector<std::string> body;
    std::string want;
  } cases[] = {
      {JSON(R"({"hostname":"NODE-2.example","ip_address":"10.0.0.9"})"),
       Error(409, "duplicate_hostname", "A node with this hostname already exists")},
      {JSON(R"({"hostname":"bad_name","ip_address":"10.0.0.300"})"),
       Error(400, "invalid_ipv4", "Invalid IPv4 address")},
      {JSON(R"({"hostname":"bad_name","ip_address":"10.0.0.3"})"), Error(400, "invalid_hostname", "Invalid hostname")},
      {JSON(R"({"hostname":"n3","ip_address":"10.0.0.3","ssh_port":"22"})"),
       Error(400, "invalid_json", "Invalid JSON body")},
      {JSON("{"), Error(400, "invalid_json", "Invalid JSON body")},
  };
  for (const auto& c : cases) EXPECT_EQ(Got(Do("POST", "/api/v1/nodes", "root", c.body)), c.want);

  // A form's ssh_port that does not parse falls back to 22. The add action reads the address from
  // "ipv4" and ignores the hostname in its path.
  r = Do("POST", "/api/v1/nodes", "root", Form("hostname=n4&ip_address=10.0.0.4&ssh_port=abc"));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(db::Get<int64_t>("SELECT ssh_port FROM nodes WHERE hostname = 'n4'").value_or(-1), 22);
  r = Do("POST", "/api/v1/nodes/ignored/add", "root", Form("hostname=n5&ipv4=10.0.0.5&ssh_port=2222"));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(db::Get<std::string>("SELECT ip_address FROM nodes WHERE hostname = 'n5'").value_or(""), "10.0.0.5");
  EXPECT_EQ(db::Get<int64_t>("SELECT ssh_port FROM nodes WHERE hostname = 'n5'").value_or(-1), 2222);
  // Each stored registration starts its node's monitor; no refused one does.
  EXPECT_THAT(started_, ::testing::ElementsAre("node-2.example", "n4", "n5"));
}

TEST_F(NodeRoutesTest, ListPagesAndSearches) {
  for (int i = 0; i < 205; ++i)
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname, ip_address, pool) VALUES (?, ?, ?)", fmt::format("h{:03}", i),
                         fmt::format("10.1.{}.{}", i / 200, i % 200), i % 2 ? "odd" : "even"));
  auto page = [&](const std::string& query) {
    auto r = Do("GET", "/api/v1/nodes" + query, "root");
    EXPECT_EQ(r.status, 200) << r.body;
    auto d = Data(r).as_object();
    return std::pair<size_t, int64_t>(d.at("rows").as_array().size(), d.at("total").as_int64());
  };
  using P = std::pair<size_t, int64_t>;
  // A limit of 0 or 500 falls back to 30 rows, while 200 is honoured. A negative offset starts at
  // the first row. An offset past the end gives no rows, yet the total still counts every match.
  // The search is trimmed before matching.
  EXPECT_EQ(page("?limit=0"), P(30, 206));
  EXPECT_EQ(page("?limit=500"), P(30, 206));
  EXPECT_EQ(page("?limit=200"), P(200, 206));
  EXPECT_EQ(page("?limit=10&offset=-5"), P(10, 206));
  EXPECT_EQ(page("?offset=1000"), P(0, 206));
  EXPECT_EQ(page("?search=%20odd%20&limit=5"), P(5, 102));
  EXPECT_EQ(page("?search=10.1.1."), P(5, 5));

  auto r = Do("GET", "/api/v1/nodes?limit=1", "root");
  auto row = Data(r).at("rows").at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : row) keys.emplace_back(kv.key());
  EXPECT_EQ(base::Join(keys, ","),
            "id,hostname,ip_address,node_type,enabled,pool,down_since,ssh_status,totalmem,totaldisk,cpu_num,loadavg,"
            "diskpaths,uptime,mantinencemode,vm_count,cpu_user,cpu_sys,cpu_steal,ram_used,ram_buffers,lvm_data,"
            "lvm_meta,incoming_unmetered");
  // The first row is h000, not n1, which was inserted earlier, so the list is not in insertion
  // order.
  EXPECT_EQ(row.at("hostname").as_string(), "h000");
}

}  // namespace
}  // namespace apiv1
