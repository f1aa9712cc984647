/*
 * Tests the digest's line classification, LogWriter's queueing and DigestManager's routing. Each
 * test uses a syslog Writer whose store hook keeps every stored batch in memory for inspection.
 */
#include "panel/services/logdigest/logdigest.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "pkg/base/log.h"

namespace logdigest {
namespace {

// A writer whose store keeps the records it is handed.
struct Kept {
  std::mutex mu;
  std::vector<syslog::Message> records;
  // The store hook appends under mu, and Flush reads under the same lock.
  syslog::Writer writer{syslog::WriterOptions{.store = [this](const std::vector<syslog::Message>& b) -> base::Status {
    std::lock_guard lock(mu);
    records.insert(records.end(), b.begin(), b.end());
    return {};
  }}};
  // Everything queued so far, stored.
  std::vector<syslog::Message> Flush() {
    // Start followed by Stop is how the test gets queued records stored before it reads them.
    writer.Start();
    writer.Stop();
    std::lock_guard lock(mu);
    return records;
  }
};

// Each line gets a trailing newline, which RecordOf trims from Message. The cases show the check
// order (FATAL with [ERROR] is 3; [DEBUG] with "Warning:" is 4). The app is the last word before
// the colon, and a component past the length limit or a leading colon gives the default name.
TEST(LogDigestTest, SeverityAndApplicationOfLines) {
  struct Case {
    std::string line;
    int severity;
    std::string app;
  } cases[] = {
      {"2026/12/15 08:00:00 Syslog: [WARN] Invalid message from 10.0.0.1:514: invalid token", 4, "Syslog"},
      {"2026/12/15 08:00:00 Tasks Manager: FATAL [ERROR] gone", 3, "Manager"},
      {"2026/12/15 08:00:00 [DEBUG] Warning: low disk", 4, "Warning"},
      {"2026/12/15 08:00:00 Stats: [DEBUG] tick", 7, "Stats"},
      {"2026/12/15 08:00:00 TLS: [CRITICAL] no key", 2, "TLS"},
      {"2026/12/15 08:00:00 dial tcp: connect: error: refused", 3, "tcp"},
      {"2026/12/15 08:00:00 Database connected", 6, "tavrinx"},
      {"2026/12/15 08:00:00 a component name longer than the limit: x", 6, "tavrinx"},
      {"2026/12/15 08:00:00 : starts with a colon", 6, "tavrinx"},
      {"Syslog: without the date prefix", 6, "Syslog"},
  };
  for (const auto& c : cases) {
    auto m = RecordOf(c.line + "\n", 1781524800);
    ASSERT_TRUE(m) << c.line;
    EXPECT_EQ(m->Severity, c.severity) << c.line;
    EXPECT_EQ(m->AppName, c.app) << c.line;
    EXPECT_EQ(m->Message, c.line);
    EXPECT_EQ(m->Time, 1781524800);
    EXPECT_EQ(m->ServerID, 0);
    EXPECT_EQ(m->Hostname, "tavrinx");
    EXPECT_EQ(m->Facility, 3);
    EXPECT_EQ(m->Subsystem, "tavrinx");
  }
}

// Write returns the full length, including a blank line that queues nothing; 24 is the date prefix
// (20 characters) plus "one\n". A multi-line write stays one record with its inner newlines, and
// its app is the word before the first colon.
TEST(LogDigestTest, WriterQueuesEveryLineButBlankOnes) {
  Kept kept;
  LogWriter w(kept.writer, [] { return int64_t{42}; });
  EXPECT_EQ(w.Write("2026/12/15 08:00:00 one\n"), 24u);
  EXPECT_EQ(w.Write("   \n"), 4u);
  EXPECT_TRUE(w.Write("2026/12/15 08:00:00 panic: boom\n  frame 1\n  frame 2\n"));
  auto records = kept.Flush();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Message, "2026/12/15 08:00:00 one");
  EXPECT_EQ(records[1].Message, "2026/12/15 08:00:00 panic: boom\n  frame 1\n  frame 2");
  EXPECT_EQ(records[1].AppName, "panic");
}

// The second Start succeeds without adding a second route. Only the line logged before Stop is
// stored. substr(19) drops the 19-character date and time and keeps the space that follows it.
TEST(LogDigestTest, StartRoutesTheLoggerThroughTheWriterUntilStop) {
  Kept kept;
  DigestManager digest(kept.writer);
  ASSERT_TRUE(digest.Start());
  ASSERT_TRUE(digest.Start());  // once
  base::Logf("Syslog: [ERROR] UDP read error: {}", "boom");
  digest.Stop();
  base::Logf("after the stop");
  auto records = kept.Flush();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Severity, 3);
  EXPECT_EQ(records[0].AppName, "Syslog");
  // The logger's own prefix comes first.
  EXPECT_EQ(records[0].Message.substr(19), " Syslog: [ERROR] UDP read error: boom");
}

}  // namespace
}  // namespace logdigest
