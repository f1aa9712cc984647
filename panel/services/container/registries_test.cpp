/*
 * Tests the registry service against a test database install and a FakeNodes that records each SSH
 * command with its standard input and answers scripted commands. The fixture adds users 2, 3 and
 * 4, nodes n1 to n3 and two containers, so the nodes a registry reaches follow from who owns
 * containers where. Tests check validation messages and the exact incus command lines in order.
 * They also check that the password stays out of commands and logs, that listing and reading
 * follow reseller scope, and that removal keeps the in-use rule.
 */
#include "panel/services/container/registries.h"

#include <gtest/gtest.h>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/fake_nodes_test.h"
#include "panel/services/secrets.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace container {
namespace {

// Accounts 2 and 3 are resellers; node n1 holds a container of 2 and n2 one
// of 3; n3 holds none.
class RegistryTest : public ::testing::Test {
 protected:
  // Account 4 owns no container, so a registry of 4 reaches no node.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(install_.Start());
    ASSERT_TRUE(db::Exec("INSERT INTO users (id, username) VALUES (2, 'r2'), (3, 'r3'), (4, 'c4')"));
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (id, hostname) VALUES (1, 'n1'), (2, 'n2'), (3, 'n3')"));
    ASSERT_TRUE(db::Exec("INSERT INTO containers (node_id, user_id, name, image) VALUES "
                         "(1, 2, 'web', 'images:debian/13'), (2, 3, 'api', 'images:debian/13')"));
    // The protocol cache is process-wide; clearing it keeps one test's probe answer out of the
    // next.
    ForgetProtocolAnswers();
    // An empty remote list means no same-named remote is found, so pushes remove nothing first.
    node.On("remote list", 0, "{}");
  }
  // Turns off log capture that a test may have switched on.
  void TearDown() override { base::CaptureLog(false); }

  dbupdate::testing::Install install_;
  services::testing::FakeNodes node;
};

TEST_F(RegistryTest, ValidationOrderAndMessages) {
  struct Case {
    NewRegistry in;
    std::string error;
  };
  // Each input is valid up to the check it targets, so the cases also pin the order of checks. The
  // accented name fails on its two-byte character, which is reported whole, and "OCI" fails
  // because protocol matching is case-sensitive.
  const Case cases[] = {
      {{" ", "https://r", "", "", ""}, "registry name is required"},
      {{"r", " ", "", "", ""}, "registry url is required"},
      {{"my reg", "https://r", "", "", ""}, "registry name \"my reg\" contains illegal character ' '"},
      {{"r\xc3\xa9g", "https://r", "", "", ""}, "registry name \"r\xc3\xa9g\" contains illegal character '\xc3\xa9'"},
      {{"-rm", "https://r", "", "", ""}, "registry name \"-rm\" cannot start with \"-\""},
      // A node's own remotes are every container's: no tenant may take one.
      {{"images", "https://r", "", "", ""}, "registry name \"images\" is reserved"},
      {{"docker", "https://r", "", "", ""}, "registry name \"docker\" is reserved"},
      {{"local", "https://r", "", "", ""}, "registry name \"local\" is reserved"},
      {{"r", "https://r", "OCI", "", ""}, "unsupported protocol \"OCI\" (expected docker or oci)"},
      {{"r", "https://r", "", "", "secret"}, "password is set but username is empty (basic auth requires both)"},
  };
  for (const auto& c : cases) {
    auto r = ValidateRegistry(c.in);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Letters, digits, "_" and "." are all accepted, and a username without a password is accepted
  // too.
  EXPECT_TRUE(ValidateRegistry({"my_reg.1", "https://r", "oci", "u", "p"}));
  EXPECT_TRUE(ValidateRegistry({"r", "https://r", "docker", "u", ""}));
}

TEST_F(RegistryTest, AddingStoresTheSealedPasswordAndPushesToEveryNodeForAGlobalRegistry) {
  // The help lists oci, so the docker registry is added with --protocol=oci.
  node.On("remote add --help", 0, "      --protocol   Server protocol (incus, oci or simplestreams)\n");
  // A global, insecure registry whose password holds a quote and a blank, so any leak through
  // shell quoting would show in the commands.
  auto reg = AddRegistry(std::nullopt, {"hub", "https://reg.example:5000", "docker", "bob", "pa'ss word", true});
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_FALSE(reg->ResellerID);
  EXPECT_GT(reg->CreatedAt, 1600000000);
  // The returned struct carries no cipher even though the row stores one.
  EXPECT_TRUE(reg->PasswordCipher.empty());

  auto stored = db::Get<std::string>("SELECT password_encrypted FROM image_registries WHERE id = ?", reg->ID);
  ASSERT_TRUE(stored);
  // The row holds the password sealed, and Decrypt gives the original back.
  EXPECT_NE(*stored, "pa'ss word");
  EXPECT_EQ(services::Decrypt(*stored), "pa'ss word");

  // Three nodes times three commands, in this order on each node: add, set username, set password.
  std::vector<std::string> want;
  for (int n = 1; n <= 3; ++n) {
    want.push_back("/usr/bin/incus remote add --protocol=oci --accept-certificate -- 'hub' 'https://reg.example:5000'");
    want.push_back("/usr/bin/incus remote set -- 'hub' auth.username='bob'");
    want.push_back("/usr/bin/incus remote set -- 'hub' password=-");
  }
  // Each of the three nodes is asked once which protocol name it uses; every
  // other command gets the password on its standard input and nowhere else.
  std::vector<std::string> got, inputs;
  // The probe and the remote list are skipped, so only the push steps are compared.
  for (const auto& call : node.Calls()) {
    if (call.command == "/usr/bin/incus remote add --help") continue;
    if (call.command == "/usr/bin/incus remote list --format=json") continue;
    got.push_back(call.command);
    inputs.push_back(call.input);
  }
  EXPECT_EQ(got, want);
  // Every push command, not only password=-, received the password as input.
  EXPECT_EQ(inputs, std::vector<std::string>(9, "pa'ss word"));
  // Neither the password nor its Base64 form appears in any command line.
  for (const auto& c : node.Commands()) {
    EXPECT_EQ(c.find("pa'ss"), std::string::npos) << c;
    EXPECT_EQ(c.find(base::Base64Encode("pa'ss word")), std::string::npos) << c;
  }
}

TEST_F(RegistryTest, ProtocolProbeIsAskedOncePerNode) {
  // Here the help comes on stderr and names docker.
  node.On("remote add --help", 0, "", "  --protocol  Server protocol (incus, docker or simplestreams)\n");
  models::ImageRegistry reg;
  reg.Name = "r";
  reg.URL = "https://r";
  reg.Protocol = "docker";
  // The second push uses the cached answer.
  ASSERT_TRUE(PushRegistryToNode("n1", "", reg));
  ASSERT_TRUE(PushRegistryToNode("n1", "", reg));
  auto sent = node.Commands();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "/usr/bin/incus remote add --help"), 1);
  // With no username and no password, the add is the last command.
  EXPECT_EQ(node.Commands().back(), "/usr/bin/incus remote add --protocol=docker -- 'r' 'https://r'");
}

TEST_F(RegistryTest, ProtocolOptionsAndCredentialSteps) {
  struct Case {
    std::string protocol, username, password;
    bool insecure;
    std::vector<std::string> commands;
  };
  // An empty protocol adds no --protocol, a username adds the auth.username step, a password adds
  // password=-, and insecure adds --accept-certificate.
  const Case cases[] = {
      {"", "", "", false, {"/usr/bin/incus remote add -- 'r' 'https://r'"}},
      {"oci", "u", "", false,
       {"/usr/bin/incus remote add --protocol=oci -- 'r' 'https://r'",
        "/usr/bin/incus remote set -- 'r' auth.username='u'"}},
      {"oci", "u", "s3", true,
       {"/usr/bin/incus remote add --protocol=oci --accept-certificate -- 'r' 'https://r'",
        "/usr/bin/incus remote set -- 'r' auth.username='u'", "/usr/bin/incus remote set -- 'r' password=-"}},
  };
  // Each case scripts its own FakeNodes with an empty remote list, and the list command comes
  // first in every expected sequence.
  for (auto c : cases) {
    services::testing::FakeNodes n;
    n.On("remote list", 0, "{}");
    c.commands.insert(c.commands.begin(), "/usr/bin/incus remote list --format=json");
    models::ImageRegistry reg;
    reg.Name = "r";
    reg.URL = "https://r";
    reg.Protocol = c.protocol;
    reg.Username = c.username;
    reg.Insecure = c.insecure;
    ASSERT_TRUE(PushRegistryToNode("n1", c.password, reg));
    EXPECT_EQ(n.Commands(), c.commands);
  }
}

TEST_F(RegistryTest, PushFailures) {
  models::ImageRegistry reg;
  reg.Name = "r";
  reg.URL = "https://r";
  reg.Username = "u";
  {
    // What a removed registry of the same name left on the node is replaced,
    // never adopted with its address and login.
    services::testing::FakeNodes n;
    // The node already has a remote named r, so it is removed before the add.
    n.On("remote list", 0, R"({"images":{},"r":{"Addr":"https://elsewhere"}})");
    ASSERT_TRUE(PushRegistryToNode("n1", "pw", reg));
    EXPECT_EQ(n.Commands(),
              (std::vector<std::string>{
                  "/usr/bin/incus remote list --format=json", "/usr/bin/incus remote remove -- 'r'",
                  "/usr/bin/incus remote add -- 'r' 'https://r'", "/usr/bin/incus remote set -- 'r' auth.username='u'",
                  "/usr/bin/incus remote set -- 'r' password=-"}));
  }
  {
    services::testing::FakeNodes n;
    n.On("remote list", 0, "{}");
    // Exit 0 with stderr starting "Error:" still fails because a password is given, and the
    // username step is never sent.
    n.On("remote add", 0, "", "Error: Remote r already exists\n");
    auto r = PushRegistryToNode("n1", "pw", reg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "incus remote add: Error: Remote r already exists");
    // Only the list and the add were sent.
    EXPECT_EQ(n.Commands().size(), 2u);
  }
  {
    services::testing::FakeNodes n;
    // A failing list stops the push before any change to the node.
    n.On("remote list", 1, "");
    auto r = PushRegistryToNode("n1", "pw", reg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "incus remote list: SSH error: exit code: 1");
  }
  {
    services::testing::FakeNodes n;
    n.On("remote list", 0, "{}");
    // A non-zero exit is reported as the SSH status, not as the stderr text.
    n.On("remote add", 1, "", "Error: Remote r already exists\n");
    auto r = PushRegistryToNode("n1", "pw", reg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "incus remote add: SSH error: exit code: 1");
  }
  {
    services::testing::FakeNodes n;
    n.On("remote list", 0, "{}");
    // Only the last step fails, and the error names that step.
    n.On("password=-", 0, "", "Error: bad password\n");
    auto r = PushRegistryToNode("n1", "pw", reg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "set password: Error: bad password");
  }
  {
    services::testing::FakeNodes n;
    n.On("remote list", 0, "{}");
    // Stderr that does not start with "Error:" is ignored.
    n.On("auth.username", 0, "", "Warning: whatever\n");
    EXPECT_TRUE(PushRegistryToNode("n1", "pw", reg));
  }
}

TEST_F(RegistryTest, AResellersRegistryGoesOnlyToNodesWithItsOwnContainers) {
  // Reseller 2 owns only web on n1, so only n1 is listed and added to; with no username or
  // password there are no set steps.
  auto reg = AddRegistry(2, {"mine", "https://mine", "oci", "", "", false});
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->ResellerID, 2);
  EXPECT_EQ(node.Commands(),
            (std::vector<std::string>{"/usr/bin/incus remote list --format=json",
                                      "/usr/bin/incus remote add --protocol=oci -- 'mine' 'https://mine'"}));

  services::testing::FakeNodes none;
  // Reseller 4 owns no containers, so the row is added and no command is sent.
  ASSERT_TRUE(AddRegistry(4, {"lonely", "https://l", "", "", "", false}));
  EXPECT_TRUE(none.Commands().empty());

  // Names are unique across owners, so reseller 3 cannot reuse reseller 2's name.
  auto dup = AddRegistry(3, {"mine", "https://other", "", "", "", false});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "image registry named \"mine\" already exists");
  EXPECT_TRUE(base::Is(dup.error(), ErrRegistryNameTaken));
  EXPECT_EQ(base::KindOf(dup.error()), base::Kind::kAlreadyExists);
}

TEST_F(RegistryTest, AFailedPushIsLoggedWithoutThePassword) {
  // Every add fails with exit 1, yet the addition succeeds and one line is logged, for n1, the
  // only node reached.
  node.On("remote add", 1, "", "");
  base::CaptureLog(true);
  auto reg = AddRegistry(2, {"mine", "https://mine", "oci", "u", "hunter2", false});
  ASSERT_TRUE(reg) << reg.error().message();
  auto log = base::CapturedLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("registry: push mine to n1 failed: incus remote add: SSH error: exit code: 1"),
            std::string::npos)
      << log[0];
  for (const auto& l : log) EXPECT_EQ(l.find("hunter2"), std::string::npos);
}

TEST_F(RegistryTest, ListingAndReadingFollowTheResellerScope) {
  // One global registry, plus one each for resellers 2 and 3.
  ASSERT_TRUE(AddRegistry(std::nullopt, {"zeta", "https://z", "", "", "", false}));
  ASSERT_TRUE(AddRegistry(2, {"alpha", "https://a", "", "", "", false}));
  auto other = AddRegistry(3, {"beta", "https://b", "", "", "", false});
  ASSERT_TRUE(other);

  auto all = ListRegistries(std::nullopt);
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& r : *all) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "zeta"}));

  // Reseller 2 sees its own registry and the global one, not reseller 3's.
  auto mine = ListRegistries(2);
  ASSERT_TRUE(mine);
  names.clear();
  for (const auto& r : *mine) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "zeta"}));

  // Reading another reseller's registry is refused, while its owner and an administrator can read
  // it.
  auto stranger = GetRegistry(other->ID, 2);
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().Is(ErrRegistryOtherReseller));
  EXPECT_TRUE(GetRegistry(other->ID, 3));
  EXPECT_TRUE(GetRegistry(other->ID, std::nullopt));
  // An unknown id gives not-found, even for an administrator.
  auto missing = GetRegistry(9999, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrRegistryNotFound));
}

TEST_F(RegistryTest, RemovalIsRefusedWhileContainersUseItUnlessForced) {
  auto reg = AddRegistry(std::nullopt, {"my_reg", "https://m", "", "", "", false});
  ASSERT_TRUE(reg);
  // Account 4's containers: app uses my_reg, lookalike matches only through the wildcard, and
  // other has a different name before the colon.
  ASSERT_TRUE(db::Exec("INSERT INTO containers (node_id, user_id, name, image) VALUES (1, 4, 'app', 'my_reg:team/app'), "
                       "(1, 4, 'lookalike', 'myXreg:team/app'), (1, 4, 'other', 'my_reg2:x')"));

  std::vector<std::string> users;
  // The administrator's refusal lists every account's containers.
  auto refused = RemoveRegistry(reg->ID, std::nullopt, false, &users);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrRegistryInUse));
  EXPECT_EQ(base::KindOf(refused.error()), base::Kind::kConflict);
  // The stored pattern's "_" matches any one character.
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"app", "lookalike"}));

  // A reseller cannot remove a global registry, even with force.
  auto reseller = RemoveRegistry(reg->ID, 2, true);
  ASSERT_FALSE(reseller);
  EXPECT_TRUE(reseller.error().Is(ErrRegistryOtherReseller));

  services::testing::FakeNodes n;
  // Removal fails on each node; the failures are logged and the removal still succeeds.
  n.On("remote remove", 1, "", "Error: not found\n");
  base::CaptureLog(true);
  ASSERT_TRUE(RemoveRegistry(reg->ID, std::nullopt, true));
  // A global registry is removed from all three nodes.
  EXPECT_EQ(n.Commands(), (std::vector<std::string>{"/usr/bin/incus remote remove -- 'my_reg'",
                                                    "/usr/bin/incus remote remove -- 'my_reg'",
                                                    "/usr/bin/incus remote remove -- 'my_reg'"}));
  EXPECT_EQ(base::CapturedLog().size(), 3u);
  // The row is gone.
  EXPECT_FALSE(GetRegistry(reg->ID, std::nullopt));
}

TEST_F(RegistryTest, AResellerRemovesItsOwnFromItsOwnNodes) {
  // Reseller 3's only container is api on n2.
  auto reg = AddRegistry(3, {"theirs", "https://t", "", "", "", false});
  ASSERT_TRUE(reg);
  services::testing::FakeNodes n;
  // No container uses the registry, so no force is needed, and only n2 is touched.
  ASSERT_TRUE(RemoveRegistry(reg->ID, 3, false));
  EXPECT_EQ(n.Commands(), (std::vector<std::string>{"/usr/bin/incus remote remove -- 'theirs'"}));
}

}  // namespace
}  // namespace container
