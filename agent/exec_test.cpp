/*
 * Tests Exec by capturing this process's own standard output through a pipe while a shell child
 * runs, then checking the child's lines, the heartbeat numbers mixed among them and how failing
 * children end the agent; a last test covers ToInt64's parsing and logging. A CapturedStdout must
 * exist before Exec runs and be finished after it, so that every byte lands in its buffer. Numbers
 * then picks the heartbeat lines out of everything captured.
 */
#include "agent/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/output.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

// Standard output of this process, captured while it lives.
class CapturedStdout {
 public:
  // fd 1 is pointed at the pipe's write end and that end's own descriptor is closed, so once
  // Finish points fd 1 back, no write end stays open in this process and the reader sees end of
  // file.
  CapturedStdout() {
    saved_ = ::dup(1);
    EXPECT_EQ(::pipe(fd_), 0);
    ::dup2(fd_[1], 1);
    ::close(fd_[1]);
    // Drains the pipe continuously so a chatty child never blocks on a full pipe; each chunk is
    // appended under mu_ so Now can read mid-run.
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd_[0], buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        text_.append(buf, size_t(n));
      }
    });
  }
  // Restores standard output and returns all that was written.
  std::string Finish() {
    ::dup2(saved_, 1);
    ::close(saved_);
    // The join must come after fd 1 is restored; before that the write end is still open and the
    // join would wait forever.
    reader_.join();
    ::close(fd_[0]);
    return text_;
  }
  std::string Now() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  int saved_ = -1;
  int fd_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

// Keeps only non-empty all-digit lines, which heartbeats are and the child's text lines here are
// not; e.g. "0\npartial\n7\n" gives {"0","7"}.
std::vector<std::string> Numbers(const std::string& out) {
  std::vector<std::string> r;
  for (const auto& l : base::Split(out, "\n"))
    if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos) r.push_back(l);
  return r;
}

// The heartbeat counts 2-s wake-ups; here one wake-up is 20 ms, and the child
// runs until the third heartbeat has been printed.
TEST(Exec, HeartbeatWhileAChildRuns) {
  char tmpl[] = "/tmp/vm-exec-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string flag = dir + "/flag";
  ::setenv("DEBIAN_FRONTEND", "readline", 1);

  CapturedStdout out;
  // Creates the flag file once "15", the third heartbeat, has been seen, or after 120 s, so the
  // child's wait loop ends either way.
  std::jthread releaser([&](std::stop_token st) {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!st.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      auto n = Numbers(out.Now());
      if (std::find(n.begin(), n.end(), "15") != n.end()) break;
      std::this_thread::sleep_for(5ms);
    }
    ::close(::open(flag.c_str(), O_CREAT | O_WRONLY, 0644));
  });
  // DEBIAN_FRONTEND was set to another value above, so finding "noninteractive" in the child's
  // echo shows the entry Exec adds overriding the inherited one; the stderr line is not captured
  // here.
  Exec("sh",
       {"-c",
        "echo \"front end $DEBIAN_FRONTEND\"; printf partial; echo to-stderr >&2; "
        "while [ ! -e '" +
            flag + "' ]; do sleep 0.01; done; echo; echo child done"},
       20ms);
  std::string text = out.Finish();
  ::unsetenv("DEBIAN_FRONTEND");
  std::filesystem::remove_all(dir);

  auto n = Numbers(text);
  ASSERT_GE(n.size(), 3u) << text;
  EXPECT_EQ(std::vector<std::string>(n.begin(), n.begin() + 3), (std::vector<std::string>{"0", "7", "15"})) << text;
  // With 20-ms wake-ups, heartbeats come 15 wake-ups (300 ms) apart, and entry i is 15·i/2 in
  // integer division: i = 3 gives 22, i = 4 gives 30.
  for (size_t i = 3; i < n.size(); ++i) EXPECT_EQ(n[i], std::to_string(15 * i / 2)) << text;
  // the child's own lines pass unchanged, and a heartbeat never joins a line
  // the child left open
  EXPECT_NE(text.find("front end noninteractive\n"), std::string::npos) << text;
  EXPECT_NE(text.find("partial\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\nchild done\n")) << text;
}

TEST(Exec, QuickChildHasNoHeartbeat) {
  CapturedStdout out;
  // A 60-s tick means the child ends before the first wake-up, so nothing but its own line is
  // captured.
  Exec("sh", {"-c", "echo quick"}, 60s);
  EXPECT_EQ(out.Finish(), "quick\n");
}

// The failing child's last words reach both outputs before the agent ends.
TEST(ExecDeathTest, FailingChildEndsTheAgent) {
  // Exit code 3, a kill by signal 9 and a program that cannot start each end the agent with status
  // 1; the empty patterns accept any standard error.
  EXPECT_EXIT(Exec("sh", {"-c", "echo last words >&2; exit 3"}), ::testing::ExitedWithCode(1), "last words");
  EXPECT_EXIT(Exec("sh", {"-c", "kill -9 $$"}), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(Exec("/nonexistent/tool", {}), ::testing::ExitedWithCode(1), "");
}

TEST(Output, ToInt64) {
  struct Case {
    std::string text;
    int64_t value;
    bool logged;
  } cases[] = {
      {"", 0, false},   {"42", 42, false}, {"-7", -7, false},
      {"12a", 0, true}, {" 1", 0, true},   {"9223372036854775808", 0, true},
  };
  // Log capture is on only around each conversion; "9223372036854775808" is one past the int64
  // maximum, so it fails like the malformed texts, giving 0 and the same logged line.
  for (const auto& c : cases) {
    base::CaptureLog(true);
    EXPECT_EQ(ToInt64(c.text), c.value) << c.text;
    auto log = base::CapturedLog();
    base::CaptureLog(false);
    if (c.logged)
      EXPECT_EQ(log, std::vector<std::string>{"failed to convert string '" + c.text + "' to int64"});
    else
      EXPECT_TRUE(log.empty()) << c.text;
  }
}

}  // namespace
}  // namespace vm
