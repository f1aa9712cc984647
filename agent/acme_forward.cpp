/*
 * Frees TCP port 80 on the node and, for a fixed lifetime, serves it with a forwarder that passes
 * ACME challenge paths on to the panel's HTTP address. Port owners are found through /proc: the
 * process list, each process's fd links to socket inodes, and the LISTEN rows of the kernel TCP
 * tables. RunSSLProxy registers the routes first. It then repeats FreePort80 and a bind attempt
 * until one succeeds or the deadline passes, serves until the deadline and closes the server.
 */
#include "agent/acme_forward.h"

#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "agent/http_routes.h"
#include "agent/output.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/net/proxy.h"
#include "pkg/net/websocket.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

std::string ProcessName(pid_t pid) {
  return base::Trim(base::ReadFile(fmt::format("/proc/{}/comm", pid)).value_or(""));
}

std::vector<pid_t> Processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  // The loop stops at the first error, so a partial listing never passes silently: the check below
  // makes it fatal.
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto v = base::ParseInt(it->path().filename().string());
    if (v && *v > 0) out.push_back(pid_t(*v));
  }
  if (ec) Fatal(fmt::format("list processes: {}", ec.message()));
  return out;
}

// Socket inode to the process that holds it.
std::map<std::string, pid_t> SocketOwners(const std::vector<pid_t>& pids) {
  std::map<std::string, pid_t> owners;
  for (pid_t pid : pids) {
    std::error_code ec;
    // `ec` is per process, so a process that exits mid-scan or whose fd folder cannot be read just
    // ends its own inner loop.
    for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      // The error is cleared because the loop condition tests the same `ec`; left set, it would
      // end the scan of this process at the first vanished fd.
      auto target = fs::read_symlink(it->path(), ec);
      if (ec) {
        ec.clear();
        continue;
      }
      std::string t = target.string();
      // The prefix "socket:[" is 8 characters, so "socket:[12345]" (size 14) gives substr(8, 5) =
      // "12345". emplace keeps the first pid seen for an inode shared by several processes.
      if (t.starts_with("socket:[") && t.ends_with("]")) owners.emplace(t.substr(8, t.size() - 9), pid);
    }
  }
  return owners;
}

// Inodes of the listening TCP sockets on port 80 in one of /proc/net/tcp and
// /proc/net/tcp6.
base::Result<std::vector<std::string>> Port80Listeners(const std::string& table) {
  auto text = base::ReadFile(table);
  if (!text) return base::Fail("read {}: {}", table, text.error().message());
  std::vector<std::string> inodes;
  std::istringstream in(*text);
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    // Rows with fewer than ten fields are skipped rather than failing the read.
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // LISTEN
    auto colon = local.rfind(':');
    // The local port is the four hex digits after the last colon; 0x0050 is 80.
    if (colon == std::string::npos || local.substr(colon + 1) != "0050") continue;
    inodes.push_back(inode);
  }
  return inodes;
}

void Kill(pid_t pid) { ::kill(pid, SIGKILL); }

// Frees port 80: web servers of the node by name, then whatever else
// listens there. A listener whose owner cannot be found (a socket held by
// no process any more, or one of another namespace) is logged and left.
void FreePort80() {
  // The agent's own pid is skipped in both passes so it never kills itself.
  pid_t self = ::getpid();
  auto pids = Processes();
  for (pid_t pid : pids) {
    if (pid == self) continue;
    std::string name = ProcessName(pid);
    if (name.starts_with("nginx") || name.starts_with("apache")) {
      base::Logf("Process {} (PID {}) is a web server (sending SIGKILL)", name, pid);
      Kill(pid);
    }
  }
  // The process list is taken again after the name pass, so processes just killed are not scanned
  // for sockets.
  pids = Processes();
  auto owners = SocketOwners(pids);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto inodes = Port80Listeners(table);
    // Both tables must be readable: a node whose tcp6 table cannot be read ends the run here.
    if (!inodes) Fatal(fmt::format("netstat: {}", inodes.error().message()));
    for (const auto& inode : *inodes) {
      auto it = owners.find(inode);
      if (it == owners.end()) {
        base::Logf("A socket listening on port 80 (inode {}) has no process to stop", inode);
        continue;
      }
      if (it->second == self) continue;
      base::Logf("Process {} (PID {}) is listening on port {} (sending SIGKILL)", ProcessName(it->second), it->second,
                 80);
      Kill(it->second);
    }
  }
}

}  // namespace

void RunSSLProxy(std::chrono::milliseconds lifetime, const std::string& listen) {
  base::LogLine("Setting up SSL proxy for ACME protocol");
  const Agent& agent = Process();
  std::string target = fmt::format("http://{}:{}", agent.domain, agent.port_http);
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url) Fatal(fmt::format("parse {:?}: {}", target, url.error().message()));
  std::string host = std::string(url->encoded_host());
  std::string port_text = std::string(url->port());
  auto port = base::ParseInt(port_text);
  // An empty port is accepted and becomes 80 below; a non-empty one must parse within 0..65535 or
  // the run ends.
  if (!port_text.empty() && (!port || *port < 0 || *port > 65535))
    Fatal(fmt::format("parse {:?}: invalid port {:?} after host", target, ":" + port_text));
  std::string authority = std::string(url->encoded_authority());
  base::Logf("forwarding to -> {}://{}", url->scheme(), authority);

  net::ReverseProxyOptions po;
  uint16_t up_port = port_text.empty() ? 80 : uint16_t(*port);
  // Each proxied request opens a fresh TCP connection to the panel with a 30-second dial timeout.
  po.dial = [host, up_port](const net::Request&) { return net::DialTCP(host, up_port, std::chrono::seconds(30)); };
  // The authority asks for the node's name; the panel serves the challenge
  // under its own.
  po.rewrite = [authority](const net::Request&, net::ProxyRequest& out) { out.headers.Set("Host", authority); };
  po.log_prefix = "[acme] ";
  // Shared so the handler closure can be copied while every copy uses the one proxy.
  auto proxy = std::make_shared<net::ReverseProxy>(std::move(po));
  // The trailing slash matters: a path such as "/.well-known/acme-challengex" goes to the
  // catch-all below and gets 400.
  Routes().Handle("/.well-known/acme-challenge/",
                  [proxy](net::Request& r, net::ResponseWriter& w) { proxy->Serve(r, w); });
  Routes().Handle("/", [](net::Request&, net::ResponseWriter& w) {
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(400);
  });

  // The deadline counts from before the first bind attempt, so time spent retrying shortens the
  // serving time.
  const auto deadline = std::chrono::steady_clock::now() + lifetime;
  std::unique_ptr<net::Server> server;
  for (;;) {
    FreePort80();
    auto started = ServeHTTP(listen);
    if (started) {
      server = std::move(*started);
      break;
    }
    base::Logf("HTTP server failed: {}", started.error().message());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // If no bind succeeds before the deadline, the loop ends with no server and nothing is served.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  if (server) {
    // The server runs on its own threads; this thread only waits out the rest of the lifetime.
    std::this_thread::sleep_until(deadline);
    server->Close();
  }
  base::LogLine("Proxy shutting down after timeout");
}

// The arguments are ignored; the lifetime is 120 seconds on the default listen address.
void SSLproxy(const std::vector<std::string>&) { RunSSLProxy(std::chrono::seconds(120)); }

}  // namespace vm
