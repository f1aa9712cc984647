// Helpers every test of the tree shares: a temporary folder that goes away
// with the test, a shell command's output, a clock moved by hand, and a wait
// for a condition with a limit far above what a loaded machine needs (never a
// fixed sleep). Header of the tests_support library; tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace support {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "moxel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // path/name.
  std::string File(std::string_view name) const;
  // Writes data to path/name and answers that path.
  std::string Write(std::string_view name, std::string_view data) const;

 private:
  std::string path_;
};

// The standard output of a shell command line and its exit status (-1 when
// it did not exit normally or could not start).
std::pair<std::string, int> RunCommand(const std::string& command);

// A clock that only moves when a test moves it; Fn() is what the code under
// test is given. Safe to read from other threads.
struct FakeClock {
  explicit FakeClock(int64_t start = 1'000'000) : now(start) {}
  std::atomic<int64_t> now;
  void Advance(int64_t by) { now += by; }
  std::function<int64_t()> Fn() {
    return [this] { return now.load(); };
  }
};

// Polls cond every 20 ms until it holds (true) or the limit is up (false).
template <class F>
bool WaitUntil(F cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  for (auto until = std::chrono::steady_clock::now() + limit; !cond();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace support
