#include "agent/acme_forward.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <filesystem>
#include <mutex>

#include "agent/agent.h"
#include "agent/peer_testing.h"
#include "agent/testing.h"
#include "pkg/net/client.h"
#include "pkg/net/server.h"

extern char** environ;

namespace vm {
namespace {

using namespace std::chrono_literals;

pid_t Spawn(std::vector<std::string> argv) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string HowItEnded(pid_t pid) {
  int st = 0;
  if (::waitpid(pid, &st, WNOHANG) != pid) return "running";
  return WIFSIGNALED(st) ? fmt::format("signal {}", WTERMSIG(st)) : fmt::format("exit {}", WEXITSTATUS(st));
}

// The whole forwarder in a process, network and mount namespace of its own,
// so what it kills and the port it takes are the test's alone. Prints what a
// test judges on standard output.
void ForwarderNode(const std::string& dir) {
  if (::unshare(CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWNS) != 0) std::_Exit(90);
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  pid_t init = ::fork();
  if (init != 0) {
    int st = 0;
    ::waitpid(init, &st, 0);
    std::_Exit(WIFEXITED(st) ? WEXITSTATUS(st) : 91);
  }
  // pid 1 of the namespace from here on
  if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) std::_Exit(92);
  if (std::system("ip link set lo up") != 0) std::_Exit(93);

  // A web server by name that holds no port, and two programs on port 80.
  std::filesystem::copy_file("/bin/sleep", dir + "/nginx");
  pid_t web = Spawn({dir + "/nginx", "600"});
  pid_t v4 = Spawn({"socat", "TCP4-LISTEN:80,reuseaddr", "-"});
  pid_t v6 = Spawn({"socat", "TCP6-LISTEN:80,ipv6only=1,reuseaddr", "-"});
  testing::WaitFor([] {
    FILE* p = ::popen("ss -Hltn 'sport = :80' | wc -l", "r");
    char b[16] = {};
    if (p) {
      (void)!std::fgets(b, sizeof b, p);
      ::pclose(p);
    }
    return std::atoi(b) == 2;
  });

  // The panel's port-80 server.
  std::mutex mu;
  std::vector<std::string> seen;
  net::Server panel([&](net::Request& r, net::ResponseWriter& w) {
    {
      std::lock_guard l(mu);
      seen.push_back(r.method + " " + r.target + " Host=" + r.host);
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("X-Panel", "yes");
    (void)w.Write("key-authorization");
  });
  if (!panel.Listen("127.0.0.1:0") || !panel.Start()) std::_Exit(94);
  Process().domain = "127.0.0.1";
  Process().port_http = std::to_string(panel.Port());

  std::thread authority([&] {
    auto get = [](const std::string& method, const std::string& target) {
      net::ClientRequest req{.method = method, .url = "http://127.0.0.1" + target};
      req.headers.Set("Host", "node1.example");
      auto r = net::Fetch(req, {.timeout = 10s});
      return r ? fmt::format("{} {} {}", r->status, r->headers.Get("X-Panel"), r->body) : "failed";
    };
    // Only once the forwarder has cleared the port: the listeners would
    // take the authority's connection themselves.
    auto dead = [](pid_t pid) {
      auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid)).value_or("");
      auto close = stat.rfind(')');
      return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
    };
    testing::WaitFor([&] { return dead(v4) && dead(v6); });
    std::string first;
    testing::WaitFor([&] { return (first = get("GET", "/.well-known/acme-challenge/tok123?x=1")) != "failed"; });
    std::printf("challenge: %s\n", first.c_str());
    std::printf("post: %s\n", get("POST", "/.well-known/acme-challenge/other").c_str());
    std::printf("root: %s\n", get("GET", "/").c_str());
    std::printf("outside: %s\n", get("GET", "/.well-known/acme-challengex").c_str());
    std::fflush(stdout);
  });
  // The forwarder serves for its whole lifetime: long enough for every
  // request above to fit inside it on a loaded machine.
  auto start = std::chrono::steady_clock::now();
  RunSSLProxy(30s, ":80");
  auto took = std::chrono::steady_clock::now() - start;
  authority.join();
  std::printf("lifetime kept: %s\n", took >= 30s ? "yes" : "no");
  // What the forwarder made must be gone once it returns: the process ends
  // with a leak check on the sanitizer build.
  std::printf("leaks: %s\n", testing::Leaks() ? "yes" : "no");
  std::printf("web server: %s\nv4 listener: %s\nv6 listener: %s\n", HowItEnded(web).c_str(), HowItEnded(v4).c_str(),
              HowItEnded(v6).c_str());
  for (auto& s : seen) std::printf("panel saw: %s\n", s.c_str());
  std::fflush(stdout);
  std::_Exit(0);
}

TEST(ACMEForwarder, FreesPort80AndPassesChallengesToThePanel) {
  char tmpl[] = "/tmp/vm-acme-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto r = testing::InChild([&] { ForwarderNode(dir); });
  std::filesystem::remove_all(dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("challenge: 200 yes key-authorization\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("post: 200 yes key-authorization\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("root: 400  \n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("outside: 400  \n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("lifetime kept: yes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("leaks: no\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("web server: signal 9\nv4 listener: signal 9\nv6 listener: signal 9\n"), std::string::npos)
      << r.out;
  // The panel is asked under its own name, with the path and query unchanged.
  EXPECT_NE(r.out.find("panel saw: GET /.well-known/acme-challenge/tok123?x=1 Host=127.0.0.1:"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("panel saw: POST /.well-known/acme-challenge/other Host=127.0.0.1:"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("panel saw: GET / "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Setting up SSL proxy for ACME protocol\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("forwarding to -> http://127.0.0.1:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(") is a web server (sending SIGKILL)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Process socat (PID "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(") is listening on port 80 (sending SIGKILL)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Proxy shutting down after timeout\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vm
