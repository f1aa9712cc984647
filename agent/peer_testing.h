// Test helpers for the agent's network subcommands: the real program run as a
// child whose output lands in files (so a test can signal it mid-run), and a
// raw HTTP/1.1 peer whose every byte a test decides.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/file.h"
#include "tests/support/checkout.h"

namespace vm::testing {

// The agent running with args; out and err are read from files once it ended.
class Child {
 public:
  Child(const std::string& dir, const std::vector<std::string>& args)
      : out_(dir + "/child.out"), err_(dir + "/child.err") {
    // Everything the child needs is built before the fork: the test's
    // server threads may hold the allocator's lock at that moment, and a
    // child that allocates would wait for it for ever.
    std::vector<std::string> a{VM_BINARY};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> p;
    for (auto& s : a) p.push_back(s.data());
    p.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
      ::execv(p[0], p.data());
      std::_Exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  std::string Out() const { return base::ReadFile(out_).value_or(""); }
  std::string Err() const { return base::ReadFile(err_).value_or(""); }
  // The exit status; -1 when it died of a signal or outlived the limit.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
};

// Polls cond until it holds (true) or a limit far above a loaded machine's
// needs passes (false).
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline bool WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  return bool(f);
}

inline bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

// Serves one connection at a time on 127.0.0.1: reads a request's head and
// hands it with the socket to respond, then closes the connection.
class RawHttpServer {
 public:
  using Respond = std::function<void(int fd, const std::string& head)>;
  explicit RawHttpServer(Respond respond) : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    loop_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string head;
        char b;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &b, 1, 0) == 1) head += b;
        {
          std::lock_guard l(mu_);
          heads_.push_back(head);
        }
        respond_(c, head);
        ::close(c);
      }
    });
  }
  ~RawHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    loop_.join();
  }
  int Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> Heads() {
    std::lock_guard l(mu_);
    return heads_;
  }

 private:
  Respond respond_;
  int fd_ = -1;
  int port_ = 0;
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

}  // namespace vm::testing
