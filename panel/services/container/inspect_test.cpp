/*
 * Tests the volume-name and platform helpers directly, and InspectImage end to end against harness
 * OCI registries listening on loopback. A freshly started panel installation backs each test, and
 * Register fills its image_registries table. The fixture trusts each harness certificate and lists
 * each harness endpoint in local_endpoints, since the connection guard would otherwise refuse it.
 * It also points hub_url at the open registry so "docker:" specs resolve there. AuthInspectTest
 * adds a registry that demands a login. The cases cover platform choice, digest pins, anonymous
 * hub reads, reasons given without a fetch, certificate trust, the deadline, the loopback guard,
 * and how stored logins are scoped to resellers.
 */
#include "panel/services/container/inspect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/secrets.h"
#include "pkg/base/log.h"
#include "pkg/net/server.h"
#include "tests/harness/oci_registry.h"

namespace container {
namespace {

// Sorted so comparisons do not depend on the order the image config lists its volumes.
std::vector<std::string> Paths(const InspectResult& r) {
  std::vector<std::string> out;
  for (const auto& v : r.suggested_volumes) out.push_back(v.path);
  std::sort(out.begin(), out.end());
  return out;
}

// Trailing slashes are trimmed, inner ones become "-", and paths of only slashes give an empty
// name.
TEST(DeriveVolumeName, TrimsJoinsAndKeepsTheTail) {
  struct Case {
    std::string path, name;
  };
  const Case cases[] = {
      {"/data", "data"},
      {"/var/lib/mysql/", "var-lib-mysql"},
      {"/var/lib/postgresql/data", "var-lib-postgresql-data"},
      {"/", ""},
      {"//", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DeriveVolumeName(c.path), c.name) << c.path;
  // 40 bytes in, the last 32 out.
  std::string forty = std::string(8, 'x') + std::string(32, 'y');
  EXPECT_EQ(DeriveVolumeName("/" + forty), std::string(32, 'y'));
}

// Matching ignores case. Architectures with no mapping come back lowercased.
TEST(ArchPlatform, NodeArchitecturesMapToPlatforms) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "amd64"},      {"amd64", "amd64"}, {"X86_64", "amd64"}, {"arm64", "arm64"}, {"aarch64", "arm64"},
      {"armhf", "arm"},   {"ARMv7", "arm"},   {"riscv64", "riscv64"}, {"PPC64LE", "ppc64le"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(ArchPlatform(in), out) << in;
}

// A panel installation and one registry on loopback holding a multi-arch
// image (OCI index) and a single-arch Docker-format image.
class InspectTest : public ::testing::Test {
 protected:
  // The registry is started once per suite. team/app is an OCI index with three platforms, and its
  // amd64 entry also declares "/". team/plain is a single Docker manifest whose digest is kept for
  // the pinned-digest case. library/redis and bitnami/redis serve the "docker:" cases, since
  // hub_url points here.
  static void SetUpTestSuite() {
    open_ = new harness::OciRegistry();
    auto s = open_->Start();
    ASSERT_TRUE(s) << s.error().message();
    auto pushed = open_->Push(R"({"repo":"team/app","tag":"v1","format":"oci","index":true,"platforms":[
        {"arch":"amd64","volumes":["/data","/var/lib/mysql/","/"]},
        {"arch":"arm64","volumes":["/arm/only"]},
        {"arch":"arm","volumes":["/armhf"]}]})");
    ASSERT_TRUE(pushed) << pushed.error().message();
    auto plain = open_->Push(R"({"repo":"team/plain","tag":"latest","format":"docker","platforms":[{"arch":"amd64"}]})");
    ASSERT_TRUE(plain) << plain.error().message();
    plain_digest_ = *plain;
    auto hub = open_->Push(R"({"repo":"library/redis","tag":"latest","platforms":[{"arch":"amd64","volumes":["/data"]}]})");
    ASSERT_TRUE(hub) << hub.error().message();
    auto org = open_->Push(R"({"repo":"bitnami/redis","tag":"7","platforms":[{"arch":"amd64","volumes":["/bitnami"]}]})");
    ASSERT_TRUE(org) << org.error().message();
  }
  static void TearDownTestSuite() {
    delete open_;
    open_ = nullptr;
  }
  // Each test gets a fresh installation with the open registry registered as "open" and no login.
  // Its certificate is trusted and its endpoint allowed past the guard.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(install_.Start());
    options_.ca_file = open_->CertFile();
    options_.hub_url = open_->URL();
    options_.local_endpoints = {open_->Host()};
    Register("open", open_->URL(), "", "");
  }
  // Stops log capture so a test that enabled it does not leak into the next.
  void TearDown() override { base::CaptureLog(false); }

  // Passwords are stored encrypted. An empty password is stored as an empty cipher, which
  // RegistryCredentials reads as undecryptable. insecure and reseller default to a verified,
  // unowned registry.
  void Register(const std::string& name, const std::string& url, const std::string& user, const std::string& pw,
                bool insecure = false, std::optional<int64_t> reseller = std::nullopt) {
    std::string sealed;
    if (!pw.empty()) {
      auto s = services::Encrypt(pw);
      ASSERT_TRUE(s);
      sealed = *s;
    }
    ASSERT_TRUE(
        db::Exec("INSERT INTO image_registries (name, url, username, password_encrypted, insecure, "
                 "reseller_id) VALUES (?, ?, ?, ?, ?, ?)",
                 name, url, user, sealed, insecure ? 1 : 0, reseller));
  }

  static inline harness::OciRegistry* open_ = nullptr;
  static inline std::string plain_digest_;
  dbupdate::testing::Install install_;
  InspectOptions options_;
};

TEST_F(InspectTest, SuggestsTheDeclaredVolumesOfTheNodesPlatform) {
  // x86_64 selects the amd64 entry, and "/" is dropped, leaving two paths. An empty architecture
  // also means amd64. riscv64 has no index entry, so that call gets only a reason.
  auto r = InspectImage("open:team/app:v1", "x86_64", std::nullopt, options_);
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(Paths(r), (std::vector<std::string>{"/data", "/var/lib/mysql/"}));
  for (const auto& v : r.suggested_volumes) {
    EXPECT_EQ(v.name, v.path == "/data" ? "data" : "var-lib-mysql");
    EXPECT_EQ(v.reason, open_->Host() + " declares " + v.path + " as a volume");
  }
  EXPECT_EQ(Paths(InspectImage("open:team/app:v1", "", std::nullopt, options_)), Paths(r));
  EXPECT_EQ(Paths(InspectImage("open:team/app:v1", "aarch64", std::nullopt, options_)),
            (std::vector<std::string>{"/arm/only"}));
  EXPECT_EQ(Paths(InspectImage("open:team/app:v1", "armv7", std::nullopt, options_)),
            (std::vector<std::string>{"/armhf"}));

  auto none = InspectImage("open:team/app:v1", "riscv64", std::nullopt, options_);
  EXPECT_TRUE(none.suggested_volumes.empty());
  EXPECT_EQ(none.reason, "fetch image " + open_->Host() + "/team/app:v1: no image for linux/riscv64 in the index");
}

TEST_F(InspectTest, AnImageWithoutVolumesAnswersAnEmptyList) {
  // Without a tag the reference asks for "latest". The plain image is a single Docker manifest
  // with no volumes. Pinning its digest also runs the top-level digest check.
  auto r = InspectImage("open:team/plain", "amd64", std::nullopt, options_);
  EXPECT_EQ(r.reason, "");
  EXPECT_TRUE(r.suggested_volumes.empty());
  EXPECT_EQ(ToJSON(r), R"({"suggested_volumes":[]})");
  auto by_digest = InspectImage("open:team/plain@" + plain_digest_, "amd64", std::nullopt, options_);
  EXPECT_EQ(by_digest.reason, "");
}

// The hub has no Source registry, so a login registered at the hub's host is never looked up. A
// one-part name is read under library/. A missing repository's reason starts with the normalized
// hub reference.
TEST_F(InspectTest, HubImagesAreReadAnonymouslyUnderTheLibraryNamespace) {
  // Stored credentials for the hub's host are never offered.
  Register("hubcreds", std::string("https://") + kHubIndexHost, "someone", "secret");
  auto r = InspectImage("docker:redis", "amd64", std::nullopt, options_);
  EXPECT_EQ(r.reason, "");
  ASSERT_EQ(r.suggested_volumes.size(), 1u);
  EXPECT_EQ(r.suggested_volumes[0].reason, std::string(kHubIndexHost) + " declares /data as a volume");
  EXPECT_EQ(Paths(InspectImage("docker:bitnami/redis:7", "amd64", std::nullopt, options_)),
            (std::vector<std::string>{"/bitnami"}));
  auto missing = InspectImage("docker:nosuch", "amd64", std::nullopt, options_);
  EXPECT_EQ(missing.reason.rfind("fetch image index.docker.io/library/nosuch:latest: ", 0), 0u) << missing.reason;
}

TEST_F(InspectTest, ReasonsWithoutAnyFetch) {
  struct Case {
    std::string spec, reason;
  };
  const Case cases[] = {
      {"images:debian/13",
       R"(image auto-detect is not available for the "images" remote (only OCI/Docker registries are inspectable))"},
      {"nginx", R"(image auto-detect is not available for the "" remote (only OCI/Docker registries are inspectable))"},
      {"local:thing",
       R"(image auto-detect is not available for the "local" remote (only OCI/Docker registries are inspectable))"},
      {"bad spec", "invalid image spec: image spec contains illegal character ' '"},
      // A host typed as the remote is not fetched from unless registered.
      {"127.0.0.1:5000/team/app",
       R"(image auto-detect is not available for the "127.0.0.1" remote: no registered registry is named "127.0.0.1")"},
      {"open:Team/App", "parse image reference: invalid reference format: repository name must be lowercase"},
  };
  for (const auto& c : cases) {
    auto r = InspectImage(c.spec, "amd64", std::nullopt, options_);
    EXPECT_EQ(r.reason, c.reason) << c.spec;
    EXPECT_TRUE(r.suggested_volumes.empty());
  }
  EXPECT_EQ(ToJSON(InspectImage("nginx", "", std::nullopt, options_)),
            R"x({"suggested_volumes":null,"reason":"image auto-detect is not available for the \"\" remote (only )x"
            R"x(OCI/Docker registries are inspectable)"})x");
}

TEST_F(InspectTest, UntrustedCertificateFailsUnlessTheRegistryIsMarkedInsecure) {
  // Without the harness CA the TLS handshake fails. The same URL registered as insecure skips
  // certificate checks and succeeds.
  options_.ca_file.clear();
  auto r = InspectImage("open:team/plain", "amd64", std::nullopt, options_);
  EXPECT_EQ(r.reason.rfind("fetch image " + open_->Host() + "/team/plain:latest: GET ", 0), 0u) << r.reason;
  Register("lax", open_->URL(), "", "", true);
  EXPECT_EQ(InspectImage("lax:team/plain", "amd64", std::nullopt, options_).reason, "");
}

TEST_F(InspectTest, ASilentRegistryEndsAtTheDeadline) {
  // The socket listens but never accepts or answers, so the request hangs until the 500 ms
  // deadline. "imeout" matches libcurl's timeout text in either capitalisation. The endpoint is
  // allowed, or the guard would refuse it first.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::string host = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  Register("silent", "https://" + host, "", "");
  options_.local_endpoints.push_back(host);
  options_.deadline = std::chrono::milliseconds(500);
  auto r = InspectImage("silent:team/app", "amd64", std::nullopt, options_);
  close(fd);
  EXPECT_EQ(r.reason.rfind("fetch image " + host + "/team/app:latest: GET https://" + host, 0), 0u) << r.reason;
  EXPECT_NE(r.reason.find("imeout"), std::string::npos) << r.reason;
}

// Every address an inspection is given comes from a registry or the one
// who registered it: the registry's own, a redirect's, a token realm's. None
// may lead to this machine, by loopback address, by a name resolving to
// it, elsewhere in 127/8 or by this host's address on another interface;
// only an endpoint the options name (as this fixture names its registries)
// is reached. The target listens on every interface and counts; the front
// registry, itself named, redirects or challenges towards it.
TEST_F(InspectTest, NoRequestReachesThisHostUnlessItsEndpointIsNamed) {
  // The target listens on every interface and counts the requests that reach it. The hosts tried
  // are a literal loopback address, a name resolving to loopback, another 127/8 address, and the
  // first non-127 IPv4 interface address.
  std::atomic<int> reached{0};
  net::Server target([&](net::Request&, net::ResponseWriter& w) {
    ++reached;
    w.WriteHeader(200);
  });
  ASSERT_TRUE(target.Listen("0.0.0.0:0"));
  ASSERT_TRUE(target.Start());
  std::string port = std::to_string(target.Port());
  std::vector<std::string> hosts = {"127.0.0.1", "localhost", "127.3.2.1"};
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (!std::string(text).starts_with("127.")) {
      hosts.push_back(text);
      break;
    }
  }
  freeifaddrs(list);

  // The front answers with a 307 to the target in redirect mode, and otherwise with a bearer
  // challenge whose realm is the target. Registry mode bypasses the front by registering the
  // target itself. mu guards via and toward, which the front's server thread reads.
  enum class Via { kRegistry, kRedirect, kRealm };
  const char* const kVia[] = {"registry", "redirect", "realm"};
  std::mutex mu;
  Via via = Via::kRedirect;
  std::string toward;
  net::Server front([&](net::Request& r, net::ResponseWriter& w) {
    std::lock_guard l(mu);
    if (via == Via::kRedirect) return net::Redirect(w, r, toward + r.path, 307);
    w.Header().Set("WWW-Authenticate", "Bearer realm=\"" + toward + "/token\",service=\"front\"");
    w.WriteHeader(401);
  });
  ASSERT_TRUE(front.Listen("127.0.0.1:0"));
  ASSERT_TRUE(front.Start());
  std::string front_host = "127.0.0.1:" + std::to_string(front.Port());
  // The front is allowed, so only the hop towards the target is judged.
  options_.local_endpoints.push_back(front_host);
  Register("front", "http://" + front_host, "", "");

  const std::string refused = "connection to the panel's own host or loopback refused";
  struct Case {
    Via via;
    std::string host;
    bool named;  // the target's endpoint is among the options' own
    std::string want;
    int reached;
  };
  std::vector<Case> cases;
  for (const auto& host : hosts)
    for (Via v : {Via::kRegistry, Via::kRedirect, Via::kRealm}) cases.push_back({v, host, false, refused, 0});
  cases.push_back({Via::kRealm, "127.0.0.1", true, "token: answer is not a JSON object", 1});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} via the {}{}", c.host, kVia[static_cast<int>(c.via)], c.named ? ", named" : ""));
    {
      std::lock_guard l(mu);
      via = c.via;
      toward = "http://" + c.host + ":" + port;
    }
    // A copy, so a listed target endpoint does not carry over to later cases.
    InspectOptions options = options_;
    if (c.named) options.local_endpoints.push_back(c.host + ":" + port);
    std::string spec = "front:team/app";
    if (c.via == Via::kRegistry) {
      // A new name per case, so the lookup finds the registry just added at this case's address.
      spec = "direct" + std::to_string(++n) + ":team/app";
      Register(spec.substr(0, spec.find(':')), toward, "", "");
    }
    reached = 0;
    auto r = InspectImage(spec, "amd64", std::nullopt, options);
    EXPECT_NE(r.reason.find(c.want), std::string::npos) << r.reason;
    EXPECT_EQ(reached, c.reached);
  }
  front.Close();
  target.Close();
}

class AuthInspectTest : public InspectTest {
 protected:
  // The closed registry demands "puller" with a password containing a colon and a space, which
  // tests the Basic encoding. It starts before the open suite, and TearDownTestSuite undoes the
  // two in reverse order.
  static void SetUpTestSuite() {
    closed_ = new harness::OciRegistry({.user = "puller", .password = "pa:ss w0rd"});
    auto s = closed_->Start();
    ASSERT_TRUE(s) << s.error().message();
    auto pushed = closed_->Push(R"({"repo":"team/secret","tag":"v2","platforms":[{"arch":"amd64","volumes":["/srv/x"]}]})");
    ASSERT_TRUE(pushed) << pushed.error().message();
    InspectTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    InspectTest::TearDownTestSuite();
    delete closed_;
    closed_ = nullptr;
  }
  // Adds the closed registry's certificate and endpoint on top of the open fixture's setup.
  void SetUp() override {
    InspectTest::SetUp();
    options_.ca_file = closed_->CertFile();
    options_.local_endpoints.push_back(closed_->Host());
  }
  static inline harness::OciRegistry* closed_ = nullptr;
};

TEST_F(AuthInspectTest, StoredCredentialsOfTheRegistryHostAreUsed) {
  Register("closed", closed_->URL(), "puller", "pa:ss w0rd");
  auto r = InspectImage("closed:team/secret:v2", "amd64", std::nullopt, options_);
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(Paths(r), (std::vector<std::string>{"/srv/x"}));
}

// The first 401 uses up the client's one authorization attempt. The retry's 401 then ends in a
// status error naming the manifest URL.
TEST_F(AuthInspectTest, WrongOrMissingCredentialsEndInAReason) {
  Register("closed", closed_->URL(), "puller", "wrong");
  auto r = InspectImage("closed:team/secret:v2", "amd64", std::nullopt, options_);
  EXPECT_EQ(r.reason, "fetch image " + closed_->Host() + "/team/secret:v2: GET " + closed_->URL() +
                          "/v2/team/secret/manifests/v2: unexpected status 401");
}

// The empty password fails to decrypt, so the failure is logged with the URL's host and the fetch
// continues anonymously. The 401 that follows finds no stored login.
TEST_F(AuthInspectTest, AnUnreadablePasswordIsLoggedAndTheFetchGoesOnAnonymously) {
  Register("closed", closed_->URL(), "puller", "");
  base::CaptureLog(true);
  auto r = InspectImage("closed:team/secret:v2", "amd64", std::nullopt, options_);
  EXPECT_EQ(r.reason, "fetch image " + closed_->Host() +
                          "/team/secret:v2: registry asks for credentials and none are stored");
  auto log = base::CapturedLog();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("container: InspectImage: no keychain for " + closed_->Host() +
                        "/team/secret:v2: decrypt registry password for 127.0.0.1"),
            std::string::npos)
      << log[0];
}

// Registry closed is reseller 2's, with its login; reseller 3 has none of
// its own for that host. Reseller 3 can neither name closed nor borrow its
// login through a registry of its own at the same address.
TEST_F(AuthInspectTest, ARegistryAndItsLoginServeOnlyItsOwnerAndAdministrators) {
  // Reseller users must exist before registries can be owned by ids 2 and 3.
  ASSERT_TRUE(db::Exec("INSERT INTO users (id, username, level) VALUES (2, 'r2', 'reseller'), (3, 'r3', 'reseller')"));
  Register("closed", closed_->URL(), "puller", "pa:ss w0rd", false, 2);
  Register("mine", closed_->URL(), "", "", false, 3);
  struct Case {
    std::string spec;
    container::Reseller reseller;
    std::string reason;
  } cases[] = {
      {"closed:team/secret:v2", std::nullopt, ""},
      {"closed:team/secret:v2", 2, ""},
      {"closed:team/secret:v2", 3,
       R"(image auto-detect is not available for the "closed" remote: no registered registry is named "closed")"},
      {"mine:team/secret:v2", 3,
       "fetch image " + closed_->Host() + "/team/secret:v2: registry asks for credentials and none are stored"},
  };
  // An administrator (nullopt) and the owner read "closed". Reseller 3 cannot name it. "mine", at
  // the same address but with no login, fails anonymously, which shows the login belongs to the
  // registry row, not to the host.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec + " for " + (c.reseller ? std::to_string(*c.reseller) : "admin"));
    auto r = InspectImage(c.spec, "amd64", c.reseller, options_);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(Paths(r), c.reason.empty() ? std::vector<std::string>{"/srv/x"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace container
