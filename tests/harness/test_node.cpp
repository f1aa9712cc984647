#include "tests/harness/test_node.h"

#include "tests/support/checkout.h"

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

#include <sys/file.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <libssh/libssh.h>

#include "pkg/base/file.h"
#include "pkg/base/shell.h"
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

// Whether sshd answers there: its banner, not merely a TCP accept, since a
// network may accept connections to addresses it cannot route.
bool SshAnswers(const std::string& address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval limit{.tv_sec = 2, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // bounds connect too
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    char banner[8] = {};
    size_t got = 0;
    while (got < 4) {
      ssize_t n = recv(fd, banner + got, 4 - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == 4 && std::string_view(banner, 4) == "SSH-";
  }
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


// Claims kept across test processes: an exclusive lock on a file per port or
// veth slot, released when the node (or its process) goes.
constexpr const char* kClaimDir = "/tmp/moxel-harness-claims";

int TryClaim(const std::string& name) {
  if (!base::MakeDirs(kClaimDir, 01777)) return -1;
  int fd = open(fmt::format("{}/{}", kClaimDir, name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether a listener could bind the port now (sshd sets SO_REUSEADDR too).
bool CanBind(const std::string& address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// The lowest port the kernel hands out for bind(0) and outgoing links.
int EphemeralFloor() {
  auto text = base::ReadFile("/proc/sys/net/ipv4/ip_local_port_range");
  if (text) {
    auto fields = base::Split(base::Trim(*text), "\t");
    if (!fields.empty())
      if (auto n = base::ParseInt(base::Trim(fields[0]))) return static_cast<int>(*n);
  }
  return 32768;
}

// Runs a command line of quoted words; its output on failure.
base::Status Run(const std::vector<std::string>& args) {
  std::string line = base::ShellJoin(args) + " 2>&1";
  FILE* p = popen(line.c_str(), "r");
  if (!p) return base::Fail("popen: {}", strerror(errno));
  std::string out;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (status != 0) return base::Fail("{}: {}", base::ShellJoin(args), base::Trim(out));
  return base::Ok();
}

const char* const kFleetStandIns[] = {"systemctl", "lvs",       "vgs",      "lvcreate", "lvremove",
                                      "lvrename",  "lvchange",  "dmidecode", "smartctl", "lspci",
                                      "lvextend",  "lvreduce",  "lvresize",  "incus",     "qemu-system-x86_64",
                                      // Never the real ones on a node that shares the machine's /dev.
                                      "kpartx",    "blkdiscard", "lsblk",
                                      // A fake node never fetches packages nor loads kernel modules
                                      // (the kernel is the machine's): these calls are only recorded.
                                      "apt-get", "modprobe"};

constexpr int kNetSlots = 16384;  // /30 blocks of 10.214.0.0/16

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
  if (claim_fd_ >= 0) close(claim_fd_);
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

  if (options_.own_network) {
    if (auto st = ClaimNetwork(); !st) return st;
    auto script = base::ReadFile(support::SourcePath("tests/harness/standin.py"));
    if (!script) return base::Fail(script.error().Wrap("stand-in script"));
    if (auto st = base::WriteFileAtomic(dir_ + "/standin.py", *script, 0755); !st) return st;
    for (const char* name : kFleetStandIns)
      if (symlink((dir_ + "/standin.py").c_str(), (BinDir() + "/" + name).c_str()) != 0)
        return base::Fail("stand-in {}: {}", name, strerror(errno));
  } else if (auto st = ClaimLoopbackPort(); !st) {
    return st;
  }
  return WriteConfig();
}

// A port below the kernel's ephemeral range is never handed out by bind(0)
// nor taken by an outgoing link, and the claim keeps other nodes off it, so
// the port stays sshd's between the choice and the bind, and across restarts.
base::Status TestNode::ClaimLoopbackPort() {
  int floor = EphemeralFloor();
  const int low = 20000;
  if (floor <= low + 100) return base::Fail("ephemeral ports start at {}: no room for node ports", floor);
  int span = floor - low;
  int start = static_cast<int>((getpid() * 7919u + std::chrono::steady_clock::now().time_since_epoch().count()) %
                               static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    int port = low + (start + i) % span;
    int fd = TryClaim(fmt::format("port-{}", port));
    if (fd < 0) continue;
    if (!CanBind(options_.address, port)) {
      close(fd);
      continue;
    }
    claim_fd_ = fd;
    port_ = port;
    return base::Ok();
  }
  return base::Fail("no free node port below {}", floor);
}

base::Status TestNode::ClaimNetwork() {
  int start = static_cast<int>((getpid() * 7919u + std::chrono::steady_clock::now().time_since_epoch().count()) %
                               static_cast<unsigned>(kNetSlots));
  for (int i = 0; i < kNetSlots; ++i) {
    int slot = (start + i) % kNetSlots;
    int fd = TryClaim(fmt::format("net-{}", slot));
    if (fd < 0) continue;
    claim_fd_ = fd;
    int base = slot * 4;
    host_address_ = fmt::format("10.214.{}.{}", base >> 8, (base & 255) + 1);
    options_.address = fmt::format("10.214.{}.{}", base >> 8, (base & 255) + 2);
    link_ = fmt::format("mxh{}", slot);
    port_ = 22;
    return base::Ok();
  }
  return base::Fail("no free veth slot");
}

// The veth pair between the test's namespace and the node's; the node's
// end goes away with its namespace.
base::Status TestNode::JoinNetwork() {
  pid_t inner = ListenerPid();
  if (inner <= 0) return base::Fail("node namespace not up");
  std::string ns = fmt::format("--net=/proc/{}/ns/net", inner);
  (void)Run({"ip", "link", "del", link_});  // left by an earlier run of this node, still being torn down
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", link_, "type", "veth", "peer", "name", "eth0", "netns", std::to_string(inner)},
      {"ip", "addr", "add", host_address_ + "/30", "dev", link_},
      {"ip", "link", "set", link_, "up"},
      {"nsenter", ns, "ip", "addr", "add", options_.address + "/30", "dev", "eth0"},
      {"nsenter", ns, "ip", "link", "set", "eth0", "up"},
      {"nsenter", ns, "ip", "route", "add", "default", "via", host_address_},
  };
  for (const auto& step : steps)
    if (auto st = Run(step); !st) return st;
  return base::Ok();
}

// The node's end goes down: the test's end and its route stay, so packets
// to the node are lost rather than refused or sent elsewhere.
base::Status TestNode::DropLink() { return SetNodeLink("down"); }
base::Status TestNode::RestoreLink() { return SetNodeLink("up"); }

base::Status TestNode::SetNodeLink(const char* state) {
  pid_t inner = ListenerPid();
  if (link_.empty() || inner <= 0) return base::Fail("node has no link of its own");
  return Run({"nsenter", fmt::format("--net=/proc/{}/ns/net", inner), "ip", "link", "set", "eth0", state});
}

std::string TestNode::InnerScript() const {
  if (!options_.own_network) {
    std::string inner = fmt::format("mount --bind {0}/home /root", dir_);
    if (options_.user != "root")
      inner = fmt::format("mount --bind {0}/passwd /etc/passwd && mount --bind {0}/group /etc/group", dir_);
    return inner + fmt::format(" && exec /usr/sbin/sshd -D -e -f {}/sshd_config", dir_);
  }
  // The overlay's upper layer lives on a tmpfs of the node's own, so
  // nothing the node writes reaches the machine's disk or outlives it.
  std::string r = dir_ + "/ovl/root";
  std::string s = fmt::format(
      "set -e\n"
      "mount --make-rprivate /\n"
      "mount -t tmpfs tmpfs {d}/ovl\n"
      "mkdir -p {d}/ovl/upper {d}/ovl/work {r}\n"
      "mount -t overlay overlay -o lowerdir=/,upperdir={d}/ovl/upper,workdir={d}/ovl/work {r}\n"
      "mount --rbind /dev {r}/dev\n"
      "mount -t proc proc {r}/proc\n"
      "mount -t sysfs sysfs {r}/sys || true\n"
      // Kernel-wide knobs a VM start writes (memory merging, KVM's MSR
      // handling) land in folders of the node's own, not in the machine.
      "for k in kernel/mm/ksm module/kvm/parameters; do\n"
      "  if [ -d {r}/sys/$k ]; then mount -t tmpfs tmpfs {r}/sys/$k; fi\n"
      "done\n"
      "for m in tmp run home var/log; do mount -t tmpfs tmpfs {r}/$m; done\n"
      "chmod 1777 {r}/tmp\n"
      "mkdir -p {r}{d} {r}/run/sshd\n"
      "mount --bind {d} {r}{d}\n",
      fmt::arg("d", dir_), fmt::arg("r", r));
  if (options_.user == "root")
    s += fmt::format("mount --bind {d}/home {r}/root\n", fmt::arg("d", dir_), fmt::arg("r", r));
  else
    s += fmt::format("cp {d}/passwd {r}/etc/passwd\ncp {d}/group {r}/etc/group\n", fmt::arg("d", dir_),
                     fmt::arg("r", r));
  s += "ip link set lo up\n";
  s += fmt::format("exec chroot {r} /usr/sbin/sshd -D -e -f {d}/sshd_config\n", fmt::arg("d", dir_),
                   fmt::arg("r", r));
  return s;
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
      "AuthorizedKeysFile {dir}/authorized_keys{own_keys}\n"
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
      fmt::arg("port", port_), fmt::arg("addr", options_.own_network ? "0.0.0.0" : options_.address),
      fmt::arg("dir", dir_),
      // A fake node's accounts (a VM's console account, say) log in with
      // their own keys, as on a real node.
      fmt::arg("own_keys", options_.own_network ? " .ssh/authorized_keys" : ""),
      fmt::arg("sessions", options_.max_sessions), fmt::arg("path", path));
  return base::WriteFileAtomic(dir_ + "/sshd_config", config, 0600);
}

base::Status TestNode::Start() {
  if (Running()) return base::Ok();
  if (dir_.empty())
    if (auto st = Prepare(); !st) return st;

  std::string log = dir_ + "/sshd.log";
  // Inside the new namespaces: the account files and a clean home (and for
  // a fake node its root and network), then sshd as the first process.
  std::string inner = InnerScript();
  if (options_.own_network)
    if (auto st = base::MakeDirs(dir_ + "/ovl", 0755); !st) return st;
  const char* net_flag = options_.own_network ? "--net" : "--mount";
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
    execl("/usr/bin/unshare", "unshare", "--mount", net_flag, "--pid", "--fork", "--kill-child", "/bin/sh", "-c",
          inner.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  bool joined = !options_.own_network;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return base::Fail("sshd exited at start: {}", LogText());
    }
    if (!joined && ListenerPid() > 0) {
      if (auto st = JoinNetwork(); !st) {
        Stop();
        return st;
      }
      joined = true;
    }
    if (joined && ListenerPid() > 0 && SshAnswers(options_.address, port_)) return base::Ok();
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
  RemoveStandIn(name);  // a fleet stand-in is a link to the shared script
  return base::WriteFileAtomic(BinDir() + "/" + name, text, 0755);
}

base::Status TestNode::Authorize(const std::string& public_line) {
  auto keys = base::ReadFile(dir_ + "/authorized_keys");
  if (!keys) return base::Fail(keys.error().Wrap("authorized keys"));
  std::string text = *keys;
  if (!text.empty() && text.back() != '\n') text += '\n';
  return base::WriteFileAtomic(dir_ + "/authorized_keys", text + base::Trim(public_line) + "\n", 0644);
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

base::Status TestNode::AddFleetStandIn(const std::string& name) {
  if (!options_.own_network) return base::Fail("stand-in {}: only a fake node has the fleet stand-ins", name);
  if (dir_.empty())
    if (auto st = Prepare(); !st) return st;
  RemoveStandIn(name);
  if (symlink((dir_ + "/standin.py").c_str(), (BinDir() + "/" + name).c_str()) != 0)
    return base::Fail("stand-in {}: {}", name, strerror(errno));
  return base::Ok();
}

void TestNode::RemoveStandIn(const std::string& name) {
  if (!dir_.empty()) unlink((BinDir() + "/" + name).c_str());
}

std::vector<TestNode::Call> TestNode::Calls(const std::string& cmd) const {
  std::vector<Call> out;
  if (dir_.empty()) return out;
  auto text = base::ReadFile(StateDir() + "/calls.jsonl");
  if (!text) return out;
  for (const auto& line : base::Split(*text, "\n")) {
    if (line.empty()) continue;
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    Call c;
    if (auto* n = o.if_contains("cmd"); n && n->is_string()) c.cmd = n->as_string().c_str();
    if (!cmd.empty() && c.cmd != cmd) continue;
    if (auto* a = o.if_contains("args"); a && a->is_array())
      for (const auto& arg : a->as_array())
        if (arg.is_string()) c.args.emplace_back(arg.as_string().c_str());
    if (auto* in = o.if_contains("stdin"); in && in->is_string()) c.stdin_text = std::string(in->as_string().c_str());
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace harness
