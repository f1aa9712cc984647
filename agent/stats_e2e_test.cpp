// `vm stats` as a node runs it, against the panel's own statistics endpoint
// (its router, admission and sessions on a TLS server the agent trusts
// through SSL_CERT_FILE). The agent runs in namespaces of its own: QEMU
// processes are `exec -a` stand-ins its process listing finds, the QMP
// sockets stubs of the test's, the spool a folder of the test's.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <msgpuck.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/peer_testing.h"
#include "agent/testing.h"
#include "agent/tls_testing.h"
#include "panel/db/db.h"
#include "panel/handlers/stats_ws.h"
#include "panel/router/router.h"
#include "panel/services/stats/manager.h"
#include "panel/services/stats/store_fixture_test.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/crypto/x509.h"
#include "pkg/net/server.h"
#include "tests/support/panel_env.h"
#include "tests/support/support.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

constexpr char kHost[] = "node-e2e";
constexpr char kToken[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The pids a process made, from the kernel's list.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  auto text = base::ReadFile(fmt::format("/proc/{}/task/{}/children", pid, pid));
  if (!text) return out;
  for (const auto& w : base::Split(base::Trim(*text), " "))
    if (!w.empty()) out.push_back(std::stoi(w));
  return out;
}

// One run of the agent: `vm stats` in its own mount and pid namespaces,
// beside stand-in QEMU processes, with the node's paths over the test's
// folder. Files the run leaves: out, err, rc in the folder.
class AgentRun {
 public:
  // env: "NAME=value ..." for the agent.
  AgentRun(const std::string& dir, const std::vector<std::string>& vms, const std::string& env = "") : dir_(dir) {
    std::filesystem::remove(dir + "/rc");
    std::string s = "set -e\nD=" + base::ShellQuote(dir) + "\n";
    s += "mount -t tmpfs none /mnt\nmkdir /mnt/d /mnt/etc-up /mnt/etc-work\nmount --bind \"$D\" /mnt/d\n";
    s += "touch /mnt/vm\nmount --bind " + base::ShellQuote(VM_BINARY) + " /mnt/vm\n";
    s += "mount -t overlay overlay -o lowerdir=/etc,upperdir=/mnt/etc-up,workdir=/mnt/etc-work /etc\n";
    s += "mkdir -p /etc/tavrinx\ncp /mnt/d/config.ini /etc/tavrinx/config.ini\n";
    s +=
        "mount -t tmpfs none /usr/local\nmkdir -p /usr/local/vm/stats\nmount --bind /mnt/d/spool /usr/local/vm/stats\n";
    s += "mount -t tmpfs none /tmp\nmkdir /tmp/qmp\n";
    for (const auto& vm : vms) {
      s += fmt::format("ln -s /mnt/d/qmp/{0}.sock /tmp/qmp/{0}.sock\n", vm);
      s += fmt::format("(exec -a 'qemu-system-x86_64 -machine pc -name {} -m 64' sleep 100000) &\n", vm);
    }
    s += "set +e\nSSL_CERT_FILE=/mnt/d/ca.pem " + env + " /mnt/vm stats >/mnt/d/out 2>/mnt/d/err\necho $? >/mnt/d/rc\n";
    std::ofstream(dir + "/agent.sh") << s;

    std::vector<std::string> argv{"unshare", "--mount",      "--propagation", "private",        "--pid",
                                  "--fork",  "--mount-proc", "bash",          dir + "/agent.sh"};
    std::vector<char*> a;
    for (auto& x : argv) a.push_back(x.data());
    a.push_back(nullptr);
    std::string errf = dir + "/setup.err";
    pid_ = ::fork();
    if (pid_ == 0) {
      int e = ::open(errf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(e, 2);
      ::execvp(a[0], a.data());
      std::_Exit(127);
    }
  }
  ~AgentRun() {
    // The namespace's first process: its end takes every process in it.
    for (pid_t sh : Children(pid_)) ::kill(sh, SIGKILL);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // The agent's pid as this namespace sees it; 0 while it has not started.
  pid_t Agent() const {
    for (pid_t sh : Children(pid_))
      for (pid_t c : Children(sh))
        if (base::Trim(base::ReadFile(fmt::format("/proc/{}/comm", c)).value_or("")) == "vm") return c;
    return 0;
  }
  std::string Err() const { return base::ReadFile(dir_ + "/err").value_or(""); }
  std::string Out() const { return base::ReadFile(dir_ + "/out").value_or(""); }
  bool Logged(const std::string& text) const {
    return support::WaitUntil([&] { return Err().find(text) != std::string::npos; }, 120s);
  }
  // SIGINT to the agent, then its exit status (-1: it did not end).
  int Interrupt() {
    pid_t p = 0;
    if (!support::WaitUntil([&] { return (p = Agent()) > 0; }, 60s)) return -1;
    ::kill(p, SIGINT);
    // The shell makes the file before it writes the status line.
    std::string rc;
    if (!support::WaitUntil([&] { return (rc = base::ReadFile(dir_ + "/rc").value_or("")).ends_with("\n"); }, 60s))
      return -1;
    return std::atoi(rc.c_str());
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// A QEMU's QMP socket: answers the balloon's figures, or nothing at all.
class QMPStub {
 public:
  QMPStub(const std::string& path, bool answers) : answers_(answers) {
    fd_ = testing::ListenUnix(path);
    loop_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string in;
        char b[512];
        ssize_t n;
        // The request is three lines; the silent stub reads until the agent gives up.
        while (std::count(in.begin(), in.end(), '\n') < 3 && (n = ::read(c, b, sizeof b)) > 0) in.append(b, size_t(n));
        if (answers_) {
          std::string reply = fmt::format(
              "{{\"QMP\": {{}}}}\r\n{{\"return\": {{}}}}\r\n{{\"return\": {{\"stats\": {{\"stat-total-memory\": "
              "1000000, "
              "\"stat-free-memory\": 1, \"stat-available-memory\": 400000, \"stat-disk-caches\": 5000}}, "
              "\"last-update\": {}}}}}\r\n",
              base::UnixNow());
          (void)!::write(c, reply.data(), reply.size());
        } else {
          while (::read(c, b, sizeof b) > 0) {
          }
        }
        ::close(c);
      }
    });
  }
  ~QMPStub() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    loop_.join();
  }

 private:
  bool answers_;
  int fd_ = -1;
  std::thread loop_;
};

// The proxy's side of a CONNECT request: a tunnel to the port asked for on
// loopback, until either end closes.
void Tunnel(int c, const std::string& head) {
  int port = 0;
  std::sscanf(head.c_str(), "CONNECT 127.0.0.1:%d ", &port);
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port == 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    testing::SendAll(c, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  } else {
    testing::SendAll(c, "HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    for (bool open = true; open && ::poll(p, 2, -1) > 0;)
      for (int i = 0; i < 2 && open; i++) {
        if (!p[i].revents) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        open = n > 0 && testing::SendAll(p[1 - i].fd, std::string_view(buf, size_t(n)));
      }
  }
  ::close(up);
}

class StatsAgentTest : public stats::StoreTest {
 protected:
  void SetUp() override {
    testing::OwnNetwork();
    StoreTest::SetUp();
    support::PanelEnv::Get();
    ASSERT_TRUE(db::Exec("DELETE FROM nodes WHERE hostname = ?", kHost));
    ASSERT_TRUE(
        db::Exec("INSERT INTO nodes (hostname, stats_token, ip_address, ip_address_public, ipv6_address) "
                 "VALUES (?, ?, '', '', '')",
                 kHost, kToken));
    ASSERT_TRUE(db::Exec("INSERT OR REPLACE INTO vm (username, node) VALUES ('web01', ?)", kHost));
    base::CaptureLog(true);
    (void)base::CapturedLog();

    auto key = crypto::PrivateKey::Generate({crypto::KeyType::kEcdsaP256});
    ASSERT_TRUE(key);
    crypto::SelfSignedSpec spec;
    spec.common_name = "panel.test";
    spec.ip_addresses = {"127.0.0.1"};
    spec.not_before = base::UnixNow() - 3600;
    spec.not_after = base::UnixNow() + 86400;
    auto cert = crypto::SelfSignedCertificate(*key, spec);
    ASSERT_TRUE(cert);
    agent_dir_ = dir_ + "/agent";
    for (auto d : {"", "/spool", "/qmp"}) std::filesystem::create_directories(agent_dir_ + d);
    ASSERT_TRUE(base::WriteFileAtomic(agent_dir_ + "/ca.pem", *cert, 0644));
    auto id = net::TlsIdentity::FromPEM(*cert, *key->ToPem());
    ASSERT_TRUE(id);

    stats::SamplesOptions so;
    so.Store = [this] { return store_; };
    so.CheckpointPath = dir_ + "/checkpoint.json";
    so.PlanRows = [] { return base::Result<std::vector<std::pair<std::string, std::string>>>(); };
    samples_ = std::make_unique<stats::Samples>(so);
    samples_->SetHook([this](const std::string& event, const boost::json::value& data, const std::string& filter,
                             const acl::EventSubject&) {
      std::lock_guard l(mu_);
      events_.push_back(event + " " + filter + " " + boost::json::serialize(data));
    });
    stats::ManagerOptions mo;
    mo.samples = samples_.get();
    mo.store = [] { return std::shared_ptr<stats::FileStore>(); };
    manager_ = std::make_unique<stats::Manager>(mo);
    ASSERT_TRUE(manager_->Start());

    endpoints_ = router::DefaultEndpoints();
    endpoints_.StatsWebSocket = handlers::NewStatsWebSocket({manager_.get()});
    router::Options ro;
    ro.domain = "panel.test";
    ro.endpoints = &endpoints_;
    router_ = std::make_unique<router::Router>(ro);
    net::ServerOptions opts;
    opts.certificate = [id = *id](const std::string&) {
      return base::Result<std::shared_ptr<const net::TlsIdentity>>(id);
    };
    server_ = std::make_unique<net::Server>(router_->Handler(), opts);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    ASSERT_TRUE(server_->Start());
    ASSERT_TRUE(base::WriteFileAtomic(agent_dir_ + "/config.ini",
                                      fmt::format("domain=127.0.0.1\nport_http=80\nport_https={}\nphy_hostname={}\n"
                                                  "stats_token={}\n",
                                                  server_->Port(), kHost, kToken),
                                      0644));
    // The VM's tap device, in this test's own network.
    ASSERT_EQ(std::system("ip tuntap add mode tap name tap.web01 2>/dev/null || ip link show tap.web01 >/dev/null"), 0);
  }

  void TearDown() override {
    if (HasFailure())
      for (auto& l : base::CapturedLog()) std::fprintf(stderr, "panel: %s\n", l.c_str());
    manager_.reset();
    if (server_) server_->Close();
    base::CaptureLog(false);
    StoreTest::TearDown();
  }

  // The node's session while it has not ended.
  std::shared_ptr<stats::ServerSession> Live() {
    auto s = manager_->Session(kHost);
    return s && !s->Ended() ? s : nullptr;
  }

  // The frame times of the panel's samples of a VM, in the order taken.
  std::vector<int64_t> Samples(const std::string& vm) {
    std::lock_guard l(mu_);
    std::vector<int64_t> ts;
    const std::string prefix = "vm_stats " + vm + " ";
    for (const auto& e : events_)
      if (e.starts_with(prefix))
        ts.push_back(boost::json::parse(e.substr(prefix.size())).at("ts").to_number<int64_t>());
    return ts;
  }

  std::vector<std::string> Spool() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(agent_dir_ + "/spool"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string agent_dir_;
  std::unique_ptr<stats::Samples> samples_;
  std::unique_ptr<stats::Manager> manager_;
  router::Endpoints endpoints_;
  std::unique_ptr<router::Router> router_;
  std::unique_ptr<net::Server> server_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Field names of a frame's top-level map, in order.
std::vector<std::string> Keys(const std::string& frame) {
  std::vector<std::string> keys;
  const char* p = frame.data();
  if (frame.empty() || mp_typeof(*p) != MP_MAP) return keys;
  for (uint32_t n = mp_decode_map(&p); n > 0; --n) {
    uint32_t len;
    const char* k = mp_decode_str(&p, &len);
    keys.emplace_back(k, len);
    mp_next(&p);
  }
  return keys;
}

// The Time of a frame whose first field it is, in Unix seconds.
int64_t FrameTime(const std::string& frame) {
  const char* p = frame.data();
  if (frame.size() < 12 || mp_typeof(*p) != MP_MAP) return -1;
  mp_decode_map(&p);
  mp_next(&p);  // "Time"
  const uint8_t head = uint8_t(*p);
  uint32_t s32;
  uint64_t s64;
  if (head == 0xd6) {
    std::memcpy(&s32, p + 2, 4);
    return __builtin_bswap32(s32);
  }
  std::memcpy(&s64, p + (head == 0xd7 ? 2 : 7), 8);
  s64 = __builtin_bswap64(s64);
  return head == 0xd7 ? int64_t(s64 & ((uint64_t(1) << 34) - 1)) : int64_t(s64);
}

TEST_F(StatsAgentTest, FramesAndFastPollsReachThePanelAndInterruptClosesNormally) {
  QMPStub answering(agent_dir_ + "/qmp/web01.sock", true);
  QMPStub silent(agent_dir_ + "/qmp/mute01.sock", false);
  AgentRun run(agent_dir_, {"web01", "mute01"});

  ASSERT_TRUE(support::WaitUntil([&] { return manager_->Session(kHost) != nullptr; }, 120s)) << run.Err();
  auto session = manager_->Session(kHost);
  EXPECT_EQ(session->Conn->Subprotocol(), "vm-stats");
  EXPECT_TRUE(run.Logged("connecting to wss://127.0.0.1:"));
  EXPECT_TRUE(run.Logged("websocket connected"));

  // Fast frames carry the asked VM every 5 s; the panel takes a sample of
  // the VM from each frame.
  ASSERT_TRUE(support::WaitUntil([&] { return Samples("web01").size() >= 1; }, 120s)) << run.Err();
  manager_->RequestFastPoll("web01", 5);
  EXPECT_TRUE(run.Logged("Fast poll enabled for VM web01 (every 5s)"));
  ASSERT_TRUE(support::WaitUntil([&] { return Samples("web01").size() >= 3; }, 120s)) << run.Err();
  // Fast frames carry only what was asked, on the 5 s tick; a minute's
  // cycle may come between them with both VMs.
  auto ts = Samples("web01");
  const size_t fast = ts.size() - Samples("mute01").size();
  EXPECT_GE(fast, 2u);
  EXPECT_TRUE(std::is_sorted(ts.begin(), ts.end()));
  EXPECT_GE(ts.back() - ts.front(), int64_t(5 * (fast - 1)) - 1);
  manager_->StopFastPoll("web01");
  EXPECT_TRUE(run.Logged("Fast poll disabled for VM web01"));

  EXPECT_EQ(run.Interrupt(), 0) << run.Err();
  EXPECT_EQ(run.Out(), "// Tavrinx Stats Client\n");
  EXPECT_NE(run.Err().find("interrupt"), std::string::npos);
  ASSERT_TRUE(support::WaitUntil([&] { return session->Ended(); }, 60s));
  auto close = session->Conn->PeerClose();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->code, 1000);
  EXPECT_TRUE(Spool().empty());
}

TEST_F(StatsAgentTest, FramesSpooledDuringAnOutageAreSentOnceAfterIt) {
  QMPStub answering(agent_dir_ + "/qmp/web01.sock", true);
  // The panel refuses the node while its token differs.
  ASSERT_TRUE(db::Exec("UPDATE nodes SET stats_token = 'other' WHERE hostname = ?", kHost));
  {
    AgentRun run(agent_dir_, {"web01"});
    EXPECT_TRUE(run.Logged("[WARN] Unable to connect: "));
    EXPECT_TRUE(run.Logged("write: not connected"));
    EXPECT_TRUE(run.Logged("Saving stats to /usr/local/vm/stats/"));
    EXPECT_EQ(run.Interrupt(), 0) << run.Err();
  }
  auto spooled = Spool();
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_TRUE(spooled[0].ends_with(".stat"));
  std::string frame = base::ReadFile(agent_dir_ + "/spool/" + spooled[0]).value_or("");
  // The frame as it goes on the wire: exactly the 13 fields, in order.
  EXPECT_EQ(Keys(frame), (std::vector<std::string>{"Time", "CPU", "DiskRb", "DiskWb", "DiskRi", "DiskWi", "BWrxB",
                                                   "BWtxB", "BWrxP", "BWtxP", "RAM", "RAMBuffer", "Procs"}));
  EXPECT_NE(frame.find("web01"), std::string::npos);
  const int64_t frame_time = FrameTime(frame);
  ASSERT_TRUE(base::WriteFileAtomic(agent_dir_ + "/spool/junk.stat", "not a frame", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(agent_dir_ + "/spool/empty.stat", "", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(agent_dir_ + "/spool/other.txt", "kept", 0644));

  // The panel orders frames by the nanosecond, but its events carry whole
  // seconds: the cycle's frame must fall in a later second than the spooled
  // one for the last check to tell which of the two was counted.
  ASSERT_TRUE(support::WaitUntil([&] { return std::time(nullptr) > frame_time; }, 60s));

  ASSERT_TRUE(db::Exec("UPDATE nodes SET stats_token = ? WHERE hostname = ?", kToken, kHost));
  AgentRun run(agent_dir_, {"web01"});
  EXPECT_TRUE(run.Logged("Stat file " + spooled[0] + " synced")) << run.Err();
  EXPECT_TRUE(run.Logged("[WARN] junk.stat invalid"));
  EXPECT_TRUE(run.Logged("[WARN] empty.stat is empty"));
  EXPECT_EQ(Spool(), std::vector<std::string>{"other.txt"});
  ASSERT_TRUE(support::WaitUntil([&] { return manager_->Session(kHost) != nullptr; }, 60s));
  auto session = manager_->Session(kHost);
  EXPECT_EQ(base::Split(run.Err(), "synced").size(), 2u) << run.Err();  // sent once
  EXPECT_EQ(run.Interrupt(), 0);
  ASSERT_TRUE(support::WaitUntil([&] { return session->Ended(); }, 60s));
  // The panel decoded both frames and took one sample, from the cycle's
  // frame: the spooled one is older, so counting it would count the same
  // counters twice.
  for (const auto& l : base::CapturedLog()) EXPECT_EQ(l.find("Failed to unmarshal"), std::string::npos) << l;
  auto ts = Samples("web01");
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_GT(ts[0], frame_time);
}

TEST_F(StatsAgentTest, TheEnvironmentsProxyCarriesTheChannel) {
  testing::RawHttpServer proxy(Tunnel);  // an HTTP proxy; it keeps each request's head
  const std::string url = fmt::format("http://127.0.0.1:{}", proxy.Port());
  const std::string target = fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n", server_->Port());
  struct Case {
    std::string env;
    bool proxied;
  } cases[] = {
      {"HTTPS_PROXY=" + url, true},
      {"https_proxy=" + url, true},
      {"HTTPS_PROXY=" + url + " NO_PROXY=example.org,127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    const size_t before = proxy.Heads().size();
    AgentRun run(agent_dir_, {}, c.env);
    EXPECT_TRUE(run.Logged("websocket connected")) << run.Err();
    ASSERT_TRUE(support::WaitUntil([&] { return Live() != nullptr; }, 60s));
    auto heads = proxy.Heads();
    ASSERT_EQ(heads.size(), before + (c.proxied ? 1 : 0));
    if (c.proxied) {
      EXPECT_TRUE(heads.back().starts_with(target)) << heads.back();
    }
    auto session = Live();
    EXPECT_EQ(run.Interrupt(), 0);
    ASSERT_TRUE(support::WaitUntil([&] { return session->Ended(); }, 60s));
  }
}

}  // namespace
}  // namespace vm
