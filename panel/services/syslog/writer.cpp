#include "panel/services/syslog/writer.h"

#include <fmt/format.h>

#include "panel/db/db.h"
#include "pkg/base/log.h"

namespace syslog {

base::Status InsertBatch(const std::vector<Message>& batch) {
  if (batch.empty()) return {};
  std::string sql =
      "INSERT INTO syslog (\"time\", server_id, hostname, facility, severity, app_name, proc_id, message, subsystem) "
      "VALUES ";
  db::Args args;
  args.reserve(batch.size() * 9);
  for (size_t i = 0; i < batch.size(); ++i) {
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

Writer::Writer(WriterOptions o) : opts_(std::move(o)), queue_(opts_.capacity) {}

Writer::~Writer() { Stop(); }

void Writer::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { processQueue(stop); });
}

void Writer::Stop() {
  std::jthread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

void Writer::Queue(Message m) {
  dropped_ += queue_.SendDroppingOldest(std::move(m));
  ++queued_;
}

Writer::Counts Writer::counts() const { return {queued_.load(), dropped_.load(), written_.load(), failed_.load()}; }

void Writer::processQueue(std::stop_token stop) {
  std::vector<Message> batch;
  batch.reserve(opts_.batch);
  auto tick = std::chrono::steady_clock::now() + opts_.tick;
  while (!stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= tick) {
      if (!batch.empty()) writeBatch(batch);
      tick = now + opts_.tick;
      continue;
    }
    if (auto m = queue_.ReceiveFor(tick - now, stop)) {
      batch.push_back(std::move(*m));
      if (batch.size() >= opts_.batch) writeBatch(batch);
    }
  }
  if (!batch.empty()) writeBatch(batch);
  while (auto m = queue_.TryReceive()) {
    batch.push_back(std::move(*m));
    if (batch.size() >= opts_.batch) writeBatch(batch);
  }
  if (!batch.empty()) writeBatch(batch);
}

void Writer::writeBatch(std::vector<Message>& batch) {
  if (auto st = opts_.store(batch); !st) {
    failed_ += batch.size();
    base::Logf("Syslog: Failed to write batch of {} messages: {}", batch.size(), st.error().message());
  } else {
    written_ += batch.size();
  }
  batch.clear();
}

}  // namespace syslog
