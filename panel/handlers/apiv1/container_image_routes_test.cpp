// The image, storage-pool and registry routes through the real router and
// server on loopback, with the node's commands answered by a recorder: who
// may call them, their error envelopes, and that no registry password ever
// comes back.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/container_routes.h"
#include "panel/handlers/apiv1/container_fixture_test.h"
#include "panel/services/fake_nodes_test.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

using support::Reply;

// Each test starts from the shared accounts and nodes, with the node's storage, remote and image
// listings answered by the recorder before the panel starts serving.
class ContainerImageRoutesTest : public testing::ContainerRouteTest {
 protected:
  void SetUp() override {
    // ASSERT_NO_FATAL_FAILURE is needed because a failed ASSERT inside SetUpAccounts only leaves
    // that helper; without it the test would run on half-built data.
    ASSERT_NO_FATAL_FAILURE(SetUpAccounts());
    // Two pools, which the storage-pools case expects back as two names with count 2.
    node_.On("storage list", 0, R"([{"name":"default"},{"name":"tavrinx-pool"}])");
    node_.On("remote list", 0, R"({"images":{}})");
    // One image with alias "images:debian/13", which the images listing splits into remote
    // "images" and alias "debian/13".
    node_.On("image list", 0, R"([{"aliases":[{"name":"images:debian/13"}]}])");
    StartPanel();
  }

  // Answers the node commands registered in SetUp.
  services::testing::FakeNodes node_;
};

TEST_F(ContainerImageRoutesTest, RolesAndAnswers) {
  // Each case holds a method, a path, the caller's username (empty for none), a form body, and the
  // expected status followed by the response text; Err builds the error envelope's text.
  struct Case {
    std::string method, path, user, body, want;
  } cases[] = {
      {"GET", "/containers/images?node_id=1", "res", "",
       R"(200 {"data":[{"remote":"images","alias":"debian/13","description":"","is_docker":false,)"
       R"("full_spec":"images:debian/13"}],"meta":{"count":1}})"},
      {"GET", "/containers/images?node_id=1", "plain", "",
       Err(403, "forbidden", "Only admins and resellers can browse container images")},
      {"GET", "/containers/images?node_id=1", "", "", Err(401, "unauthorized", "Authentication required")},
      {"GET", "/containers/images", "root", "",
       Err(400, "invalid_node_id", "node_id is required and must be a positive integer")},
      {"GET", "/containers/images?node_id=9", "root", "", Err(404, "node_not_found", "node not found")},
      {"POST", "/containers/images?node_id=1", "root", "", Err(405, "method_not_allowed", "Method not allowed")},
      {"GET", "/containers/storage-pools?node_id=1", "root", "",
       R"(200 {"data":["default","tavrinx-pool"],"meta":{"count":2}})"},
      {"GET", "/containers/storage-pools?node_id=1", "plain", "",
       Err(403, "forbidden", "Only admins and resellers can browse container storage pools")},
      {"POST", "/containers/validate-image", "res", "", Err(400, "invalid_node_id", "node_id is required")},
      {"POST", "/containers/validate-image", "res", "node_id=1", Err(400, "image_required", "image is required")},
      {"POST", "/containers/validate-image", "res", "node_id=1&image=my;image",
       Err(400, "invalid_image", "image spec contains illegal character ';'")},
      {"POST", "/containers/validate-image", "res", "node_id=9&image=local-alias",
       Err(404, "node_not_found", "node not found")},
      {"POST", "/containers/validate-image", "res", "node_id=1&image=local-alias",
       R"(200 {"data":{"valid":true,"remote":"","alias":"local-alias"}})"},
      {"POST", "/containers/validate-image", "plain", "node_id=1&image=x",
       Err(403, "forbidden", "Only admins and resellers can validate container images")},
      {"POST", "/containers/inspect-image", "res", "", Err(400, "image_required", "image is required")},
      {"POST", "/containers/inspect-image", "res", "image=x", Err(400, "node_id_required", "node_id is required")},
      {"GET", "/containers/inspect-image", "res", "", Err(405, "method_not_allowed", "POST required")},
      {"POST", "/containers/inspect-image", "plain", "image=x", Err(403, "forbidden", "Admin or reseller only")},
      {"GET", "/container-registries", "", "", Err(401, "unauthorized", "Authentication required")},
      {"GET", "/container-registries", "plain", "",
       Err(403, "forbidden", "Only admins and resellers can manage image registries")},
      {"GET", "/container-registries", "res", "", R"(200 {"data":null,"meta":{"count":0}})"},
      {"PUT", "/container-registries", "res", "", Err(405, "method_not_allowed", "Method not allowed")},
      {"DELETE", "/container-registries/abc", "res", "",
       Err(400, "invalid_id", "registry id must be a positive integer")},
      {"DELETE", "/container-registries/7", "plain", "",
       Err(403, "forbidden", "Only admins and resellers can manage image registries")},
      {"DELETE", "/container-registries/7", "root", "", Err(404, "not_found", "registry not found")},
      {"POST", "/container-registries", "root", "name=r1&url=https://r.example&reseller_id=abc",
       Err(400, "invalid_reseller_id", "reseller_id must be a positive integer")},
  };
  for (const auto& c : cases) {
    // The trace names the failing case, since every case shares one EXPECT.
    SCOPED_TRACE(c.method + " " + c.path + " as " + c.user + " " + c.body);
    EXPECT_EQ(Text(Do(c.method, c.path, c.user, Form(c.body))), c.want);
  }
}

TEST_F(ContainerImageRoutesTest, RegistriesNeverShowTheirPassword) {
  // res asks for reseller_id 3, but the answer still assigns the registry to res (id 2), because a
  // reseller's reseller_id is ignored.
  Reply r = Do("POST", "/container-registries", "res",
               Form("name=corp&url=https://registry.example&protocol=oci&username=bot&password=s3cret%20pw"
                    "&reseller_id=3"));
  ASSERT_EQ(r.status, 201) << r.body;
  // Neither the clear password nor a password field may appear in the created registry's answer.
  EXPECT_EQ(r.body.find("s3cret"), std::string::npos) << r.body;
  auto reg = boost::json::parse(r.body).at("data").as_object();
  EXPECT_FALSE(reg.contains("password"));
  EXPECT_EQ(reg.at("reseller_id"), 2) << "a reseller's registry is its own";
  int64_t id = reg.at("id").as_int64();
  // The stored column must hold a sealed value that does not contain the clear password, so the
  // later checks for the sealed form mean something.
  auto stored = db::Get<std::string>("SELECT password_encrypted FROM image_registries WHERE id = ?", id);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->empty());
  EXPECT_EQ(stored->find("s3cret"), std::string::npos);

  // Both the owner and an administrator see the registry by name, but never either form of its
  // password.
  for (const char* user : {"res", "root"}) {
    r = Do("GET", "/container-registries", user);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("s3cret"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(*stored), std::string::npos) << "nor the sealed form";
    EXPECT_NE(r.body.find("\"name\":\"corp\""), std::string::npos) << r.body;
  }
  // res2 is another reseller and sees none of res's registries.
  EXPECT_EQ(Text(Do("GET", "/container-registries", "res2")), R"(200 {"data":null,"meta":{"count":0}})");
  std::string path = "/container-registries/" + std::to_string(id);
  // A foreign registry is refused with 403, not hidden as missing.
  EXPECT_EQ(Text(Do("DELETE", path, "res2")), Err(403, "forbidden", "registry belongs to a different reseller"));

  // In use: the references name the containers, and delete needs force.
  ASSERT_TRUE(db::Exec("INSERT INTO containers (node_id, user_id, name, image) VALUES (1, 2, 'web', 'corp:app:1')"));
  // The image "corp:app:1" names the corp registry, so container web counts as a reference.
  EXPECT_EQ(Text(Do("GET", path + "/references", "res")),
            fmt::format(R"(200 {{"data":{{"registry_id":{},"name":"corp","containers":["web"],"count":1}}}})", id));
  // Only GET is allowed on the references tail.
  EXPECT_EQ(Text(Do("DELETE", path + "/references", "res")), Err(405, "method_not_allowed", "Method not allowed"));
  // Without force the in-use registry is kept, and the 409 lists the referencing container.
  EXPECT_EQ(Text(Do("DELETE", path, "res")),
            R"(409 {"error":{"code":"registry_in_use","message":"registry is still referenced by one or more )"
            R"(containers","details":{"containers":["web"]}}})");
  // The item route ignores the tail "anything", and "TRUE" counts as force, so the registry is
  // deleted despite the reference.
  EXPECT_EQ(Text(Do("DELETE", path + "/anything?force=TRUE", "res")), R"(200 {"data":{"status":"deleted"}})");
  // The deletion is visible even to an administrator.
  EXPECT_EQ(Text(Do("GET", "/container-registries", "root")), R"(200 {"data":null,"meta":{"count":0}})");
}

// A global registry (pub) and one of res's (corp) that a container of res2
// still names from before: each caller's references list only the
// containers it may reach, an administrator's all of them.
TEST_F(ContainerImageRoutesTest, ReferencesListOnlyTheCallersContainers) {
  // Registry 7 has no reseller and so is global; registry 8 belongs to res (user 2).
  ASSERT_TRUE(
      db::Exec("INSERT INTO image_registries (id, reseller_id, name, url) VALUES "
               "(7, NULL, 'pub', 'https://pub.example'), (8, 2, 'corp', 'https://corp.example')"));
  // Users 2, 3 and 4 are res, res2 and plain; res-deb names the images remote and so references
  // neither registry.
  ASSERT_TRUE(
      db::Exec("INSERT INTO containers (node_id, user_id, name, image) VALUES "
               "(1, 2, 'res-web', 'pub:app:1'), (1, 3, 'res2-web', 'pub:app:1'), "
               "(2, 4, 'plain-web', 'pub:app:2'), (1, 2, 'res-deb', 'images:debian/13'), "
               "(1, 3, 'res2-old', 'corp:app:1')"));
  // Builds the expected references answer; the doubled braces are literal braces for fmt.
  auto refs = [](int id, const std::string& name, const std::string& containers, int count) {
    return fmt::format(R"(200 {{"data":{{"registry_id":{},"name":"{}","containers":{},"count":{}}}}})", id, name,
                       containers, count);
  };
  // res sees corp with null containers and count 0, because corp's only referencing container
  // belongs to res2. res2 gets 403 for corp because the registry is res's.
  struct Case {
    std::string user, path, want;
  } cases[] = {
      {"root", "/container-registries/7/references", refs(7, "pub", R"(["res-web","res2-web","plain-web"])", 3)},
      {"res", "/container-registries/7/references", refs(7, "pub", R"(["res-web"])", 1)},
      {"res2", "/container-registries/7/references", refs(7, "pub", R"(["res2-web"])", 1)},
      {"plain", "/container-registries/7/references",
       Err(403, "forbidden", "Only admins and resellers can manage image registries")},
      {"", "/container-registries/7/references", Err(401, "unauthorized", "Authentication required")},
      {"root", "/container-registries/8/references", refs(8, "corp", R"(["res2-old"])", 1)},
      {"res", "/container-registries/8/references", refs(8, "corp", "null", 0)},
      {"res2", "/container-registries/8/references", Err(403, "forbidden", "registry belongs to a different reseller")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " as " + c.user);
    EXPECT_EQ(Text(Do("GET", c.path, c.user)), c.want);
  }
}

// A registry still in use is kept, and the refusal names only the
// remover's own containers: res2's container that names res's registry
// stays unnamed to res, while an administrator sees it.
TEST_F(ContainerImageRoutesTest, InUseRefusalNamesOnlyTheRemoversContainers) {
  // Registry 8 is res's and is referenced by one container of res and one of res2.
  ASSERT_TRUE(
      db::Exec("INSERT INTO image_registries (id, reseller_id, name, url) VALUES (8, 2, 'corp', 'https://corp.example')"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO containers (node_id, user_id, name, image) VALUES "
               "(1, 2, 'res-app', 'corp:app:2'), (1, 3, 'res2-old', 'corp:app:1')"));
  // Builds the expected 409 text around a JSON list of container names.
  auto in_use = [](const std::string& names) {
    return fmt::format(
        R"(409 {{"error":{{"code":"registry_in_use","message":"registry is still referenced by one or more containers","details":{{"containers":{}}}}}}})",
        names);
  };
  // res is told only of its own res-app, not of res2's res2-old.
  EXPECT_EQ(Text(Do("DELETE", "/container-registries/8", "res")), in_use(R"(["res-app"])"));
  // The administrator's refusal names both containers.
  EXPECT_EQ(Text(Do("DELETE", "/container-registries/8", "root")), in_use(R"(["res-app","res2-old"])"));
}

}  // namespace
}  // namespace apiv1
