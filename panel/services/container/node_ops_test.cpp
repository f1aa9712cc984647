// The image, pool, volume and registry operations against a fake node: real
// sshd, the pool's own links, and the container manager's stand-in, whose
// recorded calls and kept state show what each action asked of the node.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/container/imagespec.h"
#include "panel/services/container/node.h"
#include "panel/services/container/registries.h"
#include "panel/services/container/volumes.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/incusapi/incusapi.h"
#include "panel/services/node/incusauth/incusauth.h"
#include "panel/services/node/ssh/sshpool.h"
#include "panel/services/node_command.h"
#include "panel/services/secrets.h"
#include "pkg/base/file.h"
#include "tests/harness/incus_proxy.h"
#include "tests/harness/test_node.h"

namespace container {
namespace {

using Args = std::vector<std::string>;

// The whole suite shares one database install and one node. The node is inserted as id 1 with
// hostname "n1" and its encrypted private key, so calls for "n1" go through the real connection
// pool. Node state and the call log persist across tests, so each test marks the log or writes the
// state it relies on.
class NodeOpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    install_ = new dbupdate::testing::Install("domain = panel.test\n");
    install_->Start();
    // If the install failed to start, the node is not started and the row is not inserted.
    if (HasFatalFailure()) return;
    node_ = new harness::TestNode({.own_network = true});
    ASSERT_TRUE(node_->Start()) << node_->LogText();
    auto sealed = services::Encrypt(node_->PrivateKeyPEM());
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (id, hostname, ip_address_public, ssh_user, ssh_port, ssh_privatekey) "
                         "VALUES (1, 'n1', ?, ?, ?, ?)",
                         node_->Address(), node_->User(), node_->Port(), *sealed));
  }
  static void TearDownTestSuite() {
    // The pooled link is stopped before the node is deleted, so no connection outlives its server.
    sshpool::GetPool().StopConnection("n1");
    delete node_;
    delete install_;
  }
  void SetUp() override {
    // Clearing the configuration each time keeps a switch such as incusd_enabled, set by one test,
    // out of the next.
    config::Shared().Clear();
    // The stand-in is first on the node's PATH, not at the tool's usual path.
    ASSERT_TRUE(config::Shared().Set("incus_path", "incus"));
    ForgetProtocolAnswers();
  }

  // The incus calls made since the test began.
  std::vector<harness::TestNode::Call> IncusCalls() {
    auto all = node_->Calls("incus");
    // Calls before the mark are dropped. The min keeps a log shorter than seen_ from moving the
    // start past the end, which would make an empty list.
    return std::vector<harness::TestNode::Call>(all.begin() + std::min(all.size(), seen_), all.end());
  }
  void Mark() { seen_ = node_->Calls("incus").size(); }
  std::string State(const std::string& rel) {
    // A missing file reads as "", which is how the tests check that removed state is gone.
    auto t = base::ReadFile(node_->StateDir() + "/incus/" + rel);
    return t ? *t : std::string();
  }
  void WriteState(const std::string& rel, const std::string& text) {
    // The directory is created first because a test may write state before any command has made
    // it.
    std::filesystem::create_directories(node_->StateDir() + "/incus");
    ASSERT_TRUE(base::WriteFileAtomic(node_->StateDir() + "/incus/" + rel, text, 0644));
  }

  static inline dbupdate::testing::Install* install_ = nullptr;
  static inline harness::TestNode* node_ = nullptr;
  size_t seen_ = 0;
};

// With incusd off, listing runs the command line. The node has no docker remote, so "web" is not
// docker and no whole-remote entry is added, giving exactly two entries.
TEST_F(NodeOpsTest, ImageListingAndChecksAskTheNode) {
  Mark();
  ASSERT_NO_FATAL_FAILURE(
      WriteState("images.json", R"([{"fingerprint":"f1","aliases":[{"name":"docker:nginx"},{"name":"web"}]}])"));
  auto images = ListAvailableImages("n1");
  ASSERT_TRUE(images) << images.error().message();
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0].full_spec, "docker:nginx");
  EXPECT_TRUE((*images)[0].is_docker);
  EXPECT_FALSE((*images)[1].is_docker) << "the node has no docker remote";

  EXPECT_TRUE(ValidateImageSpec("n1", "docker:nginx"));
  auto missing = ValidateImageSpec("n1", "images:debian/13");
  ASSERT_FALSE(missing);
  // The expected text puts the command and spec before RunIncusImageInfo's non-zero-exit error.
  EXPECT_EQ(missing.error().message(), "incus image info images:debian/13: SSH error: exit code: 1");

  auto pools = GetStoragePools("n1");
  ASSERT_TRUE(pools) << pools.error().message();
  EXPECT_EQ(*pools, (Args{"default", "tavrinx-pool"}));

  std::vector<Args> args;
  for (const auto& c : IncusCalls()) args.push_back(c.args);
  // The exact sequence shows one listing made both listing calls, and each validation made a
  // single image info call.
  EXPECT_EQ(args, (std::vector<Args>{{"remote", "list", "--format=json"},
                                     {"image", "list", "--format=json"},
                                     {"image", "info", "--", "docker:nginx"},
                                     {"image", "info", "--", "images:debian/13"},
                                     {"storage", "list", "--format=json"}}));
}

// Without a pool argument the calls use the pool named in the expected state. The device is named
// "vol-" plus the spec's name, and the size 1048576 bytes goes to create as "size=1048576".
TEST_F(NodeOpsTest, VolumeLifeOnTheNode) {
  Mark();
  VolumeSpec spec{"data", "/var/lib/data", 1048576, "manual"};
  ASSERT_TRUE(AttachVolume("n1", "web", "web-data", spec));
  EXPECT_EQ(State("volumes/tavrinx-pool/web-data"), R"({"size": "1048576", "type": "filesystem"})");
  EXPECT_EQ(State("devices/web/vol-data"),
            R"({"type": "disk", "pool": "tavrinx-pool", "source": "web-data", "path": "/var/lib/data", "shift": "true"})");

  // The tool refuses an existing volume with status 1, which is a failure.
  auto again = AttachVolume("n1", "web", "web-data", spec);
  ASSERT_FALSE(again);
  // The call list below shows this failed attach stopped after create; no second device add was
  // issued.
  EXPECT_EQ(again.error().message(), "incus storage volume create web-data: SSH error: exit code: 1");

  ASSERT_TRUE(ResizeVolume("n1", "web", "web-data", 2097152, spec));
  EXPECT_EQ(State("volumes/tavrinx-pool/web-data"), R"({"size": "2097152", "type": "filesystem"})");

  // Passing false for purge removes the device but keeps the volume. The later call with true also
  // deletes the volume.
  ASSERT_TRUE(DetachVolume("n1", "web", "web-data", false, spec));
  EXPECT_EQ(State("devices/web/vol-data"), "");
  EXPECT_NE(State("volumes/tavrinx-pool/web-data"), "") << "kept without purge";
  // A size of 0 puts no "size=" argument on the create command, as the recorded calls show.
  ASSERT_TRUE(AttachVolume("n1", "web", "web-cache", {"cache", "/cache", 0, ""}, "default"));
  auto purge = DetachVolume("n1", "web", "web-cache", true, {"cache", "/cache", 0, ""}, "default");
  ASSERT_TRUE(purge) << purge.error().message();
  EXPECT_EQ(State("volumes/default/web-cache"), "");

  std::vector<Args> args;
  for (const auto& c : IncusCalls()) args.push_back(c.args);
  EXPECT_EQ(args,
            (std::vector<Args>{
                {"storage", "volume", "create", "--type", "filesystem", "--", "tavrinx-pool", "web-data",
                 "size=1048576"},
                {"config", "device", "add", "--", "web", "vol-data", "disk", "pool=tavrinx-pool", "source=web-data",
                 "path=/var/lib/data", "shift=true"},
                {"storage", "volume", "create", "--type", "filesystem", "--", "tavrinx-pool", "web-data",
                 "size=1048576"},
                {"storage", "volume", "set", "--", "tavrinx-pool", "web-data", "size", "2097152"},
                {"config", "device", "remove", "--", "web", "vol-data"},
                {"storage", "volume", "create", "--type", "filesystem", "--", "default", "web-cache"},
                {"config", "device", "add", "--", "web", "vol-cache", "disk", "pool=default", "source=web-cache",
                 "path=/cache", "shift=true"},
                {"config", "device", "remove", "--", "web", "vol-cache"},
                {"storage", "volume", "delete", "--", "default", "web-cache"},
            }));
}

// The password contains a space, a quote and "$(id)", so passing through a shell argument would
// split or expand it. The test checks that it travels only on standard input.
TEST_F(NodeOpsTest, RegistryPasswordReachesTheNodeOnlyOnStandardInput) {
  // A remote of the same name that an earlier, removed registry left behind
  // (another address, another login) is replaced, not adopted.
  ASSERT_NO_FATAL_FAILURE(WriteState(
      "remotes.json", R"({"images":{"Addr":"https://images.example","Protocol":"simplestreams","Public":true},)"
                      R"("team-reg":{"Addr":"https://old.example","Protocol":"oci","auth.username":"them",)"
                      R"("password":"their-secret"}})"));
  Mark();
  const std::string password = "s3 cr'et $(id)";
  // The registry's kind "docker" must come out as protocol oci. The stale remote of the same name
  // must be removed before the new one is added.
  auto reg = AddRegistry(std::nullopt, {"team-reg", "https://reg.example:5000", "docker", "puller", password, true});
  ASSERT_TRUE(reg) << reg.error().message();

  // A step that failed on the node leaves something missing here: each
  // look is checked before it is used, so the test fails instead of throwing.
  boost::system::error_code ec;
  boost::json::value remotes = boost::json::parse(State("remotes.json"), ec);
  ASSERT_FALSE(ec) << State("remotes.json");
  ASSERT_TRUE(remotes.is_object()) << remotes;
  auto* found = remotes.as_object().if_contains("team-reg");
  ASSERT_TRUE(found && found->is_object()) << remotes;
  auto text = [&](std::string_view key) -> std::string {
    auto* v = found->as_object().if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : "(missing)";
  };
  EXPECT_EQ(text("Addr"), "https://reg.example:5000");
  EXPECT_EQ(text("Protocol"), "oci") << "the node's tool names docker-style registries oci";
  auto* accept = found->as_object().if_contains("AcceptCertificate");
  EXPECT_TRUE(accept && accept->is_bool() && accept->as_bool()) << remotes;
  EXPECT_EQ(text("auth.username"), "puller");
  EXPECT_EQ(text("password"), password);

  EXPECT_TRUE(remotes.as_object().contains("images"));

  auto calls = IncusCalls();
  // There are six calls: a help probe, the remote list, removal of the stale remote, the add, one
  // call left unchecked, and the password set. "password=-" takes the value from standard input.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].args, (Args{"remote", "add", "--help"}));
  EXPECT_EQ(calls[1].args, (Args{"remote", "list", "--format=json"}));
  EXPECT_EQ(calls[2].args, (Args{"remote", "remove", "--", "team-reg"}));
  EXPECT_EQ(calls[3].args, (Args{"remote", "add", "--protocol=oci", "--accept-certificate", "--", "team-reg",
                                 "https://reg.example:5000"}));
  EXPECT_EQ(calls[5].args, (Args{"remote", "set", "--", "team-reg", "password=-"}));
  EXPECT_EQ(calls[5].stdin_text, password);
  // No argument of any call may contain the start of the password.
  for (const auto& c : calls)
    for (const auto& a : c.args) EXPECT_EQ(a.find("s3 cr"), std::string::npos);

  Mark();
  // Removing the registry issues a single "remote remove" and leaves the other remotes in place.
  ASSERT_TRUE(RemoveRegistry(reg->ID, std::nullopt, false));
  boost::json::value after = boost::json::parse(State("remotes.json"), ec);
  ASSERT_FALSE(ec) << State("remotes.json");
  ASSERT_TRUE(after.is_object()) << after;
  EXPECT_FALSE(after.as_object().contains("team-reg"));
  auto removed = IncusCalls();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].args, (Args{"remote", "remove", "--", "team-reg"}));
}

// A command given input may end before it reads it all (the registry's
// password also goes to commands that take none). More than the channel's
// window is sent, so the command has surely ended while the write waits:
// its own status and output are the answer, never the write's failure.
TEST_F(NodeOpsTest, CommandThatEndsBeforeItsInputGivesItsOwnResult) {
  struct Case {
    std::string command, status;
    std::vector<std::string> out, err;
  } cases[] = {
      {"printf 'said\\n'; exit 0", "", {"said"}, {}},
      {"printf 'refused\\n' >&2; exit 3", "exit code: 3", {}, {"refused"}},
  };
  for (const auto& c : cases) {
    // 8 << 20 is 8 MiB of input, enough that the command has exited while the write is still
    // blocked.
    auto r = services::Nodes().RunWithInput("n1", c.command, std::string(8 << 20, 'q'));
    ASSERT_TRUE(r) << c.command << ": " << r.error().message();
    EXPECT_EQ(r->Status, c.status) << c.command;
    EXPECT_EQ(r->StdOut, c.out) << c.command;
    EXPECT_EQ(r->StdErr, c.err) << c.command;
  }
}

// The proxy road: the proxy stand-in answers the listings, reached directly
// from the test (the tunnel through the node is the proxy client's own
// business and tested with it).
TEST_F(NodeOpsTest, ProxyRoadListsWithoutTheCommandLine) {
  // EnsureForNode supplies the certificate pair. The proxy presents the server pair and accepts
  // the client certificate.
  auto ensured = incusauth::EnsureForNode("n1");
  ASSERT_TRUE(ensured) << ensured.error().message();
  const auto& pair = ensured->pair;
  // mkdtemp replaces the XXXXXX in place; the directory is removed once the calls are done.
  char tmpl[] = "/tmp/moxel-proxy.XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  harness::IncusProxy proxy(tmpl, {.server_cert_pem = pair.ServerCertPEM,
                                   .server_key_pem = pair.ServerKeyPEM,
                                   .client_cert_pem = pair.ClientCertPEM});
  ASSERT_TRUE(proxy.Start());
  ASSERT_TRUE(proxy.Write("images", R"([{"aliases":[{"name":"docker:nginx"},{"name":"web"}]},{"aliases":[]}])"));
  ASSERT_TRUE(proxy.Write("storage_pools", R"(["default","fast ssd"])"));

  // Both hooks are saved and restored before any assertion on the results, so a failed check
  // cannot leave them swapped for later tests.
  auto saved_dial = incusapi::DialNode;
  auto saved_client = ProxyClientForNode;
  incusapi::DialNode = [](const std::string&, const std::string& address) -> base::Result<int> {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return base::Fail("connect {}", address);
    }
    return fd;
  };
  // The lambda captures proxy by reference, so it is valid only while proxy is in scope. It is
  // restored before the test ends.
  ProxyClientForNode = [&](const std::string& host) {
    incusapi::ClientOptions o;
    o.address = proxy.Address();
    return incusapi::NewClientForNode(host, o);
  };
  ASSERT_TRUE(config::Shared().Set("incusd_enabled", "true"));
  // A docker remote exists on the node. The API road never reads the remotes, so "web" stays
  // non-docker and no whole-remote entry appears.
  ASSERT_NO_FATAL_FAILURE(WriteState("remotes.json", R"({"docker":{"Addr":"https://hub"}})"));
  Mark();

  // The relays run only around the two listing calls.
  incusapi::GetRelays().Start();
  auto images = ListAvailableImages("n1");
  auto pools = GetStoragePools("n1");
  incusapi::GetRelays().Stop();
  incusapi::DialNode = saved_dial;
  ProxyClientForNode = saved_client;
  std::filesystem::remove_all(tmpl);

  ASSERT_TRUE(images) << images.error().message();
  ASSERT_EQ(images->size(), 2u) << "no entry for the whole docker remote on this road";
  EXPECT_EQ((*images)[0].remote, "docker");
  EXPECT_TRUE((*images)[0].is_docker);
  EXPECT_EQ((*images)[1].alias, "web");
  EXPECT_FALSE((*images)[1].is_docker);
  ASSERT_TRUE(pools) << pools.error().message();
  EXPECT_EQ(*pools, (Args{"default", "fast ssd"}));
  // No command reached the node's tool, so both listings came from the API road.
  EXPECT_TRUE(IncusCalls().empty());
}

}  // namespace
}  // namespace container
