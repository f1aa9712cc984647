// The statistics sender's one WebSocket to the panel: the connection state
// its threads share, the attempts that open it, the reader that takes the
// panel's control messages, and the fast-poll requests those messages leave.
//
// The agent never dials on a timer of its own: the sender starts an attempt
// when it is about to send and finds the channel down. The connection flag
// is 1 from the start of an attempt until it fails or Disconnected runs, so
// at most one attempt runs while it is 1. Every attempt, failed or not, posts
// the attempt-finished signal (a queue of one, posting never waits).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "pkg/base/error.h"
#include "pkg/base/queue.h"

namespace net {
class WebSocket;
}

namespace vm {

inline constexpr std::string_view kStatsSpoolDir = "/usr/local/vm/stats";

struct StatsChannelOptions {
  std::string spool_dir = std::string(kStatsSpoolDir);
  std::chrono::milliseconds dial_limit{std::chrono::seconds(45)};
  // Without a ping or pong from the panel for this long the reader ends.
  std::chrono::milliseconds read_limit{std::chrono::seconds(120)};
  std::chrono::seconds fast_poll_life{300};
};

class StatsChannel {
 public:
  // The fast-poll registry and the node configuration are the agent's.
  explicit StatsChannel(Agent& agent, StatsChannelOptions o = {});
  StatsChannel(const StatsChannel&) = delete;
  StatsChannel& operator=(const StatsChannel&) = delete;
  // Joins the threads it started; a dial in progress is waited for.
  ~StatsChannel();

  // One attempt, run on a thread of the caller's making.
  void Connect();
  // Marks the channel down and closes the handle; any time, repeatedly.
  void Disconnected();
  // Starts Connect on a thread the channel joins later.
  void StartConnect();
  // Waits for the attempt-finished signal at most `limit`.
  bool WaitAttempt(std::chrono::milliseconds limit);

  void HandleControlMessage(std::string_view payload);
  // The unexpired requests, name to interval; expired ones go on the way.
  std::map<std::string, int64_t> GetFastPollVMs();

  bool Up() const { return flag_.load() == 1; }
  bool HasHandle();
  // One binary message under the connection lock; "not connected" without a
  // handle.
  base::Status WriteFrame(std::string_view frame);
  // The close frame of a normal shutdown; then waits for the current
  // connection's reader to end, at most `limit`. False when the close frame
  // could not be written (logged).
  bool CloseNormal(std::chrono::milliseconds limit);

  // The sender's wait: returns when `until` passes, `wake` (checked under
  // the channel's wake lock) holds, or the current connection's reader has
  // ended since the last wait that saw it (true then).
  template <class Pred>
  bool WaitReaderEnd(std::chrono::steady_clock::time_point until, Pred wake) {
    std::unique_lock l(wake_mu_);
    bool ended = false;
    wake_cv_.wait_until(l, until, [&] { return wake() || (ended = TakeReaderEndLocked()); });
    return ended;
  }
  // Wakes WaitReaderEnd to look at its predicate again.
  void Wake();

 private:
  struct Conn;
  bool TakeReaderEndLocked();
  void ReadLoop(std::shared_ptr<Conn> c);
  void ReapLocked();

  Agent& agent_;
  StatsChannelOptions o_;
  std::atomic<int> flag_{0};
  base::Queue<int> attempt_done_{1};

  std::mutex conn_mu_;  // the handle and every frame written to it
  std::shared_ptr<Conn> handle_;

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;

  struct Worker {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workers_mu_;
  std::vector<Worker> workers_;  // attempts and readers, joined once done
};

}  // namespace vm
