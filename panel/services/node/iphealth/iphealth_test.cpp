// The prober against the real schema, a stand-in of the outside route probe
// service (an HTTP server in this process that fetches the challenge the way
// the internet would) and a private sshd as the node, whose `vm ip-probe`
// stand-in answers the challenge on loopback.
#include "panel/services/node/iphealth/iphealth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/fake_nodes_test.h"
#include "panel/services/node/ssh/accept_all_test.h"
#include "panel/services/node/ssh/sshpool.h"
#include "panel/services/node_command.h"
#include "panel/services/secrets.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/net/client.h"
#include "pkg/net/server.h"
#include "re2/re2.h"
#include "tests/harness/test_node.h"
#include "tests/support/support.h"

namespace iphealth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- predicates and helpers --------------------------------------------------

TEST(Predicates, AssignableAndPublic) {
  struct Case {
    const char* ip;
    bool assignable, public_;
  } cases[] = {
      {"5.6.7.8", true, true},       {"255.255.255.255", true, false}, {"0.0.0.0", false, false},
      {"127.0.0.1", false, false},   {"224.0.0.1", false, false},      {"239.255.255.255", false, false},
      {"::1", false, false},         {"::ffff:5.6.7.8", false, false}, {"01.2.3.4", false, false},
      {"1.2.3", false, false},       {"1.2.3.4.5", false, false},      {"1.2.3.256", false, false},
      {"1.2.3.4 ", false, false},    {"1.2.3.4%eth0", false, false},   {"", false, false},
      {"10.1.2.3", true, false},     {"100.64.0.1", true, false},      {"100.128.0.1", true, true},
      {"169.254.1.1", true, false},  {"172.16.0.1", true, false},      {"172.32.0.1", true, true},
      {"192.0.0.8", true, false},    {"192.0.2.1", true, false},       {"192.168.1.1", true, false},
      {"198.18.0.1", true, false},   {"198.19.0.1", true, false},      {"198.20.0.1", true, true},
      {"198.51.100.1", true, false}, {"203.0.113.5", true, false},     {"240.0.0.1", true, false},
      {"0.1.2.3", true, false},      {"1.0.0.0", true, true},          {"8.8.8.8", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Assignable(c.ip, "255.255.255.0"), c.assignable) << c.ip;
    EXPECT_EQ(PublicTestEligible(c.ip, ""), c.public_) << c.ip;
  }
}

TEST(Helpers, RandomValueAndFirstServer) {
  auto a = RandomValue(24), b = RandomValue(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(b->size(), 43u);
  EXPECT_TRUE(RE2::FullMatch(*a + *b, "[A-Za-z0-9_-]+")) << *a << " " << *b;
  EXPECT_NE(*a, *RandomValue(24));

  EXPECT_EQ(FirstServer(""), "");
  EXPECT_EQ(FirstServer(" , ,"), "");
  EXPECT_EQ(FirstServer(" n1 ,n2"), "n1");
  EXPECT_EQ(FirstServer(",, n2 "), "n2");
}

TEST(ProbeClientTest, TokenGoesOnlyOverTLSOrToThisMachine) {
  EXPECT_TRUE(ProbeClient::New("https://probe.example.test", "t"));
  EXPECT_TRUE(ProbeClient::New("http://127.0.0.1:9/", "t"));
  EXPECT_TRUE(ProbeClient::New("http://localhost:9", "t"));
  auto plain = ProbeClient::New("http://probe.example.test", "t");
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error().message(), HasSubstr("must be https"));
  EXPECT_FALSE(ProbeClient::New("probe.example.test", "t"));
}

// ---- the database --------------------------------------------------------------

[[maybe_unused]] const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new dbupdate::testing::InstallEnvironment);

using support::WaitUntil;

// The stand-in of the outside probe service. "The internet" is a table from
// target address to the node that receives it; the challenge is fetched
// from the responder that the node's `vm ip-probe` stand-in started (its
// port is published in the node's state folder by challenge id).
class ProbeService {
 public:
  struct Route {
    std::string node_address, state_dir;
    // Where the node's responders publish their ports when that is not
    // where the traffic arrives (state_dir otherwise).
    std::string responder_dir;
  };
  struct Seen {
    std::string authorization, target_ip, challenge_id, expected_nonce, row_status;
  };

  ProbeService() : server_([this](net::Request& r, net::ResponseWriter& w) { Serve(r, w); }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    EXPECT_TRUE(server_.Start());
  }
  ~ProbeService() { server_.Close(); }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  void AddRoute(const std::string& ip, Route r) {
    std::lock_guard l(mu_);
    routes_[ip] = std::move(r);
  }
  std::vector<Seen> GetSeen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::string token = "probe-token";

 private:
  void Answer(net::ResponseWriter& w, int status, boost::json::object o) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(boost::json::serialize(o));
  }

  void Serve(net::Request& r, net::ResponseWriter& w) {
    if (r.method != "POST" || r.path != "/v1/probes") return Answer(w, 404, {{"error", "no such route"}});
    Seen s;
    s.authorization = r.Header("Authorization");
    auto body = r.Body();
    boost::system::error_code ec;
    auto v = boost::json::parse(body ? *body : "", ec);
    if (ec || !v.is_object()) return Answer(w, 400, {{"error", "bad request"}});
    auto text = [&](const char* k) {
      auto* x = v.get_object().if_contains(k);
      return x && x->is_string() ? std::string(x->get_string()) : std::string();
    };
    s.target_ip = text("target_ip");
    s.challenge_id = text("challenge_id");
    s.expected_nonce = text("expected_nonce");
    auto st = db::Get<std::string>("SELECT route_status FROM ip_addresses WHERE ip = ?", s.target_ip);
    s.row_status = st ? *st : "<" + st.error().message() + ">";
    std::optional<Route> route;
    {
      std::lock_guard l(mu_);
      seen_.push_back(s);
      if (auto it = routes_.find(s.target_ip); it != routes_.end()) route = it->second;
    }
    if (s.authorization != "Bearer " + token) return Answer(w, 401, {{"error", "invalid token"}});

    boost::json::object a = {
        {"target_ip", s.target_ip}, {"worker_id", "w1"}, {"region", "test"}, {"checked_at", base::UnixNow()}};
    if (!route) {
      a["status"] = "unreachable";
      a["error"] = "connect " + s.target_ip + ":80: connection timed out";
      return Answer(w, 200, a);
    }
    // The responder may still be starting (python on a loaded machine):
    // its port appears when it listens.
    std::string port_name = "/" + s.challenge_id + ".port";
    std::string started = (route->responder_dir.empty() ? route->state_dir : route->responder_dir) + port_name;
    if (!WaitUntil([&] { return std::filesystem::exists(started); }))
      return Answer(w, 500, {{"error", "the node's responder never listened"}});
    std::string port = base::Trim(base::ReadFile(route->state_dir + port_name).value_or(""));
    net::ClientRequest get;
    get.url = "http://" + route->node_address + ":" + port + "/.well-known/tavrinx-ip-probe/" + s.challenge_id;
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(20);
    auto got = net::Fetch(get, o);
    if (!got) {
      a["status"] = "unreachable";
      a["error"] = got.error().message();
    } else if (got->status != 200 || got->body != s.expected_nonce + "\n") {
      a["status"] = "wrong_node";
      a["error"] = "nonce mismatch";
    } else {
      a["status"] = "healthy";
      a["error"] = "";
    }
    Answer(w, 200, a);
  }

  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<Seen> seen_;
  net::Server server_;
};

// The node agent's ip-probe as far as the prober meets it: argument checks,
// then a responder in the background for the given seconds. The address
// itself is not bound (that would change the host's loopback): the
// responder listens on the node's loopback address and a free port, which
// it publishes as <challenge>.port in the state folder.
const char* const kVMStandIn = R"SH(#!/bin/bash
echo "$*" >> "$STANDIN_STATE/vm.calls"
[ "$1" = ip-probe ] || { echo "unknown command $1" >&2; exit 2; }
shift
[ $# -ge 3 ] || { echo "usage: vm ip-probe <ipv4> <challenge-id> <nonce> [seconds]" >&2; exit 1; }
[[ "$2" =~ ^[A-Za-z0-9_-]{16,128}$ ]] || { echo "invalid challenge ID" >&2; exit 1; }
[ ${#3} -ge 16 ] && [ ${#3} -le 512 ] || { echo "invalid nonce" >&2; exit 1; }
secs=${4:-60}
[ "$secs" -ge 5 ] && [ "$secs" -le 120 ] || { echo "duration must be between 5 and 120 seconds" >&2; exit 1; }
exec /usr/bin/python3 - "$2" "$3" "$secs" "$(cat "$STANDIN_STATE/listen")" <<'PY'
import http.server, os, sys, threading
cid, nonce, secs, addr = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/.well-known/tavrinx-ip-probe/" + cid:
            self.send_response(404); self.end_headers(); return
        body = (nonce + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer((addr, 0), H)
state = os.environ["STANDIN_STATE"]
with open(state + "/" + cid + ".port.tmp", "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(state + "/" + cid + ".port.tmp", state + "/" + cid + ".port")
threading.Timer(secs, srv.shutdown).start()
srv.serve_forever()
PY
)SH";

class ProberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"DELETE FROM ip_addresses", "DELETE FROM ippools", "DELETE FROM config"})
      ASSERT_TRUE(db::Exec(t));
  }
  void TearDown() override {
    for (const auto& s : probe_.GetSeen()) std::filesystem::remove("/tmp/tavrinx-ip-probe-" + s.challenge_id + ".log");
  }

  static int64_t Pool(const std::string& servers, const std::string& netmask = "255.255.255.0") {
    return *db::Insert("ippools",
                       {{"name", "p" + std::to_string(++pools_)}, {"servers", servers}, {"netmask", netmask}});
  }
  static int64_t Address(int64_t pool, const std::string& ip, const std::string& status = "unknown",
                         int64_t checked = 0, const std::string& vm = "", const std::string& exclude = "") {
    return *db::Insert("ip_addresses", {{"pool", pool},
                                        {"ip", ip},
                                        {"route_status", status},
                                        {"route_checked_at", checked},
                                        {"vm", vm},
                                        {"exclude_reason", exclude}});
  }
  struct RouteRow {
    std::string status, node, error;
    int64_t checked_at = 0;
  };
  static RouteRow Row(const std::string& ip) {
    auto rows =
        db::Query("SELECT route_status, route_node, route_error, route_checked_at FROM ip_addresses WHERE ip = ?", ip);
    EXPECT_TRUE(rows && rows->rows.size() == 1) << ip;
    if (!rows || rows->rows.size() != 1) return {};
    const auto& r = rows->rows[0];
    return {r[0].Text(), r[1].Text(), r[2].Text(), r[3].Int()};
  }
  void Configure(const std::string& url, const std::string& token) {
    ASSERT_TRUE(db::Exec("INSERT INTO config (config_name, config_value) VALUES (?, ?), (?, ?)",
                         std::string(kURLSetting), url, std::string(kTokenSetting), token));
  }

  // A prober whose node commands go to nodes_.
  Options Fake() {
    Options o;
    o.settle = std::chrono::milliseconds(0);
    o.clock = [] { return int64_t{1800000000}; };
    return o;
  }

  ProbeService probe_;
  services::testing::FakeNodes nodes_;
  static inline int pools_ = 0;
};

TEST_F(ProberTest, NotConfiguredChangesNothing) {
  int64_t p = Pool("n1");
  Address(p, "5.6.7.8");
  Address(p, "10.0.0.1");
  Manager m(Fake());
  for (auto settings : {std::pair<std::string, std::string>{"", ""}, {probe_.URL(), ""}, {"", "tok"}}) {
    ASSERT_TRUE(db::Exec("DELETE FROM config"));
    if (!settings.first.empty() || !settings.second.empty()) Configure(settings.first, settings.second);
    auto st = m.RunOnce();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrNotConfigured));
    EXPECT_THAT(st.error().message(), HasSubstr("not configured"));
  }
  EXPECT_EQ(Row("5.6.7.8").status, "unknown");
  EXPECT_EQ(Row("10.0.0.1").status, "unknown");
  EXPECT_TRUE(nodes_.Calls().empty());
  EXPECT_TRUE(probe_.GetSeen().empty());
}

TEST_F(ProberTest, ExemptsPrivateThenTestsOnePublicAddress) {
  Configure(probe_.URL(), probe_.token);
  int64_t p = Pool(" n1 , n2");
  Address(p, "10.1.1.1");
  Address(p, "192.168.4.4");
  Address(p, "203.0.113.9");
  Address(p, "5.6.7.8");
  Address(p, "5.6.7.9");                                 // second in line: untouched
  Address(p, "5.6.7.10", "unknown", 0, "vm1");           // assigned
  Address(p, "5.6.7.11", "unknown", 0, "", "reserved");  // excluded
  Address(p, "5.6.7.12", "testing");                     // under test elsewhere
  Manager m(Fake());
  ASSERT_TRUE(m.RunOnce());

  for (const char* ip : {"10.1.1.1", "192.168.4.4", "203.0.113.9"}) {
    EXPECT_EQ(Row(ip).status, "exempt") << ip;
    EXPECT_EQ(Row(ip).checked_at, 0) << ip;
  }
  // Unknown to the stand-in's internet: the service's answer is recorded.
  auto r = Row("5.6.7.8");
  EXPECT_EQ(r.status, "unreachable");
  EXPECT_EQ(r.node, "n1");
  EXPECT_EQ(r.error, "connect 5.6.7.8:80: connection timed out");
  EXPECT_EQ(r.checked_at, 1800000000);
  for (const char* ip : {"5.6.7.9", "5.6.7.10", "5.6.7.11"}) EXPECT_EQ(Row(ip).status, "unknown") << ip;
  EXPECT_EQ(Row("5.6.7.12").status, "testing");

  auto seen = probe_.GetSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer probe-token");
  EXPECT_EQ(seen[0].target_ip, "5.6.7.8");
  EXPECT_EQ(seen[0].row_status, "testing") << "the address is claimed while the service checks it";
  EXPECT_EQ(seen[0].challenge_id.size(), 32u);
  EXPECT_EQ(seen[0].expected_nonce.size(), 43u);
  ASSERT_EQ(nodes_.Calls().size(), 1u);
  EXPECT_EQ(nodes_.Sent()[0], fmt::format("n1: nohup /usr/bin/vm ip-probe 5.6.7.8 {0} {1} 75 "
                                          ">/tmp/tavrinx-ip-probe-{0}.log 2>&1 </dev/null &",
                                          seen[0].challenge_id, seen[0].expected_nonce));

  // Next pass: the untested address goes before the one just checked.
  ASSERT_TRUE(m.RunOnce());
  EXPECT_EQ(Row("5.6.7.9").status, "unreachable");
  ASSERT_EQ(probe_.GetSeen().size(), 2u);
  EXPECT_EQ(probe_.GetSeen()[1].target_ip, "5.6.7.9");
}

TEST_F(ProberTest, FailuresAreRecordedAsErrors) {
  Configure(probe_.URL(), probe_.token);
  int64_t none = Pool(" , ");
  Address(none, "5.6.7.1");
  Address(none, "5.6.7.2");
  Manager m(Fake());
  ASSERT_TRUE(m.RunOnce());
  for (const char* ip : {"5.6.7.1", "5.6.7.2"}) {
    auto r = Row(ip);
    EXPECT_EQ(r.status, "error") << ip;
    EXPECT_EQ(r.error, "pool has no server") << ip;
    EXPECT_EQ(r.node, "") << ip;
    EXPECT_EQ(r.checked_at, 1800000000) << ip;
  }
  EXPECT_TRUE(nodes_.Calls().empty());
  ASSERT_TRUE(db::Exec("DELETE FROM ip_addresses"));

  // The node cannot be reached.
  int64_t p = Pool("n1");
  Address(p, "5.6.7.8");
  nodes_.Broken("", "SSH connection for n1 failed to start");
  ASSERT_TRUE(m.RunOnce());
  auto r = Row("5.6.7.8");
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.node, "n1");
  EXPECT_EQ(r.error, "start node challenge: SSH error for n1: SSH connection for n1 failed to start");
  EXPECT_TRUE(probe_.GetSeen().empty());

  // The service refuses the token.
  nodes_.On("", 0, "");
  probe_.token = "another";
  ASSERT_TRUE(m.RunOnce());
  r = Row("5.6.7.8");
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.error, "route probe: service answered 401: invalid token");

  // The random source fails.
  Options o = Fake();
  o.random = [](size_t) -> base::Result<std::string> { return base::Fail("entropy gone"); };
  Manager broken(o);
  ASSERT_TRUE(broken.RunOnce());
  EXPECT_EQ(Row("5.6.7.8").error, "entropy gone");

  // A database failure while selecting ends the pass with the error.
  ASSERT_TRUE(db::Exec("ALTER TABLE ip_addresses RENAME TO ip_addresses_away"));
  auto st = m.RunOnce();
  ASSERT_TRUE(db::Exec("ALTER TABLE ip_addresses_away RENAME TO ip_addresses"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("select address: "));
}

TEST_F(ProberTest, ReleaseAtStartAndLogNotConfiguredOnce) {
  int64_t p = Pool("n1");
  Address(p, "5.6.7.8", "testing");
  Address(p, "10.0.0.8", "testing");
  Address(p, "5.6.7.9", "healthy", 5);
  Options o = Fake();
  o.interval = std::chrono::milliseconds(20);
  base::CaptureLog(true);
  std::vector<std::string> log;  // reading the captured log empties it: keep what was read
  {
    Manager m(o);
    m.Start();
    m.Start();  // a second start does nothing
    EXPECT_EQ(Row("5.6.7.8").status, "unknown");
    EXPECT_EQ(Row("10.0.0.8").status, "unknown");
    EXPECT_EQ(Row("5.6.7.9").status, "healthy");
    auto logged = [&](const std::string& text) {
      for (auto& l : base::CapturedLog()) log.push_back(std::move(l));
      return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    };
    // A few passes find it not configured (one log line for all of them)...
    ASSERT_TRUE(WaitUntil([&] { return logged("not configured"); })) << "no pass ran";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // ...then it is set while the loop runs: the next passes test. "testing"
    // is a pass still under way; stopping it then would record the stop.
    Configure(probe_.URL(), probe_.token);
    // Both public addresses must be through their test before the stop:
    // the pass order between them is the loop's own business.
    EXPECT_TRUE(WaitUntil([&] {
      return Row("5.6.7.8").status == "unreachable" && Row("5.6.7.9").status == "unreachable";
    })) << "a public address was never tested";
    // Checked while the loop runs: a stop in the middle of a later pass
    // records the stop on the address under test.
    EXPECT_EQ(Row("10.0.0.8").status, "exempt");
  }
  for (auto& l : base::CapturedLog()) log.push_back(std::move(l));
  base::CaptureLog(false);
  int released = 0, not_configured = 0;
  for (const auto& l : log) {
    if (l.find("IP health: released 2 address(es) left under test") != std::string::npos) released++;
    if (l.find("not configured") != std::string::npos) not_configured++;
  }
  EXPECT_EQ(released, 1) << ::testing::PrintToString(log);
  EXPECT_EQ(not_configured, 1) << ::testing::PrintToString(log);
}

// ---- end to end: the node over SSH -----------------------------------------------

using sshpool::testing::AcceptAll;

TEST_F(ProberTest, NodeAnswersTheChallengeOverSSH) {
  harness::TestNode node;
  ASSERT_TRUE(node.AddStandIn("vm", kVMStandIn));
  ASSERT_TRUE(node.Start()) << node.LogText();
  ASSERT_TRUE(base::WriteFileAtomic(node.StateDir() + "/listen", node.Address(), 0644));

  AcceptAll keys;
  sshpool::Options po;
  po.ssh_info = [&](const std::string& host) -> base::Result<sshpool::SSHInfo> {
    if (host != "node1") return base::Fail("failed to find server");
    return sshpool::SSHInfo{node.User(), node.Address(), std::to_string(node.Port()), node.PrivateKeyPEM()};
  };
  po.read_key = [](const std::string& s) { return s; };
  po.host_keys = &keys;
  po.start_poll = std::chrono::milliseconds(20);
  po.start_polls = 1200;  // a loaded machine may take a while to connect
  sshpool::Pool pool(po);

  // The token may be kept in the stored-secret form.
  Configure(probe_.URL(), *services::Encrypt(probe_.token));
  int64_t p = Pool("node1");
  Address(p, "5.6.7.8");
  Address(p, "5.6.7.9", "healthy", 100);
  int64_t q = Pool("node2");  // no such node
  Address(q, "5.6.7.20", "healthy", 200);
  // The internet routes 5.6.7.8 to the node; 5.6.7.9 goes to another node.
  probe_.AddRoute("5.6.7.8", {node.Address(), node.StateDir()});
  std::string elsewhere = (std::filesystem::path(node.Dir()) / "elsewhere").string();
  ASSERT_TRUE(base::MakeDirs(elsewhere));
  probe_.AddRoute("5.6.7.9", {node.Address(), elsewhere, node.StateDir()});

  Options o;
  o.agent = "vm";  // the stand-in, first on the node's PATH
  services::PoolShell shell(pool);
  services::ScopedNodeShell use(shell);
  Manager m(o);

  ASSERT_TRUE(m.RunOnce());
  auto r = Row("5.6.7.8");
  EXPECT_EQ(r.status, "healthy");
  EXPECT_EQ(r.node, "node1");
  EXPECT_EQ(r.error, "");
  EXPECT_GT(r.checked_at, 0);
  auto seen = probe_.GetSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].row_status, "testing");
  auto calls = base::ReadFile(node.StateDir() + "/vm.calls");
  ASSERT_TRUE(calls);
  EXPECT_EQ(*calls, fmt::format("ip-probe 5.6.7.8 {} {} 75\n", seen[0].challenge_id, seen[0].expected_nonce));

  // The challenge of 5.6.7.9 is answered by no responder where its traffic
  // arrives: the service's failure is what the row shows.
  ASSERT_TRUE(m.RunOnce());
  r = Row("5.6.7.9");
  EXPECT_EQ(r.node, "node1");
  EXPECT_EQ(r.status, "unreachable") << r.error;
  EXPECT_FALSE(r.error.empty());

  // A node the pool cannot reach.
  ASSERT_TRUE(m.RunOnce());
  r = Row("5.6.7.20");
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.node, "node2");
  EXPECT_THAT(r.error, StartsWith("start node challenge: SSH error for node2: "));
}

}  // namespace
}  // namespace iphealth
