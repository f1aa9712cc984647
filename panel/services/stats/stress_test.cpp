// The sequence protocol under load: writers through two mappings of each
// file (two stores, as the backfill's private mapping sits beside the cached
// one) and lock-free readers, on the 12-, 24- and 40-byte strides, at slot 5,
// whose word straddles a cache line in a 12-byte file. And a writer process
// killed in the middle of a write.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "panel/services/stats/store_fixture_test.h"

namespace stats {
namespace {

constexpr int kWriters = 8, kReaders = 8, kOps = 5000;

class StressTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(store_->AllocateEntity(Scope::kNodes, "n1"));
    other_ = MakeStore();
  }
  // The time whose slot is slot 5 of the file.
  int64_t Slot5(Metric m, Tier tier) {
    auto r = store_->OpenReader(Scope::kNodes, "n1", m, tier);
    EXPECT_TRUE(r);
    return r->header.ActiveWindowStart + 5 * SlotIDForUnix(r->header, 0).resolution;
  }
  void Run(const std::function<void(FileStore&, int)>& write, const std::function<void(int)>& read) {
    std::atomic<int> writing{kWriters};
    std::vector<std::jthread> threads;
    for (int i = 0; i < kWriters; ++i)
      threads.emplace_back([&, i] {
        write(i % 2 ? *other_ : *store_, i);
        --writing;
      });
    for (int i = 0; i < kReaders; ++i)
      threads.emplace_back([&, i] {
        while (writing.load() > 0) read(i);
      });
  }
  std::shared_ptr<FileStore> other_;
};

TEST_F(StressTest, TwelveByteSlotAddsAreNeverLostNorReadTorn) {
  int64_t t = Slot5(Metric::kCPU, Tier::kHot);
  now_ = t + 10;
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kNodes, "n1", Metric::kCPU, Tier::kHot, t, 0));
  ASSERT_TRUE(other_->WriteSlotToTier(Scope::kNodes, "n1", Metric::kCPU, Tier::kHot, t, 0));
  std::atomic<int> backwards{0};
  auto rd = store_->OpenReader(Scope::kNodes, "n1", Metric::kCPU, Tier::kHot);
  Run(
      [&](FileStore& s, int) {
        for (int i = 0; i < kOps; ++i)
          ASSERT_TRUE(s.AddSlotToTier(Scope::kNodes, "n1", Metric::kCPU, Tier::kHot, t, 1));
      },
      [&, seen = std::vector<uint64_t>(kReaders)](int r) mutable {
        auto [v, ok] = FileStore::ReadSlotForReader(&*rd, 4, t);
        if (!ok) return;
        if (v < seen[r] || v > uint64_t(kWriters) * kOps) ++backwards;
        seen[r] = v;
      });
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(FileStore::ReadSlotForReader(&*rd, 4, t).first, uint64_t(kWriters) * kOps);
}

TEST_F(StressTest, PairedAndPercentileSlotsAreNeverReadTorn) {
  int64_t day = Slot5(Metric::kBWDay, Tier::kCold), month = Slot5(Metric::kBWMonthP95, Tier::kCold);
  std::atomic<int> torn{0}, seen{0};
  Run(
      [&](FileStore& s, int w) {
        for (uint64_t i = 1; i <= kOps; ++i) {
          uint64_t n = uint64_t(w) << 40 | i;
          ASSERT_TRUE(s.WritePairedSlotToTier(Scope::kNodes, "n1", Metric::kBWDay, Tier::kCold, day, n, n * 3));
          ASSERT_TRUE(s.WriteP95Month(Scope::kNodes, "n1", Metric::kBWMonthP95, month, uint32_t(i), double(n),
                                      double(n) * 2, double(n) * 3));
        }
      },
      [&](int) {
        auto [rx, tx] = store_->ReadPairedSlotFromTier(Metric::kBWDay, Scope::kNodes, "n1", 0, 0, Tier::kCold, day);
        if (tx != rx * 3) ++torn;
        P95Slot p = store_->ReadP95Month(Scope::kNodes, "n1", month);
        if (!p.present) return;
        ++seen;
        if (p.tx != p.rx * 2 || p.total != p.rx * 3 || uint32_t(uint64_t(p.rx) & 0xFFFFFFFFFF) != p.samples) ++torn;
      });
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(seen.load(), 0);
}

TEST_F(StressTest, AWriterKilledMidWriteLeavesAReadableFile) {
  std::string path = *store_->Path(Scope::kNodes, "n1", Metric::kCPU, Tier::kHot);
  int64_t t = Slot5(Metric::kCPU, Tier::kHot);
  now_ = t + 10;
  enum Mode { kLooping, kHolding };
  auto rd = store_->OpenReader(Scope::kNodes, "n1", Metric::kCPU, Tier::kHot);
  ASSERT_TRUE(rd);
  for (Mode mode : {kLooping, kHolding}) {
    uint64_t first = format::LoadSeq(rd->data + 5 * 12);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fd = open(path.c_str(), O_RDWR);
      auto* base = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
      uint8_t* slot = base + 64 + 5 * 12;
      for (uint32_t i = 1;; ++i) {
        uint64_t held = format::AcquireSlot(slot);
        format::Store32(slot + 8, i);
        if (mode == kHolding) raise(SIGKILL);
        format::ReleaseSlot(slot, held);
      }
    }
    // Let the child get going: the slot changes, or is held for good.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (format::LoadSeq(rd->data + 5 * 12) == first && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    kill(pid, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    // The header is intact, the neighbours read, and the slot is writable
    // again whether or not the child died holding it.
    auto after = MakeStore();
    auto r = after->OpenReader(Scope::kNodes, "n1", Metric::kCPU, Tier::kHot);
    ASSERT_TRUE(r) << mode;
    EXPECT_TRUE(FileStore::ReadSlotForReader(&*r, 4, t + 60).second) << mode;
    if (mode == kHolding) {
      EXPECT_FALSE(FileStore::ReadSlotForReader(&*r, 4, t).second);
    }
    ASSERT_TRUE(after->WriteSlotToTier(Scope::kNodes, "n1", Metric::kCPU, Tier::kHot, t, 1234)) << mode;
    auto [v, ok] = FileStore::ReadSlotForReader(&*r, 4, t);
    EXPECT_TRUE(ok) << mode;
    EXPECT_EQ(v, 1234u) << mode;
  }
}

}  // namespace
}  // namespace stats
