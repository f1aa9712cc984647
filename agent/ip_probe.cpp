/*
 * Proves control of an IPv4 address. After checking its arguments, it adds the address as a /32 on
 * the loopback interface with the ip tool. It serves the nonce over plain HTTP on port 80, at a
 * path built from the challenge ID, for a fixed number of seconds. It then shuts the server down
 * and removes the address. IpAddress does both the bind and the unbind, and every error after a
 * successful bind unbinds before ending.
 */
#include "agent/ip_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "agent/agent.h"
#include "agent/output.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/net/server.h"

extern char** environ;

namespace vm {
namespace {

// The dotted form of a routable IPv4 address that may go onto a node's
// loopback interface, or nothing.
std::optional<std::string> ProbeAddress(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
    in6_addr six{};
    if (inet_pton(AF_INET6, text.c_str(), &six) != 1 || !IN6_IS_ADDR_V4MAPPED(&six)) return std::nullopt;
    std::memcpy(&a, &six.s6_addr[12], 4);
  }
  uint32_t h = ntohl(a.s_addr);
  if (h == 0 || (h >> 24) == 127 || (h >> 28) == 0xe) return std::nullopt;
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return std::string(buf);
}

// Runs `ip address <verb> <addr>/32 dev lo`; the exit status and what it
// wrote on either output.
std::pair<int, std::string> IpAddress(const std::string& verb, const std::string& addr) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {-1, strerror(errno)};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both stdout and stderr of the child go to the pipe's write end. Duplicating onto descriptors 1
  // and 2 keeps them open across exec despite O_CLOEXEC on the pipe.
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  std::vector<std::string> argv{"ip", "address", verb, addr + "/32", "dev", "lo"};
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "ip", &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return {-1, fmt::format("exec: \"ip\": {}", strerror(rc))};
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, size_t(n));
  ::close(p[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal yields -1, as does a failed spawn.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string ProbeExitText(int status) { return status < 0 ? "signal: killed" : fmt::format("exit status {}", status); }

}  // namespace

void IPProbe(const std::vector<std::string>& args) {
  if (args.size() < 3) Fatal("usage: vm ip-probe <ipv4> <challenge-id> <nonce> [seconds]");
  auto addr = ProbeAddress(args[0]);
  if (!addr) Fatal("invalid IPv4 address");
  const std::string& id = args[1];
  if (!RE2::FullMatch(id, Process().challenge_id)) Fatal("invalid challenge ID");
  const std::string& nonce = args[2];
  if (nonce.size() < 16 || nonce.size() > 512) Fatal("invalid nonce");
  int64_t seconds = 60;
  if (args.size() > 3) {
    auto v = base::ParseInt(args[3]);
    // Without a fourth argument the server stays up for 60 seconds.
    if (!v || *v < 5 || *v > 120) Fatal("duration must be between 5 and 120 seconds");
    seconds = *v;
  }

  if (auto [st, out] = IpAddress("add", *addr); st != 0)
    Fatal(fmt::format("bind {}: {}: {}", *addr, ProbeExitText(st), out));
  // From here on every way out takes the address away again.
  auto unbind = [&] {
    if (auto [st, out] = IpAddress("del", *addr); st != 0)
      base::Logf("unbind {}: {}: {}", *addr, ProbeExitText(st), out);
  };

  const std::string path = "/.well-known/tavrinx-ip-probe/" + id;
  const std::string body = nonce + "\n";
  net::ServerOptions opts;
  opts.header_timeout = std::chrono::seconds(3);
  opts.read_timeout = std::chrono::seconds(5);
  opts.write_timeout = std::chrono::seconds(5);
  opts.idle_timeout = std::chrono::seconds(5);
  opts.io_threads = 1;
  opts.name = "ip-probe";
  net::Server srv(
      [&](net::Request& r, net::ResponseWriter& w) {
        // Only the exact probe path answers. Any other path gets 404 and any method but GET or
        // HEAD gets 405. The nonce plus its newline is the body, and its size goes in
        // Content-Length.
        if (r.path != path) return net::Error(w, 404, "404 page not found");
        if (r.method != "GET" && r.method != "HEAD") return net::Error(w, 405, "Method Not Allowed");
        w.Header().Set("Content-Type", "text/plain");
        w.Header().Set("Cache-Control", "no-store");
        w.Header().Set("X-Content-Type-Options", "nosniff");
        w.Header().Set("Content-Length", std::to_string(body.size()));
        w.WriteHeader(200);
        (void)w.Write(body);
      },
      opts);
  if (auto st = srv.Listen(*addr + ":80"); !st) {
    unbind();
    Fatal(fmt::format("listen on {}:80: {}", *addr, st.error().message()));
  }
  if (auto st = srv.Start(); !st) {
    unbind();
    Fatal(fmt::format("serve IP probe: {}", st.error().message()));
  }
  // The server runs for the whole duration however many requests it serves. Shutdown then waits up
  // to 3 seconds before the address is removed.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  srv.Shutdown(std::chrono::seconds(3));
  unbind();
}

}  // namespace vm
