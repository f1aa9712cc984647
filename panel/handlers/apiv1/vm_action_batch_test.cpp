// The batch route over the real action table and VM operations, with the
// task engine stood in for.
#include <gmock/gmock.h>

#include <boost/json.hpp>

#include "panel/handlers/apiv1/vm_action_fixture_test.h"
#include "panel/services/vmops/vmops.h"

namespace apiv1 {
namespace {

namespace json = boost::json;

class VMBatchTest : public testing::VMRouteTest {
 protected:
  void SetUp() override {
    VMRouteTest::SetUp();
    // These tables are emptied so that each test starts from the rows seeded below only.
    for (const char* t : {"tasks", "logs_vmaction", "nodes"}) ASSERT_TRUE(db::Exec(std::string("DELETE FROM ") + t));
    // root is an admin, resa a reseller allowed to create resources, and dave a plain user.
    ASSERT_TRUE(db::Exec(
        "INSERT INTO users (username, level, can_create_resources, login_status) VALUES "
        "('root', 'admin', 0, ''), ('resa', 'reseller', 1, ''), ('dave', 'user', 0, '')"));
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname, ip_address) VALUES ('n1', '10.0.0.1')"));
    // resa owns web1 and web2. db2 belongs to resb, who has no users row, and dave owns a VM with
    // his own name. All VMs run on n1.
    ASSERT_TRUE(db::Exec(
        "INSERT INTO vm (username, owner, node, status, created_at) VALUES "
        "('web1', 'resa', 'n1', 'running', 1), ('web2', 'resa', 'n1', 'running', 1), "
        "('db2', 'resb', 'n1', 'running', 1), ('dave', 'dave', 'n1', 'running', 1)"));
    // The panel is started only after the seed rows exist.
    StartPanel();
  }

  Reply Batch(const std::string& user, std::vector<std::string> body) {
    return Do("POST", "/api/v1/vms/batch-action", user, std::move(body));
  }
  // Extra request arguments that send the body raw with a JSON content type, so the handler takes
  // its JSON branch.
  static std::vector<std::string> JSON(const std::string& body) {
    return {"-H", "Content-Type: application/json", "--data-binary", body};
  }
  // No content type is given, so the body goes to the form branch.
  static std::vector<std::string> Form(const std::string& body) { return {"--data-binary", body}; }
  // The rows with each task id replaced by "T" (ids differ run to run).
  static std::string Rows(const Reply& r) {
    // A reply other than 200 is rendered whole, so a failing case shows the error instead of
    // failing while parsing.
    if (r.status != 200) return Got(r);
    json::array rows = json::parse(r.body).at("data").at("results").as_array();
    for (auto& row : rows)
      if (row.as_object().contains("task_id")) row.as_object()["task_id"] = "T";
    return json::serialize(rows);
  }
};

// Every case is refused before any VM action runs, which the final check on Requests() confirms.
TEST_F(VMBatchTest, RequestRefusals) {
  // 51 copies of one name: refused even though de-duplication would leave a single row.
  std::string fifty_one = "{\"action\":\"start\",\"usernames\":[";
  for (int i = 0; i < 51; ++i) fifty_one += i ? ",\"web1\"" : "\"web1\"";
  fifty_one += "]}";
  // A string where an array or boolean belongs is bad JSON. A comma-joined form value stays one
  // name and fails the pattern. A 12-character name is refused before its unknown action is looked
  // at, while a valid name with "nosuch" gets 404.
  struct {
    std::string user;
    std::vector<std::string> body;
    std::string want;
  } cases[] = {
      {"", JSON(R"({"usernames":["web1"],"action":"start"})"), AuthRequired()},
      {"dave", JSON(R"({"usernames":["dave"],"action":"start"})"),
       Error(403, "forbidden", "Reseller or admin only")},
      {"web1", JSON(R"({"usernames":["web1"],"action":"start"})"),
       Error(403, "forbidden", "Reseller or admin only")},
      {"root", JSON(R"({"usernames":"web1","action":"start"})"), Error(400, "invalid_json", "Failed to parse JSON body")},
      {"root", JSON(R"({"usernames":["web1"],"poweroff":"yes"})"),
       Error(400, "invalid_json", "Failed to parse JSON body")},
      {"root", JSON("{"), Error(400, "invalid_json", "Failed to parse JSON body")},
      {"root", JSON(R"({"action":"start"})"), Error(400, "empty_usernames", "At least one username is required")},
      {"root", JSON(R"({"usernames":[""," "],"action":"start"})"),
       Error(400, "empty_usernames", "At least one non-empty username is required")},
      {"root", JSON(fifty_one), Error(400, "too_many_usernames", "Batch size cannot exceed 50")},
      {"root", Form("action=start&usernames=web1,web2"),
       Error(400, "invalid_username", R"(Invalid VM username: \"web1,web2\")")},
      {"root", JSON(R"({"usernames":["Web1"],"action":"start"})"),
       Error(400, "invalid_username", R"(Invalid VM username: \"Web1\")")},
      {"root", JSON(R"({"usernames":["abcdefghijkl"],"action":"nosuch"})"),
       Error(400, "invalid_username", R"(Invalid VM username: \"abcdefghijkl\")")},
      {"root", JSON(R"({"usernames":["a"],"action":"nosuch"})"), Error(404, "not_found", "Unknown VM action")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.body.back());
    EXPECT_EQ(Got(Batch(c.user, c.body)), c.want);
  }
  // A GET on the batch route gets method-not-allowed.
  EXPECT_EQ(Got(panel_->Get("/api/v1/vms/batch-action", As("root"))), NotAllowed());
  EXPECT_TRUE(Requests().empty());
}

// " web1" trims to a repeat and runs once. db2 belongs to another reseller and is reported as not
// found. Rows keep the order in which names first appear.
TEST_F(VMBatchTest, OneRowPerDistinctVM) {
  // The reseller reaches its own VMs only; a repeated name runs once; a
  // refused action is a row with the single route's code.
  EXPECT_EQ(Rows(Batch("resa", JSON(R"({"usernames":["web1"," web1","db2","web2"],"action":"reboot"})"))),
            R"([{"username":"web1","status":"ok","task_id":"T"},)"
            R"({"username":"db2","status":"failed","code":"vm_not_found","message":"VM not found or not accessible"},)"
            R"({"username":"web2","status":"ok","task_id":"T"}])");
  // web1 is still running, so start fails with the action's own code and message.
  EXPECT_EQ(Rows(Batch("resa", JSON(R"({"usernames":["web1"],"action":"start"})"))),
            R"([{"username":"web1","status":"failed","code":"vm_already_running","message":"vm is already running"}])");
  // "+suspend+" decodes to " suspend " and is trimmed. The extra "reason" field reaches the
  // suspend action through the shared form, which the stored reason confirms.
  EXPECT_EQ(Rows(Batch("root", Form("usernames=db2&action=+suspend+&reason=late"))),
            R"([{"username":"db2","status":"ok"}])");
  auto reason = db::Get<std::string>("SELECT suspended_reason FROM vm WHERE username = 'db2'");
  EXPECT_EQ(reason.value_or("?"), "late");
}

TEST_F(VMBatchTest, PoweroffForcesOnlyStop) {
  struct {
    std::vector<std::string> body;
    bool forced;
  } cases[] = {
      {JSON(R"({"usernames":["web1"],"action":"stop","poweroff":true})"), true},
      {JSON(R"({"usernames":["web1"],"action":"stop","poweroff":false})"), false},
      {Form("usernames=web1&action=stop&poweroff=1"), true},
      {Form("usernames=web1&action=stop&poweroff=true"), true},
      // The flag stays unset, but the stop reads the form's own "yes".
      {Form("usernames=web1&action=stop&poweroff=yes"), true},
      {Form("usernames=web1&action=stop&poweroff=on"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.back());
    // Each case must succeed with one task before its script is inspected.
    ASSERT_EQ(Rows(Batch("root", c.body)), R"([{"username":"web1","status":"ok","task_id":"T"}])");
    // Task rows are cleared so each case starts without the previous one's task.
    ASSERT_TRUE(db::Exec("DELETE FROM tasks"));
    // Only a graceful stop asks the guest first.
    EXPECT_EQ(Requests().back().Script.find("Attempting graceful shutdown") == std::string::npos, c.forced);
  }
  // The flag means nothing to other actions.
  ASSERT_EQ(Rows(Batch("root", JSON(R"({"usernames":["web1"],"action":"reboot","poweroff":true})"))),
            R"([{"username":"web1","status":"ok","task_id":"T"}])");
  // The last submitted task is an ordinary reboot; poweroff changed nothing.
  EXPECT_EQ(Requests().back().Desc, "Reboot");
}

// A value the single action route refuses is refused alike when the batch
// carries it, before any VM is touched.
TEST_F(VMBatchTest, FormRefusalsOfTheSingleRoute) {
  // Each bad value is sent three ways: to the single route, to a form batch naming two VMs, and to
  // a JSON batch that carries the value in the query.
  const std::string bad_order = Error(400, "invalid_boot_order", "Boot order must be 1-3 characters from {c,d}");
  const std::string bad_host = Error(400, "invalid_hostname",
                                     "Hostname must be 1-253 chars of labels separated by dots, each label 1-63 chars "
                                     "from [a-zA-Z0-9-], not starting or ending with a hyphen");
  struct {
    std::string action, form, want;
  } cases[] = {
      {"boot-order", "order=zz%3Breboot", bad_order},
      {"boot-order", "order=", bad_order},
      {"hostname", "hostname=bad%20host%3B%24(id)%60x%60%0Aevil", bad_host},
      {"hostname", "hostname=-a.example", bad_host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.form);
    EXPECT_EQ(Got(Do("POST", "/api/v1/vms/web1/" + c.action, "root", Form(c.form))), c.want);
    // Both web1 and web2 are named, yet the refusal comes before either is touched.
    EXPECT_EQ(Got(Batch("root", Form("usernames=web1&usernames=web2&action=" + c.action + "&" + c.form))), c.want);
    // A JSON batch reads the actions' values from the query.
    EXPECT_EQ(Got(Do("POST", "/api/v1/vms/batch-action?" + c.form, "root",
                     JSON(R"({"usernames":["web1"],"action":")" + c.action + R"("})"))),
              c.want);
  }
  // Boot order and hostname are joined as "boot|hostname". Two rows of "|" mean that neither VM
  // got a value.
  auto stored = db::Select<std::string>(
      "SELECT COALESCE(boot, '') || '|' || COALESCE(hostname, '') FROM vm "
      "WHERE username IN ('web1', 'web2')");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (std::vector<std::string>{"|", "|"}));
  // No action log rows at all, since no action ran.
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM logs_vmaction"), 0);
}

}  // namespace
}  // namespace apiv1
