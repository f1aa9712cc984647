/*
 * Tests the VM address operations against a fixture database and fake nodes that record the
 * commands sent to them. SetUp gives node n1 two VMs and two IPv4 pools. Pool 1 lists n1 among its
 * servers and holds addresses in each state: free, excluded, under testing, taken by another VM,
 * and 0.0.0.0. Pool 2 serves only n9. Each test calls an operation, then checks the returned value
 * together with table rows, node commands and audit rows, so a refused call is shown to have left
 * no trace.
 */
#include <gtest/gtest.h>

#include <functional>

#include "panel/services/fake_nodes_test.h"
#include "panel/services/vmops/fixture_test.h"
#include "panel/services/vmops/vmops.h"
#include "pkg/base/strings.h"

namespace vmops {
namespace {

using namespace testing;

// Registered during static initialisation, so gtest sets the environment up once before any test
// runs.
auto* env = ::testing::AddGlobalTestEnvironment(new Env);

class Addresses : public ::testing::Test {
 protected:
  // Each test starts from emptied tables holding the same rows, so no test depends on another's
  // changes.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClearTables());
    ASSERT_NO_FATAL_FAILURE(AddRow("nodes", {{"hostname", "n1"}}));
    ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "web"}, {"node", "n1"}, {"owner", "alice"}}));
    ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "other"}, {"node", "n1"}, {"owner", "bob"}}));
    // The servers list has a space after the comma, which Serves trims away, so this pool serves
    // n1.
    ASSERT_NO_FATAL_FAILURE(AddRow("ippools", {{"id", 1}, {"name", "main"}, {"servers", "n2, n1"}, {"netmask", "255.255.255.0"}}));
    ASSERT_NO_FATAL_FAILURE(AddRow("ippools", {{"id", 2}, {"name", "far"}, {"servers", "n9"}, {"netmask", "255.255.255.0"}}));
    // The last field picks the state: "excluded" sets an exclusion reason, "testing" sets
    // route_status to testing, and anything else leaves the address usable.
    for (const auto& [ip, pool, vm, extra] : std::vector<std::tuple<std::string, int, std::string, std::string>>{
             {"10.0.0.10", 1, "", ""},
             {"10.0.0.9", 1, "", ""},
             {"10.0.0.8", 1, "", "excluded"},
             {"10.0.0.7", 1, "", "testing"},
             {"10.0.0.6", 1, "other", ""},
             {"0.0.0.0", 1, "", ""},
             {"10.9.0.1", 2, "", ""}})
      ASSERT_NO_FATAL_FAILURE(AddRow("ip_addresses", {{"ip", ip},
                                                      {"pool", pool},
                                                      {"vm", vm},
                                                      {"exclude_reason", extra == "excluded" ? "gateway" : ""},
                                                      {"route_status", extra == "testing" ? "testing" : "ok"}}));
  }

  // Records the commands sent to nodes and can be told to fail or to answer with given output.
  services::testing::FakeNodes nodes_;
};

TEST_F(Addresses, AvailableAreTheFreeUsableAddressesOfServingPools) {
  auto vm = LoadVM("web");
  auto list = ListIPv4Available(&vm);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> got;
  for (const auto& e : *list) got.push_back(e.ip + " " + e.pool);
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.9 main", "10.0.0.10 main"}));
  // With no pool serving n1, the result is an empty list rather than an error.
  ASSERT_TRUE(db::Exec("UPDATE ippools SET servers = 'n5'"));
  EXPECT_TRUE(ListIPv4Available(&vm)->empty());
}

TEST_F(Addresses, AddChecksEveryAddressFirst) {
  ASSERT_NO_FATAL_FAILURE(
      AddRow("ip_addresses", {{"ip", "10.9.0.2"}, {"pool", 2}, {"vm", "far1"}, {"route_status", "ok"}}));
  // Pool 99 has no ippools row, so the join yields empty servers.
  ASSERT_NO_FATAL_FAILURE(AddRow("ip_addresses", {{"ip", "10.8.0.1"}, {"pool", 99}, {"route_status", "ok"}}));
  auto vm = LoadVM("web");
  struct {
    std::vector<std::string> ips;
    std::string want;
  } cases[] = {
      {{}, "no IPs provided"},
      {{"10.0.0.9", "10.1.1.1"}, "ip address does not exist: 10.1.1.1"},
      {{"10.0.0.9", "10.0.0.6"}, "ip address is in use by another vm: 10.0.0.6 (used by other)"},
      {{"10.0.0.8"}, "ip address does not exist: 10.0.0.8 (excluded or invalid)"},
      {{"10.0.0.7"}, "ip address does not exist: 10.0.0.7 (excluded or invalid)"},
      {{"0.0.0.0"}, "ip address does not exist: 0.0.0.0 (excluded or invalid)"},
      // Pools that do not serve the VM's node offer nothing, free or not.
      {{"10.0.0.9", "10.9.0.1"}, "ip address does not exist: 10.9.0.1"},
      {{"10.9.0.2"}, "ip address does not exist: 10.9.0.2"},
      {{"10.8.0.1"}, "ip address does not exist: 10.8.0.1"},
  };
  for (const auto& c : cases) {
    auto r = IPv4Add(&vm, c.ips);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(Cell("SELECT vm FROM ip_addresses WHERE ip = ?", "10.0.0.9"), "");
  EXPECT_TRUE(nodes_.Calls().empty());
}

TEST_F(Addresses, AddAssignsRoutesAndKeepsThePrimaryFirst) {
  ASSERT_TRUE(db::Exec("UPDATE ip_addresses SET vm = 'web' WHERE ip = '10.0.0.10'"));
  ASSERT_TRUE(db::Exec("UPDATE vm SET ip_addresses = '10.0.0.10' WHERE username = 'web'"));
  // A second pool serving the node gives its addresses too; an unreachable
  // node only loses the routes until the next start.
  ASSERT_TRUE(db::Exec("UPDATE ippools SET servers = 'n1' WHERE id = 2"));
  auto vm = LoadVM("web");
  // Every node command fails, which IPv4Add only logs.
  nodes_.Broken("", "connection refused");
  auto r = IPv4Add(&vm, {"10.9.0.1", "10.0.0.9"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->NewIPList, LoadVM("web").IPAddresses);
  EXPECT_TRUE(r->NewIPList.starts_with("10.0.0.10,")) << r->NewIPList;
  // The order after the primary follows the table query, so only the list's length is compared.
  EXPECT_EQ(r->NewIPList.size(), std::string("10.0.0.10,10.9.0.1,10.0.0.9").size());
  // The command was still attempted once, holding both routes in request order.
  EXPECT_EQ(
      nodes_.Sent(),
      (std::vector<std::string>{"n1: route add -host 10.9.0.1 dev tap.web;route add -host 10.0.0.9 dev tap.web;"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE action = ?", "IPv4 added: 10.9.0.1, 10.0.0.9"), 1);

  // Its own address again is refused as in use, naming it.
  vm = LoadVM("web");
  // A second add of an address the VM already holds fails the check as in use, naming the VM
  // itself.
  EXPECT_EQ(IPv4Add(&vm, {"10.0.0.9"}).error().message(),
            "ip address is in use by another vm: 10.0.0.9 (used by web)");
}

// Another request claims an address between this one's check and its claim
// (the trigger stands in for it, right after the first address is taken):
// the claim must not take the address over, and the VM keeps what it had.
TEST_F(Addresses, AddLosesARaceForAnAddressWithoutTakingIt) {
  ASSERT_TRUE(
      db::Exec("CREATE TRIGGER race AFTER UPDATE OF vm ON ip_addresses WHEN NEW.ip = '10.0.0.9' AND NEW.vm = 'web' "
               "BEGIN UPDATE ip_addresses SET vm = 'other' WHERE ip = '10.0.0.10'; END"));
  auto vm = LoadVM("web");
  auto r = IPv4Add(&vm, {"10.0.0.9", "10.0.0.10"});
  ASSERT_TRUE(db::Exec("DROP TRIGGER race"));
  ASSERT_FALSE(r) << r->NewIPList;
  EXPECT_TRUE(base::Is(r.error(), ErrIPInUse)) << r.error().message();
  EXPECT_EQ(Cell("SELECT vm FROM ip_addresses WHERE ip = ?", "10.0.0.10"), "other");
  EXPECT_EQ(Cell("SELECT vm FROM ip_addresses WHERE ip = ?", "10.0.0.9"), "");
  EXPECT_EQ(LoadVM("web").IPAddresses, "");
  // The call failed before the route and audit steps, so neither happened.
  EXPECT_TRUE(nodes_.Calls().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE object = ?", "web"), 0);
}

TEST_F(Addresses, DelFreesOnlyWhatTheNodeUnrouted) {
  ASSERT_TRUE(db::Exec("UPDATE ip_addresses SET vm = 'web' WHERE ip IN ('10.0.0.10', '10.0.0.9', '10.9.0.1')"));
  ASSERT_TRUE(db::Exec("UPDATE vm SET ip_addresses = '10.0.0.10,10.0.0.9,10.9.0.1' WHERE username = 'web'"));
  auto vm = LoadVM("web");
  EXPECT_EQ(IPv4Del(&vm, {"10.0.0.9", "10.0.0.6"}).error().message(),
            "ip address is not assigned to this vm: 10.0.0.6");
  EXPECT_TRUE(nodes_.Calls().empty());

  nodes_.On(" 10.0.0.10 ", 0, "SIOCDELRT: No such process\nROUTE_ERROR");
  nodes_.On(" 10.0.0.9 ", 0, "route: some other failure\nROUTE_ERROR");
  auto r = IPv4Del(&vm, {"10.0.0.10", "10.0.0.9"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->RemovedIPs, std::vector<std::string>{"10.0.0.10"});
  EXPECT_EQ(r->FailedIPs, std::vector<std::string>{"10.0.0.9"});
  EXPECT_EQ(nodes_.Sent()[0], "n1: route del -host 10.0.0.10 dev tap.web 2>&1 || echo 'ROUTE_ERROR'");
  // The primary went: the rest in table order.
  EXPECT_EQ(LoadVM("web").IPAddresses, r->NewIPList);
  EXPECT_EQ(Cell("SELECT vm FROM ip_addresses WHERE ip = ?", "10.0.0.10"), "");
  EXPECT_EQ(Cell("SELECT vm FROM ip_addresses WHERE ip = ?", "10.0.0.9"), "web");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE action = ?", "IPv4 removed: 10.0.0.10"), 1);

  // An unreachable node frees nothing.
  nodes_.Broken("", "connection refused");
  vm = LoadVM("web");
  r = IPv4Del(&vm, {"10.9.0.1"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FailedIPs, std::vector<std::string>{"10.9.0.1"});
  EXPECT_EQ(Cell("SELECT vm FROM ip_addresses WHERE ip = ?", "10.9.0.1"), "web");
}

TEST_F(Addresses, PrimaryMustBeInTheVMsList) {
  ASSERT_TRUE(db::Exec("UPDATE ip_addresses SET vm = 'web' WHERE ip IN ('10.0.0.10', '10.0.0.9', '10.9.0.1')"));
  ASSERT_TRUE(db::Exec("UPDATE vm SET ip_addresses = '10.0.0.10,10.0.0.9' WHERE username = 'web'"));
  auto vm = LoadVM("web");
  // An empty address gets the bare error, without an address suffix.
  EXPECT_EQ(IPv4Primary(&vm, "").error().message(), "invalid ip: not in vm's address list");
  EXPECT_EQ(IPv4Primary(&vm, "10.9.0.1").error().message(), "invalid ip: not in vm's address list: 10.9.0.1");
  EXPECT_EQ(IPv4Primary(&vm, "10.0.0.1").error().message(), "invalid ip: not in vm's address list: 10.0.0.1");
  ASSERT_TRUE(IPv4Primary(&vm, "10.0.0.9"));
  auto list = base::Split(LoadVM("web").IPAddresses, ",");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], "10.0.0.9");
  EXPECT_TRUE(nodes_.Calls().empty());
}

TEST_F(Addresses, IPv6BlocksOfTheirOwnAndTheirRemoval) {
  // Pool 4 is a /48 handing out /64 blocks, and it serves n1.
  ASSERT_NO_FATAL_FAILURE(
      AddRow("ipv6_pools", {{"id", 4}, {"base", "2001:db8:1::"}, {"cidr", 48}, {"assignments", 64}, {"servers", "n1"}}));
  auto web = LoadVM("web");
  auto other = LoadVM("other");
  EXPECT_EQ(IPv6Add(&web, 0).error().message(), "invalid pool id");
  // Pool 5 does not exist.
  EXPECT_EQ(IPv6Add(&web, 5).error().message(), "invalid pool id");
  // Pools that do not serve the VM's node offer nothing, as for IPv4.
  for (const auto& [id, servers] : std::vector<std::pair<int, std::string>>{{6, "n2"}, {7, ""}, {8, "n1x, xn1"}}) {
    ASSERT_NO_FATAL_FAILURE(
        AddRow("ipv6_pools",
               {{"id", id}, {"base", "2001:db8:60::"}, {"cidr", 48}, {"assignments", 64}, {"servers", servers}}));
    auto r = IPv6Add(&web, id);
    // "n1x, xn1" shows that entries are matched whole, not as substrings; empty servers match no
    // node.
    EXPECT_EQ(r ? "assigned" : r.error().message(), "invalid pool id") << servers;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ipv6 WHERE vm = ?", "web"), 0);
  auto a = IPv6Add(&web, 4);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->Blocks.size(), 1u);
  // web takes multiplier 0, which is the pool base itself.
  EXPECT_EQ(a->Blocks[0]["ip"], "2001:db8:1::");
  EXPECT_EQ(a->Blocks[0]["cidr"], "64");
  EXPECT_EQ(IPv6Add(&web, 4).error().message(), "vm already has an assignment from this pool");
  auto b = IPv6Add(&other, 4);
  ASSERT_TRUE(b);
  // other then gets multiplier 1: adding 1 << 64 to the base sets the fourth group to 1.
  EXPECT_EQ(b->Blocks[0]["ip"], "2001:db8:1:1::");

  struct {
    std::vector<std::string> blocks;
    std::string want;
  } refused[] = {
      {{}, "no IPs provided"},
      {{"2001:db8:1::/64/1"}, "invalid block format (expected ip/cidr)"},
      {{"2001:db8:1::"}, "invalid block format (expected ip/cidr)"},
      {{"2001:db8:1::/sixty"}, "invalid block format (expected ip/cidr): cidr \"sixty\" not numeric"},
      {{"2001:db8:9::/64"}, "block does not exist: 2001:db8:9::/64"},
      {{"2001:db8:1:1::/64"}, "block does not belong to this vm: 2001:db8:1:1::/64"},
  };
  // Each refusal comes before any row is deleted, since it is the only entry in its request.
  for (const auto& c : refused) EXPECT_EQ(IPv6Del(&web, c.blocks).error().message(), c.want);
  // The first block goes before the second one's failure.
  auto d = IPv6Del(&web, {"2001:db8:1::/64", "2001:db8:1:1::/64"});
  ASSERT_FALSE(d);
  // The first entry was deleted and audited although the call failed on the second, which belongs
  // to other and stays.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ipv6 WHERE vm = ?", "web"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ipv6 WHERE vm = ?", "other"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE action = ?", "IPv6 block removed: 2001:db8:1::/64"), 1);
}

}  // namespace
}  // namespace vmops
