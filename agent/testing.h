// Test helpers of the agent.
//
// Node runs the real agent as a node would, with the test's own files over the
// node's fixed paths: a private mount namespace with writable layers over
// /etc and /usr/bin (the agent installed as /usr/bin/vm), stand-in programs
// first on PATH, and the host left untouched. Root only, like the agent.
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/shell.h"
#include "tests/support/checkout.h"

namespace vm::testing {

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string ReadAll(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) s.append(buf, size_t(n));
  ::close(fd);
  return s;
}

// Under LeakSanitizer: whether the process holds memory that nothing points
// to any more (the report goes to standard error). Without it: false.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));
inline bool Leaks() { return __lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0; }

// Runs fn in a child process (handlers end the process themselves) and
// collects its exit status and both outputs. fn returning is status 0.
inline Run InChild(const std::function<void()>& fn) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    fn();
    std::_Exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  Run r;
  std::thread drain([&] { r.err = ReadAll(err[0]); });
  r.out = ReadAll(out[0]);
  drain.join();
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A listening unix socket at path.
inline int ListenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

// A QEMU of the machine's own under TCG, with its QMP socket at qmp_path and
// the extra arguments given; killed when the object goes.
class QEMU {
 public:
  QEMU(const std::string& qmp_path, const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"qemu-system-x86_64",
                                  "-machine",
                                  "pc,accel=tcg",
                                  "-nodefaults",
                                  "-display",
                                  "none",
                                  "-m",
                                  "32",
                                  "-qmp",
                                  "unix:" + qmp_path + ",server=on,wait=off"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The child must not allocate: built before the fork.
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execvp(a[0], a.data());
      std::_Exit(127);
    }
    // A loaded machine starts QEMU slowly; wait for its socket, not a time.
    // The file appears at bind, a moment before QEMU listens on it, so only
    // an accepted connection says it is ready.
    for (int i = 0; i < 1200 && !Accepts(qmp_path); ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~QEMU() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return pid_ > 0; }

 private:
  static bool Accepts(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  pid_t pid_ = -1;
};

class Node {
 public:
  Node() {
    char tmpl[] = "/tmp/vm-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (auto d : {"/ns", "/files", "/bin", "/kept"}) std::filesystem::create_directories(dir_ + d);
  }
  ~Node() { std::filesystem::remove_all(dir_); }

  const std::string& Dir() const { return dir_; }
  // Where the agent's standard output goes while it runs, for stand-ins that
  // wait on what the agent printed.
  std::string OutPath() const { return dir_ + "/out"; }

  // A file the run sees at `path` (below /etc or /usr/bin).
  void Put(const std::string& path, const std::string& content, std::filesystem::perms mode = {}) {
    std::string f = dir_ + "/files" + path;
    std::filesystem::create_directories(std::filesystem::path(f).parent_path());
    std::ofstream(f, std::ios::binary) << content;
    if (mode != std::filesystem::perms{}) std::filesystem::permissions(f, mode);
  }
  // A path the run must not find.
  void Remove(const std::string& path) { removed_.push_back(path); }
  // A program first on PATH; the text is a POSIX shell script body.
  void StandIn(const std::string& name, const std::string& body) {
    std::string f = dir_ + "/bin/" + name;
    std::ofstream(f) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(f, std::filesystem::perms(0755));
  }
  // After the run, the file at `path` as it was left, read with Kept().
  void Keep(const std::string& path) { kept_.push_back(path); }
  std::string Kept(const std::string& path) const {
    return base::ReadFile(dir_ + "/kept" + path).value_or("<missing>");
  }

  std::string program = "/usr/bin/vm";  // what the run starts
  std::string umask = "022";

  Run Vm(const std::vector<std::string>& args) {
    std::string d = base::ShellQuote(dir_);
    std::string s = "set -e\n";
    s += "D=" + d + "\n";
    s += "mount -t tmpfs none \"$D/ns\"\n";
    for (auto [top, n] : {std::pair{"/etc", "etc"}, std::pair{"/usr/bin", "bin"}}) {
      s += fmt::format("mkdir \"$D/ns/{1}-up\" \"$D/ns/{1}-work\"\n", top, n);
      s += fmt::format(
          "mount -t overlay overlay -o lowerdir={0},upperdir=\"$D/ns/{1}-up\",workdir=\"$D/ns/{1}-work\" {0}\n", top,
          n);
    }
    s += "cp " + base::ShellQuote(VM_BINARY) + " /usr/bin/vm\n";
    s += "cp -a \"$D/files/.\" /\n";
    for (const auto& r : removed_) s += "rm -rf " + base::ShellQuote(r) + "\n";
    s += "export PATH=\"$D/bin:$PATH\"\n";
    s += "umask " + umask + "\nset +e\n" + base::ShellQuote(program);
    for (const auto& a : args) s += " " + base::ShellQuote(a);
    s += " >\"$D/out\" 2>\"$D/err\" </dev/null\nrc=$?\n";
    for (const auto& k : kept_) {
      std::string q = base::ShellQuote(k);
      s += "if [ -e " + q + " ]; then mkdir -p \"$(dirname \"$D/kept\"" + q + ")\"; cp -p " + q + " \"$D/kept\"" + q +
           "; fi\n";
    }
    s += "exit $rc\n";
    std::ofstream(dir_ + "/run.sh") << s;

    std::string cmd = "unshare --mount --propagation private sh " + base::ShellQuote(dir_ + "/run.sh") + " 2>" +
                      base::ShellQuote(dir_ + "/setup.err");
    int st = std::system(cmd.c_str());
    Run r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = base::ReadFile(dir_ + "/out").value_or("");
    r.err = base::ReadFile(dir_ + "/err").value_or("");
    std::string setup = base::ReadFile(dir_ + "/setup.err").value_or("");
    EXPECT_EQ(setup, "") << "setting up the node failed";
    return r;
  }

 private:
  std::string dir_;
  std::vector<std::string> removed_;
  std::vector<std::string> kept_;
};

}  // namespace vm::testing
