// Test fixture for fleet tests: a panel installation (schema, configuration,
// shared database pool) and fake nodes registered in its nodes table, reached
// through a pool that reads that table like the panel's own but gives up
// sooner, so an unreachable node costs seconds; from Start on, the process's
// node commands go through that pool. Tests only, header-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/node/monitor/server.h"
#include "panel/services/node/ssh/sshpool.h"
#include "panel/services/node_command.h"
#include "panel/services/secrets.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "tests/harness/test_node.h"

namespace servermon::testing {

using namespace std::chrono_literals;

// A shell that keeps every command line it passes on: what the node's
// process list showed to its local accounts while the command ran.
class RecordingShell final : public services::NodeShell {
 public:
  explicit RecordingShell(services::NodeShell& inner) : inner_(inner) {}
  base::Result<sshpool::SSHResponse> Run(const std::string& node, const std::string& command) override {
    Keep(command);
    return inner_.Run(node, command);
  }
  base::Result<sshpool::SSHResponse> RunWithInput(const std::string& node, const std::string& command,
                                                  const std::string& input) override {
    Keep(command);
    return inner_.RunWithInput(node, command, input);
  }
  // The command lines sent so far that hold text.
  std::vector<std::string> Holding(const std::string& text) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : commands_)
      if (c.find(text) != std::string::npos) out.push_back(c);
    return out;
  }

 private:
  void Keep(const std::string& command) {
    std::lock_guard lock(mu_);
    commands_.push_back(command);
  }
  services::NodeShell& inner_;
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
};

class Fleet {
 public:
  // Call under ASSERT_NO_FATAL_FAILURE.
  void Start() {
    ASSERT_NO_FATAL_FAILURE(install_.Start());
    sshpool::Options o = sshpool::DefaultOptions();
    o.connect_timeout = 3s;
    o.reply_timeout = 3s;
    o.keepalive_interval = 1s;
    o.start_poll = 100ms;
    pool_ = std::make_unique<sshpool::Pool>(o);
    shell_ = std::make_unique<services::PoolShell>(*pool_);
    recorder_ = std::make_unique<RecordingShell>(*shell_);
    use_ = std::make_unique<services::ScopedNodeShell>(*recorder_);
  }

  sshpool::Pool& Pool() { return *pool_; }

  // The command lines the process's node commands have sent that hold
  // text: a secret must be in none. Both forms a command could carry it in
  // are looked for, as it is and base64-encoded; the encoding of its whole
  // 3-byte groups only, which begins the encoding of any longer text that
  // begins with it (a file read back without its last line end).
  std::vector<std::string> CommandsHolding(const std::string& text) const {
    auto out = recorder_->Holding(text);
    std::string encoded = base::Base64Encode(std::string_view(text).substr(0, text.size() / 3 * 3));
    if (!encoded.empty())
      for (auto& c : recorder_->Holding(encoded)) out.push_back(std::move(c));
    return out;
  }

  // A nodes row for the node under hostname; columns is extra SQL for the
  // SET clause of an UPDATE run after the insert ("enabled = 1, ...").
  void AddNode(const std::string& hostname, const harness::TestNode& node, const std::string& columns) {
    auto sealed = services::Encrypt(node.PrivateKeyPEM());
    ASSERT_TRUE(sealed) << sealed.error().message();
    ASSERT_TRUE(
        db::Exec("INSERT INTO nodes (hostname, ip_address_public, ssh_user, ssh_port, ssh_privatekey) "
                 "VALUES (?, ?, ?, ?, ?)",
                 hostname, node.Address(), node.User(), node.Port(), *sealed));
    if (!columns.empty()) {
      ASSERT_TRUE(db::Exec("UPDATE nodes SET " + columns + " WHERE hostname = ?", hostname));
    }
  }

  int64_t Column(const std::string& hostname, const std::string& column) {
    auto v = db::Get<int64_t>("SELECT " + column + " FROM nodes WHERE hostname = ?", hostname);
    EXPECT_TRUE(v) << column << ": " << v.error().message();
    return v.value_or(-1);
  }
  std::string Text(const std::string& hostname, const std::string& column) {
    auto v = db::Get<std::string>("SELECT " + column + " FROM nodes WHERE hostname = ?", hostname);
    EXPECT_TRUE(v) << column << ": " << v.error().message();
    return v.value_or("");
  }

  ~Fleet() {
    use_.reset();
    pool_.reset();
  }

 private:
  dbupdate::testing::Install install_;
  std::unique_ptr<sshpool::Pool> pool_;
  std::unique_ptr<services::PoolShell> shell_;
  std::unique_ptr<RecordingShell> recorder_;
  std::unique_ptr<services::ScopedNodeShell> use_;
};

// The log lines captured while the test runs, gathered as they come.
class Log {
 public:
  Log() { base::CaptureLog(true); }
  ~Log() { base::CaptureLog(false); }
  // Waits up to limit for a line holding text; true once there is one.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 60s) {
    for (auto until = std::chrono::steady_clock::now() + limit;;) {
      if (Count(text) > 0) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Waits until n lines hold text.
  bool WaitForCount(const std::string& text, size_t n, std::chrono::milliseconds limit = 60s) {
    for (auto until = std::chrono::steady_clock::now() + limit;;) {
      if (Count(text) >= n) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  size_t Count(const std::string& text) {
    Gather();
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string All() {
    Gather();
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  void Gather() {
    for (auto& l : base::CapturedLog()) lines_.push_back(std::move(l));
  }
  std::vector<std::string> lines_;
};

// Runs one of the server's jobs on a thread of its own until it goes out of
// scope.
struct Job {
  std::stop_source stop;
  std::jthread thread;
  Job(Server& s, const std::string& name) : thread([&s, name, t = stop.get_token()] { s.RunJob(name, t); }) {}
  ~Job() { stop.request_stop(); }
};

}  // namespace servermon::testing
