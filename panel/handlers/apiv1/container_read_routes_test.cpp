// The container read routes through the real router and server on
// loopback: what each caller sees of the list, a container's page and its
// console token. Live figures come from the process's own sample cache;
// no metrics store is installed but in the one test that makes its own, so
// stored figures read 0.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/container_fixture_test.h"
#include "panel/services/console/console.h"
#include "panel/services/stats/samples.h"
#include "panel/services/stats/store.h"
#include "pkg/base/time.h"

namespace apiv1 {
namespace {

namespace json = boost::json;
using support::Reply;

class ContainerReadRoutesTest : public testing::ContainerRouteTest {
 protected:
  // Runs after the accounts exist, since the email update targets user 2 and the containers name
  // users 2 and 4; StartPanel comes last so the server answers against the seeded rows.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpAccounts());
    // Gives user 2 an email so the detail page's owner_email has a value to compare; user 4 keeps
    // none, which DetailOfAContainer reads back as "".
    ASSERT_TRUE(db::Exec("UPDATE users SET email = 'res@example.test' WHERE id = 2"));
    // web (10) belongs to the reseller res and runs; app (11) to the user
    // plain and is stopped.
    ASSERT_TRUE(db::Exec(
        "INSERT INTO containers (container_id, node_id, user_id, name, status, image, ip_address, created_at) VALUES "
        "(10, 1, 2, 'web', 'running', 'images:debian/13', '10.0.0.5', 1000), "
        "(11, 2, 4, 'app', 'stopped', 'docker:nginx', NULL, 2000)"));
    StartPanel();
  }

  // Prefixes "/containers" to every path, so "" reaches the list and "?x" puts a query on it; user
  // is the account Do signs in as, and "" sends no credentials, which the list answers with 401.
  Reply Get(const std::string& path, const std::string& user) { return Do("GET", "/containers" + path, user); }
  // Parses the whole body and returns its "data" member; at() throws if the member is absent,
  // which fails the test.
  static json::value Data(const Reply& r) { return json::parse(r.body).at("data"); }
  // Joins each row's "name" in response order with bare commas, so an empty list gives "" and
  // every case checks the order as well as the set.
  static std::string NamesOf(const Reply& r) {
    std::string out;
    json::value rows = Data(r);
    for (const auto& row : rows.as_array()) out += (out.empty() ? "" : ",") + std::string(row.at("name").as_string());
    return out;
  }
};

// In every unfiltered list app (created 2000) comes before web (created 1000). The owner filter is
// trimmed (%20res%20), a name that matches no account applies no filter, and a plain user's owner
// filter never widens what they see. node_id takes a leading "+" (%2B1), and node 0 matches
// nothing.
TEST_F(ContainerReadRoutesTest, ListShowsEachCallerTheirOwn) {
  struct Case {
    std::string user, query, want;
  } cases[] = {
      {"root", "", "app,web"},
      {"root", "?owner=%20res%20", "web"},
      {"root", "?owner=nobody", "app,web"},  // names no account: no filter
      {"plain", "", "app"},
      {"plain", "?owner=res", "app"},
      {"res", "", "web"},
      {"res2", "", ""},
      {"root", "?node_id=2", "app"},
      {"root", "?node_id=%2B1", "web"},
      {"root", "?node_id=0", ""},
      {"root", "?search=%20we%20", "web"},
      {"root", "?status=stopped", "app"},
      {"root", "?limit=1&offset=1", "web"},
  };
  for (const auto& c : cases) {
    // Tags each failure with user and query so the failing row of the table can be told apart.
    SCOPED_TRACE(c.user + c.query);
    Reply r = Get(c.query, c.user);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(NamesOf(r), c.want);
    // meta.count must equal the rows actually returned on this page; ListPaging checks the same
    // thing under a limit.
    EXPECT_EQ(json::parse(r.body).at("meta").at("count"), Data(r).as_array().size());
  }
  // "x" and " 1" both fail where "+1" above passed, so the node filter's parse accepts a sign but
  // not leading whitespace.
  EXPECT_EQ(Text(Get("?node_id=x", "root")), Err(400, "invalid_node_id", "node_id must be an integer"));
  EXPECT_EQ(Text(Get("?node_id=%201", "root")), Err(400, "invalid_node_id", "node_id must be an integer"));
  EXPECT_EQ(Text(Get("", "")), Err(401, "unauthorized", "Authentication required"));
  // The list path answers only GET; a POST to it gets 405 rather than being routed to an action.
  EXPECT_EQ(Text(Do("POST", "/containers", "root")), Err(405, "method_not_allowed", "Method not allowed"));
  // A trailing slash still reaches the list, and an account that owns nothing still gets an empty
  // array with count 0 in the envelope.
  EXPECT_EQ(Text(Get("/", "res2")), R"(200 {"data":[],"meta":{"count":0}})");
}

// The live cache belongs to the process: each test that fills it names
// containers of its own.
void SendSample(const std::string& name, int64_t ram, int64_t tx, const std::string& host = "n1") {
  // Builds a sample with only RAM and transmitted bytes set, stamped now both in nanoseconds and
  // in whole seconds derived from that stamp, and feeds it to the process's live cache.
  stats::ContainerSample s;
  s.RAM = ram;
  s.BWtxB = tx;
  s.TimeNanos = base::UnixNowNanos();
  s.Time = s.TimeNanos / 1000000000;
  // The cache keeps name and host apart; the key "quiet@n1" read below, and
  // SameNamedContainersOfTwoNodesShowTheirOwnFigures, rely on "site" on n1 and "site" on n2 not
  // sharing an entry.
  stats::Live().SendContainerStats(name, host, s);
}

// A metrics store in a folder of its own, installed as the process's while
// it lives, each container entity holding CPU seconds in the cold bucket
// ten minutes back.
struct ProcessStore {
  // Order: make a private folder, open a file store in it, allocate and write each entity's CPU
  // seconds, and only then install the store globally, so no route can read it half filled.
  explicit ProcessStore(const std::vector<std::pair<std::string, uint64_t>>& cpu) {
    dir = (std::filesystem::temp_directory_path() / "ct-store-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in dir's own buffer, so dir afterwards names the folder actually
    // made; a failure only records a test failure.
    if (!mkdtemp(dir.data())) ADD_FAILURE() << "mkdtemp";
    stats::StoreConfig cfg;
    cfg.DataDir = dir;
    auto store = stats::NewFileStore(&cfg);
    if (!store) {
      ADD_FAILURE() << store.error().message();
      // Nothing is installed on this path, and the destructor still clears the global store and
      // removes the folder.
      return;
    }
    // Rounds now down to a 300-second bucket boundary and steps back two buckets: for a UnixNow of
    // 1000, 1000/300*300 is 900 and 900 - 600 is 300.
    int64_t bucket = base::UnixNow() / 300 * 300 - 600;
    for (const auto& [entity, v] : cpu) {
      // Entities are keyed "name@host" (e.g. "web@n1"); each is allocated before its cold-tier CPU
      // slot is written.
      EXPECT_TRUE((*store)->AllocateEntity(stats::Scope::kContainers, entity));
      EXPECT_TRUE((*store)->WriteSlotToTier(stats::Scope::kContainers, entity, stats::Metric::kCPU, stats::Tier::kCold,
                                            bucket, v));
    }
    stats::SetGlobalStore(*store);
  }
  // Clears the global store before deleting its folder, so later tests see no stored figures and
  // no route is left holding a removed directory.
  ~ProcessStore() {
    stats::SetGlobalStore(nullptr);
    std::filesystem::remove_all(dir);
  }
  std::string dir;
};

// The sum of a graph's first series.
double GraphSum(const Reply& r) {
  // Adds every point's "v" in series 0 as a double; an empty points array sums to 0, and a missing
  // series makes at() throw.
  double sum = 0;
  json::value body = json::parse(r.body);
  for (const auto& p : body.at("data").at("series").at(0).at("points").as_array()) sum += p.at("v").to_number<double>();
  return sum;
}

// A list row's ram_bytes comes from the live cache, while cpu_usage reads 0 because no store is
// installed.
TEST_F(ContainerReadRoutesTest, ListRowsCarryUsage) {
  ASSERT_TRUE(
      db::Exec("INSERT INTO containers (container_id, node_id, user_id, name, status, image, ip_address, "
               "created_at) VALUES (12, 1, 2, 'sampled', 'running', 'images:debian/13', '10.0.0.5', 1000)"));
  // 268435456 bytes is 256 MiB, a value no other test sends, so a match can only come from this
  // sample.
  SendSample("sampled", 268435456, 0);

  Reply r = Get("?search=sampled", "root");
  ASSERT_EQ(r.status, 200) << r.body;
  // An exact match shows node_hostname taken from node 1, and default storage_pool and auto_update
  // false, though the insert set neither.
  EXPECT_EQ(Data(r), json::parse(R"([{"id":12,"node_id":1,"node_hostname":"n1","user_id":2,"name":"sampled",)"
                                 R"("status":"running","ip_address":"10.0.0.5","storage_pool":"tavrinx-pool",)"
                                 R"("image":"images:debian/13","auto_update":false,"created_at":1000,)"
                                 R"("cpu_usage":0,"ram_bytes":268435456}])"));
  r = Get("?search=app", "root");
  // app was inserted with a NULL ip_address, which reaches the JSON as null rather than "".
  EXPECT_EQ(Data(r).at(0).at("ip_address"), nullptr);
  EXPECT_EQ(Data(r).at(0).at("ram_bytes"), 0) << "no sample and no store";
}

TEST_F(ContainerReadRoutesTest, ListPaging) {
  // Forty rows c00..c39 with created_at 3000..3039 are all newer than web and app, so c39 leads
  // every list started at offset 0, and there are 42 rows in all.
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(db::Exec("INSERT INTO containers (node_id, user_id, name, created_at) VALUES (1, 5, ?, ?)",
                         fmt::format("c{:02}", i), 3000 + i));
  struct Case {
    std::string query;
    size_t rows;
    std::string first;
  } cases[] = {
      {"", 30, "c39"},
      {"?limit=0", 30, "c39"},
      {"?limit=201", 30, "c39"},
      {"?limit=abc", 30, "c39"},
      {"?limit=%205", 30, "c39"},
      {"?limit=200", 42, "c39"},
      {"?limit=5&offset=-5", 5, "c39"},
      {"?limit=5&offset=38", 4, "c01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Get(c.query, "root");
    ASSERT_EQ(r.status, 200) << r.body;
    // Asserted so that at(0) below never runs on an empty array.
    ASSERT_EQ(Data(r).as_array().size(), c.rows);
    EXPECT_EQ(Data(r).at(0).at("name"), c.first.c_str());
    // meta carries only count, equal to this page's rows: limit 200 shows all 42; offset 38 of 42
    // newest-first leaves c01, c00, app and web, so 4.
    EXPECT_EQ(json::parse(r.body).at("meta"), json::parse(fmt::format(R"({{"count":{}}})", c.rows)));
  }
}

TEST_F(ContainerReadRoutesTest, DetailOfAContainer) {
  Reply r = Get("/detail/web", "res");
  ASSERT_EQ(r.status, 200) << r.body;
  // The wire form has no float zero: "0" reads back as an integer.
  json::array z36(36, 0), z30(30, 0);
  // The whole data object is compared, so any added or renamed field fails; the limit reads as the
  // string "unlimited".
  json::value want = {
      {"container", json::parse(R"({"id":10,"node_id":1,"node_hostname":"n1","user_id":2,"name":"web",)"
                                R"("status":"running","ip_address":"10.0.0.5","storage_pool":"tavrinx-pool",)"
                                R"("image":"images:debian/13","auto_update":false,"created_at":1000})")},
      {"owner_username", "res"},
      {"owner_email", "res@example.test"},
      {"volumes", json::array()},
      {"stats", json::parse(R"({"cpu":0,"ram":0,"bw_rx":0,"bw_tx":0,"pps_rx":0,"pps_tx":0,"disk_r":0,)"
                            R"("disk_w":0,"iops_r":0,"iops_w":0})")},
      {"history", {{"cpu_history", z36}, {"ram_history", z36}, {"iops_history", z36}, {"bw_history", z36}}},
      {"bandwidth", {{"used", 0}, {"last_month", 0}, {"limit", "unlimited"}, {"monthly_history", z30}}},
  };
  EXPECT_EQ(json::parse(r.body).at("data"), want);

  ASSERT_TRUE(
      db::Exec("INSERT INTO container_volumes (container_id, name, container_path, incus_volume, size_bytes, source, "
               "created_at) VALUES (11, 'logs', '/var/log', 'app-logs', 5, 'manual', 7), "
               "(11, 'data', '/srv', 'app-data', 9, 'auto', 8)"));
  r = Get("/detail/app", "plain");
  ASSERT_EQ(r.status, 200) << r.body;
  // incus_volume is stored but left out of each volume's JSON, and data comes before logs in the
  // answer.
  EXPECT_EQ(Data(r).at("volumes"),
            json::parse(R"([{"name":"data","container_path":"/srv","size_bytes":9,"source":"auto","created_at":8},)"
                        R"({"name":"logs","container_path":"/var/log","size_bytes":5,"source":"manual",)"
                        R"("created_at":7}])"));
  EXPECT_EQ(Data(r).at("owner_username"), "plain");
  // plain has no email, so owner_email is an empty string, not null.
  EXPECT_EQ(Data(r).at("owner_email"), "");

  // Of a shared name each account sees its own; an administrator the oldest.
  ASSERT_TRUE(db::Exec("INSERT INTO containers (container_id, node_id, user_id, name) VALUES (5, 2, 5, 'web')"));
  // The new row 5 belongs to user 5, whose account is "other".
  EXPECT_EQ(Data(Get("/detail/web", "other")).at("container").at("id"), 5);
  EXPECT_EQ(Data(Get("/detail/web", "res")).at("container").at("id"), 10);
  EXPECT_EQ(Data(Get("/detail/web", "root")).at("container").at("id"), 5);
}

// quiet gets a transmit-only sample pair and busy a RAM-only sample, so each page shows whether
// its live block is filled.
TEST_F(ContainerReadRoutesTest, DetailShowsLiveFiguresOnlyWithCPUMemoryOrIncomingTraffic) {
  ASSERT_TRUE(
      db::Exec("INSERT INTO containers (node_id, user_id, name, status) VALUES "
               "(1, 2, 'quiet', 'running'), (1, 2, 'busy', 'running')"));
  // Two frames: outgoing traffic alone, with no CPU, memory or incoming
  // traffic, gives a rate that the page does not show.
  SendSample("quiet", 0, 0);
  SendSample("quiet", 0, 100000000);
  // Confirms the cache did work out a nonzero transmit rate, so a 0 on the page below comes from
  // the page hiding it and not from a missing rate.
  ASSERT_GT(stats::GetCachedStats("quiet@n1")->BwTX, 0);
  // 4096 bytes of RAM is enough to make busy's live figures show.
  SendSample("busy", 4096, 0);

  EXPECT_EQ(Data(Get("/detail/quiet", "root")).at("stats").at("bw_tx"), 0);
  EXPECT_EQ(Data(Get("/detail/busy", "res")).at("stats").at("ram"), 4096);
}

TEST_F(ContainerReadRoutesTest, GraphOfAContainer) {
  // The same answer for another account's container and for one that does not exist, so a stranger
  // cannot tell which is which.
  const std::string gone = Err(404, "container_not_found", "Container not found or not accessible");
  struct Case {
    std::string method, path, user, want;
  } cases[] = {
      {"GET", "/web/graph?type=%20ram%20", "res",
       R"(200 {"data":{"type":"ram","time_range":"24h","series":[{"label":"RAM","points":[]}]}})"},
      {"GET", "/web/graph?type=bw&time=7d", "root",
       R"(200 {"data":{"type":"bw","time_range":"7d","series":[{"label":"Download","points":[]},)"
       R"({"label":"Upload","points":[]}]}})"},
      // Access is settled before the query is read.
      {"GET", "/web/graph", "other", gone},
      {"GET", "/gone/graph?type=cpu", "root", gone},
      {"GET", "/web/graph", "res", Err(400, "invalid_graph_type", "type is required")},
      {"GET", "/web/graph?type=%20", "res", Err(400, "invalid_graph_type", "type is required")},
      {"GET", "/web/graph?type=load", "res", Err(400, "invalid_graph", R"(invalid graph type \"load\")")},
      {"GET", "/web/graph?type=cpu&time=%201h", "res", Err(400, "invalid_graph", R"(invalid time range \" 1h\")")},
      {"POST", "/web/graph?type=cpu", "root", Err(405, "method_not_allowed", "Method not allowed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " as " + c.user);
    // Types are trimmed (%20ram%20), the range defaults to "24h", and bw gives Download and Upload
    // series; a missing or blank type, an unknown type, and an untrimmed range (" 1h", echoed as
    // sent) each give a 400 of their own.
    EXPECT_EQ(Text(Do(c.method, "/containers" + c.path, c.user)), c.want);
  }
}

// The graph reads the container's own series of the process's store.
TEST_F(ContainerReadRoutesTest, GraphReadsTheContainersSeries) {
  {
    // Scoped in a block so the store is uninstalled and its folder removed before the test ends.
    ProcessStore store({{"web@n1", 30}});
    Reply r = Get("/web/graph?type=cpu&time=1h", "root");
    ASSERT_EQ(r.status, 200) << r.body;
    // 30 CPU seconds over a 300-second bucket is 30/300 = 0.1, so one point of 10.
    EXPECT_EQ(GraphSum(r), 10) << "30 CPU seconds in a bucket is 10 percent: " << r.body;
  }
}

// Container names are unique per node only: "site" on n1 (res's), "site"
// on n2 (plain's, newer) and a VM "site" keep their figures apart, and each
// owner's page and graph show their own container's.
TEST_F(ContainerReadRoutesTest, SameNamedContainersOfTwoNodesShowTheirOwnFigures) {
  ASSERT_TRUE(
      db::Exec("INSERT INTO containers (container_id, node_id, user_id, name, status, created_at) VALUES "
               "(20, 1, 2, 'site', 'running', 1000), (21, 2, 4, 'site', 'running', 3000)"));
  // A VM named "site" on n1 whose owner is res2, so res2 owns something named site but no
  // container of that name.
  ASSERT_TRUE(db::Exec("INSERT INTO vm (username, node, owner) VALUES ('site', 'n1', 'res2')"));
  SendSample("site", 1111, 0, "n1");
  SendSample("site", 2222, 0, "n2");
  agentwire::StatsRecord vm;
  vm.TimeNanos = base::UnixNowNanos();
  // 7 << 20 is 7340032 bytes, unlike 1111 and 2222, so a VM figure leaking into a container's page
  // would show.
  vm.RAM["site"] = 7 << 20;
  stats::Live().SendStats("site", 5, vm, "n1");

  // Stored seconds 30 and 60 become 10 and 20 percent on the graph, so each owner's series is told
  // apart by value.
  ProcessStore store({{"site@n1", 30}, {"site@n2", 60}});

  struct Case {
    std::string user;
    int64_t id, ram;
    double stored, percent;  // CPU seconds of the bucket, and as the graph shows them
  } cases[] = {{"res", 20, 1111, 30, 10}, {"plain", 21, 2222, 60, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Reply r = Get("/detail/site", c.user);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Data(r).at("container").at("id"), c.id);
    EXPECT_EQ(Data(r).at("stats").at("ram"), c.ram);
    double stored = 0;
    json::value d = Data(r);
    // cpu_history carries the raw stored seconds, so its sum equals the stored value, while the
    // graph shows the same data as a percentage.
    for (const auto& v : d.at("history").at("cpu_history").as_array()) stored += v.to_number<double>();
    EXPECT_EQ(stored, c.stored) << r.body;
    r = Get("/site/graph?type=cpu&time=1h", c.user);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(GraphSum(r), c.percent) << r.body;
  }
  // The list's usage is each row's own too.
  Reply r = Get("?search=site", "root");
  ASSERT_EQ(r.status, 200) << r.body;
  json::value rows = Data(r);
  ASSERT_EQ(rows.as_array().size(), 2u);
  // Each row's RAM must be its own node's sample: id 20 on n1 reads 1111, id 21 on n2 reads 2222.
  for (const auto& row : rows.as_array()) EXPECT_EQ(row.at("ram_bytes"), row.at("id") == 20 ? 1111 : 2222) << row;
  // Another account's container of the name is still not found.
  EXPECT_EQ(Text(Get("/detail/site", "other")), Err(404, "not_found", "Container not found"));
  EXPECT_EQ(Text(Get("/site/graph?type=cpu", "res2")),
            Err(404, "container_not_found", "Container not found or not accessible"));
}

TEST_F(ContainerReadRoutesTest, ConsoleToken) {
  Reply r = Get("/web/console-token", "res");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string token(Data(r).at("token").as_string());
  // Consume redeems the token; the session names container web on node n1 with working directory
  // "/" and UID 0.
  auto s = console::GetRegistry().Consume(token);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->ContainerName, "web");
  EXPECT_EQ(s->NodeHostname, "n1");
  EXPECT_EQ(s->Cwd, "/");
  EXPECT_EQ(s->UserUID, 0);
  // Issuing the token writes exactly one audit row: acting user, container name and the action
  // "ct_console_token".
  auto audit = db::Query("SELECT username, object, action FROM logs_vmaction");
  ASSERT_EQ(audit->rows.size(), 1u);
  EXPECT_EQ(audit->rows[0][0].Text() + " " + audit->rows[0][1].Text() + " " + audit->rows[0][2].Text(),
            "res web ct_console_token");

  struct Case {
    std::string method, path, user, want;
  } cases[] = {
      {"GET", "/app/console-token", "plain",
       Err(400, "console_not_running", "Container console is only available while the container is running")},
      // A stranger learns nothing, running or not.
      {"GET", "/app/console-token", "other", Err(404, "not_found", "Container not found")},
      {"GET", "/web/console-token", "other", Err(404, "not_found", "Container not found")},
      {"GET", "/gone/console-token", "root", Err(404, "not_found", "Container not found")},
      {"POST", "/web/console-token", "root", Err(405, "method_not_allowed", "Method not allowed")},
      {"POST", "/detail/web", "root", Err(405, "method_not_allowed", "Method not allowed")},
      {"GET", "/detail/", "root", Err(404, "not_found", "API route not found")},
      {"GET", "/web/console-token", "", Err(401, "unauthorized", "Authentication required")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " as " + c.user);
    EXPECT_EQ(Text(Do(c.method, "/containers" + c.path, c.user)), c.want);
  }
  // All eight refusals above leave the count at 1.
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM logs_vmaction"), 1) << "refusals are not audited";
}

}  // namespace
}  // namespace apiv1
