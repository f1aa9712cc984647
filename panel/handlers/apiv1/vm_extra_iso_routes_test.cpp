// The ISO library and backup list routes through the real router and server
// on loopback, curl as the client, with the ISO actions' node commands and
// task engine replaced by recorders: who may call each route, the exact
// answers and error envelopes, and what reaches the services.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/vm_extra_fixture_test.h"
#include "panel/services/fake_nodes_test.h"
#include "panel/services/isoops/isoops.h"

namespace apiv1 {
namespace {

using support::Reply;

// Fixture shared by the ISO and backup tests. It seeds the accounts, clears the ISO quota rows and
// marks every node installed with a known stats token. Node `df -B1` commands get 107374182400
// free bytes (100 × 1073741824). Each ISO runner succeeds, and tasks are stored rather than run.
class VMExtraISORoutesTest : public testing::VMExtraRouteTest {
 protected:
  // Every fake and database change is in place before StartPanel, which is the last step.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpAccounts());
    ASSERT_TRUE(db::Exec("DELETE FROM iso_quotas"));
    // The token is a fixed, searchable string, so the library test can prove that no reply ever
    // carries it.
    ASSERT_TRUE(db::Exec("UPDATE nodes SET installed = 1, stats_token = 'secret-stats-token'"));
    // This is the free-space answer a download checks; ADownloadAnswersItsTaskOrTheNodesShortage
    // swaps it for 1000 bytes to force a 507.
    nodes_.On("df -B1", 0, "107374182400\n");
    // Whatever id a runner is given, it returns Ok, so the ISO actions never depend on a real node
    // job.
    isoops::SetRunners([](int64_t) { return base::Ok(); });
    // Submitted tasks only become stored rows; the download test reads the row's id back from the
    // isos table.
    submitter_.emplace(services::testing::StoreTask);
    StartPanel();
  }
  // Undoes SetUp after the base teardown: the runners go back to nullptr and the task submitter is
  // dropped.
  void TearDown() override {
    RouteTest::TearDown();
    isoops::SetRunners(nullptr);
    submitter_.reset();
  }

  // Inserts an image of size 0. The uploaded value orders the listing: with 10, 20 and 30 the
  // library answers the 30 first. On a failed insert it records a non-fatal failure and returns 0.
  int64_t AddISO(const std::string& file, const std::string& node, const std::string& owner, int64_t uploaded = 1) {
    auto id = db::Insert("isos", {{"filename", file}, {"node", node}, {"owner", owner}, {"size", 0}, {"uploaded", uploaded}});
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  // Flattens data.isos into "filename@node" strings, keeping the reply's order, so one comparison
  // checks both content and order.
  static std::vector<std::string> Files(const boost::json::value& data) {
    std::vector<std::string> out;
    for (const auto& i : data.at("isos").as_array())
      out.push_back(std::string(i.at("filename").as_string()) + "@" + std::string(i.at("node").as_string()));
    return out;
  }
  // The hostnames of data.servers, in reply order.
  static std::vector<std::string> Servers(const boost::json::value& data) {
    std::vector<std::string> out;
    for (const auto& n : data.at("servers").as_array()) out.push_back(std::string(n.at("hostname").as_string()));
    return out;
  }

  // Answers the node commands registered with On and keeps every command sent, for Commands() to
  // return.
  services::testing::FakeNodes nodes_;
};

// Every route of this file for each kind of caller: the status, and the
// error code of a refusal. The reseller res and the VM login web use n1,
// where web runs; plain uses n2, where its VM app is.
TEST_F(VMExtraISORoutesTest, RolesOfEveryRoute) {
  struct Row {
    std::string method, path, body;
    // want.at() throws for a role without an entry, so each row must name every role in kRoles,
    // anonymous included.
    std::map<std::string, std::string> want;  // role ("" anonymous) -> "status" or "status code"
  };
  const std::string ok = "200", refused = "403 forbidden", anon = "401 unauthorized";
  // Every non-root role gets 403 forbidden and anonymous gets 401, whatever the request body.
  const std::map<std::string, std::string> admin_only = {{"res", refused},   {"res2", refused}, {"plain", refused},
                                                         {"other", refused}, {"web", refused},  {"", anon}};
  // Root passes the role check, so its expected answer is the action's own result; for example,
  // delete with id=abc gives 400 invalid_input.
  auto admin = [&](const std::string& root) {
    auto m = admin_only;
    m["root"] = root;
    return m;
  };
  // The unfiltered library is open to every signed-in role. With node= only callers that can reach
  // that node pass: root, res and web for n1; root and plain for n2.
  std::vector<Row> rows = {
      {"GET", "/isos", "",
       {{"root", ok}, {"res", ok}, {"res2", ok}, {"plain", ok}, {"other", ok}, {"web", ok}, {"", anon}}},
      {"GET", "/isos?node=n1", "",
       {{"root", ok}, {"res", ok}, {"res2", refused}, {"plain", refused}, {"other", refused}, {"web", ok},
        {"", anon}}},
      {"GET", "/isos?node=n2", "",
       {{"root", ok}, {"res", refused}, {"res2", refused}, {"plain", ok}, {"other", refused}, {"web", refused},
        {"", anon}}},
      {"POST", "/isos/delete", "id=abc", admin("400 invalid_input")},
      {"POST", "/isos/refresh", "node=n1", admin(ok)},
      {"POST", "/isos/download", "url=http://x/a.iso&filename=a.iso", admin("400 invalid_input")},
      {"POST", "/isos/cancel-download", "id=999", admin("404 not_found")},
      {"GET", "/backups", "", admin(ok)},
  };
  for (const auto& row : rows) {
    for (const std::string user : kRoles) {
      SCOPED_TRACE(row.method + " " + row.path + " as " + (user.empty() ? "anonymous" : user));
      // The empty role sends the request with no login, which is what yields 401.
      Reply r = Do(row.method, row.path, user, Form(row.body));
      EXPECT_EQ(StatusAndCode(r), row.want.at(user)) << r.body;
    }
  }
  // These routes write no audit rows; the services' own changes are theirs.
  EXPECT_EQ(AuditCount(), 0);
}

// Each caller's image list, server list, quotas and totals, and the absence of the stats token.
TEST_F(VMExtraISORoutesTest, TheLibraryShowsEachCallerItsOwnImagesAndNoNodeToken) {
  AddISO("res.iso", "n1", "res", 10);
  AddISO("plain.iso", "n2", "plain", 20);
  // With uploaded values 10, 20 and 30, root's unfiltered list is root.iso, plain.iso, res.iso.
  AddISO("root.iso", "n2", "root", 30);  // the newest
  struct Case {
    std::string user, query;
    // The expected filename@node entries and hostnames, each in reply order.
    std::vector<std::string> files, servers;
  } cases[] = {
      {"root", "", {"root.iso@n2", "plain.iso@n2", "res.iso@n1"}, {"n1", "n2"}},
      // The node narrows the images, never the servers.
      {"root", "?node=n1", {"res.iso@n1"}, {"n1", "n2"}},
      {"res", "", {"res.iso@n1"}, {"n1"}},
      {"plain", "?node=n2", {"plain.iso@n2"}, {"n2"}},
      {"other", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + c.query);
    Reply r = Do("GET", "/isos" + c.query, c.user);
    ASSERT_EQ(r.status, 200) << r.body;
    // The token is searched for in the whole raw body, not only in the server objects.
    EXPECT_EQ(r.body.find("secret-stats-token"), std::string::npos) << r.body;
    auto body = boost::json::parse(r.body).as_object();
    // meta.count counts the images, not the servers.
    EXPECT_EQ(body.at("meta").at("count").as_int64(), static_cast<int64_t>(c.files.size()));
    auto data = body.at("data");
    EXPECT_EQ(Files(data), c.files);
    EXPECT_EQ(Servers(data), c.servers);
    for (const auto& n : data.at("servers").as_array()) EXPECT_FALSE(n.as_object().contains("stats_token"));
    // One quota entry per listed server.
    EXPECT_EQ(data.at("quotas").as_array().size(), c.servers.size());
    EXPECT_TRUE(data.as_object().contains("total_quota"));
    EXPECT_TRUE(data.as_object().contains("total_used"));
  }
  // A node the caller cannot reach is refused with 403 instead of being answered with an empty
  // list.
  EXPECT_EQ(Text(Do("GET", "/isos?node=n1", "plain")),
            Err(403, "forbidden", "Caller cannot access the requested server"));
}

// A tenant's views only name the nodes: their addresses, SSH logins, host
// keys and certificate fingerprints are for administrators.
TEST_F(VMExtraISORoutesTest, OnlyAdministratorsSeeWholeNodeRecords) {
  // Gives every node distinctive values, so a substring search of any body can find a leaked
  // field.
  ASSERT_TRUE(
      db::Exec("UPDATE nodes SET ip_address_public = '198.51.100.7', ssh_user = 'nodeadmin', ssh_port = '2222', "
               "ssh_host_key = 'ssh-ed25519 AAAAhostkey', incus_server_fingerprint = 'f1ng3rpr1nt'"));
  const std::vector<std::string> leaks = {"198.51.100.7", "nodeadmin", "2222", "AAAAhostkey", "f1ng3rpr1nt"};
  for (const std::string user : {"root", "res", "res2", "plain", "web"}) {
    SCOPED_TRACE(user);
    Reply r = Do("GET", "/isos", user);
    ASSERT_EQ(r.status, 200) << r.body;
    auto servers = Data(r).at("servers").as_array();
    // res2 reaches no node here, so its list is empty and there is nothing further to check.
    if (user == "res2") {
      EXPECT_TRUE(servers.empty());
      continue;
    }
    ASSERT_FALSE(servers.empty());
    for (const auto& n : servers) {
      const auto& node = n.as_object();
      if (user == "root") {
        EXPECT_EQ(node.at("ip_address_public"), "198.51.100.7");
        EXPECT_EQ(node.at("ssh_user"), "nodeadmin");
      } else {
        // A non-administrator's server entry has exactly one key, the hostname.
        EXPECT_EQ(node.size(), 1u) << boost::json::serialize(node);
        EXPECT_TRUE(node.contains("hostname"));
      }
    }
    // Root legitimately sees every field, so only the other roles' bodies are searched for the
    // values.
    if (user == "root") continue;
    for (const auto& leak : leaks) EXPECT_EQ(r.body.find(leak), std::string::npos) << leak << " in " << r.body;
  }
}

TEST_F(VMExtraISORoutesTest, ActionsAnswerTheServicesResultOrTheirMappedError) {
  // own is deleted and downloading is cancelled. kept.iso (root's) and taken.iso (res's) provoke
  // the two filename_taken messages and must survive to the end.
  const int64_t own = AddISO("mine.iso", "n1", "root");
  const int64_t downloading = AddISO("slow.iso", "n1", "root");
  AddISO("kept.iso", "n1", "root");
  AddISO("taken.iso", "n1", "res");
  const std::string bad_name =
      "Invalid filename - must contain only alphanumeric, dash, underscore, dot, and end with .iso";
  struct Case {
    std::string path, body, want;
  } cases[] = {
      {"/isos/delete", "id=abc", Err(400, "invalid_input", "Invalid ISO ID")},
      {"/isos/delete", "", Err(400, "invalid_input", "Invalid ISO ID")},
      {"/isos/delete", "id=99999", Err(404, "not_found", "ISO not found")},
      {"/isos/delete", "id=" + std::to_string(own), R"(200 {"data":{"status":"deleted"}})"},
      {"/isos/cancel-download", "id=" + std::to_string(downloading), R"(200 {"data":{"status":"cancelled"}})"},
      {"/isos/download", "url=http://h/a.iso&filename=a.iso", Err(400, "invalid_input", "Server is required")},
      {"/isos/download", "node=n1&url=ftp://h/a.iso&filename=a.iso", Err(400, "invalid_input", "Invalid URL")},
      {"/isos/download", "node=n1&url=http://h/a&filename=a.txt", Err(400, "invalid_input", bad_name)},
      {"/isos/download", "node=n1&url=http://h/a&filename=kept.iso",
       Err(409, "filename_taken", "You already have an ISO with this filename on this server")},
      {"/isos/download", "node=n1&url=http://h/a&filename=taken.iso",
       Err(409, "filename_taken", "An ISO with this filename already exists on this server (owned by res)")},
      {"/isos/download", "node=nosuch&url=http://h/a&filename=a.iso", Err(404, "not_found", "Server not found")},
      {"/isos/pause", "", Err(404, "not_found", "Unknown ISO action")},
      {"/isos/delete/", "id=1", Err(404, "not_found", "API route not found")},
      {"/isos/delete/x", "id=1", Err(404, "not_found", "API route not found")},
      {"/isos/delete", "id=%zz", Err(400, "invalid_form", "Failed to parse form")},
  };
  // Each case is posted as root, so the role check passes and the action itself answers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    EXPECT_EQ(Text(Do("POST", c.path, "root", Form(c.body))), c.want);
  }
  EXPECT_EQ(Text(Do("GET", "/isos/delete", "root")), Err(405, "method_not_allowed", "Method not allowed"));
  // The role is judged before the action is looked at.
  EXPECT_EQ(Text(Do("POST", "/isos/pause", "res")), Err(403, "forbidden", "Admin only"));
  // Only kept.iso and taken.iso remain: the delete and the cancel each removed a row, and no
  // failed download added one.
  auto left = db::Select<std::string>("SELECT filename FROM isos ORDER BY filename");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::vector<std::string>{"kept.iso", "taken.iso"}));
}

TEST_F(VMExtraISORoutesTest, ADownloadAnswersItsTaskOrTheNodesShortage) {
  // 1000 free bytes is too little, giving 507 disk_space_short. Only the message prefix is fixed
  // here.
  nodes_.On("df -B1", 0, "1000\n");
  Reply full = Do("POST", "/isos/download", "root", Form("node=n1&url=http://h/a.iso&filename=a.iso"));
  EXPECT_EQ(full.status, 507) << full.body;
  auto err = boost::json::parse(full.body).at("error");
  EXPECT_EQ(err.at("code"), "disk_space_short");
  EXPECT_TRUE(std::string(err.at("message").as_string()).starts_with("Insufficient disk space on server: need "))
      << full.body;

  // With the space restored, the same download now succeeds.
  nodes_.On("df -B1", 0, "107374182400\n");
  Reply r = Do("POST", "/isos/download", "root", Form("node=n1&url=http://h/a.iso&filename=a.iso"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = Data(r).as_object();
  EXPECT_EQ(data.at("status"), "ok");
  EXPECT_EQ(data.at("message"), "Download started");
  auto task = data.at("task").as_object();
  EXPECT_EQ(task.at("node"), "n1");
  EXPECT_EQ(task.at("status"), "Scheduled");
  // The task in the answer has no cmd field.
  EXPECT_FALSE(task.contains("cmd"));
  // The download's isos row, for root on n1, carries the id of the task that was answered.
  auto row = db::Get<int64_t>("SELECT task_id FROM isos WHERE filename = 'a.iso' AND node = 'n1' AND owner = 'root'");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, task.at("id").as_int64());
}

TEST_F(VMExtraISORoutesTest, ARefreshAnswersItsCountsOrFailsWithoutNodes) {
  Reply r = Do("POST", "/isos/refresh", "root", Form("node=n1"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = Data(r).as_object();
  // Only the presence of these keys is checked, not their values.
  for (const char* key : {"synced", "removed", "status", "message"}) EXPECT_TRUE(data.contains(key)) << key;
  auto sent = nodes_.Commands();
  ASSERT_FALSE(sent.empty());
  // The last command sent to a node contains "/root".
  EXPECT_NE(sent.back().find("/root"), std::string::npos) << sent.back();
  // With no installed node left, a refresh (here with no node field) fails with 500
  // iso_action_failed.
  ASSERT_TRUE(db::Exec("UPDATE nodes SET installed = 0"));
  EXPECT_EQ(Text(Do("POST", "/isos/refresh", "root")), Err(500, "iso_action_failed", "No servers found"));
}

TEST_F(VMExtraISORoutesTest, TheBackupListPagesNewestFirst) {
  // 60 rows with created_at = i, so b60 is the newest. Odd i is owned by web and even i by app.
  // Every i divisible by 3 is on "N2" (20 rows) and the rest are on n1 (40 rows). Web rows on n1
  // are the 30 odd i minus the 10 odd multiples of 3, which gives 20, and b59 is the newest of
  // them.
  for (int i = 1; i <= 60; ++i)
    ASSERT_TRUE(db::Exec("INSERT INTO backups (owner, filename, backup_type, node, created_at) VALUES (?, ?, 's3', ?, ?)",
                         i % 2 ? "web" : "app", "b" + std::to_string(i), i % 3 ? "n1" : "N2", i));
  struct Case {
    std::string query;
    size_t rows;
    std::string first;
    int64_t total;
  } cases[] = {
      {"", 50, "b60", 60},
      {"?limit=0", 50, "b60", 60},
      {"?limit=abc&offset=abc", 50, "b60", 60},
      {"?limit=1000000000", 60, "b60", 60},
      {"?limit=5&offset=-3", 5, "b60", 60},
      {"?limit=5&offset=10", 5, "b50", 60},
      {"?offset=70", 0, "", 60},
      // Filters are trimmed and match any part of the value, in any case.
      {"?node=%20n2%20", 20, "b60", 20},
      {"?owner=WE&node=n1", 20, "b59", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Do("GET", "/backups" + c.query, "root");
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = boost::json::parse(r.body).as_object();
    // Backups put their total and rows inside data and send no meta object.
    EXPECT_FALSE(body.contains("meta"));
    auto data = body.at("data").as_object();
    EXPECT_EQ(data.at("total").as_int64(), c.total);
    const auto& rows = data.at("rows").as_array();
    EXPECT_EQ(rows.size(), c.rows);
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].at("filename").as_string(), c.first);
    }
  }
  EXPECT_EQ(Text(Do("POST", "/backups", "root")), Err(405, "method_not_allowed", "Method not allowed"));
  EXPECT_EQ(Text(Do("GET", "/backups", "res")), Err(403, "forbidden", "Admin only"));
}

}  // namespace
}  // namespace apiv1
