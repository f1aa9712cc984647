// Test helpers of the backup engine (tests only).
//
// S3Server runs a real S3 server (moto, from the machine's Python) on a free
// loopback port with signature checking on, through testdata/s3_server.py.
// Its control path, which the client under test never uses, creates buckets,
// stores objects directly, reads objects back, counts listing requests and
// injects faults (a part answered without an ETag, a refused completion).
// The server ends with the object.
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <string>

#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "tests/support/checkout.h"
#include "tests/support/support.h"

namespace backup::testing {

class S3Server {
 public:
  S3Server() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string script = support::SourcePath("pkg/backup/testdata/s3_server.py");
      ::execlp("python3", "python3", script.c_str(), nullptr);
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // The first line says where it listens; a slow start is waited for, not timed.
    FILE* f = ::fdopen(out[0], "r");
    char line[1024];
    if (f && std::fgets(line, sizeof line, f)) {
      auto v = boost::json::parse(line).as_object();
      url = fmt::format("http://127.0.0.1:{}", v.at("port").as_int64());
      access_key = std::string(v.at("access_key").as_string());
      secret_key = std::string(v.at("secret_key").as_string());
    }
    if (f) std::fclose(f);
  }
  ~S3Server() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  bool Up() const { return !url.empty(); }

  // A control request; its JSON answer.
  boost::json::value Control(const std::string& path_and_query, const std::string& post = "") const {
    std::string cmd = "curl -sS --fail " + base::ShellQuote(url + path_and_query);
    if (!post.empty()) cmd += " --data-binary " + base::ShellQuote(post);
    auto [out, status] = support::RunCommand(cmd);
    EXPECT_EQ(status, 0) << cmd;
    if (status != 0) return {};
    return boost::json::parse(out);
  }
  void Bucket(const std::string& name) const { Control("/_test/bucket?name=" + name); }
  // s3.conf for the bucket, written into dir; its path.
  std::string Config(const support::TempDir& dir, const std::string& bucket) const {
    return dir.Write("s3.conf", fmt::format(R"({{"endpoint":"{}","accesskey":"{}","secretKey":"{}","bucket":"{}"}})",
                                            url, access_key, secret_key, bucket));
  }

  std::string url, access_key, secret_key;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Tests that share one S3 server per suite: server_ is up for every test.
class S3Suite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new S3Server(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline S3Server* server_ = nullptr;
};

// A loop device over a file made that size, detached with the object; dev()
// is empty where loop devices cannot be had.
class Loop {
 public:
  Loop(const std::string& file, size_t size) {
    std::filesystem::resize_file(file, size);
    auto [out, status] = support::RunCommand("losetup -f --show " + base::ShellQuote(file) + " 2>/dev/null");
    if (status == 0) dev_ = std::string(base::TrimView(out));
  }
  ~Loop() {
    if (!dev_.empty()) support::RunCommand("losetup -d " + base::ShellQuote(dev_));
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  const std::string& dev() const { return dev_; }

 private:
  std::string dev_;
};

}  // namespace backup::testing
