/*
 * Checks the Manager's route table without a listener. It covers Host matching, per-rate-key
 * buckets driven by a hand-set clock, the socket check, refused names, loading routes from a test
 * database, and the header, cookie and key-path helpers. Each test builds its own Manager rather
 * than the process-wide one.
 */
#include "panel/services/gateway/gateway.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"

namespace gateway {
namespace {

namespace fs = std::filesystem;

// Starts at one second in nanoseconds, and tests advance it by hand. The returned clock points at
// this object, so the FakeClock must outlive the Manager that uses it.
struct FakeClock {
  int64_t now = 1'000'000'000;
  TokenBucket::Clock Fn() {
    return [this] { return now; };
  }
};

TEST(Decide, HostIsLowerCasedWithoutPortKeysAreNot) {
  Manager m;
  m.AddRoute("vm1", "app.example.org", "10.0.0.5");
  m.AddRoute("vm2", "Caps.example.org", "10.0.0.6");
  // The header is lower-cased and its port dropped, so it matches the route "app.example.org".
  Decision d = m.Decide("APP.Example.org:8443");
  ASSERT_EQ(d.outcome, Outcome::kProxy);
  EXPECT_EQ(d.route.PrivateIP, "10.0.0.5");
  // A route stored with capitals is never matched by a request, because the lookup key is always
  // lower-case.
  EXPECT_EQ(m.Decide("Caps.example.org").outcome, Outcome::kPanel);
  EXPECT_TRUE(m.GetRoute("Caps.example.org"));  // the handshake looks names up as sent
  EXPECT_EQ(m.Decide("other.example.org").outcome, Outcome::kPanel);
  // An empty Host finds no route and goes to the panel.
  EXPECT_EQ(m.Decide("").outcome, Outcome::kPanel);
}

TEST(Decide, BucketsPerRateKey) {
  FakeClock clock;
  Manager m(clock.Fn());
  m.AddRoute("vm1", "a.example.org", "10.0.0.5");
  m.AddRoute("vm1", "b.example.org", "10.0.0.5");  // same user name: same bucket
  m.AddRoute("vm2", "c.example.org", "10.0.0.6");
  // a and b share vm1's bucket: 25 requests each spend all 50 starting tokens.
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(m.Decide("a.example.org").outcome, Outcome::kProxy) << i;
    ASSERT_EQ(m.Decide("b.example.org").outcome, Outcome::kProxy) << i;
  }
  EXPECT_EQ(m.Decide("a.example.org").outcome, Outcome::kRateLimited);  // the 51st
  EXPECT_EQ(m.Decide("b.example.org").outcome, Outcome::kRateLimited);
  // vm2 has its own full bucket.
  EXPECT_EQ(m.Decide("c.example.org").outcome, Outcome::kProxy);
  clock.now += 10'000'000;  // 10 ms: one token
  EXPECT_EQ(m.Decide("a.example.org").outcome, Outcome::kProxy);
  EXPECT_EQ(m.Decide("a.example.org").outcome, Outcome::kRateLimited);
  // Ten seconds would add 1000 tokens at 100 a second, but the bucket holds at most 50.
  clock.now += 10'000'000'000;  // never more than 50
  for (int i = 0; i < 50; ++i) ASSERT_EQ(m.Decide("b.example.org").outcome, Outcome::kProxy);
  EXPECT_EQ(m.Decide("b.example.org").outcome, Outcome::kRateLimited);
}

TEST(Decide, MissingSocketIs503WithoutContact) {
  // The directory name includes the process id, so test processes running at the same time do not
  // share the socket path.
  fs::path dir = fs::path(::testing::TempDir()) / ("gw-sock-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string sock = (dir / "app.sock").string();
  Manager m;
  m.AddSocketRoute("shop", "shop.example.org", sock);
  // Nothing exists at the path yet, so stat reports it missing and no connection is tried.
  EXPECT_EQ(m.Decide("shop.example.org").outcome, Outcome::kSocketMissing);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // bind creates the socket file, and the next decision proxies.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Decision d = m.Decide("shop.example.org");
  EXPECT_EQ(d.outcome, Outcome::kProxy);
  EXPECT_EQ(d.route.SocketPath, sock);
  close(fd);
  fs::remove_all(dir);
}

TEST(Routes, PanelDomainAndBadNamesNeverLoaded) {
  Manager m;
  m.SetPanelDomain("Panel.Host.Test");
  // Each of these names is expected to be refused, either as the panel's domain in another case or
  // by the host-name check.
  for (std::string bad : {"panel.host.test", "PANEL.host.test", "", "a b", "../x", "x/y", "a..b", "host:80", "-x.org"})
    m.AddRoute("vm", bad, "10.0.0.1");
  m.AddSocketRoute("app", "panel.host.test", "/run/app.sock");
  EXPECT_TRUE(m.ListRoutes().empty());
  m.AddRoute("vm", "vm.host.test", "10.0.0.1");
  EXPECT_EQ(m.ListRoutes().size(), 1u);
  m.SetTLSCert("vm.host.test", "/c/fullchain.pem");
  // Setting a certificate for a name without a route must not create one.
  m.SetTLSCert("nothere.host.test", "/c/fullchain.pem");
  EXPECT_EQ(m.GetRoute("vm.host.test")->TLSCert, "/c/fullchain.pem");
  EXPECT_FALSE(m.GetRoute("nothere.host.test"));
  m.RemoveRoute("vm.host.test");
  // Removing the same route twice must be harmless.
  m.RemoveRoute("vm.host.test");
  EXPECT_TRUE(m.ListRoutes().empty());
}

TEST(Routes, LoadFromDatabase) {
  dbupdate::testing::Install install;
  ASSERT_NO_FATAL_FAILURE(install.Start());
  auto vm = [](std::string user, std::string status, std::string host, std::string ips) {
    ASSERT_TRUE(db::Exec("INSERT INTO vm (username, status, hostname, ip_addresses) VALUES (?, ?, ?, ?)", user, status,
                         host, ips));
  };
  vm("u1", "running", "one.example.org", "10.0.0.1");
  vm("u2", "stopped", "two.example.org", "10.0.0.2");
  // u2 is stopped, u3 has no host name, u4 has no address, and u5 uses the panel's domain: none of
  // these may become a route.
  vm("u3", "running", "", "10.0.0.3");
  vm("u4", "running", "four.example.org", "");
  vm("u5", "running", "panel.host.test", "10.0.0.5");  // would capture the panel's logins
  vm("u6", "running", "shared.example.org", "10.0.0.6");
  ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname) VALUES ('n1')"));
  // The app_hosts rows below name container 7, which this statement creates using a node and a
  // user from the test database.
  ASSERT_TRUE(
      db::Exec("INSERT INTO containers (container_id, node_id, user_id, name) "
               "SELECT 7, (SELECT id FROM nodes LIMIT 1), (SELECT id FROM users LIMIT 1), 'c'"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO app_hosts (container_id, hostname, app_name, socket_path, cert_path) VALUES "
               "(7, 'shared.example.org', 'shop', '/run/shop.sock', '/c/fullchain.pem'), "
               "(7, '../../etc', 'evil', '/run/evil.sock', '')"));
  Manager m;
  m.SetPanelDomain("panel.host.test");
  ASSERT_TRUE(m.LoadRoutes());
  auto routes = m.ListRoutes();
  // Only one.example.org and shared.example.org remain; "../../etc" is refused as a host name.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(m.GetRoute("one.example.org")->PrivateIP, "10.0.0.1");
  Route shared = *m.GetRoute("shared.example.org");
  EXPECT_EQ(shared.SocketPath, "/run/shop.sock");
  // The application row overrides the VM route for the same name, and the application's name
  // becomes the rate key.
  EXPECT_EQ(shared.VMUsername, "shop");
  EXPECT_EQ(shared.TLSCert, "/c/fullchain.pem");
}

TEST(Proxy, HeadersCookieKeyPath) {
  Route r{"vm.example.org", "u1", "10.0.0.1", "", ""};
  auto h = ProxyHeaders(r, "VM.example.org:443", "198.51.100.7:51234");
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h[0].value, "vm.example.org");
  EXPECT_EQ(h[1].value, "198.51.100.7:51234");
  EXPECT_EQ(h[2].name, "X-Forwarded-For");
  EXPECT_EQ(h[2].value, "198.51.100.7:51234");  // the proxy appends the address
  EXPECT_EQ(h[3].value, "https");
  EXPECT_EQ(h[4].value, "VM.example.org:443");

  struct {
    std::string in, want;
  } cookies[] = {
      {"tavrinx_auth=abc", ""},
      {"a=1; tavrinx_auth=abc; b=2", "a=1; b=2"},
      {"tavrinx_auth=x;tavrinx_auth=y;c=3", "c=3"},
      {"tavrinx_auth_other=1; a=tavrinx_auth", "tavrinx_auth_other=1; a=tavrinx_auth"},
      {" tavrinx_auth =x ; d=4", "d=4"},
      {"a=1;; b=2;", "a=1; b=2"},
      {"", ""},
  };
  for (const auto& c : cookies) EXPECT_EQ(StripSessionCookie(c.in), c.want) << c.in;

  EXPECT_EQ(KeyPathFor("/c/fullchain.pem"), "/c/privkey.pem");
  EXPECT_EQ(KeyPathFor("/c/fullchain.pem.d/fullchain.pem"), "/c/privkey.pem.d/fullchain.pem");
  EXPECT_EQ(KeyPathFor("/c/both.pem"), "/c/both.pem");
}

}  // namespace
}  // namespace gateway
