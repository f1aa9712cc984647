// Test helpers of the backup engine (tests only).
//
// S3Server runs a real S3 server (moto, from the machine's Python) on a free
// loopback port with signature checking on, through testdata/s3_server.py.
// Its control path, which the client under test never uses, creates buckets,
// stores objects directly, reads objects back, counts listing requests and
// injects faults (a part answered without an ETag, a refused completion).
// The server ends with the object. FakeLVM stands in for the LVM tools.
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pkg/backup/thin.h"
#include "pkg/base/file.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "tests/support/checkout.h"
#include "tests/support/support.h"

namespace backup::testing {

class S3Server {
 public:
  // address: where it listens (a test node's link needs the test's end of it).
  explicit S3Server(const std::string& address = "127.0.0.1") {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string script = support::SourcePath("pkg/backup/testdata/s3_server.py");
      ::execlp("python3", "python3", script.c_str(), address.c_str(), nullptr);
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
      url = fmt::format("http://{}:{}", address, v.at("port").as_int64());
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
  const std::string& Dev() const { return dev_; }

 private:
  std::string dev_;
};

// A volume group vg0 of thin volumes (pool thin_vg0) kept as files under
// <dev_root>/vg0, driven by in-process stand-ins of lvs, lvcreate, lvremove,
// lvrename, lvchange, dmsetup and thin_delta (which compares the two
// snapshots' files chunk by chunk). One run at a time; the volume table is
// kept in a file beside the volumes, so a run in a child process of the
// test leaves its changes for the next.
class FakeLVM {
 public:
  FakeLVM(std::string dev_root, size_t chunk) : root_(std::move(dev_root) + "/vg0"), chunk_(chunk) {
    std::filesystem::create_directories(root_);
  }
  struct LV {
    std::string origin;
    int id = 0;
  };
  void Volume(const std::string& name, const std::string& data) {
    Write(name, data);
    Load();
    lvs_[name] = {"", ++ids_};
    Save();
  }
  void Write(const std::string& name, const std::string& data) {
    std::ofstream(root_ + "/" + name, std::ios::binary) << data;
  }
  std::string Read(const std::string& name) const { return base::ReadFile(root_ + "/" + name).value_or("<none>"); }
  std::vector<std::string> Snapshots() {
    Load();
    std::vector<std::string> out;
    for (const auto& [n, lv] : lvs_)
      if (!lv.origin.empty()) out.push_back(n);
    return out;
  }

  ProgramOutput Run(const std::vector<std::string>& a) {
    Load();
    auto r = RunLoaded(a);
    Save();
    return r;
  }

 private:
  void Load() {
    lvs_.clear();
    std::ifstream in(root_ + "/.table");
    in >> ids_;
    std::string n, origin;
    int id;
    while (in >> n >> origin >> id) lvs_[n] = {origin == "-" ? "" : origin, id};
  }
  void Save() const {
    std::ofstream out(root_ + "/.table");
    out << ids_ << "\n";
    for (const auto& [n, lv] : lvs_) out << n << " " << (lv.origin.empty() ? "-" : lv.origin) << " " << lv.id << "\n";
  }

  ProgramOutput RunLoaded(const std::vector<std::string>& a) {
    auto ok = [](std::string out = "") { return ProgramOutput{base::Ok(), std::move(out)}; };
    auto name = [&](std::string p) {
      if (p.starts_with(root_ + "/")) return p.substr(root_.size() + 1);
      if (p.starts_with("vg0/")) return p.substr(4);
      return p;
    };
    if (a[0] == "lvs" && a[1] == "--select") {
      std::string origin = a[2].substr(7, a[2].find(',') - 7), out;
      for (const auto& [n, lv] : lvs_) {
        bool shape = n.ends_with("_full") || n.ends_with("_full_lock") || n.find("_snap") != std::string::npos;
        if (lv.origin == origin && shape) out += "  " + n + " vg0 thin_vg0\n";
      }
      return ok(out);
    }
    if (a[0] == "lvs" && a[1] == "-o") return ok("  4096B\n");
    if (a[0] == "lvs" && a[3] == "lv_name") {
      std::string out;
      for (const auto& [n, lv] : lvs_) out += "  " + n + "\n";
      return ok(out);
    }
    if (a[0] == "lvs" && a[3] == "thin_id") return ok(std::to_string(lvs_.at(name(a[4])).id));
    if (a[0] == "lvs" && a.back().starts_with("--options=")) {
      std::string rows;
      for (const auto& [n, lv] : lvs_)
        rows += fmt::format(R"({}{{"vg_name":"vg0","lv_name":"{}","origin":"{}","lv_size":"{}","pool_lv":"thin_vg0"}})",
                            rows.empty() ? "" : ",", n, lv.origin, Read(n).size());
      return ok(R"({"report":[{"lv":[)" + rows + "]}]}");
    }
    if (a[0] == "lvs" && a[1] == "--reportformat=json")
      return ok(fmt::format(R"({{"report":[{{"lv":[{{"lv_size":"{}"}}]}}]}})", Read(name(a.back())).size()));
    if (a[0] == "lvremove") {
      for (size_t i = 2; i < a.size(); ++i) {
        lvs_.erase(name(a[i]));
        std::filesystem::remove(root_ + "/" + name(a[i]));
      }
      return ok();
    }
    if (a[0] == "lvcreate") {
      std::string origin = name(a[4]);
      Write(a[3], Read(origin));
      lvs_[a[3]] = {origin, ++ids_};
      return ok("  Logical volume \"" + a[3] + "\" created.");
    }
    if (a[0] == "lvrename") {
      std::string from = name(a[1]), to = name(a[2]);
      std::filesystem::rename(root_ + "/" + from, root_ + "/" + to);
      lvs_[to] = lvs_.at(from);
      lvs_.erase(from);
      return ok();
    }
    if (a[0] == "dmsetup" && a[1] == "info") return {base::Fail("exit status 1"), "", 1};
    if (a[0] == "thin_delta") {
      std::string older, newer;
      for (const auto& [n, lv] : lvs_) {
        if (std::to_string(lv.id) == a[3]) older = Read(n);
        if (std::to_string(lv.id) == a[5]) newer = Read(n);
      }
      std::string xml = "<superblock><diff>";
      for (size_t c = 0; c * chunk_ < newer.size(); ++c)
        xml +=
            fmt::format("<{} begin=\"{}\" length=\"1\"/>",
                        older.substr(c * chunk_, chunk_) == newer.substr(c * chunk_, chunk_) ? "same" : "different", c);
      return ok(xml + "</diff></superblock>");
    }
    return ok();
  }

  std::string root_;
  std::map<std::string, LV> lvs_;
  int ids_ = 0;
  size_t chunk_;
};

}  // namespace backup::testing
