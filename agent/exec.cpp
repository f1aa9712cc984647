#include "agent/exec.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "agent/output.h"

extern char** environ;

namespace vm {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void CloseEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// Copies a child's pipe until it ends. A program the child left behind (a
// daemon a package script started) may hold the pipe open for good, so once
// the child itself has ended, a quiet pipe counts as drained.
void Copy(int from, const std::atomic<bool>& child_ended, void (*sink)(std::string_view)) {
  char buf[16384];
  for (;;) {
    pollfd p{from, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (child_ended) return;
      continue;
    }
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sink(std::string_view(buf, size_t(n)));
  }
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

}  // namespace

void Exec(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds tick) {
  std::vector<std::string> env;
  // The added entry wins: an inherited one of the same name would otherwise
  // be the one a program's getenv finds first.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("DEBIAN_FRONTEND=")) env.emplace_back(*e);
  env.emplace_back("DEBIAN_FRONTEND=noninteractive");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  Pipe in, out, err;
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)
    Err(base::Errorf("{}: pipe: {}", program, strerror(errno)));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Err(base::Errorf("fork/exec {}: {}", program, strerror(rc)));
  // Our copies of the child's ends go, so the pipes end with the child. The
  // write end of its input stays with us, open and unwritten.
  in.CloseEnd(0);
  out.CloseEnd(1);
  err.CloseEnd(1);

  std::atomic<bool> child_ended = false;
  std::jthread out_copier([&] { Copy(out.fd[0], child_ended, &Print); });
  std::jthread err_copier([&] { Copy(err.fd[0], child_ended, &ToStderr); });

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::jthread runner([&] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child_ended = true;
    // Whatever the child wrote before it ended reaches our output before
    // the verdict does, so a failing command's own message is never lost.
    out_copier.join();
    err_copier.join();
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) Err(base::Errorf("{}: {}", program, ExitText(status)));
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });

  std::unique_lock lock(mu);
  for (int64_t k = 0;; ++k) {
    if (cv.wait_for(lock, tick, [&] { return done; })) break;
    if (k % 15 == 0) PrintLine(fmt::format("{}", k / 2));
  }
}

}  // namespace vm
