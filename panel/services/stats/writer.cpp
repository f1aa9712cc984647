// Slot writers. Every write goes through the slot's sequence word
// (format/slot.h); this process's writes to one file are also serialised by
// the file's slotMu, which guards the period records of its writer entry.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "panel/services/stats/store.h"
#include "panel/services/stats/writer_entry.h"

namespace stats {
namespace {

using Entry = FileStore::WriterEntry;

enum class Layout { kU32, kU64, kPair, kP95 };

Layout LayoutOf(Metric m) {
  if (m == Metric::kBWDay) return Layout::kPair;
  if (m == Metric::kBWMonthP95) return Layout::kP95;
  return format::PayloadWidth(m) == 4 ? Layout::kU32 : Layout::kU64;
}

uint64_t SlotBytes(Layout l) {
  switch (l) {
    case Layout::kU32:
      return 12;
    case Layout::kU64:
      return 16;
    case Layout::kPair:
      return 24;
    case Layout::kP95:
      return 40;
  }
  return 0;
}

const char* OffsetError(Layout l) {
  switch (l) {
    case Layout::kPair:
      return "stats: paired slot offset {} past data section {}";
    case Layout::kP95:
      return "stats: p95 slot offset {} past data section {}";
    default:
      return "stats: slot offset {} past data section {}";
  }
}

// Stores the fields of one slot; p points at the slot.
void StorePayload(uint8_t* p, Layout l, const uint64_t* f) {
  switch (l) {
    case Layout::kU32:
      format::Store32(p + 8, uint32_t(f[0]));
      break;
    case Layout::kU64:
      format::Store64(p + 8, f[0]);
      break;
    case Layout::kPair:
      format::Store64(p + 8, f[0]);
      format::Store64(p + 16, f[1]);
      break;
    case Layout::kP95:
      format::Store64(p + 8, f[0]);
      format::Store64(p + 16, f[1]);
      format::Store64(p + 24, f[2]);
      format::Store32(p + 32, uint32_t(f[3]));
      break;
  }
}

uint64_t LoadValue(const uint8_t* p, Layout l) {
  return l == Layout::kU32 ? format::Load32(p + 8) : format::Load64(p + 8);
}

// The slot of t in the entry, or an error when it does not lie whole inside
// the data section.
base::Result<uint8_t*> SlotAt(Entry& w, Layout l, int64_t t) {
  uint64_t off = SlotIDForUnix(w.header, t).slot * w.header.SlotStride;
  uint64_t end = off + SlotBytes(l);
  if (end > w.dataLen) return base::Fail(fmt::runtime(OffsetError(l)), end, w.dataLen);
  return w.data + off;
}

base::Status ReplaceSlot(Entry& w, Layout l, int64_t t, const uint64_t* fields, std::chrono::nanoseconds takeover) {
  auto p = SlotAt(w, l, t);
  if (!p) return base::Fail(p.error());
  uint64_t held = format::AcquireSlot(*p, takeover);
  StorePayload(*p, l, fields);
  format::ReleaseSlot(*p, held);
  return {};
}

// Under slotMu: zeroes the periods after the newest current one written and
// before `end`, which got no value, so that none shows what its slot held a
// ring earlier; they count as written (with 0) from then on.
void ZeroSkipped(Entry& w, Layout l, int64_t end, int64_t res, std::chrono::nanoseconds takeover) {
  if (w.latest == std::numeric_limits<int64_t>::min() || end <= w.latest + res) return;
  int64_t first = std::max(w.latest + res, end - res * (int64_t(w.header.SlotCount) - 1));
  static constexpr uint64_t kZero[4] = {};
  for (int64_t u = first; u < end; u += res)
    if (ReplaceSlot(w, l, u, kZero, takeover)) w.slotUnix[SlotIDForUnix(w.header, u).slot] = u;
}

// Under slotMu, after a write of the period a: a current period is recorded
// for the adds that follow, and the periods the file skipped since its last
// current write are zeroed (a future or long-past time moves nothing).
void Track(Entry& w, Layout l, int64_t a, int64_t now, std::chrono::nanoseconds takeover) {
  int64_t res = SlotIDForUnix(w.header, a).resolution;
  if (res == 0 || a < now - 4 * res || a > now + res) return;
  w.slotUnix[SlotIDForUnix(w.header, a).slot] = a;
  ZeroSkipped(w, l, a, res, takeover);
  w.latest = std::max(w.latest, a);
}

Layout LayoutOfStride(uint64_t stride) {
  switch (stride) {
    case 12:
      return Layout::kU32;
    case 16:
      return Layout::kU64;
    case 24:
      return Layout::kPair;
    default:
      return Layout::kP95;
  }
}

}  // namespace

namespace {

// Opens, checks and maps a series file read-write. The descriptor is closed
// once the file is mapped: open files would otherwise grow with every series
// ever written.
base::Result<std::shared_ptr<Entry>> MapWriter(const std::string& path, Metric metric) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Fail("stats: open {}: {}", path, std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  auto h = format::ReadHeader(fd);
  if (!h) return base::Fail(h.error().Wrap(fmt::format("stats: read header {}", path)));
  uint64_t bytes = 0;
  if (h->SlotStride != format::SlotStride(metric) || !h->DataBytes(bytes))
    return base::Fail("stats: read header {}: slot stride {} count {} unusable for {}", path, h->SlotStride,
                      h->SlotCount, format::String(metric));
  struct stat st;
  if (fstat(fd, &st) != 0) return base::Fail("stats: stat {}: {}", path, std::strerror(errno));
  uint64_t need = format::kHeaderSize + bytes;
  if (uint64_t(st.st_size) < need) return base::Fail("stats: data section {} past file size {}", need, st.st_size);
  void* addr = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return base::Fail("stats: mmap {}: {}", path, std::strerror(errno));
  auto w = std::make_shared<Entry>();
  w->path = path;
  w->map = std::shared_ptr<void>(addr, [need](void* a) { munmap(a, need); });
  w->data = static_cast<uint8_t*>(addr) + format::kHeaderSize;
  w->dataLen = bytes;
  w->header = *h;
  return w;
}

}  // namespace

base::Result<std::shared_ptr<Entry>> FileStore::OpenWriter(Scope scope, const std::string& entity, Metric metric,
                                                           Tier tier) {
  auto path = Path(scope, entity, metric, tier);
  if (!path) return base::Fail(path.error());
  {
    std::shared_lock lock(mu_);
    if (auto it = writers_.find(*path); it != writers_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  if (auto it = writers_.find(*path); it != writers_.end()) return it->second;
  auto w = MapWriter(*path, metric);
  if (w) writers_[*path] = *w;
  return w;
}

base::Status FileStore::WriteSlot(Scope scope, const std::string& entity, Metric metric, int64_t t, int64_t value) {
  if (metric == Metric::kBWDay) return base::Fail("stats: use WritePairedSlot for bw.day");
  if (metric == Metric::kBWMonthP95) return base::Fail("stats: use WriteP95Month for bw.month.p95");
  uint64_t v = value < 0 ? 0 : uint64_t(value);
  return WriteSlotToTier(scope, entity, metric, TierForUnix(t), t, v);
}

base::Status FileStore::Replace(WriterEntry& w, Metric metric, int64_t t, const uint64_t* fields, int) {
  Layout l = LayoutOf(metric);
  std::lock_guard lock(w.slotMu);
  if (auto s = ReplaceSlot(w, l, t, fields, cfg_.BusyTakeover); !s) return s;
  Track(w, l, AlignedUnix(w.header, t), cfg_.Clock(), cfg_.BusyTakeover);
  return {};
}

base::Status FileStore::WriteSlotToTier(Scope scope, const std::string& entity, Metric metric, Tier tier, int64_t t,
                                        uint64_t value) {
  if (metric == Metric::kBWDay) return base::Fail("stats: use WritePairedSlotToTier for bw.day");
  if (metric == Metric::kBWMonthP95) return base::Fail("stats: use WriteP95Month for bw.month.p95");
  if (!format::Known(metric)) return base::Fail("stats: unknown metric {}", int(metric));
  auto w = OpenWriter(scope, entity, metric, tier);
  if (!w) return base::Fail(w.error());
  uint64_t v = std::min(value, format::MaxValue(metric));
  return Replace(**w, metric, t, &v, 0);
}

base::Status FileStore::AddSlotToTier(Scope scope, const std::string& entity, Metric metric, Tier tier, int64_t t,
                                      uint64_t d) {
  if (metric == Metric::kBWDay) return base::Fail("stats: AddSlotToTier not valid for bw.day");
  if (metric == Metric::kBWMonthP95) return base::Fail("stats: AddSlotToTier not valid for bw.month.p95");
  if (!format::Known(metric)) return base::Fail("stats: unknown metric {}", int(metric));
  auto wr = OpenWriter(scope, entity, metric, tier);
  if (!wr) return base::Fail(wr.error());
  return AddTo(**wr, metric, t, d, cfg_.Clock());
}

base::Status FileStore::AddTo(WriterEntry& w, Metric metric, int64_t t, uint64_t d, int64_t now) {
  Layout l = LayoutOf(metric);
  auto p = SlotAt(w, l, t);
  if (!p) return base::Fail(p.error());
  int64_t a = AlignedUnix(w.header, t);
  uint64_t slot = SlotIDForUnix(w.header, t).slot;
  uint64_t max = format::MaxValue(metric);
  std::lock_guard lock(w.slotMu);
  auto known = w.slotUnix.find(slot);
  if ((known == w.slotUnix.end() ? 0 : known->second) == a) {
    // Read, add and store while holding the slot: a writer through another
    // mapping cannot slip a value in between.
    uint64_t held = format::AcquireSlot(*p, cfg_.BusyTakeover);
    uint64_t v = LoadValue(*p, l);
    uint64_t sum = (d > max || v > max - d) ? max : v + d;
    StorePayload(*p, l, &sum);
    format::ReleaseSlot(*p, held);
  } else {
    uint64_t v = std::min(d, max);
    uint64_t held = format::AcquireSlot(*p, cfg_.BusyTakeover);
    StorePayload(*p, l, &v);
    format::ReleaseSlot(*p, held);
    w.slotUnix[slot] = a;
  }
  Track(w, l, a, now, cfg_.BusyTakeover);
  return {};
}

base::Status FileStore::AddHotMinute(Scope scope, const std::string& entity, int64_t minute,
                                     const agentwire::Counters& amounts) {
  // The amount each hot counter series takes, in the order of Metric.
  using C = agentwire::Counters;
  static constexpr int64_t C::*kAdds[] = {&C::CPU,    &C::BWrxB,  &C::BWtxB,  &C::BWrxP, &C::BWtxP,
                                          &C::DiskRb, &C::DiskWb, &C::DiskRi, &C::DiskWi};
  static_assert(std::size(kAdds) == size_t(Metric::kRAM));
  auto hot = EnsureHot(scope, entity);
  if (!hot) return base::Fail(hot.error());
  int64_t now = cfg_.Clock();
  // An amount of 0 or below is not written: its slot, its sequence word and
  // this process's record of the minute stay as they were, so that a later
  // add in the minute still replaces what a ring earlier left there.
  for (size_t m = 0; m < std::size(kAdds); ++m) {
    int64_t add = amounts.*kAdds[m];
    if (add <= 0) continue;
    if (auto s = AddTo(*(*hot)->w[m], Metric(m), minute, uint64_t(add), now); !s) return s;
  }
  if (amounts.RAM <= 0) return {};
  uint64_t v = std::min(uint64_t(amounts.RAM), format::MaxValue(Metric::kRAM));
  Layout l = LayoutOf(Metric::kRAM);
  Entry& w = *(*hot)->w[int(Metric::kRAM)];
  std::lock_guard lock(w.slotMu);
  if (auto s = ReplaceSlot(w, l, minute, &v, cfg_.BusyTakeover); !s) return s;
  Track(w, l, AlignedUnix(w.header, minute), now, cfg_.BusyTakeover);
  return {};
}

base::Status FileStore::WritePairedSlotToTier(Scope scope, const std::string& entity, Metric metric, Tier tier,
                                              int64_t t, uint64_t rx, uint64_t tx) {
  if (metric != Metric::kBWDay) return base::Fail("stats: WritePairedSlotToTier only valid for bw.day");
  auto w = OpenWriter(scope, entity, metric, tier);
  if (!w) return base::Fail(w.error());
  uint64_t f[2] = {rx, tx};
  return Replace(**w, metric, t, f, 0);
}

base::Status FileStore::WriteP95Month(Scope scope, const std::string& entity, Metric metric, int64_t t,
                                      uint32_t samples, double rx, double tx, double total) {
  if (metric != Metric::kBWMonthP95) return base::Fail("stats: WriteP95Month only valid for bw.month.p95");
  auto w = OpenWriter(scope, entity, metric, Tier::kCold);
  if (!w) return base::Fail(w.error());
  uint64_t f[4] = {std::bit_cast<uint64_t>(rx), std::bit_cast<uint64_t>(tx), std::bit_cast<uint64_t>(total), samples};
  return Replace(**w, metric, t, f, 0);
}

base::Status FileStore::WriteSeriesToTierUncached(Scope scope, const std::string& entity, Metric metric, Tier tier,
                                                  int64_t first, int64_t step, const std::vector<uint64_t>& values) {
  if (format::PayloadWidth(metric) == 0) return base::Fail("stats: series writes take counter metrics only");
  auto path = Path(scope, entity, metric, tier);
  if (!path) return base::Fail(path.error());
  // A mapping of its own, not the cached writer's: the sequence words keep
  // the two apart.
  auto mapped = MapWriter(*path, metric);
  if (!mapped) return base::Fail(mapped.error());
  Entry& w = **mapped;
  Layout l = LayoutOf(metric);
  uint64_t max = format::MaxValue(metric);
  std::lock_guard lock(w.slotMu);
  for (size_t i = 0; i < values.size(); ++i) {
    uint64_t v = std::min(values[i], max);
    if (auto s = ReplaceSlot(w, l, first + step * int64_t(i), &v, cfg_.BusyTakeover); !s) return s;
  }
  return {};
}

std::optional<uint64_t> FileStore::SumMinutesForCompactor(Scope scope, const std::string& entity, Metric metric,
                                                          int64_t start, int n) {
  int width = format::PayloadWidth(metric);
  if (width == 0) return std::nullopt;
  auto wr = OpenWriter(scope, entity, metric, Tier::kHot);
  if (!wr) return std::nullopt;
  Entry& w = **wr;
  Layout l = LayoutOf(metric);
  uint64_t sum = 0;
  std::lock_guard lock(w.slotMu);
  for (int i = 0; i < n; ++i) {
    int64_t t = start + 60 * int64_t(i);
    auto p = SlotAt(w, l, t);
    if (!p) return std::nullopt;
    uint64_t v = 0;
    if (!format::ReadStable(*p, [&] { v = LoadValue(*p, l); })) return std::nullopt;
    auto claimed = w.slotUnix.find(SlotIDForUnix(w.header, t).slot);
    if (claimed == w.slotUnix.end() || claimed->second != AlignedUnix(w.header, t)) v = 0;
    sum = v > UINT64_MAX - sum ? UINT64_MAX : sum + v;
  }
  return sum;
}

void FileStore::SweepSkipped() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::shared_lock lock(mu_);
    for (const auto& [path, w] : writers_) entries.push_back(w);
  }
  int64_t now = cfg_.Clock();
  for (const auto& w : entries) {
    std::lock_guard lock(w->slotMu);
    int64_t res = SlotIDForUnix(w->header, now).resolution;
    if (res == 0) continue;
    int64_t current = AlignedUnix(w->header, now);
    ZeroSkipped(*w, LayoutOfStride(w->header.SlotStride), current, res, cfg_.BusyTakeover);
    if (w->latest != std::numeric_limits<int64_t>::min()) w->latest = std::max(w->latest, current - res);
  }
}

}  // namespace stats
