// The one writer of the syslog table. Any thread queues records without ever
// waiting (a full queue sheds its oldest record); the writer's thread stores
// them in multi-row inserts of up to `batch` records, at the latest one tick
// after they arrived. A slow or locked database therefore never reaches the
// threads that queue: they only ever see the queue, and what a full queue
// sheds is counted, not logged (the log itself feeds this queue).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "panel/services/syslog/message.h"
#include "pkg/base/error.h"

namespace syslog {

using namespace std::chrono_literals;

// Stores one batch in the shared database as one INSERT.
base::Status InsertBatch(const std::vector<Message>& batch);

struct WriterOptions {
  size_t capacity = 10000;
  size_t batch = 100;
  std::chrono::milliseconds tick = 1s;
  std::function<base::Status(const std::vector<Message>&)> store = InsertBatch;
};

class Writer {
 public:
  explicit Writer(WriterOptions o = {});
  ~Writer();  // Stop
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Once: later calls, also after Stop, do nothing.
  void Start();
  // Returns once everything queued so far has been handed to the store.
  void Stop();

  // Never waits. When the queue is full its oldest record is dropped to
  // make room for m.
  void Queue(Message m);

  struct Counts {
    uint64_t queued = 0;   // taken onto the queue
    uint64_t dropped = 0;  // shed by a full queue
    uint64_t written = 0;  // stored
    uint64_t failed = 0;   // lost with a failed batch
  };
  Counts GetCounts() const;

 private:
  void ProcessQueue(std::stop_token stop);
  void WriteBatch(std::vector<Message>& batch);

  const WriterOptions opts_;
  // A queue of its own rather than base::Queue: making room by dropping the
  // oldest must be one step under the queue's lock.
  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::deque<Message> queue_;
  std::atomic<uint64_t> queued_{0}, dropped_{0}, written_{0}, failed_{0};
  std::mutex mu_;  // started_, thread_
  bool started_ = false;
  std::jthread thread_;
};

}  // namespace syslog
