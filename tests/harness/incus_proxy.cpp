/*
 * Runs incus_proxy.py as a child process and talks to it through files in its state folder. Start
 * clears the state files of an earlier run, writes the TLS material, and forks a child that sends
 * its output to proxy.log, optionally enters a network namespace, and execs python3. It then polls
 * "ready" until the script reports its port. Stop kills and reaps the child, and the destructor
 * calls it. Read, Accepted and WaitEvent reread the files on each call.
 */
#include "tests/harness/incus_proxy.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "tests/harness/test_node.h"
#include "tests/support/checkout.h"

namespace harness {

IncusProxy::IncusProxy(std::string dir, IncusProxyOptions options)
    : dir_(std::move(dir)), options_(std::move(options)) {}

IncusProxy::~IncusProxy() { Stop(); }

base::Status IncusProxy::Write(const std::string& name, const std::string& text) {
  // Written atomically with mode 0600, since the folder holds a private key.
  return base::WriteFileAtomic(dir_ + "/" + name, text, 0600);
}

std::string IncusProxy::Read(const std::string& name) const {
  auto text = base::ReadFile(dir_ + "/" + name);
  return text ? *text : std::string();
}

base::Status IncusProxy::Start() {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  // Removing stale files keeps an old "ready" from reporting a port of an earlier run and starts
  // counts from zero. Errors are ignored: a missing file is the usual case.
  for (const char* stale : {"accepted", "ready", "ready.tmp", "events", "exec.json", "exec_name", "exec_mode",
                            "healthz", "instances", "images", "storage_pools", "proxy.log"})
    std::filesystem::remove(dir_ + "/" + stale, ec);
  // Written before the fork, so the script finds them when it starts.
  for (auto [name, text] : {std::pair{"server.crt", &options_.server_cert_pem},
                            std::pair{"server.key", &options_.server_key_pem},
                            std::pair{"client.crt", &options_.client_cert_pem}})
    if (auto s = Write(name, *text); !s) return s;
  // The stand-in binds a port of its own choosing and reports it: a port
  // probed free here could be taken by another test before python binds it.
  std::string log = dir_ + "/proxy.log";
  // Built before the fork: the child must not allocate (another thread may
  // hold the allocator's lock at that moment).
  std::string script = support::SourcePath("tests/harness/incus_proxy.py");
  // "0" lets the script pick its port.
  std::string port = std::to_string(options_.port);
  int netns = -1;
  if (!options_.netns.empty()) {
    // Opened in the parent so a bad path fails Start directly. O_CLOEXEC keeps the descriptor from
    // passing into python3.
    netns = open(options_.netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0) return base::Fail("open {}: {}", options_.netns, strerror(errno));
  }
  pid_ = fork();
  if (pid_ < 0) {
    if (netns >= 0) close(netns);
    return base::Fail("fork: {}", strerror(errno));
  }
  if (pid_ == 0) {
    // Only system calls between fork and exec: open and dup2 send stdout and stderr to the log.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // Exit codes 126 (setns failed) and 127 (exec failed) end the child. The wait loop then
    // reports it with the log's text.
    if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0) _exit(126);
    execlp("python3", "python3", script.c_str(), dir_.c_str(), port.c_str(), nullptr);
    _exit(127);
  }
  if (netns >= 0) close(netns);
  // python3 and its TLS set-up are slow on a loaded machine: wait for the
  // port itself, with room to spare.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    // A missing or unparsable file, or a port of 0, means the script is not listening yet.
    if (auto port = base::ParseInt(Read("ready")); port && *port > 0) {
      port_ = int(*port);
      return base::Ok();
    }
    // A child that died is reaped by Stop, and its log goes into the error.
    if (!ProcessAlive(pid_)) {
      Stop();
      return base::Fail("incus proxy stand-in ended at start: {}", Read("proxy.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  return base::Fail("incus proxy stand-in did not listen within 60 s: {}", Read("proxy.log"));
}

void IncusProxy::Stop() {
  // pid_ is -1 before Start and after Stop, so a second call, as from the destructor, does
  // nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int IncusProxy::Accepted() const {
  auto text = Read("accepted");
  // One line per accepted connection; a missing file counts 0.
  return int(std::count(text.begin(), text.end(), '\n'));
}

bool IncusProxy::WaitEvent(const std::string& line, int timeout_ms) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The file is read at least once, even when timeout_ms is 0, before the deadline is checked.
  for (;;) {
    for (auto& l : base::Split(Read("events"), "\n"))
      if (l == line) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace harness
