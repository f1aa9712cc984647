// The address pool routes as the web application meets them: the panel's
// router with its real route table on a loopback server, curl as the
// browser, and the test installation's database.
#include "panel/handlers/apiv1/ippool_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/route_fixture_test.h"

namespace apiv1 {
namespace {

using ::testing::HasSubstr;

// Runs each test against the panel's real routes with a seeded database; the helpers write rows
// directly, so setting up a case never goes through the handlers under test.
class IPPoolRoutesTest : public testing::RouteTest {
 protected:
  // Configure and Reset run under ASSERT_NO_FATAL_FAILURE, so a failure there stops SetUp before
  // any table is touched.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Env().Configure());
    ASSERT_NO_FATAL_FAILURE(Env().Reset());
    // Emptying all four pool tables lets the exact counts and list outputs later on, such as
    // ippools holding one row, hold in every test.
    for (const char* t : {"DELETE FROM ip_addresses", "DELETE FROM ippools", "DELETE FROM ipv6", "DELETE FROM ipv6_pools"})
      ASSERT_TRUE(db::Exec(t));
    // Three callers for the permission checks: root is an admin, res a reseller allowed to create
    // resources, plain an ordinary user; only root is meant to pass.
    ASSERT_TRUE(db::Exec(
        "INSERT INTO users (username, level, can_create_resources, login_status, email) VALUES "
        "('root', 'admin', 0, 'active', ''), ('res', 'reseller', 1, 'active', ''), ('plain', 'user', 0, 'active', '')"));
    StartPanel();
  }

  // body: a form unless it starts with "{" (or is "null"/"[..."), then JSON.
  std::string Call(const std::string& method, const std::string& path, const std::string& user = "root",
                   const std::string& body = "") {
    // curl's -X sets the method even when --data-raw sends a body, which would otherwise make the
    // request a POST.
    std::vector<std::string> args = {"-X", method};
    // An empty user sends no credentials, which is how the tests reach the 401 answers.
    if (!user.empty())
      for (auto& a : As(user)) args.push_back(a);
    if (!body.empty()) {
      // "bad json" is listed so that it goes out with the JSON content type and reaches the JSON
      // decoder instead of being read as a form.
      if (body[0] == '{' || body[0] == '[' || body == "null" || body == "bad json")
        args.insert(args.end(), {"-H", "Content-Type: application/json"});
      args.insert(args.end(), {"--data-raw", body});
    }
    Reply r = panel_->Get(path, args);
    // Every answer, refusals and 404s included, must carry the JSON content type; this is checked
    // on each call without altering the returned text.
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << method << " " << path;
    // Joining status and body into one string, e.g. "201 {...}\n", lets a single comparison check
    // both.
    return fmt::format("{} {}", r.status, r.body);
  }
  // The success envelope: Ok(201, "{\"added\":3}") gives "201 {\"data\":{\"added\":3}}\n",
  // matching what Call returns.
  static std::string Ok(int status, const std::string& data) { return fmt::format("{} {{\"data\":{}}}\n", status, data); }

  // Writes the pool row straight into the database and returns the id of the new row.
  static int64_t Pool(const std::string& name, const std::string& netmask = "", const std::string& servers = "") {
    return *db::Insert("ippools", {{"name", name}, {"netmask", netmask}, {"servers", servers}});
  }
  // The defaults describe a free address: no VM, route status "unknown", no exclusion reason.
  static void Address(int64_t pool, const std::string& ip, const std::string& vm = "",
                      const std::string& status = "unknown", const std::string& exclude = "") {
    ASSERT_TRUE(db::Insert("ip_addresses",
                           {{"pool", pool}, {"ip", ip}, {"vm", vm}, {"route_status", status}, {"exclude_reason", exclude}}));
  }
  static std::string Status(const std::string& ip) {
    auto s = db::Get<std::string>("SELECT route_status FROM ip_addresses WHERE ip = ?", ip);
    return s ? *s : "<none>";
  }
};

// Every pool route is checked for authentication, administrator rights, method, path shape and id
// parsing, each with a body that would change something if it got through.
TEST_F(IPPoolRoutesTest, GuardsMethodsAndShapes) {
  int64_t id = Pool("a");
  const std::string p4 = fmt::format("/api/v1/ip-pools/ipv4/{}", id);
  const std::string auth = Error(401, "unauthorized", "Authentication required");
  const std::string admin = Error(403, "forbidden", "Admin only");
  const std::string method = Error(405, "method_not_allowed", "Method not allowed");
  const std::string route = Error(404, "not_found", "API route not found");
  struct Route {
    std::string method, path, body;
  } routes[] = {
      {"GET", "/api/v1/ip-pools/ipv4", ""},
      {"GET", "/api/v1/ip-pools/ipv6", ""},
      {"POST", "/api/v1/ip-pools/ipv4-add", "name=x"},
      {"POST", "/api/v1/ip-pools/ipv6-add", "base=2001:db8::&cidr=48&assignments=64"},
      {"POST", "/api/v1/ip-pools/ipv4-delete", "name=a"},
      {"POST", "/api/v1/ip-pools/ipv6-delete", "id=1"},
      {"GET", p4, ""},
      {"PATCH", p4, R"({"name":"evil"})"},
      {"POST", p4 + "/ips", R"({"ips":"5.6.7.8"})"},
      {"DELETE", p4 + "/ips/5.6.7.8", ""},
      {"GET", "/api/v1/ip-pools/ipv6/1", ""},
      {"PATCH", "/api/v1/ip-pools/ipv6/1", R"({"name":"evil"})"},
  };
  // Anonymous callers get 401, while plain users and resellers, even one allowed to create
  // resources, get 403.
  for (const auto& r : routes) {
    EXPECT_EQ(Call(r.method, r.path, "", r.body), auth) << r.method << " " << r.path;
    EXPECT_EQ(Call(r.method, r.path, "plain", r.body), admin) << r.method << " " << r.path;
    EXPECT_EQ(Call(r.method, r.path, "res", r.body), admin) << r.method << " " << r.path;
  }
  // The refused PATCH named the pool "evil" and the refused ipv4-delete named "a"; the pool still
  // being "a" shows that neither ran.
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM ippools"), 1) << "no refused call changed anything";
  EXPECT_EQ(*db::Get<std::string>("SELECT name FROM ippools"), "a");
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM ip_addresses"), 0);

  // With no user at all, a wrong method still gets 405 and an unknown shape 404, so both are
  // decided before authentication.
  struct Case {
    std::string method, path, user, want;
  } cases[] = {
      // The method before the caller.
      {"POST", "/api/v1/ip-pools/ipv4", "", method},
      {"DELETE", "/api/v1/ip-pools/ipv6", "", method},
      {"GET", "/api/v1/ip-pools/ipv4-add", "", method},
      {"PUT", p4, "root", method},
      {"GET", p4 + "/ips", "root", method},
      {"PATCH", p4 + "/ips/5.6.7.8", "root", method},
      {"DELETE", "/api/v1/ip-pools/ipv6/1", "root", method},
      // Shapes that name no route, whoever asks.
      {"GET", p4 + "/x", "", route},
      {"GET", p4 + "/ips/5.6.7.8/x", "root", route},
      {"POST", p4 + "/addresses", "root", route},
      {"GET", "/api/v1/ip-pools/ipv6/1/x", "root", route},
      {"POST", "/api/v1/ip-pools/ipv4-add/x", "root", route},
      {"POST", "/api/v1/ip-pools/ipv9-add", "root", Error(404, "not_found", "Unknown IP pool action")},
      {"GET", "/api/v1/ip-pools/ipv4/abc", "root", Error(400, "invalid_id", "id must be an integer")},
      {"GET", "/api/v1/ip-pools/ipv4/%20", "root", Error(400, "invalid_id", "id is required")},
      {"PATCH", "/api/v1/ip-pools/ipv6/1x", "root", Error(400, "invalid_id", "id must be an integer")},
      {"POST", "/api/v1/ip-pools/ipv4/x/ips", "root", Error(400, "invalid_id", "id must be an integer")},
      {"DELETE", "/api/v1/ip-pools/ipv4/x/ips/1.2.3.4", "root", Error(400, "invalid_id", "id must be an integer")},
      {"DELETE", p4 + "/ips/%20", "root", Error(400, "missing_ip", "IP address is required")},
      {"GET", "/api/v1/ip-pools/ipv4/999", "root", Error(404, "not_found", "Pool not found")},
      {"GET", "/api/v1/ip-pools/ipv6/999", "root", Error(404, "not_found", "Pool not found")},
      {"DELETE", "/api/v1/ip-pools/ipv4/999/ips/1.2.3.4", "root", Error(404, "not_found", "Pool not found")},
  };
  // Traced: "%20" decodes to a space and counts as a missing id or IP, while "abc" and "1x" are
  // not integers, so trailing characters are refused rather than ignored; "ipv9-add" reaches the
  // action step and is refused there.
  for (const auto& c : cases) EXPECT_EQ(Call(c.method, c.path, c.user), c.want) << c.method << " " << c.path;
  // "%zz" is a broken percent escape, so parsing the form fails before the name is read.
  EXPECT_EQ(Call("POST", "/api/v1/ip-pools/ipv4-add", "root", "name=%zz"),
            Error(400, "invalid_form", "Failed to parse form"));
}

// Lists with no pools give data null, not [], with zero count and total; the IPv6 list path also
// takes a trailing slash.
TEST_F(IPPoolRoutesTest, EmptyListsAreNull) {
  EXPECT_EQ(Call("GET", "/api/v1/ip-pools/ipv4"), "200 {\"data\":null,\"meta\":{\"count\":0,\"total\":0}}\n");
  EXPECT_EQ(Call("GET", "/api/v1/ip-pools/ipv6/"), "200 {\"data\":null,\"meta\":{\"count\":0,\"total\":0}}\n");
}

// One pool goes from creation through address and field changes to deletion, each step relying on
// the rows left by the one before.
TEST_F(IPPoolRoutesTest, IPv4PoolLifecycle) {
  // Create.
  auto got = Call("POST", "/api/v1/ip-pools/ipv4-add", "root", "name=%20main");
  // The form value "%20main" is stored as " main" with its leading space, so the lookup uses that
  // exact name.
  int64_t id = *db::Get<int64_t>("SELECT id FROM ippools WHERE name = ' main'");
  EXPECT_EQ(got, Ok(200, fmt::format("{{\"status\":\"ok\",\"id\":{}}}", id))) << "the name is taken as given";
  // The same name again is a 409 conflict and adds no row.
  EXPECT_EQ(Call("POST", "/api/v1/ip-pools/ipv4-add", "root", "name=%20main"),
            Error(409, "pool_exists", "An IP Address Pool with that name already exists"));
  EXPECT_EQ(Call("POST", "/api/v1/ip-pools/ipv4-add", "root", "other=1"), Error(400, "invalid_input", "Name is required"));
  const std::string path = fmt::format("/api/v1/ip-pools/ipv4/{}", id);

  // Add addresses: public ones start "unknown", the rest "exempt"; the
  // rest of the list is skipped without a word.
  EXPECT_EQ(Call("POST", path + "/ips", "root", R"({"ips":"5.6.7.8,203.0.113.5\n10.1.1.1,,bad, 01.2.3.4\r\n::1"})"),
            Ok(201, "{\"added\":3}"));
  EXPECT_EQ(Status("5.6.7.8"), "unknown");
  EXPECT_EQ(Status("203.0.113.5"), "exempt");
  EXPECT_EQ(Status("10.1.1.1"), "exempt");
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM ip_addresses"), 3);
  // Addresses already present are skipped, and the answer is still 201 with added 0.
  EXPECT_EQ(Call("POST", path + "/ips", "root", R"({"ips":"5.6.7.8,203.0.113.5\n10.1.1.1"})"), Ok(201, "{\"added\":0}"));
  EXPECT_EQ(Call("POST", path + "/ips", "root", R"({"ips":"255.255.255.255, 5.6.7.10 ,5.6.7.10"})"),
            Ok(201, "{\"added\":2}"));
  EXPECT_EQ(Status("255.255.255.255"), "exempt");
  // An address stands in one pool only.
  int64_t other = Pool("other");
  EXPECT_EQ(Call("POST", fmt::format("/api/v1/ip-pools/ipv4/{}/ips", other), "root", R"({"ips":"5.6.7.8"})"),
            Ok(201, "{\"added\":0}"));
  // A list of only whitespace, a body without ips and a JSON null all count as no list at all.
  for (const char* body : {R"({"ips":"  \n "})", R"({"other":"x"})", "null"})
    EXPECT_EQ(Call("POST", path + "/ips", "root", body), Error(400, "invalid_ips", "IP list is required")) << body;
  // Text that is not JSON, an array where ips should be a string, and a top-level array are
  // decoding failures instead.
  for (const char* body : {"bad json", R"({"ips":["5.6.7.9"]})", "[1]"})
    EXPECT_EQ(Call("POST", path + "/ips", "root", body), Error(400, "invalid_body", "Invalid JSON body")) << body;
  // A valid list still needs an existing pool.
  EXPECT_EQ(Call("POST", "/api/v1/ip-pools/ipv4/999/ips", "root", R"({"ips":"5.6.7.9"})"),
            Error(404, "not_found", "Pool not found"));

  // Change the pool.
  EXPECT_EQ(Call("PATCH", path, "root", "{}"), Error(400, "invalid_body", "At least one field is required"));
  // dns_resolvers is not an accepted change and a null name counts as absent, so this body carries
  // no field.
  EXPECT_EQ(Call("PATCH", path, "root", R"({"dns_resolvers":"1.1.1.1","name":null})"),
            Error(400, "invalid_body", "At least one field is required"));
  EXPECT_EQ(Call("PATCH", path, "root", "bad json"), Error(400, "invalid_body", "Invalid JSON body"));
  // A number where text is expected fails decoding.
  EXPECT_EQ(Call("PATCH", path, "root", R"({"name":5})"), Error(400, "invalid_body", "Invalid JSON body"));
  EXPECT_EQ(Call("PATCH", "/api/v1/ip-pools/ipv4/999", "root", R"({"name":"x"})"), Error(404, "not_found", "Pool not found"));
  // An empty name counts as a change, unknown keys such as "x" are ignored, and gateway is the key
  // later shown as gateway_ip.
  EXPECT_EQ(Call("PATCH", path, "root", R"({"name":"","gateway":"5.6.7.1","netmask":"255.255.255.0","servers":"n1","x":1})"),
            Ok(200, "{\"status\":\"ok\"}"));

  // The detail: addresses ordered as text, an "unknown" row that is not
  // public shown as "exempt" while the row keeps "unknown".
  ASSERT_TRUE(db::Exec("UPDATE ip_addresses SET route_status = 'unknown' WHERE ip = '10.1.1.1'"));
  // Sets the route columns so the detail can be seen echoing vm, route_node and route_checked_at.
  ASSERT_TRUE(db::Exec("UPDATE ip_addresses SET vm = 'vm1', route_status = 'healthy', route_node = 'n1', "
                       "route_checked_at = 1700000000 WHERE ip = '5.6.7.8'"));
  int64_t a = *db::Get<int64_t>("SELECT id FROM ip_addresses WHERE ip = '10.1.1.1'");
  int64_t b = *db::Get<int64_t>("SELECT id FROM ip_addresses WHERE ip = '5.6.7.8'");
  got = Call("GET", path);
  EXPECT_THAT(got, HasSubstr(fmt::format("{{\"pool\":{{\"id\":{},\"name\":\"\",\"gateway_ip\":\"5.6.7.1\","
                                         "\"netmask\":\"255.255.255.0\",\"servers\":\"n1\"}},\"ips\":[{{\"id\":{},",
                                         id, a)));
  // Empty columns appear as "" and a route never checked as 0.
  EXPECT_THAT(got, HasSubstr(fmt::format("{{\"id\":{},\"pool\":{},\"vm\":\"\",\"ip_address\":\"10.1.1.1\","
                                         "\"internal_ip\":\"\",\"hostname\":\"\",\"exclude_reason\":\"\","
                                         "\"route_status\":\"exempt\",\"route_node\":\"\",\"route_checked_at\":0,"
                                         "\"route_error\":\"\"}}",
                                         a, id)));
  EXPECT_THAT(got, HasSubstr(fmt::format("{{\"id\":{},\"pool\":{},\"vm\":\"vm1\",\"ip_address\":\"5.6.7.8\","
                                         "\"internal_ip\":\"\",\"hostname\":\"\",\"exclude_reason\":\"\","
                                         "\"route_status\":\"healthy\",\"route_node\":\"n1\","
                                         "\"route_checked_at\":1700000000,\"route_error\":\"\"}}",
                                         b, id)));
  size_t last = 0;
  for (const char* ip : {"10.1.1.1", "203.0.113.5", "255.255.255.255", "5.6.7.10", "5.6.7.8"}) {
    size_t at = got.find(std::string("\"ip_address\":\"") + ip + "\"");
    ASSERT_NE(at, std::string::npos) << ip;
    EXPECT_GT(at, last) << ip << " out of text order: " << got;
    last = at;
  }
  EXPECT_EQ(Status("10.1.1.1"), "unknown");
  // A pool with empty gateway, netmask and servers shows only id and name, the name being written
  // even when empty as above; no addresses gives ips [] rather than null.
  EXPECT_EQ(Call("GET", fmt::format("/api/v1/ip-pools/ipv4/{}", other)),
            Ok(200, fmt::format("{{\"pool\":{{\"id\":{},\"name\":\"other\"}},\"ips\":[]}}", other)));

  // Remove addresses: one in use is refused, a missing one is fine.
  EXPECT_EQ(Call("DELETE", path + "/ips/5.6.7.8"), Error(400, "in_use", "IP address is in use by vm1"));
  EXPECT_EQ(Call("DELETE", path + "/ips/9.9.9.9"), Ok(200, "{\"status\":\"ok\"}"));
  EXPECT_EQ(Call("DELETE", fmt::format("/api/v1/ip-pools/ipv4/{}/ips/10.1.1.1", other)), Ok(200, "{\"status\":\"ok\"}"));
  EXPECT_EQ(Status("10.1.1.1"), "unknown") << "only the pool's own address goes";
  EXPECT_EQ(Call("DELETE", path + "/ips/10.1.1.1"), Ok(200, "{\"status\":\"ok\"}"));
  EXPECT_EQ(Status("10.1.1.1"), "<none>");

  // Delete the pool: not while an address is assigned.
  EXPECT_EQ(Call("POST", "/api/v1/ip-pools/ipv4-delete", "root", "name="), Error(400, "invalid_input", "Name is required"));
  // The delete action finds a pool by name, and this pool's name was set to "" earlier, so it is
  // renamed first.
  EXPECT_EQ(Call("PATCH", path, "root", R"({"name":"main"})"), Ok(200, "{\"status\":\"ok\"}"));
  EXPECT_EQ(Call("POST", "/api/v1/ip-pools/ipv4-delete", "root", "name=main"),
            Error(409, "pool_has_assignments", "Cannot delete pool with active assignments"));
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM ip_addresses"), 4);
  // Clearing every vm removes the only assignment.
  ASSERT_TRUE(db::Exec("UPDATE ip_addresses SET vm = ''"));
  EXPECT_EQ(Call("POST", "/api/v1/ip-pools/ipv4-delete", "root", "name=main"), Ok(200, "{\"status\":\"ok\"}"));
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM ip_addresses"), 0) << "its addresses went with it";
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM ippools"), 1);
  // The empty pool "other" goes at once; asking again is a 404, unlike the IPv6 delete below.
  EXPECT_EQ(Call("POST", "/api/v1/ip-pools/ipv4-delete", "root", "name=other"), Ok(200, "{\"status\":\"ok\"}"));
  EXPECT_EQ(Call("POST", "/api/v1/ip-pools/ipv4-delete", "root", "name=other"),
            Error(404, "pool_not_found", "Pool not found"));
}

// Worked numbers, percent being the share not free, rounded: a has 2 of 4 not free, 50; c has 1 of
// 3, 33.3 shown as 33; d has 1 of 8, 12.5 shown as 13; b, with none, gives 0.
TEST_F(IPPoolRoutesTest, IPv4ListCountsFreeAddresses) {
  int64_t a = Pool("a", "255.255.255.0", "n1,n2");
  Address(a, "5.6.7.1");
  Address(a, "5.6.7.2", "vm1");
  Address(a, "5.6.7.3", "", "testing");
  Address(a, "5.6.7.4", "", "error");
  int64_t b = Pool("b");
  int64_t c = Pool("c");
  Address(c, "5.6.8.1");
  Address(c, "5.6.8.2");
  Address(c, "5.6.8.3", "", "unknown", "reserved");
  int64_t d = Pool("d");
  for (int i = 1; i <= 8; i++) Address(d, fmt::format("5.6.9.{}", i), i == 1 ? "vm" : "");
  // Pools come in the order created, and free and available agree for every pool here.
  EXPECT_EQ(Call("GET", "/api/v1/ip-pools/ipv4"),
            Ok(200, fmt::format(
                        "[{{\"id\":{},\"name\":\"a\",\"dns_resolvers\":\"\",\"gateway_ip\":\"\",\"netmask\":\"255.255.255.0\","
                        "\"servers\":\"n1,n2\",\"total\":4,\"free\":2,\"available\":2,\"percent\":50}},"
                        "{{\"id\":{},\"name\":\"b\",\"dns_resolvers\":\"\",\"gateway_ip\":\"\",\"netmask\":\"\","
                        "\"servers\":\"\",\"total\":0,\"free\":0,\"available\":0,\"percent\":0}},"
                        "{{\"id\":{},\"name\":\"c\",\"dns_resolvers\":\"\",\"gateway_ip\":\"\",\"netmask\":\"\","
                        "\"servers\":\"\",\"total\":3,\"free\":2,\"available\":2,\"percent\":33}},"
                        "{{\"id\":{},\"name\":\"d\",\"dns_resolvers\":\"\",\"gateway_ip\":\"\",\"netmask\":\"\","
                        "\"servers\":\"\",\"total\":8,\"free\":7,\"available\":7,\"percent\":13}}],"
                        "\"meta\":{{\"count\":4,\"total\":4}}",
                        a, b, c, d)));
}

// Unlike IPv4, the IPv6 delete action takes an id, and the detail lists blocks from the ipv6
// table.
TEST_F(IPPoolRoutesTest, IPv6PoolLifecycle) {
  // Traced: cidr must be 32 to 128 and assignments from cidr to 128; cidr=129 with assignments=130
  // reports the CIDR error, so cidr is checked first, and a non-integer cidr counts as missing.
  struct Case {
    std::string form, want;
  } refused[] = {
      {"base=2001:db8::&cidr=24&assignments=64", Error(400, "invalid_input", "CIDR must be between 32 and 128")},
      {"base=2001:db8::&cidr=129&assignments=130", Error(400, "invalid_input", "CIDR must be between 32 and 128")},
      {"base=2001:db8::&cidr=48&assignments=40",
       Error(400, "invalid_input", "Assignment size must be between pool CIDR and 128")},
      {"base=2001:db8::&cidr=48&assignments=129",
       Error(400, "invalid_input", "Assignment size must be between pool CIDR and 128")},
      {"base=2001:db8::&cidr=abc&assignments=64", Error(400, "invalid_input", "Missing required fields")},
      {"cidr=48&assignments=64", Error(400, "invalid_input", "Missing required fields")},
      {"name=v6", Error(400, "invalid_input", "Missing required fields")},
  };
  for (const auto& c : refused) EXPECT_EQ(Call("POST", "/api/v1/ip-pools/ipv6-add", "root", c.form), c.want) << c.form;
  // None of the refused forms stored a pool.
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM ipv6_pools"), 0);

  auto got = Call("POST", "/api/v1/ip-pools/ipv6-add", "root", "base=2001:db8::&cidr=48&assignments=64&servers=n1");
  int64_t id = *db::Get<int64_t>("SELECT id FROM ipv6_pools");
  EXPECT_EQ(got, Ok(200, fmt::format("{{\"status\":\"ok\",\"id\":{}}}", id)));
  const std::string path = fmt::format("/api/v1/ip-pools/ipv6/{}", id);
  // Fields not sent come back empty: name and dns are "", while cidr and assignments are numbers.
  const std::string pool = fmt::format(
      "{{\"id\":{},\"name\":\"\",\"base\":\"2001:db8::\",\"cidr\":48,\"assignments\":64,\"dns\":\"\",\"servers\":\"n1\"}}",
      id);
  // A pool with no blocks gives assignments [] rather than null.
  EXPECT_EQ(Call("GET", path), Ok(200, "{\"pool\":" + pool + ",\"assignments\":[]}"));
  EXPECT_EQ(Call("GET", "/api/v1/ip-pools/ipv6"), fmt::format("200 {{\"data\":[{}],\"meta\":{{\"count\":1,\"total\":1}}}}\n", pool));

  // gateway is not an IPv6 pool field, so nothing is left to change.
  EXPECT_EQ(Call("PATCH", path, "root", R"({"gateway":"x"})"), Error(400, "invalid_body", "At least one field is required"));
  EXPECT_EQ(Call("PATCH", path, "root", R"({"name":"six","servers":"n2"})"), Ok(200, "{\"status\":\"ok\"}"));
  EXPECT_EQ(Call("PATCH", "/api/v1/ip-pools/ipv6/999", "root", R"({"name":"x"})"), Error(404, "not_found", "Pool not found"));

  // A block written directly and assigned to vm1, so the detail has something to list and the
  // delete something to refuse.
  int64_t block = *db::Insert("ipv6", {{"pool", id}, {"ip", "2001:db8:0:1::"}, {"cidr", 64}, {"multiplier", 1}, {"vm", "vm1"}});
  // In a block the cidr is written as the text "64", while the pool's cidr is the number 48.
  EXPECT_EQ(Call("GET", path),
            Ok(200, fmt::format("{{\"pool\":{{\"id\":{0},\"name\":\"six\",\"base\":\"2001:db8::\",\"cidr\":48,"
                                "\"assignments\":64,\"dns\":\"\",\"servers\":\"n2\"}},\"assignments\":[{{\"id\":{1},"
                                "\"pool\":{0},\"ip\":\"2001:db8:0:1::\",\"cidr\":\"64\",\"multiplier\":1,\"vm\":\"vm1\"}}]}}",
                                id, block)));

  // An id of 0, a non-integer and an empty form are all refused the same way.
  for (const char* form : {"id=0", "id=abc", ""})
    EXPECT_EQ(Call("POST", "/api/v1/ip-pools/ipv6-delete", "root", form), Error(400, "invalid_input", "Missing pool ID"))
        << form;
  EXPECT_EQ(Call("POST", "/api/v1/ip-pools/ipv6-delete", "root", fmt::format("id={}", id)),
            Error(409, "pool_has_assignments", "Cannot delete pool with active assignments"));
  // Removing every block clears the way for the delete.
  ASSERT_TRUE(db::Exec("DELETE FROM ipv6"));
  EXPECT_EQ(Call("POST", "/api/v1/ip-pools/ipv6-delete", "root", fmt::format("id={}", id)), Ok(200, "{\"status\":\"ok\"}"));
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM ipv6_pools"), 0);
  EXPECT_EQ(Call("POST", "/api/v1/ip-pools/ipv6-delete", "root", fmt::format("id={}", id)), Ok(200, "{\"status\":\"ok\"}"))
      << "a pool already gone is no error";
}

// Each handler is called while one table is renamed away, so its queries fail, and the answers are
// checked afterwards.
TEST_F(IPPoolRoutesTest, DatabaseFailures) {
  int64_t id = Pool("a");
  // The common start of a database error: status 500 with code database_unavailable, the message
  // following.
  const std::string db_err = "500 {\"error\":{\"code\":\"database_unavailable\",\"message\":\"";
  ASSERT_TRUE(db::Exec("ALTER TABLE ip_addresses RENAME TO ip_addresses_away"));
  auto list = Call("GET", "/api/v1/ip-pools/ipv4");
  auto detail = Call("GET", fmt::format("/api/v1/ip-pools/ipv4/{}", id));
  auto add = Call("POST", fmt::format("/api/v1/ip-pools/ipv4/{}/ips", id), "root", R"({"ips":"5.6.7.8"})");
  auto del = Call("POST", "/api/v1/ip-pools/ipv4-delete", "root", "name=a");
  // The table is restored before any check, so the IPv6 part below meets the normal schema even if
  // an expectation fails.
  ASSERT_TRUE(db::Exec("ALTER TABLE ip_addresses_away RENAME TO ip_addresses"));
  EXPECT_EQ(list, db_err + "Failed to list IPv4 pools\"}}\n");
  // The pool row itself loads from ippools, so the failure shows up at the address query.
  EXPECT_EQ(detail, db_err + "Failed to load pool IPs\"}}\n");
  // Adding fails at the existence check, before any insert.
  EXPECT_EQ(add, db_err + "Failed to check IP\"}}\n");
  // The delete action reports its own code, with the message starting "lookup assignments: " and
  // the driver's text after it, hence only a substring check.
  EXPECT_THAT(del, HasSubstr("500 {\"error\":{\"code\":\"ippool_action_failed\",\"message\":\"lookup assignments: "));
  // The failed delete left the pool in place.
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM ippools"), 1);

  ASSERT_TRUE(db::Exec("ALTER TABLE ipv6_pools RENAME TO ipv6_pools_away"));
  auto list6 = Call("GET", "/api/v1/ip-pools/ipv6");
  auto detail6 = Call("GET", "/api/v1/ip-pools/ipv6/1");
  ASSERT_TRUE(db::Exec("ALTER TABLE ipv6_pools_away RENAME TO ipv6_pools"));
  EXPECT_EQ(list6, db_err + "Failed to list IPv6 pools\"}}\n");
  // With ipv6_pools gone, even an id that does not exist gives 500 rather than 404.
  EXPECT_EQ(detail6, db_err + "Failed to load pool\"}}\n");
}

}  // namespace
}  // namespace apiv1
