// The server's stop and restart sequences, run in a forked child with
// recording services, because both end the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "panel/services/dbupdate/testinstall.h"
#include "panel/startup/startup.h"

namespace startup {
namespace {

namespace fs = std::filesystem;

// Appends "<name>\n" to a file on Stop (the child's memory dies with it);
// a hanging one never returns from Stop.
class Recorder final : public Service {
 public:
  Recorder(std::string name, std::string file, bool hang = false)
      : name_(std::move(name)), file_(std::move(file)), hang_(hang) {}
  base::Status Start() override { return {}; }
  void Stop() override {
    // A temporary stream opened in append mode is closed at the end of this statement, so the name
    // is on disk before a hanging Stop blocks and before the child leaves through _exit, which
    // flushes nothing of its own.
    std::ofstream(file_, std::ios::app) << name_ << "\n";
    if (hang_)
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

 private:
  std::string name_, file_;
  bool hang_;
};

// A file not yet created reads as an empty string, which the start-up poll below treats as not
// ready.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServerTest : public ::testing::Test {
 protected:
  // The server's own start runs the schema runner over the installation.
  void SetUp() override {
    install_ = std::make_unique<dbupdate::testing::Install>(
        "domain = host.test\nport_https = 443\ndb_driver = sqlite\nencryption_key =\n");
    dir_ = install_->dir;
  }
  void TearDown() override { install_.reset(); }

  // Runs the server in a child with its output in dir_/out; returns its pid
  // once the start-up has finished.
  pid_t Start(bool hang_tasks, std::chrono::seconds limit) {
    ServerOptions o;
    o.config_path = install_->config;
    o.schema_path = dbupdate::testing::kSchemaFile;
    o.lock_path = (dir_ / "moxel.lock").string();
    o.dirs = {(dir_ / "acme").string(), (dir_ / "sa").string(), (dir_ / "se").string()};
    o.port80_address = "127.0.0.1:0";  // never the host's port 80
    o.restart_stop_limit = limit;
    std::string stops = (dir_ / "stops").string();
    // RunServer ends the child with exit status 0 on a stop signal or 42 on a restart signal, or
    // returns 1 on a fatal start-up failure.
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Both descriptors point at one file, so printed lines and logged lines land together where
      // the parent polls and checks them.
      dup2(fd, 1);
      dup2(fd, 2);
      // Slots left unreplaced keep their DefaultServices services. The stops file therefore holds
      // only the ten recorded names, even though the stop sequence also stops the fleet probes and
      // relays.
      Services s = DefaultServices();
      s.certificates = std::make_shared<Recorder>("certificates", stops);
      s.metrics = std::make_shared<Recorder>("metrics", stops);
      s.init_metrics_store = [] { return base::Status{}; };  // keeps the host's metrics folder out of it
      s.template_queue = std::make_shared<Recorder>("template_queue", stops);
      s.tasks = std::make_shared<Recorder>("tasks", stops, hang_tasks);
      s.node_monitor = std::make_shared<Recorder>("node_monitor", stops);
      s.gateway = std::make_shared<Recorder>("gateway", stops);
      s.syslog = std::make_shared<Recorder>("syslog", stops);
      s.smart = std::make_shared<Recorder>("smart", stops);
      s.log_digest = std::make_shared<Recorder>("log_digest", stops);
      s.mailer = std::make_shared<Recorder>("mailer", stops);
      _exit(RunServer(o, s));
    }
    // RunServer prints this line after it has registered its signal handlers. A signal sent once
    // the line appears is queued in a pipe rather than killing the child outright.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Read(dir_ / "out").find("Starting HTTP server on :80") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        // The child is killed and reaped so that a failed start leaves no process behind.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "start-up did not finish:\n" << Read(dir_ / "out");
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pid;
  }

  // Gives the child's exit code, or -1 when a signal ended it.
  int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::unique_ptr<dbupdate::testing::Install> install_;
  fs::path dir_;
};

// The order in which the stop sequence visits the ten recorded slots.
constexpr const char* kOrder =
    "certificates\nmetrics\ntemplate_queue\ntasks\nnode_monitor\ngateway\nsyslog\nsmart\nlog_digest\nmailer\n";

TEST_F(ServerTest, TermStopsInOrderAndExitsZero) {
  pid_t pid = Start(false, std::chrono::seconds(30));
  ASSERT_GT(pid, 0);
  // SIGTERM goes to the stop watcher. It stops every service in order, shuts the port-80 server
  // and exits with 0.
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(Read(dir_ / "stops"), kOrder);
  std::string out = Read(dir_ / "out");
  size_t a = out.find("Shutdown signal received, stopping services...");
  size_t b = out.find("Server stopped gracefully");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  EXPECT_LT(a, b);
}

TEST_F(ServerTest, HupWithHangingStopTimesOutAndExits42) {
  // The task service hangs in Stop with a 1-second limit. The restart watcher gives up after 1
  // second, allows up to 2 seconds for the port-80 shutdown, then exits with 42, well inside the
  // 10 seconds checked below.
  pid_t pid = Start(true, std::chrono::seconds(1));
  ASSERT_GT(pid, 0);
  auto t0 = std::chrono::steady_clock::now();
  kill(pid, SIGHUP);
  EXPECT_EQ(Wait(pid), 42);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // The stops after the hanging one never ran.
  EXPECT_EQ(Read(dir_ / "stops"), "certificates\nmetrics\ntemplate_queue\ntasks\n");
  std::string out = Read(dir_ / "out");
  EXPECT_NE(out.find("Service stop timed out, continuing anyway"), std::string::npos) << out;
  EXPECT_EQ(out.find("All services stopped"), std::string::npos);
  EXPECT_NE(out.find("Exiting for restart..."), std::string::npos);
}

TEST_F(ServerTest, HupStopsEverythingAndExits42) {
  // Each Stop returns at once, so the stop ends inside the 30-second limit and "All services
  // stopped" is logged before exit 42.
  pid_t pid = Start(false, std::chrono::seconds(30));
  ASSERT_GT(pid, 0);
  kill(pid, SIGHUP);
  EXPECT_EQ(Wait(pid), 42);
  EXPECT_EQ(Read(dir_ / "stops"), kOrder);
  EXPECT_NE(Read(dir_ / "out").find("All services stopped"), std::string::npos);
}

}  // namespace
}  // namespace startup
