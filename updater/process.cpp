/*
 * Runs child processes through posix_spawnp. Standard input comes from /dev/null, and standard
 * output and standard error share one pipe. The child leads a new process group, with an empty
 * signal mask and SIGPIPE at its default. The parent reads the pipe until end of file or until the
 * deadline passes. On a time-out it kills the group, and in every case it then reaps the child.
 * RunCmd keeps only the status. RunWithTimeout keeps the trimmed output and turns a time-out into
 * a duration message.
 */
#include "updater/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/base/strings.h"
#include "updater/fsutil.h"
#include "updater/log.h"

extern char** environ;

namespace updater {
namespace {

// An inherited entry is dropped when any extra entry has the same key, meaning the text before the
// first "=", and all extras are then appended. Example: environ PATH=/bin and HOME=/root, with
// extra PATH=/x, gives HOME=/root then PATH=/x.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  auto key = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || key(x) == key(kv);
    if (!replaced) out.emplace_back(kv);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Builds the status texts listed in ProcessResult. A signal name from strsignal is lower-cased,
// and "unknown" stands in when strsignal returns null.
std::string StatusText(int wstatus) {
  if (WIFEXITED(wstatus)) return fmt::format("exit status {}", WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) {
    const char* name = strsignal(WTERMSIG(wstatus));
    return fmt::format("signal: {}", base::ToLower(name ? name : "unknown"));
  }
  return fmt::format("wait status {}", wstatus);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::optional<std::chrono::milliseconds> limit) {
  ProcessResult r;
  if (argv.empty()) {
    r.status = base::Fail("no program");
    return r;
  }
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child. The child gets only the dup2 copies on
  // descriptors 1 and 2, which do not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.status = base::Fail(ErrnoError("pipe", argv[0], errno));
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The child must not inherit the updater's blocked signals or an ignored SIGPIPE. A process
  // group id of 0 makes the child's pid its group id, which is what kill(-pid) needs later.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> envs = MergedEnv(env);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = 0;
  int err = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write end. Otherwise read never sees end of file, because a writer
  // would stay open even after the child exits.
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    r.status = base::Fail(ErrnoError("fork/exec", argv[0], err));
    return r;
  }

  // Without a limit the deadline never arrives, and poll waits with -1, meaning no time-out.
  auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  char buf[8192];
  while (true) {
    int wait_ms = -1;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        r.timed_out = true;
        break;
      }
      // Each poll waits at most 60 seconds, so the deadline is checked again at least that often.
      wait_ms = int(std::min<int64_t>(left.count(), 1000 * 60));
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, wait_ms);
    // A real poll error ends the reading. EINTR and a poll time-out (n == 0) loop back to check
    // the deadline again.
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // End of file comes once every holder of the write end has closed it, and that includes the
    // child's own descendants in its group.
    if (got <= 0) break;
    r.output.append(buf, size_t(got));
  }
  close(fds[0]);
  if (r.timed_out) {
    // The negative pid signals the whole group the child leads; the second call targets the child
    // by its pid.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  int wstatus = 0;
  // Retried on EINTR so the child is always reaped before its status is read.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // After a time-out the fixed "signal: killed" text replaces whatever wait status the kill
  // produced.
  if (r.timed_out) {
    r.status = base::Fail("signal: killed");
  } else if (!(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)) {
    r.status = base::Fail(base::Error(StatusText(wstatus)));
  }
  return r;
}

base::Status RunCmd(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv).status;
}

TimedResult RunWithTimeout(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                           const std::vector<std::string>& env) {
  ProcessResult r = RunProcess(argv, env, limit);
  // On a time-out the output is dropped, and the limit is shown through FormatDuration, for
  // example "10m0s".
  if (r.timed_out) return {"", base::Fail("timed out after {}", FormatDuration(limit))};
  return {base::Trim(r.output), std::move(r.status)};
}

}  // namespace updater
