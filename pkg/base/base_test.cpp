/*
 * Unit tests for the base helpers: sentinel errors and their kinds through wrapping, the bounded
 * queue's blocking, dropping, rendezvous, time-out and stop behaviour, Base64 and integer parsing,
 * white-space splitting, both shell quoting forms run through a real bash, and atomic file
 * replacement. The queue tests start their second thread with std::jthread, so that thread is
 * joined when the test ends. Several of these tests use short sleeps to let the other thread block
 * first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/base/file.h"
#include "pkg/base/queue.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace base {
namespace {

const Sentinel ErrGone{"gone"};
const Sentinel ErrOther{"gone"};  // same text, different identity

TEST(Error, SentinelSurvivesWrappingAndIsComparedByIdentity) {
  // Fail(Sentinel) makes an Error that holds the sentinel's address. Each Wrap adds context in
  // front of the message and keeps that address.
  Result<int> r = Fail(ErrGone);
  Error e = r.error().Wrap("select address").Wrap("load");
  EXPECT_EQ(e.message(), "load: select address: gone");
  EXPECT_TRUE(Is(e, ErrGone));
  EXPECT_FALSE(Is(e, ErrOther));
  // An error with matching text but without the sentinel's address does not match.
  EXPECT_FALSE(Is(Error("gone"), ErrGone));
}

const Sentinel ErrMissing{"missing", Kind::kNotFound};
const Sentinel ErrTaken{"taken", Kind::kAlreadyExists};

TEST(Error, KindSurvivesWrappingAndTheLastClassifiedSentinelWins) {
  EXPECT_EQ(KindOf(Error("missing")), Kind::kUnknown);  // text alone never classifies
  EXPECT_EQ(KindOf(Error(ErrGone)), Kind::kUnknown);
  // The kind is still found after Wrap, because wrapping keeps the list of sentinels.
  EXPECT_EQ(KindOf(Error(ErrMissing).Wrap("load")), Kind::kNotFound);
  // A caller that knows better reclassifies; an unclassified marker does not undo it.
  Error e = Error(ErrMissing).With(ErrTaken).With(ErrGone);
  // kind() scans the sentinels newest first and skips unclassified ones. ErrGone is therefore
  // passed over and ErrTaken's kind wins, while Is still finds the original ErrMissing.
  EXPECT_EQ(KindOf(e), Kind::kAlreadyExists);
  EXPECT_TRUE(Is(e, ErrMissing));
}

TEST(Queue, TrySendDropsWhenFullAndCloseDrains) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  // At capacity 2 the queue is full after two items, so the third is dropped instead of waited
  // for.
  EXPECT_FALSE(q.TrySend(3));
  q.Close();
  // After Close, sends fail, but receivers still drain the queued items before getting nullopt.
  EXPECT_FALSE(q.Send(4));
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(Queue, BlockingSendWaitsForRoom) {
  Queue<int> q(1);
  q.Send(1);
  // This Send blocks on the full queue until the first Receive frees room.
  std::jthread t([&] { q.Send(2); });
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), 2);
}

TEST(Queue, UnbufferedSendReturnsOnlyOnceTaken) {
  Queue<int> q(0);
  std::atomic<bool> sent{false};
  std::jthread t([&] {
    q.Send(7);
    sent = true;
  });
  // The pause gives the sender time to push and then block on its ticket. sent still being false
  // shows that Send has not returned before a receiver took the value.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent);
  EXPECT_EQ(q.Receive(), 7);
  t.join();
  EXPECT_TRUE(sent);
  // An unbuffered TrySend needs a receiver that is already waiting, and none is.
  EXPECT_FALSE(q.TrySend(1)) << "no receiver is waiting";
}

TEST(Queue, ReceiveForTimesOutAndHonoursStop) {
  Queue<int> q(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.ReceiveFor(std::chrono::milliseconds(30)), std::nullopt);
  // With no stop token, the full time-out elapses.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  std::stop_source stop;
  std::jthread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  start = std::chrono::steady_clock::now();
  // The stop requested after about 20 ms wakes the wait long before 30 seconds.
  EXPECT_EQ(q.ReceiveFor(std::chrono::seconds(30), stop.get_token()), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A stop that comes while a receiver is leaving with a value used to leave the
// stopping thread and the receiver each waiting on the other; one already
// requested made the receiver wait on its own lock. Either hangs this test.
TEST(Queue, StopRacingAReceiverNeverHangs) {
  Queue<int> q(1);
  std::stop_source stopped;
  stopped.request_stop();
  // A stop that was already requested returns at once instead of waiting.
  EXPECT_EQ(q.ReceiveFor(std::chrono::seconds(30), stopped.get_token()), std::nullopt);
  for (int i = 0; i < 500; ++i) {
    std::stop_source stop;
    std::optional<int> got;
    std::jthread receiver([&] { got = q.ReceiveFor(std::chrono::seconds(30), stop.get_token()); });
    // The queue is empty at the start of each round, so this TrySend succeeds. The receiver may or
    // may not take the value before the stop arrives.
    q.TrySend(i);
    stop.request_stop();
    receiver.join();
    // When the receiver left with nothing, the value must still be in the queue.
    if (!got) {
      ASSERT_EQ(q.TryReceive(), i);
    }
  }
}

TEST(Base64, RoundTripsAndRejectsMalformed) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
    EXPECT_EQ(Base64Decode(Base64Encode(s, false), false), s);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(s)), s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("fo", false), "Zm8");
  for (const char* bad : {"Zm8", "Zm9=v", "Z===", "Zm9v!A==", "Zm9v=A==", "ro ot"})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(Strings, ParseIntIsWholeTextOnly) {
  EXPECT_EQ(ParseInt("42"), 42);
  EXPECT_EQ(ParseInt("-7"), -7);
  EXPECT_EQ(ParseInt("+7"), 7);
  for (const char* bad : {"", "+", "+-1", "1x", " 1", "99999999999999999999"}) EXPECT_FALSE(ParseInt(bad)) << bad;
}

TEST(Strings, FieldsSplitAtRunsOfWhiteSpace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Fields("  sda   disk\t 1.8T  Samsung SSD\r\n"), (V{"sda", "disk", "1.8T", "Samsung", "SSD"}));
  EXPECT_EQ(Fields(" \t "), V{});
  EXPECT_EQ(Fields("one"), V{"one"});
}

std::string RunEcho(const std::string& quoted) {
  // printf prints each argument followed by '|'. Output equal to v plus a single '|' shows the
  // quoted text arrived as one unchanged word.
  std::string cmd = "printf '%s|' " + quoted;
  // The whole command is itself quoted for bash -c, because popen runs it through /bin/sh.
  FILE* p = popen(("bash -c " + ShellQuote(cmd)).c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(Shell, BothFormsSurviveARealShell) {
  // The values hold quotes, newlines, blanks and command syntax, and each must come back
  // literally.
  for (std::string v : std::vector<std::string>{"plain", "it's", "", "$(touch /tmp/x)", "a b\nc", "'\"'\"'", "`id`;rm -rf /", "x=1,y@z"}) {
    EXPECT_EQ(RunEcho(ShellQuote(v)), v + "|") << v;
    EXPECT_EQ(RunEcho(ShellQuoteIfNeeded(v)), v + "|") << v;
  }
  // The two forms differ only in how they write an inner quote.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuoteIfNeeded("a-b/c.d:1"), "a-b/c.d:1");
  EXPECT_EQ(ShellQuoteIfNeeded("it's"), "'it'\"'\"'s'");
}

TEST(File, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  // A folder named after the process id keeps concurrent runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("base_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "config.ini").string();
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0644));
  // Replacing an existing file still applies the new mode.
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0600));
  EXPECT_EQ(ReadFile(path).value(), "two");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only config.ini remains, so no temporary outlives the rename.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  // A missing file reads as a failure, not as empty text.
  EXPECT_FALSE(ReadFile((dir / "missing").string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace base
