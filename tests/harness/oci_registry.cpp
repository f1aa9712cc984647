/*
 * Runs a docker-registry process for tests out of one temporary folder. Start writes a self-signed
 * certificate for the address with openssl, an htpasswd file when a user is set, and a config
 * file, then StartOn forks the registry (inside the given network namespace, if any) and waits
 * until its port accepts connections. Start tries another port when the log shows the chosen one
 * was already taken. Stop kills and reaps the child, and the destructor then removes the folder.
 * Push writes a description file and runs oci_push.py against URL() and CertFile(), answering its
 * trimmed output.
 */
#include "tests/harness/oci_registry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/file.h"
#include "pkg/base/shell.h"
#include "tests/harness/test_node.h"
#include "tests/support/checkout.h"
#include "tests/support/support.h"

namespace harness {
namespace {

// A TCP connect that succeeds counts as listening; the socket is closed at once, and a failed
// socket() also gives false.
bool Accepts(const std::string& address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

}  // namespace

OciRegistry::OciRegistry(OciRegistryOptions options) : options_(std::move(options)) {}

// Stop comes first because the running registry keeps its log and storage inside dir_.
OciRegistry::~OciRegistry() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string OciRegistry::LogText() const {
  auto text = base::ReadFile(dir_ + "/registry.log");
  return text ? *text : std::string();
}

base::Status OciRegistry::Start() {
  // The folder is kept across Start calls, but the certificate and config are rewritten each time.
  if (dir_.empty()) {
    char tmpl[] = "/tmp/moxel-registry.XXXXXX";
    if (!mkdtemp(tmpl)) return base::Fail("mkdtemp: {}", strerror(errno));
    dir_ = tmpl;
  }
  // The certificate is a P-256 key valid two days, with the address as both CN and IP
  // subjectAltName, so clients trusting CertFile() match the IP they dial; {0} is the folder and
  // {1} the address, both shell-quoted.
  auto [out, rc] = support::RunCommand(
      fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN={1} "
                  "-addext subjectAltName=IP:{1} -keyout {0}/tls.key -out {0}/tls.crt 2>&1",
                  base::ShellQuote(dir_), base::ShellQuote(options_.address)));
  if (rc != 0) return base::Fail("openssl: {}", out);
  std::string auth;
  if (!options_.user.empty()) {
    // htpasswd -Bbn prints one bcrypt entry for the user on standard output, which becomes the
    // htpasswd file.
    auto [line, hrc] = support::RunCommand(fmt::format("htpasswd -Bbn {} {}", base::ShellQuote(options_.user),
                                                       base::ShellQuote(options_.password)));
    if (hrc != 0) return base::Fail("htpasswd failed");
    if (auto s = base::WriteFileAtomic(dir_ + "/htpasswd", line, 0600); !s) return s;
    auth = fmt::format("auth:\n  htpasswd:\n    realm: moxel-test\n    path: {}/htpasswd\n", dir_);
  }
  // A port probed free can be taken before the registry binds it; another
  // port is tried when that happens.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A node's address is not this namespace's to probe; a port free here
    // is as good a guess there.
    auto port = FreePort(options_.netns.empty() ? options_.address : "127.0.0.1");
    if (!port) return base::Fail(port.error());
    std::string config = fmt::format(
        "version: 0.1\nlog:\n  level: info\nstorage:\n  filesystem:\n    rootdirectory: {0}/data\n"
        "http:\n  addr: {3}:{1}\n  tls:\n    certificate: {0}/tls.crt\n    key: {0}/tls.key\n{2}",
        dir_, *port, auth, options_.address);
    if (auto s = base::WriteFileAtomic(dir_ + "/config.yml", config, 0600); !s) return s;
    auto started = StartOn(*port);
    if (started) return started;
    // StartOn truncates the log on each attempt, so this reads only the latest run; any failure
    // other than a bind clash is returned at once.
    if (LogText().find("address already in use") == std::string::npos) return started;
  }
  return base::Fail("docker-registry found no free port: {}", LogText());
}

base::Status OciRegistry::StartOn(int port) {
  std::string log = dir_ + "/registry.log";
  std::string config = dir_ + "/config.yml";
  int netns = -1;
  if (!options_.netns.empty()) {
    // Opened before fork, so a bad path is reported from the parent rather than as an exit code.
    netns = open(options_.netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0) return base::Fail("open {}: {}", options_.netns, strerror(errno));
  }
  pid_ = fork();
  if (pid_ < 0) {
    if (netns >= 0) close(netns);
    return base::Fail("fork: {}", strerror(errno));
  }
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // Exit 126 marks a failed setns and 127 a failed exec.
    if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0) _exit(126);
    execlp("docker-registry", "docker-registry", "serve", config.c_str(), nullptr);
    _exit(127);
  }
  if (netns >= 0) close(netns);
  bool up = support::WaitUntil(
      [&] {
        // A dead child ends the wait early instead of after 60 seconds; the check below tells
        // death from listening.
        if (!ProcessAlive(pid_)) return true;
        return Accepts(options_.address, port);
      },
      std::chrono::seconds(60));
  if (!up || !ProcessAlive(pid_)) {
    Stop();
    return base::Fail("docker-registry did not listen: {}", LogText());
  }
  // port_ changes only on success.
  port_ = port;
  return base::Ok();
}

void OciRegistry::Stop() {
  // No child means nothing to do, so Stop may run twice, as from the destructor.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

base::Result<std::string> OciRegistry::Push(const std::string& description_json) {
  std::string desc = dir_ + "/push.json";
  if (auto s = base::WriteFileAtomic(desc, description_json, 0600); !s) return base::Fail(s.error());
  auto [out, rc] = support::RunCommand(fmt::format(
      "python3 {} {} {} {} {} < {} 2>&1", base::ShellQuote(support::SourcePath("tests/harness/oci_push.py")),
      base::ShellQuote(URL()), base::ShellQuote(CertFile()), base::ShellQuote(options_.user),
      base::ShellQuote(options_.password), base::ShellQuote(desc)));
  if (rc != 0) return base::Fail("oci_push.py: {}", out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace harness
