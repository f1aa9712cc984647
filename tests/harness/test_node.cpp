#include "tests/harness/test_node.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <libssh/libssh.h>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace harness {
namespace {

constexpr int kUid = 4242;

struct NewKey {
  std::string private_pem, public_line, wire;
};

base::Result<NewKey> GenerateKey() {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) return base::Fail("generate key");
  NewKey out;
  char* text = nullptr;
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &text) != SSH_OK) {
    ssh_key_free(key);
    return base::Fail("export private key");
  }
  out.private_pem = text;
  ssh_string_free_char(text);
  if (ssh_pki_export_pubkey_base64(key, &text) != SSH_OK) {
    ssh_key_free(key);
    return base::Fail("export public key");
  }
  std::string b64 = text;
  ssh_string_free_char(text);
  out.public_line = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + b64 + "\n";
  out.wire = base::Base64Decode(b64).value_or("");
  ssh_key_free(key);
  return out;
}

bool CanConnect(const std::string& address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// Parent of every process, read from /proc.
std::map<pid_t, pid_t> ParentMap() {
  std::map<pid_t, pid_t> parents;
  DIR* d = opendir("/proc");
  if (!d) return parents;
  while (dirent* e = readdir(d)) {
    auto pid = base::ParseInt(e->d_name);
    if (!pid) continue;
    auto stat = base::ReadFile(fmt::format("/proc/{}/stat", *pid));
    if (!stat) continue;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    auto close_paren = stat->rfind(')');
    if (close_paren == std::string::npos) continue;
    auto fields = base::Split(base::Trim(stat->substr(close_paren + 1)), " ");
    if (fields.size() < 2) continue;
    if (auto ppid = base::ParseInt(fields[1])) parents[static_cast<pid_t>(*pid)] = static_cast<pid_t>(*ppid);
  }
  closedir(d);
  return parents;
}

std::vector<pid_t> Descendants(pid_t root) {
  auto parents = ParentMap();
  std::vector<pid_t> out;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    pid_t p = frontier.back();
    frontier.pop_back();
    for (auto [child, parent] : parents)
      if (parent == p) {
        out.push_back(child);
        frontier.push_back(child);
      }
  }
  return out;
}

}  // namespace

bool ProcessAlive(pid_t pid) {
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  auto close_paren = stat->rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat->size() && (*stat)[close_paren + 2] != 'Z';
}

base::Result<int> FreePort(const std::string& address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("socket: {}", strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int err = errno;
    close(fd);
    return base::Fail("bind {}: {}", address, strerror(err));
  }
  close(fd);
  return ntohs(sa.sin_port);
}

TestNode::TestNode(TestNodeOptions options) : options_(std::move(options)) {}

TestNode::~TestNode() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

base::Status TestNode::Prepare() {
  char tmpl[] = "/tmp/moxel-node-XXXXXX";
  if (!mkdtemp(tmpl)) return base::Fail("mkdtemp: {}", strerror(errno));
  dir_ = tmpl;
  // The login may be a plain account: it must reach the keys and stand-ins.
  chmod(dir_.c_str(), 0755);
  for (auto sub : {"/bin", "/state", "/home"})
    if (auto st = base::MakeDirs(dir_ + sub, 0755); !st) return st;
  if (options_.user != "root") {
    auto passwd = base::ReadFile("/etc/passwd");
    auto group = base::ReadFile("/etc/group");
    if (!passwd || !group) return base::Fail("read /etc/passwd or /etc/group");
    std::string p = *passwd, g = *group;
    if (!p.ends_with("\n")) p += "\n";
    if (!g.ends_with("\n")) g += "\n";
    p += fmt::format("{}:x:{}:{}::{}/home:/bin/bash\n", options_.user, kUid, kUid, dir_);
    g += fmt::format("{}:x:{}:\n", options_.user, kUid);
    if (auto st = base::WriteFileAtomic(dir_ + "/passwd", p, 0644); !st) return st;
    if (auto st = base::WriteFileAtomic(dir_ + "/group", g, 0644); !st) return st;
    for (auto sub : {"/home", "/state"})
      if (chown((dir_ + sub).c_str(), kUid, kUid) != 0) return base::Fail("chown: {}", strerror(errno));
  }
  // sshd refuses to start without its privilege separation folder.
  if (auto st = base::MakeDirs("/run/sshd", 0755); !st) return st;

  auto client = GenerateKey();
  if (!client) return base::Fail(client.error().Wrap("client key"));
  client_key_ = client->private_pem;
  client_pub_ = client->public_line;
  if (auto st = base::WriteFileAtomic(dir_ + "/authorized_keys", client_pub_, 0644); !st) return st;
  if (auto st = ReplaceHostKey(); !st) return st;

  auto port = FreePort(options_.address);
  if (!port) return base::Fail(port.error());
  port_ = *port;
  return WriteConfig();
}

base::Status TestNode::ReplaceHostKey() {
  auto host = GenerateKey();
  if (!host) return base::Fail(host.error().Wrap("host key"));
  host_key_wire_ = host->wire;
  return base::WriteFileAtomic(dir_ + "/ssh_host_ed25519_key", host->private_pem, 0600);
}

base::Status TestNode::Reinstall() {
  Stop();
  if (auto st = ReplaceHostKey(); !st) return st;
  return Start();
}

std::string TestNode::HostKeyFingerprint() const {
  return "SHA256:" + base::Base64Encode(crypto::Sha256(host_key_wire_));
}

base::Status TestNode::WriteConfig() {
  std::string path = fmt::format("{}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", BinDir());
  std::string config = fmt::format(
      "Port {port}\n"
      "ListenAddress {addr}\n"
      "HostKey {dir}/ssh_host_ed25519_key\n"
      "PidFile {dir}/sshd.pid\n"
      "AuthorizedKeysFile {dir}/authorized_keys\n"
      "PermitRootLogin yes\n"
      "UsePAM no\n"
      "StrictModes no\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "MaxSessions {sessions}\n"
      "MaxStartups 100\n"
      "AllowTcpForwarding yes\n"
      "PrintMotd no\n"
      "LogLevel VERBOSE\n"
      "SetEnv PATH={path} STANDIN_STATE={dir}/state\n",
      fmt::arg("port", port_), fmt::arg("addr", options_.address), fmt::arg("dir", dir_),
      fmt::arg("sessions", options_.max_sessions), fmt::arg("path", path));
  return base::WriteFileAtomic(dir_ + "/sshd_config", config, 0600);
}

base::Status TestNode::Start() {
  if (Running()) return base::Ok();
  if (dir_.empty())
    if (auto st = Prepare(); !st) return st;

  std::string log = dir_ + "/sshd.log";
  // Inside the new mount namespace: the account files and a clean home,
  // then sshd as the namespace's first process.
  std::string inner = fmt::format("mount --bind {0}/home /root", dir_);
  if (options_.user != "root")
    inner = fmt::format("mount --bind {0}/passwd /etc/passwd && mount --bind {0}/group /etc/group", dir_);
  inner += fmt::format(" && exec /usr/sbin/sshd -D -e -f {}/sshd_config", dir_);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return base::Fail("fork: {}", strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execl("/usr/bin/unshare", "unshare", "--mount", "--pid", "--fork", "--kill-child", "/bin/sh", "-c",
          inner.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return base::Fail("sshd exited at start: {}", LogText());
    }
    if (CanConnect(options_.address, port_) && ListenerPid() > 0) return base::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  return base::Fail("sshd did not listen on {}:{}: {}", options_.address, port_, LogText());
}

void TestNode::Stop() {
  if (pid_ <= 0) return;
  std::vector<pid_t> tree = Descendants(pid_);
  // Killing the launcher kills the namespace's first process, and with it
  // every process of the namespace, stopped ones included.
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // The kernel tears the namespace down asynchronously; wait until every
  // process of it is gone (or only a zombie) so a restart can bind the port.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    bool alive = false;
    for (pid_t p : tree) alive = alive || ProcessAlive(p);
    if (!alive) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

base::Status TestNode::AddStandIn(const std::string& name, const std::string& script) {
  if (dir_.empty())
    if (auto st = Prepare(); !st) return st;
  std::string text = script.starts_with("#!") ? script : "#!/bin/bash\n" + script;
  if (!text.ends_with("\n")) text += "\n";
  return base::WriteFileAtomic(BinDir() + "/" + name, text, 0755);
}

std::string TestNode::LogText() const {
  return dir_.empty() ? "" : base::ReadFile(dir_ + "/sshd.log").value_or("");
}

pid_t TestNode::ListenerPid() const {
  if (pid_ <= 0) return -1;
  auto parents = ParentMap();
  for (auto [child, parent] : parents)
    if (parent == pid_) return child;
  return -1;
}

std::vector<pid_t> TestNode::ConnectionPids() const {
  pid_t listener = ListenerPid();
  if (listener <= 0) return {};
  return Descendants(listener);
}

void TestNode::SignalConnections(int sig) {
  for (pid_t p : ConnectionPids()) kill(p, sig);
}

}  // namespace harness
