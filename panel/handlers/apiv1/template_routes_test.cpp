// The template catalogue and template group routes through the real router
// and server on loopback, curl as the client.
#include "panel/handlers/apiv1/template_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/route_fixture_test.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

using support::Reply;

// Each test gets its own panel server on loopback, with its own route table, in which
// RunTemplateQueue's trigger only increments a counter so the tests can see when the queue is
// woken.
class TemplateRoutesTest : public testing::RouteTest {
 protected:
  // Env() is created once for the suite; each test still reconfigures and resets it in SetUp.
  static void SetUpTestSuite() { Env(); }
  void SetUp() override {
    Env().Configure();
    Env().Reset();
    // Clearing these tables gives every test empty catalogue, status and group lists, which the
    // first assertions of each test expect as "[]".
    for (const char* t : {"DELETE FROM templates", "DELETE FROM template_status", "DELETE FROM template_groups"})
      ASSERT_TRUE(db::Exec(t));
    // root is an admin, res a reseller and plain a user. res has can_create_resources set, yet the
    // tests still expect 403 from it on every admin route.
    ASSERT_TRUE(db::Exec(
        "INSERT INTO users (username, level, can_create_resources, login_status) VALUES "
        "('root', 'admin', 0, ''), ('res', 'reseller', 1, ''), ('plain', 'user', 0, '')"));
    // Each test signs its accounts in afresh against its own server.
    sessions_.clear();
    TemplateRouteOptions o;
    // Counts trigger calls; the tests read them with load() after each request.
    o.trigger = [this] { ++triggers_; };
    routes_ = DefaultRoutes();
    // The replacement must be in place before StartPanel so that the server dispatches to it; o is
    // copied into the lambda.
    routes_.Replace("RunTemplateQueue",
                    [o](net::Request& r, net::ResponseWriter& w, Context& ctx) { RunTemplateQueue(r, w, ctx, o); });
    router::Options ro = PanelOptions();
    // The server keeps pointers to these fixture members, so they must outlive it.
    ro.api = &routes_;
    ro.endpoints = &endpoints_;
    StartPanel(ro);
  }

  // One session per account for the whole test, so a test can watch what a
  // route does to the same signed-in account across requests.
  std::vector<std::string> As(const std::string& user, std::vector<std::string> extra = {}) {
    // An empty user sends no cookie, which is how the 401 cases are produced.
    if (!user.empty()) {
      // Session(user) runs only on the first request for that account in a test.
      if (!sessions_.contains(user)) sessions_[user] = Session(user);
      // The session goes in as a curl -b cookie ahead of any caller options.
      extra.insert(extra.begin(), {"-b", "tavrinx_auth=" + sessions_[user]});
    }
    return extra;
  }
  Reply Do(const std::string& method, const std::string& path, const std::string& user,
           std::vector<std::string> extra = {}) {
    // Every method goes through panel_->Get; the prepended -X sets the method curl actually sends.
    extra.insert(extra.begin(), {"-X", method});
    return panel_->Get(path, As(user, extra));
  }
  // --data-binary sends the body byte for byte; the Content-Type header steers
  // ReadTemplateGroupBody to its JSON branch.
  static std::vector<std::string> JSON(const std::string& body,
                                       const std::string& type = "application/json") {
    return {"-H", "Content-Type: " + type, "--data-binary", body};
  }
  // Without an explicit header, curl labels --data-binary as a urlencoded form, so these bodies
  // take the form branch.
  static std::vector<std::string> Form(const std::string& body) { return {"--data-binary", body}; }
  // "status body" with the body's trailing newline dropped.
  static std::string Text(const Reply& r) { return std::to_string(r.status) + " " + base::Trim(r.body); }

  // This is replaced in SetUp by a fresh DefaultRoutes() before the override is applied.
  Routes routes_ = DefaultRoutes();
  router::Endpoints endpoints_;
  std::map<std::string, std::string> sessions_;
  // This is atomic because it is written from inside a route handler and read from the test body.
  std::atomic<int> triggers_{0};
};

TEST_F(TemplateRoutesTest, Catalogue) {
  // A plain user may read the catalogue, and with no rows the data is an empty array.
  EXPECT_EQ(Text(Do("GET", "/api/v1/templates", "plain")), "200 {\"data\":[]}");

  // Icons: none, a WebP header, a RIFF text too short to be one.
  ASSERT_TRUE(db::Exec(
      "INSERT INTO templates (name, arch, icon, restricted_to_users, settings) VALUES "
      "('beta', 'aarch64', X'524946460000000057454250ff', 'bob', '{\"created\":1709294400,\"disk_size\":2,"
      "\"user\":\"<root>\"}'), "
      "('alpha', 'x86_64', '', '', NULL), ('gamma', 'x86_64', 'RIFF0000WEB', '', '[1,2]'), "
      "('delta', 'x86_64', 'png', '', '')"));
  // Only rows whose name and arch match a template count toward it: n5 (beta on x86_64) appears
  // nowhere, and the verifying row n4 is in no bucket.
  ASSERT_TRUE(db::Exec(
      "INSERT INTO template_status (node, name, arch, status) VALUES "
      "('n1', 'beta', 'aarch64', 'queued'), ('n2', 'beta', 'aarch64', 'complete'), ('n3', 'beta', 'aarch64', 'complete'), "
      "('n4', 'beta', 'aarch64', 'verifying'), ('n5', 'beta', 'x86_64', 'failed'), ('n6', 'alpha', 'x86_64', 'failed'), "
      "('n7', 'alpha', 'x86_64', 'downloading')"));
  // This is the status block expected for a template with no status rows, here delta and gamma.
  const std::string empty =
      R"("status":{"queued":[],"queued_count":0,"downloading":[],"downloading_count":0,"complete":[],"complete_count":0,"failed":[],"failed_count":0},"server_count":0)";
  EXPECT_EQ(
      Text(Do("GET", "/api/v1/templates", "plain")),
      "200 {\"data\":["
      R"({"name":"alpha","arch":"x86_64","icon":"","icon_type":"image/png","restricted_to_users":"","settings":{},)"
      R"("status":{"queued":[],"queued_count":0,"downloading":["n7"],"downloading_count":1,"complete":[],"complete_count":0,"failed":["n6"],"failed_count":1},"server_count":0},)"
      R"({"name":"beta","arch":"aarch64","icon":"UklGRgAAAABXRUJQ/w==","icon_type":"image/webp","restricted_to_users":"bob",)"
      R"("settings":{"created":1709294400,"disk_size":2,"user":"\u003croot\u003e"},)"
      R"("status":{"queued":["n1"],"queued_count":1,"downloading":[],"downloading_count":0,"complete":["n2","n3"],"complete_count":2,"failed":[],"failed_count":0},"server_count":2},)"
      R"({"name":"delta","arch":"x86_64","icon":"cG5n","icon_type":"image/png","restricted_to_users":"","settings":{},)" +
          empty + "}," +
          R"({"name":"gamma","arch":"x86_64","icon":"UklGRjAwMDBXRUI=","icon_type":"image/png","restricted_to_users":"","settings":{},)" +
          empty + "}]}");

  EXPECT_EQ(Text(Do("GET", "/api/v1/templates", "")),
            R"(401 {"error":{"code":"unauthorized","message":"Authentication required"}})");
  // An anonymous PUT gets 405, not 401, so the method is refused before authentication is checked.
  EXPECT_EQ(Text(Do("PUT", "/api/v1/templates", "")),
            R"(405 {"error":{"code":"method_not_allowed","message":"Method not allowed"}})");
  // Reading the catalogue never wakes the queue.
  EXPECT_EQ(triggers_.load(), 0);
}

TEST_F(TemplateRoutesTest, QueueAndReset) {
  EXPECT_EQ(Text(Do("POST", "/api/v1/templates", "")),
            R"(401 {"error":{"code":"unauthorized","message":"Authentication required"}})");
  EXPECT_EQ(Text(Do("POST", "/api/v1/templates", "res")),
            R"(403 {"error":{"code":"forbidden","message":"Admin only"}})");
  // With nothing queued the reply is Queued 0, and the trigger stays at 0.
  EXPECT_EQ(Text(Do("POST", "/api/v1/templates", "root")),
            R"(200 {"data":{"Queued":0,"Message":"No templates in queue"}})");
  EXPECT_EQ(triggers_.load(), 0);

  // The queue gets three queued, two failed and one complete copy.
  ASSERT_TRUE(db::Exec(
      "INSERT INTO template_status (node, name, arch, status) VALUES ('n1', 'a', 'x86_64', 'queued'), "
      "('n2', 'a', 'x86_64', 'queued'), ('n3', 'a', 'x86_64', 'queued'), ('n4', 'a', 'x86_64', 'failed'), "
      "('n5', 'a', 'x86_64', 'failed'), ('n6', 'a', 'x86_64', 'complete')"));
  // Only the 3 queued rows count; the failed and complete rows do not.
  EXPECT_EQ(Text(Do("POST", "/api/v1/templates", "root")),
            R"J(200 {"data":{"Queued":3,"Message":"Template queue processing started (3 queued)"}})J");
  EXPECT_EQ(triggers_.load(), 1);

  // Even an admin gets 405 for a GET here.
  EXPECT_EQ(Text(Do("GET", "/api/v1/templates/reset-failed", "root")),
            R"(405 {"error":{"code":"method_not_allowed","message":"Method not allowed"}})");
  EXPECT_EQ(Text(Do("POST", "/api/v1/templates/reset-failed", "plain")),
            R"(403 {"error":{"code":"forbidden","message":"Admin only"}})");
  // Reset reports the two failed rows.
  EXPECT_EQ(Text(Do("POST", "/api/v1/templates/reset-failed", "root")),
            R"J(200 {"data":{"Reset":2,"Message":"Reset 2 failed template(s) to queued"}})J");
  // The reset copies wait for the next queue run.
  EXPECT_EQ(triggers_.load(), 1);
  // The total is 3 already queued plus the 2 that were reset.
  EXPECT_EQ(db::Get<int64_t>("SELECT COUNT(*) FROM template_status WHERE status = 'queued'").value_or(-1), 5);
}

TEST_F(TemplateRoutesTest, Groups) {
  const std::string groups = "/api/v1/template-groups";
  // Group routes are admin only, even for reading.
  EXPECT_EQ(Text(Do("GET", groups, "root")), "200 {\"data\":[]}");
  EXPECT_EQ(Text(Do("GET", groups, "")), R"(401 {"error":{"code":"unauthorized","message":"Authentication required"}})");
  EXPECT_EQ(Text(Do("GET", groups, "res")), R"(403 {"error":{"code":"forbidden","message":"Admin only"}})");
  EXPECT_EQ(Text(Do("POST", groups, "plain", JSON(R"({"name":"x"})"))),
            R"(403 {"error":{"code":"forbidden","message":"Admin only"}})");
  // DELETE is only allowed on a single group's path, so the collection path answers 405.
  EXPECT_EQ(Text(Do("DELETE", groups, "root")),
            R"(405 {"error":{"code":"method_not_allowed","message":"Method not allowed"}})");

  // Creation: JSON (with a charset), a form, trimmed names, refusals.
  EXPECT_EQ(Text(Do("POST", groups, "root", JSON(R"({"name":"  web  "})"))), R"(201 {"data":{"name":"web"}})");
  // The duplicate is matched against the trimmed name stored by the previous create.
  EXPECT_EQ(Text(Do("POST", groups, "root", JSON(R"({"name":"web"})"))),
            R"(409 {"error":{"code":"duplicate_name","message":"A template group with this name already exists"}})");
  // The form value " db" is trimmed to "db".
  EXPECT_EQ(Text(Do("POST", groups, "root", Form("name=%20db"))), R"(201 {"data":{"name":"db"}})");
  // The charset suffix still selects the JSON branch, and the extra key "x" is ignored.
  EXPECT_EQ(Text(Do("POST", groups, "root", JSON(R"({"name":"mail","x":1})", "application/json; charset=utf-8"))),
            R"(201 {"data":{"name":"mail"}})");
  // The four bodies fail in order as a parse error, a non-string name, a non-object and an empty
  // body (a parse error); << labels whichever fails.
  for (const auto& bad : {std::string("{"), std::string(R"({"name":5})"), std::string("[]"), std::string("")})
    EXPECT_EQ(Text(Do("POST", groups, "root", JSON(bad))),
              R"(400 {"error":{"code":"invalid_body","message":"Invalid request body"}})")
        << bad;
  // Whitespace-only input passes body parsing and is rejected only after trimming, so the code is
  // invalid_name.
  EXPECT_EQ(Text(Do("POST", groups, "root", JSON(R"({"name":"   "})"))),
            R"(400 {"error":{"code":"invalid_name","message":"Group name is required"}})");
  // A form without "name" also ends in invalid_name.
  EXPECT_EQ(Text(Do("POST", groups, "root", Form("other=1"))),
            R"(400 {"error":{"code":"invalid_name","message":"Group name is required"}})");

  // No route sets a group's templates, so the column is set directly; only "web" then shows the
  // key.
  ASSERT_TRUE(db::Exec("UPDATE template_groups SET templates = 'debian,alma' WHERE name = 'web'"));
  EXPECT_EQ(Text(Do("GET", groups, "root")),
            R"(200 {"data":[{"name":"db"},{"name":"mail"},{"name":"web","templates":"debian,alma"}]})");

  // Renames: to its own name, to a new one (the list of templates stays),
  // onto another group, a missing group, empty names; a later part of the
  // path is ignored.
  EXPECT_EQ(Text(Do("PATCH", groups + "/web", "root", JSON(R"({"name":"web"})"))), R"(200 {"data":{"name":"web"}})");
  // The trailing "/extra" is ignored, and the body is a form rather than JSON.
  EXPECT_EQ(Text(Do("PATCH", groups + "/web/extra", "root", Form("name=front"))),
            R"(200 {"data":{"name":"front"}})");
  // The templates column moves with the rename.
  EXPECT_EQ(db::Get<std::string>("SELECT templates FROM template_groups WHERE name = 'front'").value_or(""),
            "debian,alma");
  EXPECT_EQ(Text(Do("PATCH", groups + "/front", "root", JSON(R"({"name":"db"})"))),
            R"(409 {"error":{"code":"duplicate_name","message":"A template group with the new name already exists"}})");
  // A group that does not exist gives 404 only after the body has been read and validated.
  EXPECT_EQ(Text(Do("PATCH", groups + "/nope", "root", JSON(R"({"name":"x"})"))),
            R"(404 {"error":{"code":"not_found","message":"Template group not found"}})");
  // "%20" trims to an empty current name, so the request is refused before the body is read.
  EXPECT_EQ(Text(Do("PATCH", groups + "/%20", "root", JSON(R"({"name":"x"})"))),
            R"(400 {"error":{"code":"invalid_name","message":"Current group name is required"}})");
  // {} leaves the name empty, so the second name check fires.
  EXPECT_EQ(Text(Do("PATCH", groups + "/front", "root", JSON(R"({})"))),
            R"(400 {"error":{"code":"invalid_name","message":"New group name is required"}})");
  EXPECT_EQ(Text(Do("PATCH", groups + "/front", "root", JSON("{"))),
            R"(400 {"error":{"code":"invalid_body","message":"Invalid request body"}})");
  EXPECT_EQ(Text(Do("PATCH", groups + "/front", "res", JSON(R"({"name":"x"})"))),
            R"(403 {"error":{"code":"forbidden","message":"Admin only"}})");
  // GET on a single group's path is not routed, so it answers 405.
  EXPECT_EQ(Text(Do("GET", groups + "/front", "root")),
            R"(405 {"error":{"code":"method_not_allowed","message":"Method not allowed"}})");

  // Deletion.
  EXPECT_EQ(Text(Do("DELETE", groups + "/front", "plain")), R"(403 {"error":{"code":"forbidden","message":"Admin only"}})");
  // A successful delete returns {"status":"ok"} inside the data envelope.
  EXPECT_EQ(Text(Do("DELETE", groups + "/front", "root")), R"(200 {"data":{"status":"ok"}})");
  // The second delete of "front" finds nothing and gives 404.
  EXPECT_EQ(Text(Do("DELETE", groups + "/front", "root")),
            R"(404 {"error":{"code":"not_found","message":"Template group not found"}})");
  EXPECT_EQ(Text(Do("DELETE", groups + "/%20", "root")),
            R"(400 {"error":{"code":"invalid_name","message":"Group name is required"}})");
  // After the rename and the delete, only db and mail remain.
  EXPECT_EQ(Text(Do("GET", groups, "root")), R"(200 {"data":[{"name":"db"},{"name":"mail"}]})");
}

}  // namespace
}  // namespace apiv1
