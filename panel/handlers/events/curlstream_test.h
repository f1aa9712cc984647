// A long-running `curl -N` against an event stream: its output is collected
// on a thread of its own, tests wait for text to show up, and the process is
// ended (by its own pid) when the reader goes away.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace events::testing {

class CurlStream {
 public:
  // curl -s -i -N, the extra arguments, then the URL.
  //
  // Spawned, never forked by hand: the test process runs server, hub and
  // reader threads, and a child forked from it may touch nothing that one of
  // them could have held locked at that moment (the allocator above all). A
  // child that allocates before its exec can hang for good, and the stream
  // then shows nothing at all, not even its opening frame.
  CurlStream(const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-s", "-i", "-N", "--max-time", "60"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "curl", &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    pid_ = pid;
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        std::lock_guard lock(mu_);
        if (n <= 0) {
          eof_ = true;
          cv_.notify_all();
          break;
        }
        out_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      close(fd);
    });
  }
  ~CurlStream() {
    Stop();
    if (reader_.joinable()) reader_.join();
  }

  // Ends curl (the client goes away).
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Limits are upper bounds for a loaded machine; a passing wait ends as
  // soon as its text arrives.
  // True once the output holds text (counted from the output's start).
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30), int times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return Count(text) >= times; });
  }
  // True once curl's output has ended (the server closed the stream).
  bool WaitEnd(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return eof_; });
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // The body, once the headers are in.
  std::string Body() {
    std::string o = Output();
    size_t end = o.find("\r\n\r\n");
    return end == std::string::npos ? "" : o.substr(end + 4);
  }
  int Occurrences(const std::string& text) {
    std::lock_guard lock(mu_);
    return Count(text);
  }

 private:
  int Count(const std::string& text) const {
    int n = 0;
    for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
    return n;
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
};

}  // namespace events::testing
