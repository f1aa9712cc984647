/*
 * Tests the pipe's hand-off and its error crossing with real threads, the rate limiter with a fake
 * clock that moves only when it sleeps, and the compressor by decoding its output through the
 * plain Zstandard API. StringWriter is the sink for the last two, recording the bytes, the number
 * of writes and whether it was closed.
 */
#include "pkg/backup/stream.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <thread>

namespace backup {
namespace {

class StringWriter : public Writer {
 public:
  base::Status Write(std::string_view d) override {
    out += d;
    ++writes;
    return base::Ok();
  }
  base::Status Close() override {
    closed = true;
    return base::Ok();
  }
  std::string out;
  int writes = 0;
  bool closed = false;
};

TEST(Pipe, WriteReturnsOnlyOnceTheReaderTookEveryByte) {
  auto [w, r] = Pipe::Make();
  std::atomic<bool> written{false};
  // The thread's single 11-byte write cannot return until the main thread has taken all of it.
  std::thread writer([&, w = w] {
    EXPECT_TRUE(w->Write("hello world"));
    written = true;
    w->Close();
  });
  char buf[5];
  ASSERT_EQ(r->Read(buf, 5).value(), 5u);
  // After 5 of 11 bytes, the write must still be blocked.
  EXPECT_FALSE(written) << "the write returned with bytes still untaken";
  std::string rest(20, '\0');
  // ReadFull gets the remaining 6 bytes, then the 0 that follows the writer's Close.
  ASSERT_EQ(ReadFull(*r, rest.data(), rest.size()).value(), 6u);
  EXPECT_EQ(rest.substr(0, 6), " world");
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(r->Read(buf, 5).value(), 0u);
}

TEST(Pipe, ErrorsCrossToTheOtherSide) {
  {
    auto [w, r] = Pipe::Make();
    // Closed with an error before any write, the reader's first Read gets that error instead of
    // the end.
    w->CloseWithError(base::Error("source failed"));
    char b;
    auto n = r->Read(&b, 1);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "source failed");
  }
  {
    // A writer blocked in a write is released with the reader's reason.
    auto [w, r] = Pipe::Make();
    std::thread reader([r = r] {
      char b;
      (void)r->Read(&b, 1);
      // The reader takes 1 of the 3 bytes, so the error lands while the write is still waiting.
      r->CloseWithError(base::Error("part 2 returned invalid ETag"));
    });
    auto st = w->Write("abc");
    reader.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "part 2 returned invalid ETag");
    // The reader's error sticks: every later write fails with it.
    EXPECT_EQ(w->Write("x").error().message(), "part 2 returned invalid ETag");
  }
}

TEST(RateLimitedWriter, HoldsTheAverageRateAndCapsSavedAllowance) {
  using namespace std::chrono;
  steady_clock::time_point now{};
  // Sleeping moves the fake clock to the wake time, so now is the total time waited.
  Pacer fake{[&] { return now; }, [&](auto t) { now = std::max(now, t); }};
  StringWriter sink;
  RateLimitedWriter lim(sink, 1000, fake, milliseconds(100));  // 1000 bytes/s
  // Written first, waited for after.
  ASSERT_TRUE(lim.Write(std::string(500, 'a')));
  EXPECT_EQ(sink.out.size(), 500u);
  ASSERT_TRUE(lim.Write(std::string(1500, 'a')));
  // 2000 bytes at 1000/s, less the 100 ms of allowance the idle start had.
  EXPECT_EQ(duration_cast<milliseconds>(now.time_since_epoch()).count(), 1900);
  // A long pause saves up no more than the burst.
  now += seconds(60);
  auto before = now;
  // After 60 s idle, the burst caps the saving at 100 ms: 1000 bytes at 1 ms each is 1000 ms, less
  // 100, which gives 900.
  ASSERT_TRUE(lim.Write(std::string(1000, 'a')));
  EXPECT_EQ(duration_cast<milliseconds>(now - before).count(), 900);
  ASSERT_TRUE(lim.Close());
  EXPECT_TRUE(sink.closed);
}

TEST(ZstdWriter, OneChecksummedFrameAndTheDestinationStaysOpen) {
  std::string data(3 << 20, '\0');
  std::mt19937 rng(7);
  for (size_t i = 0; i < data.size() / 2; ++i) data[i] = char(rng());  // half random, half zeros
  StringWriter sink;
  ZstdWriter z(sink);
  // The 3 MiB go in as 32 writes of up to 100,000 bytes, the last one shorter, all into one frame.
  for (size_t off = 0; off < data.size(); off += 100'000) ASSERT_TRUE(z.Write(std::string_view(data).substr(off, 100'000)));
  ASSERT_TRUE(z.Close());
  EXPECT_FALSE(sink.closed);

  // The frame header descriptor follows the 4-byte magic; bit 2 is the content checksum flag.
  ASSERT_GT(sink.out.size(), 5u);
  EXPECT_TRUE(uint8_t(sink.out[4]) & 0x04);
  // The output is one frame exactly when the first frame's compressed size equals the whole
  // output.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(sink.out.data(), sink.out.size()), sink.out.size()) << "not one frame";
  std::string back(data.size(), '\0');
  EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), sink.out.data(), sink.out.size()), data.size());
  EXPECT_TRUE(back == data);
  // After Close, writes fail rather than start a new frame.
  EXPECT_FALSE(z.Write("late"));
}

}  // namespace
}  // namespace backup
