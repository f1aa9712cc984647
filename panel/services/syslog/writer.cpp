/*
 * Queues syslog records from any thread and stores them from one background thread. Queue appends
 * under queue_mu_ and wakes that thread; ProcessQueue moves up to opts_.batch records at a time
 * into a local batch and hands it to WriteBatch, which calls opts_.store and counts the outcome. A
 * batch goes out as soon as it is full, or when the tick deadline passes with records pending.
 * After a stop request the thread drains the queue in full batches before it returns. InsertBatch,
 * the default store, turns one batch into one multi-row INSERT.
 */
#include "panel/services/syslog/writer.h"

#include <fmt/format.h>

#include "panel/db/db.h"
#include "pkg/base/log.h"

namespace syslog {

base::Status InsertBatch(const std::vector<Message>& batch) {
  // An empty batch would leave "VALUES " with no row, which is not valid SQL, so it returns before
  // touching the database.
  if (batch.empty()) return {};
  std::string sql =
      "INSERT INTO syslog (\"time\", server_id, hostname, facility, severity, app_name, proc_id, message, subsystem) "
      "VALUES ";
  db::Args args;
  args.reserve(batch.size() * 9);
  for (size_t i = 0; i < batch.size(); ++i) {
    // Each record adds one group of nine placeholders in the column order above, and nine values
    // in that same order below. For 3 records the statement ends "VALUES (...),(...),(...)" with
    // 27 arguments. No other Message field is bound.
    sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?, ?)" : ",(?, ?, ?, ?, ?, ?, ?, ?, ?)";
    const Message& m = batch[i];
    for (db::Value v : {db::Value(m.Time), db::Value(m.ServerID), db::Value(m.Hostname), db::Value(m.Facility),
                        db::Value(m.Severity), db::Value(m.AppName), db::Value(m.ProcID), db::Value(m.Message),
                        db::Value(m.Subsystem)})
      args.push_back(std::move(v));
  }
  if (auto r = db::Shared().ExecArgs(sql, std::move(args)); !r) return base::Fail(r.error());
  return {};
}

Writer::Writer(WriterOptions o) : opts_(std::move(o)) {}

Writer::~Writer() { Stop(); }

void Writer::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  // The thread captures this; the destructor calls Stop, which joins the thread before any member
  // is destroyed.
  thread_ = std::jthread([this](std::stop_token stop) { ProcessQueue(stop); });
}

void Writer::Stop() {
  std::jthread t;
  {
    std::lock_guard lock(mu_);
    // thread_ is moved out under mu_ and joined outside the lock, so a second or concurrent Stop
    // finds an empty thread_ and returns. started_ stays true, so Start never launches the thread
    // again.
    t = std::move(thread_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

void Writer::Queue(Message m) {
  {
    std::lock_guard lock(queue_mu_);
    // With capacity 3, queuing a, b, c, d, e sheds a and then b, leaving c, d, e with dropped_ at
    // 2. The empty check means that capacity 0 still keeps the newest record.
    if (queue_.size() >= opts_.capacity && !queue_.empty()) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(m));
  }
  // queued_ counts every accepted record, shed ones included. Once the queue is drained, queued
  // equals dropped plus written plus failed.
  ++queued_;
  queue_cv_.notify_one();
}

Writer::Counts Writer::GetCounts() const { return {queued_.load(), dropped_.load(), written_.load(), failed_.load()}; }

void Writer::ProcessQueue(std::stop_token stop) {
  std::vector<Message> batch;
  batch.reserve(opts_.batch);
  // Moves queued records into the batch until it is full.
  auto take = [&] {
    while (!queue_.empty() && batch.size() < opts_.batch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  };
  auto tick = std::chrono::steady_clock::now() + opts_.tick;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(queue_mu_);
      // Returns when the queue is non-empty, a stop is requested or the tick deadline passes.
      // While records wait, it returns at once, so take runs without sleeping.
      queue_cv_.wait_until(lock, stop, tick, [&] { return !queue_.empty(); });
      take();
    }
    // A full batch is written at once and does not move the deadline; only a timed write resets
    // it.
    if (batch.size() >= opts_.batch) {
      WriteBatch(batch);
    } else if (auto now = std::chrono::steady_clock::now(); now >= tick) {
      if (!batch.empty()) WriteBatch(batch);
      // The deadline is moved one tick on from now even when nothing was pending.
      tick = now + opts_.tick;
    }
  }
  // Drains without waiting, up to opts_.batch records per write. For example, 250 queued records
  // go out as 100, 100 and 50. Records queued during the drain are included.
  for (;;) {
    {
      std::lock_guard lock(queue_mu_);
      take();
    }
    if (batch.empty()) return;
    WriteBatch(batch);
  }
}

void Writer::WriteBatch(std::vector<Message>& batch) {
  // A failed batch is counted and logged, never retried; it is cleared either way, so the next
  // batch starts empty.
  if (auto st = opts_.store(batch); !st) {
    failed_ += batch.size();
    base::Logf("Syslog: Failed to write batch of {} messages: {}", batch.size(), st.error().message());
  } else {
    written_ += batch.size();
  }
  batch.clear();
}

}  // namespace syslog
