// The VM list against the real schema: scopes, filters, sorting, paging,
// the newest audited action and the two computed flags.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/services/vms/fixture_test.h"

namespace vms {
namespace {

namespace json = boost::json;
using namespace vms::testing;

// Six VMs whose ids follow the order of the rows below, two owners with several VMs each, and
// created times with a tie at 200.
class ListTest : public VMsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(VMsTest::SetUp());
    // id order: web1 web2 db1 mail x_y other
    struct Row {
      const char *name, *owner, *status, *host, *node, *ips;
      int64_t created;
    } rows[] = {
        {"web1", "res", "running", "www.example.test", "n1", "10.0.0.1", 300},
        {"web2", "res", "stopped", "shop.example.test", "n2", "10.0.0.2", 100},
        {"db1", "res", "migrating", "data", "web-node", "10.0.9.9", 200},
        {"mail", "res2", "running", "mx.example.test", "n1", "192.0.2.5", 200},
        {"x_y", "res2", "suspended", "xy", "n2", "", 50},
        {"other", "plain", "running", "plain.example.test", "n1", "198.51.100.7", 400},
    };
    for (const auto& r : rows)
      AddVM(r.name, {{"owner", r.owner},
                     {"status", r.status},
                     {"hostname", r.host},
                     {"node", r.node},
                     {"ip_addresses", r.ips},
                     {"created_at", r.created}});
  }

  // Renders a page as its usernames joined by commas plus the total in brackets, or the error
  // text.
  static std::string Names(const base::Result<Page>& p) {
    if (!p) return "error: " + p.error().message();
    std::string out;
    for (const auto& r : p->Rows) out += (out.empty() ? "" : ",") + r.Username;
    return out + " (" + std::to_string(p->Total) + ")";
  }
};

// The default order is created_at DESC: other 400, web1 300, then mail before db1 at 200 because
// mail has the higher id, then web2 and x_y. A sort key outside the allowlist, including the
// injection text, falls back to created_at; "up" as a direction falls back to DESC. Limit 0
// ignores the offset. The total counts every match, not just the page.
TEST_F(ListTest, ScopesFiltersSortingAndPaging) {
  struct Case {
    bool admin;
    std::string owner, user;
    ListFilter f;
    std::string want;
  } cases[] = {
      {true, "", "", {}, "other,web1,mail,db1,web2,x_y (6)"},
      // Equal keys: the newer id first.
      {true, "", "", {.SortBy = "created_at", .SortDir = "asc"}, "x_y,web2,mail,db1,web1,other (6)"},
      {true, "", "", {.SortBy = "plan", .SortDir = "AsC"}, "x_y,web2,mail,db1,web1,other (6)"},
      {true, "", "", {.SortBy = "username", .SortDir = "up"}, "x_y,web2,web1,other,mail,db1 (6)"},
      {true, "", "", {.SortBy = "username; DROP TABLE vm", .SortDir = "ASC"}, "x_y,web2,mail,db1,web1,other (6)"},
      {true, "", "", {.Limit = 2, .Offset = 1}, "web1,mail (6)"},
      {true, "", "", {.Limit = 0, .Offset = 3}, "other,web1,mail,db1,web2,x_y (6)"},
      {true, "", "", {.Status = "running"}, "other,web1,mail (3)"},
      {true, "", "", {.Status = "other"}, "db1,x_y (2)"},
      {true, "", "", {.Status = "paused"}, "other,web1,mail,db1,web2,x_y (6)"},
      {true, "", "", {.Search = "web", .Status = "running"}, "web1 (1)"},
      {true, "", "", {.Search = "web"}, "web1,db1,web2 (3)"},  // db1 by its node
      {true, "", "", {.Search = "x_y"}, "x_y (1)"},
      {true, "", "", {.Search = "w_b"}, "web1,db1,web2 (3)"},  // "_" is any one character
      {true, "", "", {.Search = "10.0.%.9"}, "db1 (1)"},
      {true, "", "", {.Node = "n1", .Owner = "res"}, "web1 (1)"},
      {false, "res", "res", {}, "web1,db1,web2 (3)"},
      {false, "res", "res", {.Search = "web"}, "web1,web2 (2)"},  // the node is not searched
      {false, "res", "res", {.Search = "shop"}, "web2 (1)"},
      {false, "res", "res", {.Owner = "res"}, "web1,db1,web2 (3)"},
      {false, "res", "res", {.Owner = "res2"}, " (0)"},
      {false, "", "other", {.Search = "web"}, "other (1)"},  // search ignored
      {false, "", "nobody", {}, " (0)"},
  };
  // SCOPED_TRACE labels each failure with the expected text of its case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Names(List(c.admin, c.owner, c.user, c.f)), c.want);
  }
}

TEST_F(ListTest, RowsCarryTheNewestActionAndTheirFlags) {
  ASSERT_TRUE(db::Exec("UPDATE vm SET status_arp = 1, plan_memory = '1024', plan_cpu_num = '2' WHERE username = 'web1'"));
  // Rows 2 and 3 share date 900, so the id tie-break picks "Stop" for web1.
  ASSERT_TRUE(db::Exec(
      "INSERT INTO logs_vmaction (id, object, action, date) VALUES (1, 'web1', 'Start', 500), "
      "(2, 'web1', 'Reboot', 900), (3, 'web1', 'Stop', 900), (4, 'web1', 'Old', 100), (5, 'web2', 'Start', 50)"));
  // Only Pending and In Progress mark a VM busy; Scheduled, Failed and Complete do not.
  ASSERT_TRUE(db::Exec(
      "INSERT INTO tasks (owner, status) VALUES ('web1', 'Complete'), ('web1', 'Pending'), ('web2', 'Scheduled'), "
      "('web2', 'Failed'), ('db1', 'In Progress'), ('mail', 'Complete')"));

  auto p = List(true, "", "", {.SortBy = "last_action_at"});
  ASSERT_TRUE(p) << p.error().message();
  // web1 at 900 and web2 at 50 come first; the rest tie at 0 and follow id DESC: other, x_y, mail,
  // db1.
  EXPECT_EQ(Names(p), "web1,web2,other,x_y,mail,db1 (6)");
  json::value rows = ToJSON(*p).at("rows");
  // The JSON keys differ from the column names in places, such as "type", "ipaddresses" and
  // "created", and the usage figures default to 0.0.
  EXPECT_EQ(rows.at(0), json::parse(R"({"id":1,"type":"","status":"running","username":"web1","owner":"res",
      "login_status":"","hostname":"www.example.test","template":"","plan":"","ipaddresses":"10.0.0.1","node":"n1",
      "plan_memory":"1024","plan_disk_quota":"","plan_cpu_num":"2","plan_bandwidth":"","created":300,"status_arp":1,
      "last_action":"Stop","last_action_at":900,"online":true,"task_in_progress":true,"cpu_usage":0.0,
      "ram_usage":0.0,"disk_usage":0.0})"));
  std::map<std::string, std::pair<bool, std::string>> flags;
  for (const auto& r : p->Rows) flags[r.Username] = {r.TaskInProgress, r.LastAction};
  EXPECT_EQ(flags["web2"], std::make_pair(false, std::string("Start")));
  EXPECT_EQ(flags["db1"], std::make_pair(true, std::string("")));
  EXPECT_EQ(flags["mail"], std::make_pair(false, std::string("")));
  // Rows[1] is web2 and Rows[5] is db1, the one VM with no log row.
  EXPECT_EQ(p->Rows[1].LastActionAt, 50);
  EXPECT_EQ(p->Rows[5].LastActionAt, 0);

  auto none = List(false, "", "nobody", {});
  ASSERT_TRUE(none);
  // A page with no rows serialises rows as null.
  EXPECT_EQ(json::serialize(ToJSON(*none)), R"({"rows":null,"total":0})");
}

TEST_F(ListTest, PlaceholdersAreNumberedInOrder) {
  auto [in, args] = InListPlaceholders(1, {"a", "b", "c"});
  EXPECT_EQ(in, "$1, $2, $3");
  EXPECT_EQ(args, (db::Args{"a", "b", "c"}));
  EXPECT_EQ(InListPlaceholders(1, {}).first, "");

  // Numbering runs straight through search, status, node and owner, $1 to $8.
  auto [cond, values] = BuildWhere(true, "", "", {.Search = "w", .Status = "other", .Node = "n1", .Owner = "res"});
  EXPECT_EQ(cond,
            "(username LIKE $1 OR hostname LIKE $2 OR node LIKE $3 OR ip_addresses LIKE $4) AND status NOT IN ($5, "
            "$6) AND node = $7 AND owner = $8");
  EXPECT_EQ(values, (db::Args{"%w%", "%w%", "%w%", "%w%", "running", "stopped", "n1", "res"}));
  EXPECT_EQ(BuildWhere(false, "res", "", {.Search = "w"}).first,
            "owner = $1 AND (username LIKE $2 OR hostname LIKE $3 OR ip_addresses LIKE $4)");
  // A username-scoped caller drops the search but keeps the status filter.
  EXPECT_EQ(BuildWhere(false, "", "me", {.Search = "w", .Status = "running"}).first, "username = $1 AND status = $2");
  EXPECT_EQ(BuildWhere(true, "", "", {}).first, "");
}

}  // namespace
}  // namespace vms
