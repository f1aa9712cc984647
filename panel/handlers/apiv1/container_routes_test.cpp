// The container routes through the real router and server on loopback, curl
// as the client, with the task engine replaced by a recorder: who may call
// each route, the exact error envelopes, and what reaches the services.
#include "panel/handlers/apiv1/container_routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/container_fixture_test.h"
#include "panel/services/container/containerops/task_recorder_test.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

using support::Reply;

// Puts the route tests on the shared container fixture with two containers already stored, web
// (10) and app (11), both on node 1, and with a recorder in place of the task engine, so every
// queued task can be read back instead of run.
class ContainerRoutesTest : public testing::ContainerRouteTest {
 protected:
  // Accounts come first because the two container rows name users 2 and 4, which the role table
  // below treats as the reseller res and the user plain.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpAccounts());
    ASSERT_TRUE(db::Exec(
        "INSERT INTO containers (container_id, node_id, user_id, name, status, image) VALUES "
        "(10, 1, 2, 'web', 'running', 'images:debian/13'), (11, 1, 4, 'app', 'stopped', 'images:debian/13')"));
    // The panel starts only after the rows exist, so every request in a test sees the same two
    // containers.
    StartPanel();
  }

  // Cases name only the part after "/containers": "/10/restart" is handed on as
  // "/containers/10/restart", and "" is the list itself.
  support::Reply Do(const std::string& method, const std::string& path, const std::string& user,
                    std::vector<std::string> extra = {}) {
    return ContainerRouteTest::Do(method, "/containers" + path, user, std::move(extra));
  }
  // The tests read this as the tasks queued since the previous call, and they call it after each
  // request or batch of requests they want to check.
  std::vector<tasks::AddTaskRequest> Taken() { return tasks_.Take(); }

  // Each test gets a fresh recorder, so tasks never carry over from one test to the next.
  containerops::testing::TaskRecorder tasks_;
};

// Every built container route, for each kind of caller: the status, and
// the error code of a refusal.
TEST_F(ContainerRoutesTest, RolesOfEveryRoute) {
  // One route with its form body, and the answer each of the six callers must get.
  struct Row {
    std::string method, path, body;
    std::map<std::string, std::string> want;  // user ("" anonymous) -> "status" or "status code"
  };
  // Every row must name all six callers, because the loop looks each one up with at(), which
  // throws on a missing key.
  const std::string all[] = {"root", "res", "res2", "plain", "other", ""};
  // web (10) belongs to the reseller res, app (11) to the user plain.
  std::vector<Row> rows = {
      {"POST", "/create", "node_id=1&name=n-{user}",
       {{"root", "201"}, {"res", "201"}, {"res2", "201"}, {"plain", "403 forbidden"}, {"other", "403 forbidden"},
        {"", "401 unauthorized"}}},
      {"POST", "/stop", "name=web",
       {{"root", "200"}, {"res", "403 forbidden"}, {"res2", "403 forbidden"}, {"plain", "403 forbidden"},
        {"other", "403 forbidden"}, {"", "401 unauthorized"}}},
      {"POST", "/batch-action", "names=web&action=start",
       {{"root", "200"}, {"res", "403 forbidden"}, {"res2", "403 forbidden"}, {"plain", "403 forbidden"},
        {"other", "403 forbidden"}, {"", "401 unauthorized"}}},
      {"PATCH", "/10", "auto_update=1",
       {{"root", "200"}, {"res", "200"}, {"res2", "403 forbidden"}, {"plain", "403 forbidden"},
        {"other", "403 forbidden"}, {"", "401 unauthorized"}}},
      {"PATCH", "/11", "auto_update=0",
       {{"root", "200"}, {"res", "403 forbidden"}, {"res2", "403 forbidden"}, {"plain", "200"},
        {"other", "403 forbidden"}, {"", "401 unauthorized"}}},
      {"POST", "/10/restart", "",
       {{"root", "200"}, {"res", "200"}, {"res2", "403 forbidden"}, {"plain", "403 forbidden"},
        {"other", "403 forbidden"}, {"", "401 unauthorized"}}},
      {"POST", "/11/restart", "",
       {{"root", "200"}, {"res", "403 forbidden"}, {"res2", "403 forbidden"}, {"plain", "200"},
        {"other", "403 forbidden"}, {"", "401 unauthorized"}}},
      {"POST", "/10/update-image", "",
       {{"root", "202"}, {"res", "202"}, {"res2", "403 forbidden"}, {"plain", "403 forbidden"},
        {"other", "403 forbidden"}, {"", "401 unauthorized"}}},
      {"POST", "/11/update-image", "",
       {{"root", "202"}, {"res", "403 forbidden"}, {"res2", "403 forbidden"}, {"plain", "202"},
        {"other", "403 forbidden"}, {"", "401 unauthorized"}}},
      {"GET", "", "",
       {{"root", "200"}, {"res", "200"}, {"res2", "200"}, {"plain", "200"}, {"other", "200"},
        {"", "401 unauthorized"}}},
      // A stranger is told a named container does not exist.
      {"GET", "/detail/web", "",
       {{"root", "200"}, {"res", "200"}, {"res2", "404 not_found"}, {"plain", "404 not_found"},
        {"other", "404 not_found"}, {"", "401 unauthorized"}}},
      {"GET", "/detail/app", "",
       {{"root", "200"}, {"res", "404 not_found"}, {"res2", "404 not_found"}, {"plain", "200"},
        {"other", "404 not_found"}, {"", "401 unauthorized"}}},
      {"GET", "/web/graph?type=cpu", "",
       {{"root", "200"}, {"res", "200"}, {"res2", "404 container_not_found"}, {"plain", "404 container_not_found"},
        {"other", "404 container_not_found"}, {"", "401 unauthorized"}}},
      {"GET", "/web/console-token", "",
       {{"root", "200"}, {"res", "200"}, {"res2", "404 not_found"}, {"plain", "404 not_found"},
        {"other", "404 not_found"}, {"", "401 unauthorized"}}},
      {"GET", "/app/console-token", "",
       {{"root", "400 console_not_running"}, {"res", "404 not_found"}, {"res2", "404 not_found"},
        {"plain", "400 console_not_running"}, {"other", "404 not_found"}, {"", "401 unauthorized"}}},
  };
  // Each route is tried by each caller: 15 rows times 6 callers gives 90 requests, all against the
  // same two containers.
  for (const auto& row : rows) {
    for (const auto& user : all) {
      SCOPED_TRACE(row.method + " " + row.path + " as " + (user.empty() ? "anonymous" : user));
      std::string body = row.body;
      // The 6 is the length of "{user}". Each caller needs its own name, "n-root", "n-res" and so
      // on ("n-anon" when anonymous), because a second "n-..." on node 1 would be refused as a
      // duplicate name rather than by role.
      if (auto at = body.find("{user}"); at != std::string::npos) body.replace(at, 6, user.empty() ? "anon" : user);
      Reply r = Do(row.method, row.path, user, Form(body));
      // A success reads as the bare status ("200", "201", "202"); only a refusal adds its code, as
      // in "403 forbidden".
      std::string got = std::to_string(r.status);
      if (r.status >= 400) {
        auto v = boost::json::parse(r.body);
        // Any status of 400 or more must have a JSON body with error.code, or the parse or at()
        // throws and the test fails there.
        got += " " + std::string(v.at("error").at("code").as_string());
      }
      EXPECT_EQ(got, row.want.at(user)) << r.body;
    }
  }
}

// Each case compares the whole answer, status and envelope, so a changed message or code fails as
// surely as a changed status.
TEST_F(ContainerRoutesTest, Dispatch) {
  // want is the full expected text. The C++ literal \\\" yields \" in the string, which is how
  // JSON writes a quote inside the message. "/create" answers 405 to a GET, while "/create/" with
  // a slash is no route at all (404).
  struct Case {
    std::string method, path, user, body, want;
  } cases[] = {
      {"GET", "/create", "root", "", Err(405, "method_not_allowed", "Method not allowed")},
      {"POST", "/5", "root", "", Err(405, "method_not_allowed", "Method not allowed")},
      {"PATCH", "/0", "root", "", Err(405, "method_not_allowed", "Method not allowed")},
      {"POST", "/pause", "root", "name=web", Err(404, "not_found", "Unknown container action")},
      {"POST", "/pause", "res", "name=web", Err(403, "forbidden", "Admin only")},
      {"GET", "/abc/update-image", "root", "", Err(400, "invalid_container_id", "container id must be a positive integer")},
      {"GET", "/5/update-image", "root", "", Err(404, "not_found", "API route not found")},
      {"POST", "/create/", "root", "", Err(404, "not_found", "API route not found")},
      {"DELETE", "/5/volumes", "root", "", Err(405, "method_not_allowed", "GET or POST required")},
      {"GET", "/5/volumes/data", "root", "", Err(405, "method_not_allowed", "PUT or DELETE required")},
      {"GET", "/5/volumes/", "root", "", Err(404, "not_found", "API route not found")},
      {"GET", "/batch-action", "root", "", Err(405, "method_not_allowed", "Method not allowed")},
      {"POST", "/99/restart", "root", "", Err(404, "not_found", "container not found")},
      {"POST", "/11/restart", "other", "", Err(403, "forbidden", "Not your container")},
      {"POST", "/11/update-image", "other", "",
       Err(403, "forbidden", "Only the owner or an admin can update this container")},
      {"PATCH", "/11", "other", "auto_update=1",
       Err(403, "forbidden", "Only the owner or an admin can change container settings")},
      {"PATCH", "/11", "plain", "", Err(400, "missing_field", "auto_update is required")},
      {"PATCH", "/99", "root", "auto_update=1", Err(404, "not_found", "container not found")},
      {"POST", "/start", "root", "", Err(400, "name_required", "name is required")},
      {"POST", "/stop", "root", "name=--all",
       Err(404, "not_found",
           "container not found: invalid container name \\\"--all\\\": 1 to 63 lowercase letters, digits and "
           "dashes, not beginning or ending with a dash")},
      {"GET", "/detail/--all", "root", "", Err(404, "not_found", "Container not found")},
      {"POST", "/stop", "root", "name=%20web",
       Err(404, "not_found",
           "container not found: invalid container name \\\" web\\\": 1 to 63 lowercase letters, digits and "
           "dashes, not beginning or ending with a dash")},
  };
  // The trace names each case by method, path and body, so a failure shows which refusal changed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    EXPECT_EQ(Text(Do(c.method, c.path, c.user, Form(c.body))), c.want);
  }
  // Every case here is a refusal, including the unknown ids and the bad names, so none of them may
  // queue a task.
  EXPECT_TRUE(Taken().empty());
}

// A lifecycle action answers with the task it queued and the container it names, and does not wait
// for the node.
TEST_F(ContainerRoutesTest, ActionsAnswerTheQueuedTask) {
  // This is the name form of restart, "/restart" with name=web, as opposed to the id form
  // "/10/restart".
  Reply r = Do("POST", "/restart", "root", Form("name=web"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = boost::json::parse(r.body).at("data");
  EXPECT_EQ(v.at("task").at("description"), "Restart container: web");
  // The answer resolves the name to the stored row: container 10 on node 1, whose hostname is n1.
  EXPECT_EQ(v.at("container").at("id"), 10);
  EXPECT_EQ(v.at("container").at("node_hostname"), "n1");
  auto q = Taken();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Owner, "res") << "the container's owner owns the task";
  EXPECT_EQ(q[0].Admin, "root") << "on behalf of the caller";
  // The task names the container only by id; the node it runs on comes from the row.
  EXPECT_EQ(q[0].Vars, R"({"container_id":10})");

  // "TRUE" counts as true because the value is compared as "true" in any letter case, or "1". The
  // database column then holds 1.
  r = Do("PATCH", "/11", "plain", Form("auto_update=TRUE"));
  EXPECT_EQ(Text(r), R"(200 {"data":{"container_id":11,"auto_update":true}})");
  EXPECT_EQ(*db::Get<int64_t>("SELECT auto_update FROM containers WHERE container_id = 11"), 1);
  // "off" is neither "1" nor "true", so it is read as false rather than refused as an unknown
  // value.
  r = Do("PATCH", "/11", "plain", Form("auto_update=off"));
  EXPECT_EQ(Text(r), R"(200 {"data":{"container_id":11,"auto_update":false}})");
}

// A name is unique on one node only: "web" of res on n1 (10) and another
// "web" of the user other on n2. A restart by id acts on the container the
// id names, whoever else uses the name.
TEST_F(ContainerRoutesTest, RestartByIDActsOnThatContainerWhateverItsName) {
  // Container 12 on node 2 belongs to user 5, "other", and reuses the name "web". This is allowed
  // because the clash is on another node.
  ASSERT_TRUE(
      db::Exec("INSERT INTO containers (container_id, node_id, user_id, name, status, image) VALUES "
               "(12, 2, 5, 'web', 'running', 'images:debian/13')"));
  struct Case {
    std::string user, path, want;  // want: "status node vars" or the refusal
  } cases[] = {
      {"res", "/10/restart", R"(200 n1 {"container_id":10})"},
      {"other", "/12/restart", R"(200 n2 {"container_id":12})"},
      {"root", "/12/restart", R"(200 n2 {"container_id":12})"},
      {"res", "/12/restart", "403"},
      {"other", "/10/restart", "403"},
      {"res2", "/10/restart", "403"},
  };
  // Each case both checks the answer and drains the recorder, so a task queued by one case cannot
  // be counted for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.path);
    Reply r = Do("POST", c.path, c.user);
    std::string got = std::to_string(r.status);
    auto q = Taken();
    // The node and vars are appended only for a 200 with exactly one task, so a 200 with no task,
    // or with two, reads as a bare "200" and fails the match.
    if (r.status == 200 && q.size() == 1) got += " " + q[0].Server + " " + q[0].Vars;
    EXPECT_EQ(got, c.want) << r.body;
  }
}

// Registries of res (res1reg), of res2 (res2reg) and a global one (pub): an
// image may name only the caller's own or a global registry, at creation,
// validation and inspection alike; an administrator may name any.
TEST_F(ContainerRoutesTest, AnImageNamesOnlyTheCallersRegistries) {
  // reseller_id 2 is res, 3 is res2, and NULL marks the global registry.
  ASSERT_TRUE(
      db::Exec("INSERT INTO image_registries (reseller_id, name, url, username) VALUES "
               "(2, 'res1reg', 'https://127.0.0.1:1', 'u'), (3, 'res2reg', 'https://127.0.0.1:1', ''), "
               "(NULL, 'pub', 'https://127.0.0.1:1', '')"));
  // Only the four roles that can reach the image routes are tried; plain is refused by role before
  // its remote is looked at.
  const std::string users[] = {"root", "res", "res2", "plain"};
  struct Row {
    std::string remote;
    std::map<std::string, std::string> want;
  };
  // An unknown registry ("nosuch") is refused even for root, so an administrator's freedom covers
  // only registries that exist.
  const Row rows[] = {
      {"res1reg", {{"root", "ok"}, {"res", "ok"}, {"res2", "400 invalid_image"}, {"plain", "403 forbidden"}}},
      {"res2reg", {{"root", "ok"}, {"res", "400 invalid_image"}, {"res2", "ok"}, {"plain", "403 forbidden"}}},
      {"pub", {{"root", "ok"}, {"res", "ok"}, {"res2", "ok"}, {"plain", "403 forbidden"}}},
      {"nosuch",
       {{"root", "400 invalid_image"},
        {"res", "400 invalid_image"},
        {"res2", "400 invalid_image"},
        {"plain", "403 forbidden"}}},
      {"images", {{"root", "ok"}, {"res", "ok"}, {"res2", "ok"}, {"plain", "403 forbidden"}}},
  };
  // n only grows after the skip, so the 56 requests actually sent get names c1 to c56. Each
  // creation is therefore unique on node 1 and never fails as a duplicate.
  int n = 0;
  for (const auto& row : rows) {
    for (const auto& user : users) {
      // Every remote is checked on each of the three routes, because any one of them could accept
      // a registry the others refuse.
      for (const std::string route : {"/create", "/validate-image", "/inspect-image"}) {
        SCOPED_TRACE(row.remote + " " + route + " as " + user);
        // images:... is checked on the node by validation; the rest are not.
        if (route == "/validate-image" && row.remote == "images") continue;
        std::string body = "node_id=1&name=c" + std::to_string(++n) + "&image=" + row.remote + ":private/app:1";
        Reply r = Do("POST", route, user, Form(body));
        // Any 2xx counts as "ok", since creation answers 201 and the other two routes their own
        // success status.
        std::string got = r.status < 300 ? "ok" : std::to_string(r.status);
        if (r.status >= 400) got += " " + std::string(boost::json::parse(r.body).at("error").at("code").as_string());
        EXPECT_EQ(got, row.want.at(user)) << r.body;
      }
    }
  }
  // Nothing of another's registry was queued.
  for (const auto& q : Taken()) {
    // This reads the "image" var of every queued task, so it assumes each task queued here carries
    // one; at() throws otherwise.
    auto vars = boost::json::parse(q.Vars);
    std::string image(vars.at("image").as_string());
    // Admin is the caller who asked for the task, so a reseller's queued image must never start
    // with the other reseller's registry name.
    EXPECT_FALSE(q.Admin == "res2" && image.starts_with("res1reg:")) << image;
    EXPECT_FALSE(q.Admin == "res" && image.starts_with("res2reg:")) << image;
  }
}

// The three refusals of a creation name, matched word for word by the create cases below.
constexpr const char* kBadChars = "name must contain only lowercase letters, digits, and dashes";
constexpr const char* kDashEnds = "name must not begin or end with a dash";
constexpr const char* kTooLong = "name must be at most 63 characters";

// Containers go only to the nodes of the pools each role's pool list
// shows: res owns p1 (node 3), res2 owns p2 (node 4) and here no longer
// takes pools without owner; node 5 is in no pool. A node out of reach
// reads as a missing one.
TEST_F(ContainerRoutesTest, CreationStaysOnTheNodesOfTheCallersPools) {
  // p1 belongs to res and p2 to res2; the fixture's node 1 is not touched here.
  ASSERT_TRUE(db::Exec("INSERT INTO server_pools (name, owner) VALUES ('p1', 'res'), ('p2', 'res2')"));
  // Node 5 has an empty pool, so it is in no pool, and only root may place containers there.
  ASSERT_TRUE(
      db::Exec("INSERT INTO nodes (id, hostname, arch, pool) VALUES (3, 'n3', '', 'p1'), (4, 'n4', '', 'p2'), "
               "(5, 'n5', '', '')"));
  // With this flag off, res2 loses node 1, which res still reaches (both rows for node 1). That
  // difference is the only thing the flag changes here.
  ASSERT_TRUE(db::Exec("UPDATE users SET allow_unowned_pools = 0 WHERE username = 'res2'"));
  // A node out of reach answers as a missing node (400), not as a refusal, so a reseller cannot
  // learn which node ids exist; 403 is kept for a role that may not create at all.
  const std::string made = "201", missing = "400 invalid_node_id", refused = "403 forbidden";
  const std::map<int, std::map<std::string, std::string>> want = {
      {1, {{"root", made}, {"res", made}, {"res2", missing}, {"plain", refused}}},
      {3, {{"root", made}, {"res", made}, {"res2", missing}, {"plain", refused}}},
      {4, {{"root", made}, {"res", missing}, {"res2", made}, {"plain", refused}}},
      {5, {{"root", made}, {"res", missing}, {"res2", missing}, {"plain", refused}}},
  };
  for (const auto& [node, roles] : want) {
    for (const auto& [user, status] : roles) {
      SCOPED_TRACE(fmt::format("node {} as {}", node, user));
      // Names such as "c-res-3" differ for every caller and node, so no success blocks a later one
      // as a duplicate.
      Reply r = Do("POST", "/create", user, Form(fmt::format("node_id={}&name=c-{}-{}", node, user, node)));
      std::string got = std::to_string(r.status);
      if (r.status >= 400) got += " " + std::string(boost::json::parse(r.body).at("error").at("code").as_string());
      EXPECT_EQ(got, status) << r.body;
    }
  }
  // Whatever res managed to queue must sit on n1 or n3, the nodes its pools reach.
  for (const auto& q : Taken()) EXPECT_FALSE(q.Admin == "res" && q.Server != "n1" && q.Server != "n3") << q.Server;
}

TEST_F(ContainerRoutesTest, CreateChecksAndProvisions) {
  struct Case {
    std::string user, body, want;
  } cases[] = {
      {"res", "vm_id=3&node_id=x",
       Err(400, "vm_id_not_allowed", "vm_id is not allowed: containers are independent of VMs")},
      {"res", "name=a", Err(400, "invalid_node_id", "node_id is required and must be a positive integer")},
      {"res", "node_id=0&name=a", Err(400, "invalid_node_id", "node_id is required and must be a positive integer")},
      {"res", "node_id=1", Err(400, "name_required", "name is required")},
      {"res", "node_id=1&name=Web", Err(400, "invalid_name", kBadChars)},
      {"res", "node_id=1&name=we_b", Err(400, "invalid_name", kBadChars)},
      {"res", "node_id=1&name=w%C3%A9b", Err(400, "invalid_name", kBadChars)},
      {"res", "node_id=1&name=web.1", Err(400, "invalid_name", kBadChars)},
      // The characters are told first, whatever else is wrong.
      {"res", "node_id=1&name=-Web", Err(400, "invalid_name", kBadChars)},
      {"res", "node_id=1&name=" + std::string(64, 'A'), Err(400, "invalid_name", kBadChars)},
      // The container manager would read these as options, or refuse them.
      {"res", "node_id=1&name=--all", Err(400, "invalid_name", kDashEnds)},
      {"res", "node_id=1&name=-x", Err(400, "invalid_name", kDashEnds)},
      {"res", "node_id=1&name=x-", Err(400, "invalid_name", kDashEnds)},
      {"res", "node_id=1&name=-", Err(400, "invalid_name", kDashEnds)},
      {"res", "node_id=1&name=" + std::string(64, 'a'), Err(400, "invalid_name", kTooLong)},
      {"res", "node_id=1&name=a&volumes=%7B%7D", Err(400, "invalid_volumes", "volumes must be a JSON array")},
      {"res",
       "node_id=1&name=a&volumes=" + std::string("%5B%7B%22name%22%3A%22d%22%2C%22container_path%22%3A%22%2Fd%22%7D%2C%"
                                                 "7B%22name%22%3A%22d%22%2C%22container_path%22%3A%22%2Fe%22%7D%5D"),
       Err(400, "duplicate_volume", "volumes[1]: duplicate name d")},
      {"root", "node_id=1&name=a&user_id=abc", Err(400, "invalid_user_id", "user_id must be a positive integer")},
      {"root", "node_id=1&name=a&user_id=99", Err(400, "invalid_user_id", "user_id does not match any user")},
      {"res", "node_id=9&name=a", Err(400, "invalid_node_id", "node_id does not match any node")},
      {"res", "node_id=1&name=web",
       Err(409, "duplicate_name", "a container named \\\"web\\\" already exists on this node")},
      // Another tenant's VM, or the node's own account: the container would
      // be handed its home.
      {"res", "node_id=1&name=vmx", Err(409, "duplicate_name", "a VM named \\\"vmx\\\" already exists on this node")},
      {"root", "node_id=1&name=www-data",
       Err(409, "duplicate_name", "an account or group named \\\"www-data\\\" already exists on this node")},
  };
  // This VM of res2 on n1 has to exist before the loop, for the "vmx" case to be refused as a name
  // clash.
  ASSERT_TRUE(
      db::Exec("INSERT INTO vm (username, owner, node, password, email, login_status, suspended_reason) VALUES "
               "('vmx', 'res2', 'n1', '', '', '', '')"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Text(Do("POST", "/create", c.user, Form(c.body))), c.want);
  }
  // None of the refused creations, however late they failed, may leave a task behind.
  EXPECT_TRUE(Taken().empty());
  // Only the status is compared: the VM named vmx lives on n1, so the same name on node 2 is
  // accepted.
  EXPECT_EQ(Text(Do("POST", "/create", "res", Form("node_id=2&name=vmx"))).substr(0, 3), "201")
      << "a VM of another node takes nothing here";
  ASSERT_EQ(Taken().size(), 1u);

  // A reseller's user_id is ignored; a volume without size and source gets
  // the defaults; a name of 63 characters passes.
  const std::string long63 = "x" + std::string(61, '-') + "x";
  Reply r = Do("POST", "/create", "res",
               Form("node_id=2&name=" + long63 + "&user_id=4&auto_update=TRUE&image=docker:nginx&volumes=" +
                    std::string("%5B%7B%22name%22%3A%22data%22%2C%22container_path%22%3A%22%2Fsrv%22%7D%5D")));
  ASSERT_EQ(r.status, 201) << r.body;
  auto data = boost::json::parse(r.body).at("data");
  EXPECT_EQ(data.at("container").at("name").as_string(), long63);
  // The reseller asked for user_id=4, but the container is its own: user 2.
  EXPECT_EQ(data.at("container").at("user_id"), 2);
  EXPECT_EQ(data.at("container").at("auto_update"), true);
  EXPECT_EQ(data.at("container").at("storage_pool"), "tavrinx-pool");
  auto q = Taken();
  ASSERT_EQ(q.size(), 1u);
  // The answer's task_id is the newest row of the tasks table, so the created task is the one just
  // queued.
  EXPECT_EQ(data.at("task_id"), *db::Get<int64_t>("SELECT max(id) FROM tasks"));
  auto vars = boost::json::parse(q[0].Vars);
  // The volume gets size 10737418240, the default volume size (10 × 1024³), because none was
  // given. Its volume name is "data--ct" followed by the new container's id, so the expectation is
  // built from the id in the answer.
  EXPECT_EQ(vars.at("volumes"),
            boost::json::parse(fmt::format(R"([{{"name":"data","container_path":"/srv","size_bytes":10737418240,)"
                                           R"("incus_volume":"data--ct{}"}}])",
                                           data.at("container").at("id").as_int64())));
  EXPECT_EQ(q[0].Server, "n2");

  // An admin names the owner.
  r = Do("POST", "/create", "root", Form("node_id=1&name=for-plain&user_id=4&auto_update=yes"));
  ASSERT_EQ(r.status, 201) << r.body;
  data = boost::json::parse(r.body).at("data");
  EXPECT_EQ(data.at("container").at("user_id"), 4);
  EXPECT_EQ(data.at("container").at("auto_update"), false);
  EXPECT_EQ(Taken().at(0).Admin, "root");
}

// Provisioning's own refusals of a missing node or owner are the caller's
// fault; a failure that merely reads like one (a node's words) is not.
TEST(ContainerCreateError, InputRefusalsGoByIdentityNotWords) {
  // Provision is called directly with one required field left out each time; both calls must fail
  // before any task is queued.
  auto no_owner = containerops::Provision({.NodeID = 1, .Name = "x"});
  auto no_node = containerops::Provision({.UserID = 7, .Name = "x"});
  ASSERT_FALSE(no_owner);
  ASSERT_FALSE(no_node);
  // The first two are Provision's own errors and become 400 invalid_input. The third has the same
  // words but is a plain error, so it must become a 500: the error table tells them apart by the
  // error itself, not by its text.
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {no_owner.error(), R"(400 {"error":{"code":"invalid_input","message":"user_id is required"}})"},
      {no_node.error(), R"(400 {"error":{"code":"invalid_input","message":"node_id is required"}})"},
      {base::Error("queue: node_id is required"),
       R"(500 {"error":{"code":"container_create_failed","message":"queue: node_id is required"}})"},
  };
  for (const auto& c : cases) {
    net::RecordingWriter w;
    WriteContainerCreateError(w, c.err);
    // The recorded body ends with a newline, hence the "\n" added to each expected text.
    EXPECT_EQ(std::to_string(w.Status()) + " " + w.Body(), c.want + "\n") << c.err.message();
  }
}

TEST_F(ContainerRoutesTest, Batch) {
  // Sends the body as raw JSON with its content type, in place of a form.
  auto json = [](const std::string& body) {
    return std::vector<std::string>{"-H", "Content-Type: application/json", "--data-binary", body};
  };
  // One name plus fifty more makes 51 entries, one past the batch limit of 50, so the size check
  // is reached before any name is looked up.
  std::string names51 = "names=a";
  for (int i = 0; i < 50; ++i) names51 += "&names=a";
  // Sixty-three characters is the longest valid name and 64 the first invalid one; the last batch
  // uses long63 so that it passes the name check.
  std::string long63(63, 'a'), long64(64, 'a');
  struct Case {
    std::string user;
    std::vector<std::string> body;
    std::string want;
  } cases[] = {
      {"root", Form(names51 + "&action=start"), Err(400, "too_many_names", "Batch size cannot exceed 50")},
      {"root", json(R"({"names":["", "  "],"action":"start"})"),
       Err(400, "empty_names", "At least one non-empty container name is required")},
      {"root", json(R"({"names":[],"action":"start"})"), Err(400, "empty_names", "At least one container name is required")},
      {"root", Form("names=%20&action=start"), Err(400, "empty_names", "At least one container name is required")},
      {"root", Form("names=web&names=Web&action=start"), Err(400, "invalid_name", "Invalid container name")},
      {"root", Form("names=" + long64 + "&action=start"), Err(400, "invalid_name", "Invalid container name")},
      {"root", Form("names=web&names=--all&action=stop"), Err(400, "invalid_name", "Invalid container name")},
      {"root", Form("names=web-&action=stop"), Err(400, "invalid_name", "Invalid container name")},
      {"root", json(R"({"names":["web"],"action":"Start"})"), Err(404, "not_found", "Unknown container action")},
      {"root", json(R"({"names":["web"],"action":" start"})"), Err(404, "not_found", "Unknown container action")},
      {"root", json(R"({"names":"web"})"), Err(400, "invalid_json", "Failed to parse JSON body")},
  };
  for (const auto& c : cases) {
    // The trace shows the last curl argument of the case.
    SCOPED_TRACE(c.body.back());
    EXPECT_EQ(Text(Do("POST", "/batch-action", c.user, c.body)), c.want);
  }
  // A batch that fails any check is refused whole: one bad name among good ones still queues
  // nothing.
  EXPECT_TRUE(Taken().empty()) << "a refused batch acts on nothing";

  // The form's padding on " web " and " stop " is accepted, while a padded " start" in JSON is
  // refused above. Four names come back as three rows, because " web " trimmed is the same as
  // "web".
  Reply r = Do("POST", "/batch-action", "root",
               Form("names=gone&names=web&names=%20web%20&names=" + long63 + "&action=%20stop%20"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto results = boost::json::parse(r.body).at("data").at("results").as_array();
  ASSERT_EQ(results.size(), 3u) << r.body;
  // A missing container fails only its own row, with the lookup's error carried in the message,
  // while the other rows go ahead.
  EXPECT_EQ(results[0], boost::json::parse(R"({"name":"gone","status":"failed","code":"container_not_found",)"
                                           R"("message":"container not found: sql: no rows in result set"})"));
  EXPECT_EQ(results[1].at("status"), "ok");
  EXPECT_EQ(results[1].at("post_status"), "running");
  EXPECT_EQ(results[1].at("task_id"), *db::Get<int64_t>("SELECT max(id) FROM tasks"));
  // The 63-character name is valid but stored nowhere, so its row fails as not found.
  EXPECT_EQ(results[2].at("code"), "container_not_found");
  // Only web exists, so the whole batch queues exactly one task.
  EXPECT_EQ(Taken().size(), 1u);
}

}  // namespace
}  // namespace apiv1
