/*
 * Tests the port forward operations against the panel database and FakeNodes, which records each
 * command sent to a node and answers with the output set for it. SetUp seeds three nodes: n1 and
 * n2 allow forwarding, n1 stores SSH port 2200, and n3 does not allow it. It also seeds VMs whose
 * address lists include blank entries, a VM with only blanks and a VM on a node with no row.
 * Refusals are checked by message, by the ports table keeping its rows and by no node being
 * contacted.
 */
#include <gtest/gtest.h>

#include "panel/services/fake_nodes_test.h"
#include "panel/services/vmops/fixture_test.h"
#include "panel/services/vmops/vmops.h"
#include "pkg/base/strings.h"

namespace vmops {
namespace {

using namespace testing;

// Registered at static initialisation so Env's set-up runs before any test; the variable is never
// read.
auto* env = ::testing::AddGlobalTestEnvironment(new Env);

class Forwards : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClearTables());
    // n1's stored ssh_port of 2200 is one of the ports it serves itself; n2 stores none.
    ASSERT_NO_FATAL_FAILURE(AddRow(
        "nodes", {{"hostname", "n1"}, {"portfwd", 1}, {"ip_address_public", "203.0.113.1"}, {"ssh_port", 2200}}));
    ASSERT_NO_FATAL_FAILURE(AddRow("nodes", {{"hostname", "n2"}, {"portfwd", 1}, {"ip_address_public", "203.0.113.2"}}));
    // Without portfwd set, n3 refuses every forward.
    ASSERT_NO_FATAL_FAILURE(AddRow("nodes", {{"hostname", "n3"}, {"ip_address_public", "203.0.113.3"}}));
    for (const auto& [name, node, ips] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"web", "n1", " , 10.0.0.5 ,10.0.0.6"},
                                                                        {"other", "n1", "10.0.0.7"},
                                                                        {"far", "n2", "10.0.1.5"},
                                                                        {"closed", "n3", "10.0.3.5"},
                                                                        {"lost", "gone", "10.0.4.5"},
                                                                        {"bare", "n1", " , "}})
      ASSERT_NO_FATAL_FAILURE(
          AddRow("vm", {{"username", name}, {"node", node}, {"owner", "alice"}, {"ip_addresses", ips}}));
    // Nodes reply with an iptables complaint but status 0, so the tests show that such output
    // alone is no failure.
    nodes_.On("", 0, "iptables: Bad rule (does a matching rule exist in that chain?).\n");
  }

  // Renders forwards as 'PROTO port->dst;', for example 'TCP 65535->1;'.
  static std::string Listed(const std::vector<PortForward>& ports) {
    std::string out;
    for (const auto& p : ports) out += fmt::format("{} {}->{};", p.proto, p.port, p.dst);
    return out;
  }

  services::testing::FakeNodes nodes_;
};

TEST(FirstIP, FirstNonBlankEntryTrimmed) {
  EXPECT_EQ(FirstIP(" , 10.0.0.5 ,10.0.0.6"), "10.0.0.5");
  EXPECT_EQ(FirstIP("10.0.0.7"), "10.0.0.7");
  EXPECT_EQ(FirstIP(" , "), "");
  EXPECT_EQ(FirstIP(""), "");
}

// The seeded rows give the two duplicate refusals: web's own TCP 8000 reads as already forwarded,
// and UDP 53 of other on the same node reads as in use. Ports 0 and 65536 sit just outside the
// range on either side.
TEST_F(Forwards, AddRefusesBeforeWritingAnything) {
  ASSERT_NO_FATAL_FAILURE(
      AddRow("ports", {{"owner", "web"}, {"node", "n1"}, {"proto", "TCP"}, {"port", 8000}, {"dst", 80}}));
  ASSERT_NO_FATAL_FAILURE(AddRow("ports", {{"owner", "other"}, {"node", "n1"}, {"proto", "UDP"}, {"port", 53}, {"dst", 53}}));
  struct {
    std::string vm, proto;
    int64_t port, dst;
    std::string want;
  } cases[] = {
      {"web", "icmp", 8080, 80, "invalid protocol (must be TCP or UDP)"},
      {"web", "", 8080, 80, "invalid protocol (must be TCP or UDP)"},
      {"web", "tcp", 0, 80, "port must be a number between 1 and 65535"},
      {"web", "tcp", 65536, 80, "port must be a number between 1 and 65535"},
      {"web", "tcp", 8080, 0, "destination port must be a number between 1 and 65535"},
      {"web", "tcp", 8080, 65536, "destination port must be a number between 1 and 65535"},
      {"lost", "tcp", 8080, 80, "server not found"},
      {"closed", "tcp", 8080, 80, "this server does not allow port forwarding"},
      {"web", "tcp", 8000, 22, "you have already forwarded this port on this vm"},
      {"web", "udp", 53, 53, "port is already in use on this server"},
      {"bare", "tcp", 8080, 80, "vm has no ip addresses assigned"},
  };
  for (const auto& c : cases) {
    auto vm = LoadVM(c.vm);
    auto r = PortAdd(&vm, c.proto, c.port, c.dst);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(PortAdd(nullptr, "tcp", 1, 1).error().message(), "vm not found");
  // Only the two seeded rows remain.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ports WHERE owner != ?", ""), 2);
  // No refusal reached a node.
  EXPECT_TRUE(nodes_.Calls().empty());
}

// A forward onto a port the node answers on itself would hand that service
// (the panel's own SSH to the node among them) to the VM.
TEST_F(Forwards, AddRefusesThePortsTheNodeServesItself) {
  struct {
    std::string vm, proto;
    int64_t port;
    std::string refusal;  // "" when the forward is made
  } cases[] = {
      {"web", "tcp", 22, "TCP 22 (SSH)"},
      {"web", "TCP", 2200, "TCP 2200 (SSH)"},  // the node row's own SSH port
      {"far", "tcp", 22, "TCP 22 (SSH)"},      // a node without one stored
      {"web", "tcp", 443, "TCP 443 (console relay)"},
      {"web", "tcp", 80, "TCP 80 (certificate challenge)"},
      {"far", "tcp", 2200, ""},  // another node's SSH port
      {"web", "udp", 22, ""},
      {"web", "udp", 443, ""},
      {"web", "tcp", 8443, ""},
      {"web", "tcp", 2201, ""},
  };
  // Calls are cleared for each case, so each forward that is made is seen to send exactly one
  // command.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.vm, c.proto, c.port));
    nodes_.ClearCalls();
    auto vm = LoadVM(c.vm);
    auto r = PortAdd(&vm, c.proto, c.port, 8000);
    // Rows are stored upper-case, so the expected text upper-cases the case's protocol.
    const int64_t stored = Count("SELECT COUNT(*) FROM ports WHERE owner || ' ' || proto || ' ' || port = ?",
                                 fmt::format("{} {} {}", c.vm, base::ToUpper(c.proto), c.port));
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_EQ(stored, 1);
      EXPECT_EQ(nodes_.Calls().size(), 1u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrPortServedByNode));
    EXPECT_EQ(r.error().message(), "port is used by the server itself: " + c.refusal);
    EXPECT_EQ(stored, 0);
    EXPECT_TRUE(nodes_.Calls().empty());
  }
}

// Mixed-case protocols are stored upper-case, and Listed shows the forwards in the order they were
// added.
TEST_F(Forwards, AddStoresUpperCaseAndSetsTheRuleOnTheNode) {
  auto web = LoadVM("web");
  // The node's complaint on its output is no failure.
  auto r = PortAdd(&web, "tcp", 65535, 1);
  ASSERT_TRUE(r) << r.error().message();
  r = PortAdd(&web, "Udp", 1, 65535);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Listed(r->Ports), "TCP 65535->1;UDP 1->65535;");
  EXPECT_EQ(Cell("SELECT group_concat(owner || ' ' || node || ' ' || proto, ',') FROM ports WHERE owner = ?", "web"),
            "web n1 TCP,web n1 UDP");
  // Sent()[1] is the UDP command. It goes to n1, jumps for n1's public address because no private
  // one is set, and forwards to the first address with a lower-case protocol.
  ASSERT_EQ(nodes_.Calls().size(), 2u);
  for (const auto& want : {"n1: ", "-A PREROUTING -d 203.0.113.1 -j portfwd",
                           "-A portfwd -p udp --dport 1 -j DNAT "
                           "--to-destination 10.0.0.5:65535;"})
    EXPECT_NE(nodes_.Sent()[1].find(want), std::string::npos) << want << "\n" << nodes_.Sent()[1];
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE action = ?", "Port forward added: UDP 1 -> 10.0.0.5:65535"),
            1);

  // Another protocol on the same port, and the same port on another node.
  EXPECT_TRUE(PortAdd(&web, "udp", 65535, 1));
  auto far = LoadVM("far");
  EXPECT_TRUE(PortAdd(&far, "TCP", 65535, 1));
  auto other = LoadVM("other");
  // The same protocol and port on the same node, already held by web, is refused for other.
  EXPECT_EQ(PortAdd(&other, "TCP", 65535, 1).error().message(), "port is already in use on this server");
}

// When the node is unreachable, the error nests the sentinel text, the iptables label and the fake
// node's message. The row written before the command remains.
TEST_F(Forwards, AddKeepsTheRowWhenTheNodeCannotBeReached) {
  auto web = LoadVM("web");
  nodes_.Broken("", "connection refused");
  auto r = PortAdd(&web, "tcp", 8080, 80);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrSSHCommand));
  EXPECT_EQ(r.error().message(), "ssh command failed: iptables: SSH error for n1: connection refused");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ports WHERE owner = ?", "web"), 1);
}

TEST_F(Forwards, DelTakesTheStoredProtocolAndStopsAtTheFirstFailure) {
  auto web = LoadVM("web");
  ASSERT_TRUE(PortAdd(&web, "tcp", 8080, 80));
  ASSERT_TRUE(PortAdd(&web, "tcp", 8443, 443));
  ASSERT_TRUE(PortAdd(&web, "udp", 8080, 53));
  // Cleared so that only the commands PortDel sends are counted below.
  nodes_.ClearCalls();
  struct {
    std::vector<std::string> ports;
    std::string want;
  } refused[] = {
      {{}, "no ports provided"},
      {{"TCP8080"}, "invalid port format (expected PROTOCOL:PORT)"},
      {{"TCP:8080:1"}, "invalid port format (expected PROTOCOL:PORT)"},
      {{"TCP:"}, "invalid port format (expected PROTOCOL:PORT)"},
      {{"TCP:x80"}, "invalid port format (expected PROTOCOL:PORT)"},
      {{"TCP:99999999999999999999"}, "invalid port format (expected PROTOCOL:PORT)"},
      {{"tcp:8080"}, "port does not exist"},
      {{"TCP:9090"}, "port does not exist"},
  };
  for (const auto& c : refused) {
    auto r = PortDel(&web, c.ports);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Refusals left every forward in place and contacted no node; the 20-digit port fails parsing,
  // and lower-case tcp misses the stored TCP row.
  EXPECT_TRUE(nodes_.Calls().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ports WHERE owner = ?", "web"), 3);

  // A port text that only begins with a number names that port; the first
  // entry's removal stays when the second fails.
  auto r = PortDel(&web, {"TCP:8080/tcp", "UDP:9"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "port does not exist");
  EXPECT_EQ(Cell("SELECT group_concat(proto || ' ' || port, ',') FROM ports WHERE owner = ?", "web"),
            "TCP 8443,UDP 8080");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE action = ?", "Removed port TCP 8080"), 1);
  // One command only: UDP:9 has no row, so it fails before its node command.
  ASSERT_EQ(nodes_.Calls().size(), 1u);
  // The removal finds the rule by protocol and port, allowing an optional '-m tcp', and not by
  // destination address.
  EXPECT_NE(nodes_.Sent()[0].find("'^-A portfwd -p tcp (-m tcp )?--dport 8080 -j DNAT '"), std::string::npos)
      << nodes_.Sent()[0];

  // The VM's addresses no longer matter: the rule goes by protocol and port.
  ASSERT_TRUE(db::Exec("UPDATE vm SET ip_addresses = '' WHERE username = 'web'"));
  web = LoadVM("web");
  r = PortDel(&web, {"UDP:8080"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Listed(r->Ports), "TCP 8443->443;");

  // With the node unreachable, the command fails before the row is deleted, so the forward stays
  // stored.
  nodes_.Broken("", "connection refused");
  r = PortDel(&web, {"TCP:8443"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ssh command failed: iptables: SSH error for n1: connection refused");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ports WHERE owner = ?", "web"), 1);
}

// Deleting the VM queues a script that removes each of web's DNAT rules in order and leaves the
// rule of other on the same node untouched.
TEST_F(Forwards, DeletionScriptRemovesTheVMsRules) {
  // Captures the task Delete submits, so its script can be read.
  StoredQueue queue;
  auto web = LoadVM("web");
  ASSERT_TRUE(PortAdd(&web, "tcp", 8080, 80));
  ASSERT_TRUE(PortAdd(&web, "udp", 5353, 53));
  auto other = LoadVM("other");
  ASSERT_TRUE(PortAdd(&other, "tcp", 2222, 22));
  auto t = Delete(&web);
  ASSERT_TRUE(t) << t.error().message();
  const std::string script = queue.Last().Script;
  ExpectInOrder(script, {"--dport 8080 -j DNAT", "iptables -t nat -D $r", "--dport 5353 -j DNAT"});
  EXPECT_EQ(script.find("--dport 2222"), std::string::npos) << script;
}

}  // namespace
}  // namespace vmops
