// The volume routes of a container through the real router and server on
// loopback, the node's commands answered by a recorder: access, the error
// envelopes, the commands asked of the node and the rows kept in step.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/container_fixture_test.h"
#include "panel/services/fake_nodes_test.h"

namespace apiv1 {
namespace {

// Each test starts with container 10 "web", owned by user 4 on node 1 in pool "fast". It has one
// volume "data" at /srv/data, whose node volume is web-data, with size 1000, source manual and
// created_at 5.
class ContainerVolumeRoutesTest : public testing::ContainerRouteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpAccounts());
    ASSERT_TRUE(db::Exec(
        "INSERT INTO containers (container_id, node_id, user_id, name, status, storage_pool) VALUES "
        "(10, 1, 4, 'web', 'running', 'fast')"));
    ASSERT_TRUE(db::Exec(
        "INSERT INTO container_volumes (container_id, name, container_path, incus_volume, size_bytes, source, "
        "created_at) VALUES (10, 'data', '/srv/data', 'web-data', 1000, 'manual', 5)"));
    StartPanel();
  }
  // Gives the volume rows sorted by name as "name,path,node volume,size,source,created", joined by
  // ";". A created_at of 5 prints as "5" and any other value as "now". This shows whether a row
  // kept its seeded time without comparing against the clock.
  std::string Volumes() {
    auto rows = db::Query(
        "SELECT name, container_path, incus_volume, size_bytes, source, created_at FROM container_volumes "
        "ORDER BY name");
    std::string out;
    for (auto& r : rows->rows)
      out += fmt::format("{}{},{},{},{},{},{}", out.empty() ? "" : ";", r[0].Text(), r[1].Text(), r[2].Text(),
                         r[3].Int(), r[4].Text(), r[5].Int() == 5 ? "5" : "now");
    return out;
  }

  // Records each command the routes send to a node. It answers those matching a pattern given to
  // On with the exit status and output set there.
  services::testing::FakeNodes node_;
};

const std::string kVols = "/containers/10/volumes";

// Each case is a request with a user and form body, and the wanted status plus envelope. Some
// refusals come from access, some from the list check that runs before access, and some from the
// size rules.
TEST_F(ContainerVolumeRoutesTest, Access) {
  struct Case {
    std::string method, path, user, body, want;
  } cases[] = {
      {"GET", kVols, "plain", "",
       R"(200 {"data":{"container_id":10,"volumes":[{"name":"data","container_path":"/srv/data",)"
       R"("size_bytes":1000,"source":"manual","created_at":5}]}})"},
      {"GET", kVols, "other", "", Err(403, "forbidden", "Not your container")},
      {"GET", kVols, "res", "", Err(403, "forbidden", "Not your container")},
      {"GET", kVols, "", "", Err(401, "unauthorized", "Authentication required")},
      {"GET", "/containers/99/volumes", "root", "", Err(404, "not_found", "container not found")},
      {"PUT", kVols + "/data", "other", "size_bytes=2000", Err(403, "forbidden", "Not your container")},
      {"DELETE", kVols + "/data", "res2", "", Err(403, "forbidden", "Not your container")},
      {"POST", kVols, "other", R"(volumes=[{"name":"x","container_path":"/x"}])",
       Err(403, "forbidden", "Not your container")},
      // The list is read before access: a malformed one is a 400 for anyone.
      {"POST", kVols, "other", "", Err(400, "volumes_required", "volumes is required")},
      {"POST", kVols, "plain", "volumes=[]", Err(400, "volumes_required", "at least one volume is required")},
      {"POST", kVols, "plain", "volumes=null", Err(400, "volumes_required", "at least one volume is required")},
      {"POST", kVols, "plain", "volumes={}", Err(400, "invalid_volumes", "volumes must be a JSON array")},
      {"PUT", kVols + "/nope", "plain", "size_bytes=5", Err(404, "not_found", "volume not found")},
      {"PUT", kVols + "/data", "plain", "size_bytes=-1",
       Err(400, "invalid_size_bytes", "size_bytes must be a non-negative integer")},
      {"PUT", kVols + "/data", "plain", "size_bytes=999",
       Err(400, "resize_down_not_supported",
           "shrinking a volume is not supported (filesystem shrink is not implemented)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " as " + c.user + " " + c.body);
    EXPECT_EQ(Text(Do(c.method, c.path, c.user, Form(c.body))), c.want);
  }
  // None of these refused or malformed requests may reach the node.
  EXPECT_TRUE(node_.Commands().empty());
}

// The node fails only the command naming bad--ct10. The other two entries still succeed, and the
// response keeps the order of the request.
TEST_F(ContainerVolumeRoutesTest, AttachEachVolumeAndKeepTheRows) {
  node_.On("bad--ct10", 1, "", "Error: no space left");
  auto r = Do("POST", kVols, "plain",
              Form(R"(volumes=[{"name":"data","container_path":"/var/lib/data","size_bytes":5000},)"
                   R"({"name":"bad","container_path":"/bad"},{"name":"cache","container_path":"/cache"}])"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The failed entry's err carries the exit status, not the node's standard-error text.
  EXPECT_EQ(boost::json::parse(r.body).at("data"),
            boost::json::parse(R"({"container_id":10,"results":[{"name":"data","ok":true},)"
                               R"({"name":"bad","ok":false,"err":"incus storage volume create bad--ct10: SSH error: )"
                               R"(exit code: 1"},{"name":"cache","ok":true}]})"));
  // The existing "data" row takes the new path and size but keeps web-data and created_at 5. The
  // new "cache" row gets the default size, the "manual" source and the node name cache--ct10.
  EXPECT_EQ(Volumes(), "cache,/cache,cache--ct10,10737418240,manual,now;data,/var/lib/data,web-data,5000,manual,5")
      << "an attached name takes the new values and keeps its creation time and its node's name";
  auto sent = node_.Commands();
  // The create command must use the container's storage_pool column, "fast".
  EXPECT_NE(std::find(sent.begin(), sent.end(),
                      "/usr/bin/incus storage volume create --type filesystem -- fast cache--ct10 size=10737418240"),
            sent.end())
      << "the container's own pool";
}

// Sending the stored size gives a 200 with no node command. A new size and path are then sent in
// one request.
TEST_F(ContainerVolumeRoutesTest, UpdateGrowsAndMovesOnTheNode) {
  EXPECT_EQ(Text(Do("PUT", kVols + "/data", "plain", Form("size_bytes=1000"))),
            R"(200 {"data":{"container_id":10,"name":"data","container_path":"/srv/data","size_bytes":1000}})");
  EXPECT_TRUE(node_.Commands().empty()) << "the same size asks nothing of the node";

  EXPECT_EQ(Text(Do("PUT", kVols + "/data", "plain", Form("size_bytes=4000&container_path=/opt/data"))),
            R"(200 {"data":{"container_id":10,"name":"data","container_path":"/opt/data","size_bytes":4000}})");
  // The resize goes before the device path change, and both name the node volume or device, not
  // the row.
  EXPECT_EQ(node_.Commands(),
            (std::vector<std::string>{"/usr/bin/incus storage volume set -- fast web-data size 4000",
                                      "/usr/bin/incus config device set -- web vol-data path=/opt/data"}));
  EXPECT_EQ(Volumes(), "data,/opt/data,web-data,4000,manual,5");

  // The node refuses the move: the row keeps the path the container uses.
  node_.On("config device set", 1, "", "Error: Device doesn't exist");
  // With the device change refused, the response is 502 and the row keeps /opt/data and 4000 from
  // the previous request.
  EXPECT_EQ(Text(Do("PUT", kVols + "/data", "root", Form("container_path=/elsewhere"))),
            Err(502, "path_change_failed", "incus config device set vol-data: SSH error: exit code: 1"));
  EXPECT_EQ(Volumes(), "data,/opt/data,web-data,4000,manual,5");
  // A relative path is a 400. Only the code's prefix is compared.
  EXPECT_EQ(Text(Do("PUT", kVols + "/data", "root", Form("container_path=relative"))).substr(0, 30),
            "400 {\"error\":{\"code\":\"invalid_");
}

// A "busy" row is added beside "data" for the in-use case.
TEST_F(ContainerVolumeRoutesTest, Detach) {
  // A failure the node words on standard error (status 0) keeps its text.
  node_.On("device remove -- web vol-busy", 0, "", "Error: volume is still in use");
  ASSERT_TRUE(db::Exec(
      "INSERT INTO container_volumes (container_id, name, container_path, incus_volume) VALUES "
      "(10, 'busy', '/b', 'web-busy')"));
  // An exit status of 0 with an in-use complaint on standard error becomes a 409.
  EXPECT_EQ(Text(Do("DELETE", kVols + "/busy", "plain")).substr(0, 43),
            "409 {\"error\":{\"code\":\"volume_in_use\",\"messa");
  // purge=1 is not "true", so data is detached without purging and purged reads false.
  EXPECT_EQ(Text(Do("DELETE", kVols + "/data?purge=1", "plain")),
            R"(200 {"data":{"container_id":10,"name":"data","purged":false}})");
  for (const auto& c : node_.Commands()) EXPECT_EQ(c.find("storage volume delete"), std::string::npos) << c;
  // Only "busy" is left. Its size, source and created_at are whatever the table fills in for the
  // columns the insert omitted.
  EXPECT_EQ(Volumes(), "busy,/b,web-busy,0,manual,now");
}

// Only the node's complaint that the volume is held decides 409; the same
// words on a failed exit, or a complaint of another kind, are a failed
// detach. Either way the row stays.
TEST_F(ContainerVolumeRoutesTest, DetachAnswersInUseOnlyForTheNodesInUseComplaint) {
  // Each case gets its own volume name, so each On pattern matches only its own detach.
  struct Case {
    std::string volume;
    int exit;
    std::string err, want;
  } cases[] = {
      {"held", 0, "Error: Storage volume is still in use",
       R"(409 {"error":{"code":"volume_in_use","message":"incus config device remove vol-held: Error: Storage volume is still in use"}})"},
      {"used", 0, "Error: volume in use by instance \"api\"",
       R"(409 {"error":{"code":"volume_in_use","message":"incus config device remove vol-used: Error: volume in use by instance \"api\""}})"},
      {"locked", 0, "Error: volume is locked",
       R"(502 {"error":{"code":"detach_failed","message":"incus config device remove vol-locked: Error: volume is locked"}})"},
      {"exited", 1, "Error: Storage volume is still in use",
       R"(502 {"error":{"code":"detach_failed","message":"incus config device remove vol-exited: SSH error: exit code: 1"}})"},
  };
  for (const auto& c : cases) {
    // A non-zero exit turns the reply into the generic SSH exit error, which hides the in-use
    // words.
    node_.On("device remove -- web vol-" + c.volume, c.exit, "", c.err);
    ASSERT_TRUE(db::Exec(
        "INSERT INTO container_volumes (container_id, name, container_path, incus_volume) VALUES (10, ?, '/v', ?)",
        c.volume, "web-" + c.volume));
    EXPECT_EQ(Text(Do("DELETE", kVols + "/" + c.volume, "plain")), c.want) << c.volume;
    // The row must survive every one of these failed detaches.
    auto kept = db::Get<int64_t>("SELECT COUNT(*) FROM container_volumes WHERE name = ?", c.volume);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, 1) << c.volume;
  }
}

// Under the older naming, plain's "web" with volume "c-d" and res's "web-c"
// with volume "d" were both given the node's volume web-c-d. Neither may
// now attach, grow or delete it as its own; taking its device off one of
// them harms no one.
TEST_F(ContainerVolumeRoutesTest, AVolumeTwoContainersShareIsNeitherOnesAlone) {
  // Container 12 "web-c" belongs to user 2. Both rows below point at the same node volume,
  // web-c-d.
  ASSERT_TRUE(db::Exec(
      "INSERT INTO containers (container_id, node_id, user_id, name, status) VALUES (12, 1, 2, 'web-c', 'running')"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO container_volumes (container_id, name, container_path, incus_volume, size_bytes) VALUES "
               "(10, 'c-d', '/c', 'web-c-d', 1000), (12, 'd', '/d', 'web-c-d', 1000)"));
  const std::string shared = "volume web-c-d on the node is another container's too";
  // Attaching c-d is refused inside the per-entry results with the shared message, while the
  // overall status stays 200.
  EXPECT_EQ(
      boost::json::parse(Do("POST", kVols, "plain", Form(R"(volumes=[{"name":"c-d","container_path":"/c"}])")).body)
          .at("data"),
      boost::json::parse(R"({"container_id":10,"results":[{"name":"c-d","ok":false,"err":")" + shared + R"("}]})"));
  // Growing and purging the shared volume are both 409, even for root, and none of the three
  // requests reaches the node.
  EXPECT_EQ(Text(Do("PUT", kVols + "/c-d", "plain", Form("size_bytes=2000"))), Err(409, "volume_shared", shared));
  EXPECT_EQ(Text(Do("DELETE", kVols + "/c-d?purge=true", "root")), Err(409, "volume_shared", shared));
  EXPECT_TRUE(node_.Commands().empty());

  // A plain detach only removes the device from "web". It sends one command and deletes only
  // container 10's row.
  EXPECT_EQ(Text(Do("DELETE", kVols + "/c-d", "plain")),
            R"(200 {"data":{"container_id":10,"name":"c-d","purged":false}})");
  EXPECT_EQ(node_.Commands(), (std::vector<std::string>{"/usr/bin/incus config device remove -- web vol-c-d"}));
  auto kept = db::Get<int64_t>("SELECT COUNT(*) FROM container_volumes WHERE incus_volume = 'web-c-d'");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 1) << "res's row stays";
}

}  // namespace
}  // namespace apiv1
