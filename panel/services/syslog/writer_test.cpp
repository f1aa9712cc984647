/*
 * Tests Writer against an in-memory store that records each batch's message texts. The tests cover
 * the size trigger, the tick trigger, shedding by a full queue, draining on Stop and a failing
 * store, and they check InsertBatch against the shared test database. Tests that depend on exact
 * batch boundaries set a one-hour tick so that no timed write interferes; tests that wait on the
 * writer's thread poll with support::WaitUntil.
 */
#include "panel/services/syslog/writer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "panel/db/db.h"
#include "pkg/base/log.h"
#include "tests/support/panel_env.h"
#include "tests/support/support.h"

namespace syslog {
namespace {

// A store that keeps what it is given, batch by batch.
struct Store {
  std::mutex mu;
  std::vector<std::vector<std::string>> batches;
  // The store reads fail under mu because the writer's thread calls it concurrently, so tests
  // change it under the same lock.
  bool fail = false;

  WriterOptions Options(std::chrono::milliseconds tick = 1s, size_t capacity = 10000) {
    WriterOptions o;
    o.tick = tick;
    o.capacity = capacity;
    // The lambda captures this, so the Store must outlive any Writer built from these options.
    // Each test declares store before w, so w is stopped and destroyed first.
    o.store = [this](const std::vector<Message>& b) -> base::Status {
      std::lock_guard lock(mu);
      if (fail) return base::Fail("database is locked");
      std::vector<std::string> texts;
      for (const auto& m : b) texts.push_back(m.Message);
      batches.push_back(texts);
      return {};
    };
    return o;
  }
  size_t Batches() {
    std::lock_guard lock(mu);
    return batches.size();
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

Message Msg(const std::string& text) {
  Message m;
  m.Message = text;
  return m;
}

TEST(WriterTest, AFullBatchIsWrittenAtOnce) {
  Store store;
  Writer w(store.Options(std::chrono::hours(1)));  // no tick within the test
  w.Start();
  // 99 records stay below the default batch of 100; the hundredth fills the batch and is written
  // without a tick.
  for (int i = 0; i < 99; ++i) w.Queue(Msg(std::to_string(i)));
  w.Queue(Msg("99"));
  ASSERT_TRUE(support::WaitUntil([&] { return store.Batches() == 1; }));
  EXPECT_EQ(store.All().size(), 100u);
  w.Queue(Msg("100"));
  // Stop's drain writes the 101st record as a second batch of one.
  w.Stop();  // the pending record goes out with the stop
  EXPECT_EQ(store.All().size(), 101u);
  EXPECT_EQ(store.All().back(), "100");
}

TEST(WriterTest, ASingleRecordIsWrittenByTheTick) {
  Store store;
  Writer w(store.Options(50ms));
  w.Start();
  w.Queue(Msg("one"));
  ASSERT_TRUE(support::WaitUntil([&] { return store.Batches() == 1; }));
  EXPECT_EQ(store.All(), std::vector<std::string>{"one"});
}

TEST(WriterTest, AFullQueueShedsItsOldestAndCountsIt) {
  Store store;
  Writer w(store.Options(1s, 3));
  // The thread is not started yet, so a and b are shed with no consumer racing the queue, and the
  // drop count is exact.
  for (const char* t : {"a", "b", "c", "d", "e"}) w.Queue(Msg(t));
  EXPECT_EQ(w.GetCounts().dropped, 2u);
  w.Start();
  // Even if the thread sees the stop before it ever waits, its drain loop still writes c, d and e.
  w.Stop();
  EXPECT_EQ(store.All(), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(w.GetCounts().written, 3u);
}

TEST(WriterTest, StopWritesEverythingQueuedInBatches) {
  Store store;
  Writer w(store.Options(std::chrono::hours(1)));
  for (int i = 0; i < 250; ++i) w.Queue(Msg(std::to_string(i)));
  w.Start();
  w.Stop();
  auto all = store.All();
  ASSERT_EQ(all.size(), 250u);
  EXPECT_EQ(all.front(), "0");
  EXPECT_EQ(all.back(), "249");
  // store.batches is read without the lock because Stop has joined the writer's thread.
  for (const auto& b : store.batches) EXPECT_LE(b.size(), 100u);
}

TEST(WriterTest, AFailedBatchIsLostAndLoggedAndTheNextIsWritten) {
  Store store;
  store.fail = true;
  base::CaptureLog(true);
  Writer w(store.Options(20ms));
  w.Start();
  w.Queue(Msg("lost"));
  w.Queue(Msg("lost too"));
  // The expected log line below assumes both failing records reached the store as one batch within
  // a 20 ms tick.
  ASSERT_TRUE(support::WaitUntil([&] { return w.GetCounts().failed == 2; }));
  {
    std::lock_guard lock(store.mu);
    store.fail = false;
  }
  // "kept" is queued only after fail is cleared, so Stop's drain stores it and nothing else.
  w.Queue(Msg("kept"));
  w.Stop();
  auto log = base::CapturedLog();
  base::CaptureLog(false);
  EXPECT_EQ(store.All(), std::vector<std::string>{"kept"});
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "Syslog: Failed to write batch of 2 messages: database is locked");
}

TEST(WriterTest, InsertBatchStoresEveryColumn) {
  auto& env = support::PanelEnv::Get();
  ASSERT_NO_FATAL_FAILURE(env.Configure());
  ASSERT_TRUE(db::Exec("DELETE FROM syslog"));
  // ServerID 7 and 0 fix the order under ORDER BY server_id DESC, so rows[0] is a. The quoted
  // message checks that values travel as bound arguments. Token is set but is not among the
  // inserted columns.
  Message a{.Time = 1781524800, .ServerID = 7, .Hostname = "n1", .Facility = 3, .Severity = 4, .AppName = "qemu",
            .ProcID = "12", .Message = "it's \"quoted\"", .Subsystem = "qemu", .Token = "never stored"};
  Message b = a;
  b.Message = "second";
  b.ServerID = 0;
  ASSERT_TRUE(InsertBatch({a, b}));
  auto rows = db::Query(
      "SELECT \"time\", server_id, hostname, facility, severity, app_name, proc_id, message, subsystem FROM syslog "
      "ORDER BY server_id DESC");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 2u);
  const auto& r = rows->rows[0];
  EXPECT_EQ(r[0].Int(), 1781524800);
  EXPECT_EQ(r[1].Int(), 7);
  EXPECT_EQ(r[2].Text(), "n1");
  EXPECT_EQ(r[3].Int(), 3);
  EXPECT_EQ(r[4].Int(), 4);
  EXPECT_EQ(r[5].Text(), "qemu");
  EXPECT_EQ(r[6].Text(), "12");
  EXPECT_EQ(r[7].Text(), "it's \"quoted\"");
  EXPECT_EQ(r[8].Text(), "qemu");
  EXPECT_EQ(rows->rows[1][7].Text(), "second");
}

}  // namespace
}  // namespace syslog
