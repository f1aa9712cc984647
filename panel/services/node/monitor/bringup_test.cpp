// The bring-up against a fake node: the agent fetched over the panel's own
// HTTPS file route and checked before it replaces the node's, the Incus
// proxy's files with their modes, and the processor report.
#include <gtest/gtest.h>

#include <filesystem>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/node/monitor/node_test.h"
#include "panel/static/static.h"
#include "pkg/base/file.h"
#include "pkg/base/shell.h"
#include "pkg/crypto/crypto.h"
#include "pkg/crypto/x509.h"
#include "pkg/net/server.h"
#include "pkg/net/tls.h"

namespace servermon {
namespace {

using namespace std::chrono_literals;
using testing::Log;
using testing::OneNode;

constexpr const char* kProcessors =
    "# dmidecode 3.4\n"
    "Handle 0x0400, DMI type 4, 48 bytes\n"
    "Processor Information\n"
    "\tSocket Designation: CPU0\n"
    "\tManufacturer: Example Chips Inc.\n"
    "\tVersion: Example Core 9 @ 2.40GHz  \n"
    "\tMax Speed: 3300 MHz\n"
    "\tCore Count: 14\n"
    "\tThread Count: 28\n"
    "Handle 0x0401, DMI type 4, 48 bytes\n"
    "Processor Information\n"
    "\tSocket Designation: CPU1\n"
    "\tManufacturer: Example Chips Inc.\n"
    "\tVersion: Example Core 9 @ 2.40GHz\n"
    "\tMax Speed: 3300 MHz\n"
    "\tCore Count: 14\n"
    "\tThread Count: 28\n";

// The panel's "/files/" route over HTTPS for the name "panel.test", on the
// test's end of the node's link; the node trusts the certificate as it
// would a public one.
class FileServer {
 public:
  // Generates a one-day self-signed P-256 certificate for panel.test, valid from one minute back,
  // and serves it for any name. The server listens on the node's host address at an ephemeral
  // port, which is then stored as port_https so the bring-up's URL reaches it. The node maps
  // panel.test to that address in /etc/hosts and appends the certificate to its CA bundle, so wget
  // accepts the connection.
  explicit FileServer(OneNode& n) {
    root = std::filesystem::temp_directory_path() / ("moxel-files-" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    auto key = crypto::PrivateKey::Generate({crypto::KeyType::kEcdsaP256});
    EXPECT_TRUE(key);
    crypto::SelfSignedSpec spec;
    spec.common_name = "panel.test";
    spec.dns_names = {"panel.test"};
    spec.not_before = base::UnixNow() - 60;
    spec.not_after = base::UnixNow() + 86400;
    auto cert = crypto::SelfSignedCertificate(*key, spec);
    EXPECT_TRUE(cert);
    auto identity = net::TlsIdentity::FromPEM(*cert, *key->ToPem());
    EXPECT_TRUE(identity);
    net::ServerOptions o;
    o.certificate = [id = *identity](const std::string&) -> base::Result<std::shared_ptr<const net::TlsIdentity>> {
      return id;
    };
    o.io_threads = 1;
    std::string dir = root.string();
    server_ = std::make_unique<net::Server>(
        [dir](net::Request& r, net::ResponseWriter& w) {
          std::string_view p = r.path;
          // substr(6) keeps the leading slash, so /files/vm-amd64 asks for /vm-amd64 under dir;
          // any other path gets a 404.
          if (p.starts_with("/files/")) return webstatic::ServeFile(w, r, dir, p.substr(6));
          w.WriteHeader(404);
        },
        o);
    EXPECT_TRUE(server_->Listen(n.node.HostAddress() + ":0"));
    EXPECT_TRUE(server_->Start());
    EXPECT_TRUE(config::Shared().Set("port_https", std::to_string(server_->Port())));
    n.Run(fmt::format("echo '{} panel.test' >> /etc/hosts && echo {} >> /etc/ssl/certs/ca-certificates.crt",
                      n.node.HostAddress(), base::ShellQuote(*cert)));
  }
  // Stops the server, then deletes the temp folder with every agent copy in it.
  ~FileServer() {
    server_->Close();
    std::filesystem::remove_all(root);
  }
  // Writes the file atomically with mode 0755. Because ASSERT_TRUE is used inside a void helper,
  // callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Put(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(base::WriteFileAtomic((root / name).string(), bytes, 0755));
  }
  std::filesystem::path root;

 private:
  std::unique_ptr<net::Server> server_;
};

// Hex SHA-256 of bytes, in the form compared with n.Sum.
std::string Hex(const std::string& bytes) { return base::HexEncode(crypto::Sha256(bytes)); }

struct BringUp : ::testing::Test {
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(n.Start("installed = 100, node_type = 'qemu'"));
    files = std::make_unique<FileServer>(n);
    // The panel's copies: the same folder the route serves.
    n.server->agent_dir = files->root.string() + "/";
    n.Run(fmt::format("mkdir -p $STANDIN_STATE/answers && echo {} > $STANDIN_STATE/answers/dmidecode",
                      base::ShellQuote(kProcessors)));
    // An Incus host already: the host script is not this test's subject.
    n.Run(
        "mkdir -p /var/lib/incus && python3 -c 'import socket; "
        "socket.socket(socket.AF_UNIX).bind(\"/var/lib/incus/unix.socket\")'");
  }
  OneNode n;
  std::unique_ptr<FileServer> files;
};

// Covers three starts. First, a stale agent is replaced by the amd64 copy with mode 755, with no
// temp file or /usr/sbin copy left and one service restart. Second, an equal agent is left alone.
// Third, a uname answering aarch64 switches the node to the arm64 copy.
TEST_F(BringUp, TheAgentBecomesThePanelsCopyForTheNodesArchitecture) {
  ASSERT_NO_FATAL_FAILURE(files->Put("vm-amd64", "agent for amd64 v2\n"));
  ASSERT_NO_FATAL_FAILURE(files->Put("vm-arm64", "agent for arm64 v2\n"));
  n.Run("printf 'old agent' > /usr/bin/vm && touch /usr/sbin/vm");
  Log log;
  n.server->PopulateServerInfo();
  EXPECT_EQ(n.Sum("/usr/bin/vm"), Hex("agent for amd64 v2\n")) << log.All();
  EXPECT_EQ(n.Mode("/usr/bin/vm"), "755");
  EXPECT_EQ(n.Run("ls -a /usr/bin | grep -c '^\\.vm\\.' || true"), "0");
  EXPECT_EQ(n.Run("test -e /usr/sbin/vm && echo there || echo gone"), "gone");
  EXPECT_EQ(log.Count("vm binary hash mismatch (have=\"" + Hex("old agent") + "\""), 1u) << log.All();
  EXPECT_EQ(n.CallsOf("systemctl", "restart vm-stats vm-vnc"), 1u);

  // Equal already: not written, services left alone.
  n.Run("touch -d @1000 /usr/bin/vm");
  n.server->PopulateServerInfo();
  // The mtime staying at 1000 shows the file was not rewritten.
  EXPECT_EQ(n.Run("stat -c %Y /usr/bin/vm"), "1000");
  EXPECT_EQ(n.CallsOf("systemctl", "restart vm-stats vm-vnc"), 1u);

  // An arm node gets the arm copy.
  ASSERT_TRUE(n.node.AddStandIn("uname", "echo aarch64"));
  n.server->PopulateServerInfo();
  EXPECT_EQ(n.Sum("/usr/bin/vm"), Hex("agent for arm64 v2\n"));
}

// Points agent_dir at a folder whose copy differs from the one the route serves, so the downloaded
// file fails the sha256sum check and is removed.
TEST_F(BringUp, ADownloadThatIsNotThePanelsCopyNeverReplacesTheAgent) {
  ASSERT_NO_FATAL_FAILURE(files->Put("vm-amd64", "agent v2\n"));
  // The panel's own copy differs from what the route answers (a cut or
  // altered transfer).
  auto own = std::filesystem::temp_directory_path() / ("moxel-own-" + std::to_string(getpid()));
  std::filesystem::create_directories(own);
  ASSERT_TRUE(base::WriteFileAtomic((own / "vm-amd64").string(), "agent v3\n", 0755));
  n.server->agent_dir = own.string() + "/";
  n.Run("printf 'old agent' > /usr/bin/vm");
  Log log;
  n.server->PopulateServerInfo();
  std::filesystem::remove_all(own);
  EXPECT_EQ(n.Sum("/usr/bin/vm"), Hex("old agent"));
  EXPECT_EQ(n.Run("ls -a /usr/bin | grep -c '^\\.vm\\.' || true"), "0");
  EXPECT_EQ(n.CallsOf("systemctl", "restart vm-stats vm-vnc"), 0u);
  // The script's stderr message reaches the log through WarnOnCommandError.
  EXPECT_EQ(log.Count("[a] [FAIL] wget vm binary > downloaded agent differs from the panel's copy"), 1u) << log.All();

  // Without the node's program at all the mismatch line says so.
  n.Run("rm -f /usr/bin/vm");
  // Switches back to the folder the route serves, so this download passes the check and creates
  // the missing program.
  n.server->agent_dir = files->root.string() + "/";
  n.server->PopulateServerInfo();
  EXPECT_EQ(log.Count("(have=\"<missing>\""), 1u) << log.All();
  EXPECT_EQ(n.Sum("/usr/bin/vm"), Hex("agent v2\n"));
}

TEST_F(BringUp, TheIncusProxyGetsItsFilesWithTheirModesAndItsUnit) {
  ASSERT_NO_FATAL_FAILURE(files->Put("vm-amd64", "agent\n"));
  Log log;
  n.server->PopulateServerInfo();
  EXPECT_TRUE(log.WaitFor("[a] vm incusd installed and started", 1s)) << log.All();
  EXPECT_EQ(n.Run("stat -c '%a %n' /etc/tavrinx/incusd /etc/tavrinx/incusd/client-ca.crt "
                  "/etc/tavrinx/incusd/server.crt /etc/tavrinx/incusd/server.key"),
            "700 /etc/tavrinx/incusd\n644 /etc/tavrinx/incusd/client-ca.crt\n644 /etc/tavrinx/incusd/server.crt\n"
            "600 /etc/tavrinx/incusd/server.key");
  // Checks that the key text appears in no recorded command line, since it travels only as command
  // input.
  EXPECT_EQ(n.fleet.CommandsHolding(n.File("/etc/tavrinx/incusd/server.key")), std::vector<std::string>{})
      << "no key on a command line";
  auto pair = db::Get<std::string>("SELECT incus_client_cert FROM nodes WHERE hostname = 'a'");
  ASSERT_TRUE(pair);
  // The stored PEM ends in a newline that the file read here lacks.
  EXPECT_EQ(n.File("/etc/tavrinx/incusd/client-ca.crt") + "\n", *pair);
  EXPECT_EQ(log.Count("generated fresh incusd cert pair (fp client="), 1u);
  std::string unit = n.File("/etc/systemd/system/tavrinx-incusd.service");
  // 20 is the line count of kIncusdUnit.
  EXPECT_EQ(base::Split(unit, "\n").size(), 20u) << unit;
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/vm incusd\n"), std::string::npos);
  EXPECT_EQ(n.File("$STANDIN_STATE/units/tavrinx-incusd"), "active");
  EXPECT_EQ(n.File("$STANDIN_STATE/enabled/tavrinx-incusd"), "");

  // Every start writes the files again and restarts the proxy, with the
  // same pair.
  n.server->PopulateServerInfo();
  // Two starts give two restarts but only one fresh-pair log line, because the second start reuses
  // the stored pair.
  EXPECT_EQ(n.CallsOf("systemctl", "restart tavrinx-incusd"), 2u);
  EXPECT_EQ(log.Count("generated fresh incusd cert pair"), 1u);
  // The fixture's socket makes EnsureIncusHostReady return before the script, so no "incus host"
  // line is logged.
  EXPECT_EQ(log.Count("incus host"), 0u) << "a node with the socket runs no host script";
}

// On the first start the stored topology is empty, so it counts as changed and the pin is cleared.
// A new Server is then given the stored values by hand; it sees the same topology and keeps a pin
// inserted after the first start.
TEST_F(BringUp, TheProcessorTopologyIsStoredSoPinsSurviveTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(files->Put("vm-amd64", "agent\n"));
  ASSERT_TRUE(db::Exec("INSERT INTO vm_cpupin (owner, node, vcpu, core) VALUES ('vm1', 'a', 0, 3)"));
  Log log;
  n.server->PopulateServerInfo();
  EXPECT_EQ(log.Count("[a] CPU topology changed, clearing CPU pins"), 1u);
  EXPECT_EQ(db::Get<int64_t>("SELECT COUNT(*) FROM vm_cpupin WHERE node = 'a'").value_or(-1), 0);
  EXPECT_EQ(n.fleet.Text("a", "cpu_manufacturer"), "Example Chips Inc.");
  EXPECT_EQ(n.fleet.Text("a", "cpu_model"), "Example Core 9 @ 2.40GHz");
  EXPECT_EQ(n.fleet.Column("a", "cpu_num"), 14);
  EXPECT_EQ(n.fleet.Column("a", "cpu_threads"), 28);
  EXPECT_EQ(n.fleet.Column("a", "cpu_sockets"), 2);

  // A monitor start of its own: the record comes from the row again.
  ASSERT_TRUE(db::Exec("INSERT INTO vm_cpupin (owner, node, vcpu, core) VALUES ('vm1', 'a', 0, 3)"));
  Server again("a");
  again.agent_dir = n.server->agent_dir;
  // Sets the fields as the row holds them; the comma operator chains the three assignments.
  again.CPUnum = "14", again.CPUthreads = "28", again.CPUSockets = "2";
  again.PopulateServerInfo();
  EXPECT_EQ(log.Count("CPU topology changed"), 1u);
  EXPECT_EQ(db::Get<int64_t>("SELECT COUNT(*) FROM vm_cpupin WHERE node = 'a'").value_or(-1), 1);
}

TEST_F(BringUp, AProcessorReportWithoutASpeedEndsTheBringUpBeforeTheIncusSteps) {
  ASSERT_NO_FATAL_FAILURE(files->Put("vm-amd64", "agent\n"));
  n.Run("sed -i 's/3300 MHz/Unknown/' $STANDIN_STATE/answers/dmidecode");
  Log log;
  n.server->PopulateServerInfo();
  EXPECT_EQ(n.Sum("/usr/bin/vm"), Hex("agent\n")) << "the agent step comes first";
  EXPECT_EQ(log.Count("CPU topology"), 0u);
  EXPECT_EQ(log.Count("incusd"), 0u) << log.All();
  EXPECT_EQ(n.File("/etc/tavrinx/incusd/server.key"), "<none>");
}

// Off until the cause is found: on a loaded machine the node's os-release once
// read as no supported system, and Install stopped before apt-get.
TEST_F(BringUp, DISABLED_AMissingToolIsInstalledWithTheNodesPackageManager) {
  ASSERT_NO_FATAL_FAILURE(files->Put("vm-amd64", "agent\n"));
  ASSERT_TRUE(n.node.AddStandIn("sha256sum", "exit 0"));
  Log log;
  n.server->PopulateServerInfo();
  EXPECT_EQ(log.Count("[a] Starting installation of sha256sum"), 1u) << log.All();
  EXPECT_EQ(n.CallsOf("apt-get", "-y install coreutils"), 1u);
  EXPECT_EQ(log.Count("Starting installation of wget"), 0u);

  n.Run("printf 'NAME=\"Arch Linux\"\\nID=arch\\n' > /etc/os-release");
  n.server->Install("wget");
  EXPECT_EQ(log.Count("[a] Unsupported Operating System"), 1u);
  EXPECT_EQ(n.CallsOf("apt-get", "-y install wget"), 0u);
}

TEST_F(BringUp, ANodeWithoutIncusIsMadeAnIncusHost) {
  n.Run("rm -f /var/lib/incus/unix.socket");
  // Incus as far as the script sees it: a daemon that makes its socket on
  // init, a default pool, and no managed bridge.
  ASSERT_TRUE(n.node.AddStandIn("incus", R"(echo "$*" >> "$STANDIN_STATE/incus.calls"
case "$*" in
  "admin init --auto") python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind("/var/lib/incus/unix.socket")' ;;
  "storage list --format=csv") echo "default,dir,,CREATED" ;;
  "network list --format=json") echo "[]" ;;
esac)"));
  ASSERT_TRUE(n.node.AddStandIn("curl", "exit 6"));
  Log log;
  ASSERT_TRUE(n.server->EnsureIncusHostReady()) << log.All();
  EXPECT_EQ(log.Count("[a] incus host ready (socket /var/lib/incus/unix.socket)"), 1u);
  std::string calls = n.File("$STANDIN_STATE/incus.calls");
  for (const char* want : {"admin init --auto", "storage rename default tavrinx-pool",
                           "network create incusbr0 ipv4.address=10.238.27.1/24 ipv4.nat=true ipv6.address=none"})
    EXPECT_NE(calls.find(want), std::string::npos) << want << "\n" << calls;
  // apt-get still runs once even though the key download failed.
  EXPECT_EQ(n.CallsOf("apt-get", "install -y -qq incus incus-client"), 1u);
  EXPECT_EQ(n.File("/etc/sysctl.d/99-incus-bridge.conf"), "net.ipv4.conf.incusbr0.route_localnet=1");
  EXPECT_NE(n.File("/etc/apt/sources.list.d/tavrinx-incus.sources").find("\nComponents: main\n"), std::string::npos);
  // The bridge never became managed: NAT by hand, once however often.
  n.Run("rm -f /var/lib/incus/unix.socket");
  ASSERT_TRUE(n.server->EnsureIncusHostReady());
  // Because each rule is tested with -C before -A, two runs leave one MASQUERADE rule and two
  // incusbr0 FORWARD rules.
  EXPECT_EQ(n.Run("iptables -t nat -S POSTROUTING | grep -c MASQUERADE"), "1");
  EXPECT_EQ(n.Run("iptables -S FORWARD | grep -c incusbr0"), "2");

  // A daemon that never makes its socket fails the step.
  n.Run("rm -f /var/lib/incus/unix.socket");
  // A no-op incus makes no socket on init, so after the script's ten one-second waits it prints
  // INCUS_HOST_FAILED, and the error text carries that marker.
  ASSERT_TRUE(n.node.AddStandIn("incus", "true"));
  auto failed = n.server->EnsureIncusHostReady();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("incus daemon socket still missing after setup: "), std::string::npos);
  EXPECT_NE(failed.error().message().find("INCUS_HOST_FAILED"), std::string::npos);
}

}  // namespace
}  // namespace servermon
