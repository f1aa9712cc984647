// Series reads. Readers take no lock of the store: each opens its files
// through the read-only mapping cache and reads every slot through its
// sequence word, so a slot being written reads as absent instead of waiting.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <sys/stat.h>

#include "panel/services/stats/store.h"

namespace stats {
namespace {

constexpr int64_t kBucket = 300;
constexpr int64_t kMaxBuckets = 200000;

using Reader = FileStore::Reader;

// Calls read(slot pointer) on the slot of t when its `bytes` lie inside the
// data view and its word is steady around the call.
template <class F>
bool ReadSlot(const Reader* r, uint64_t bytes, int64_t t, F&& read) {
  if (r == nullptr) return false;
  uint64_t off = SlotIDForUnix(r->header, t).slot * r->header.SlotStride;
  if (off + bytes > r->dataLen) return false;
  const uint8_t* p = r->data + off;
  return format::ReadStable(p, [&] { read(p); });
}

std::pair<uint64_t, uint64_t> Pair(const Reader* r, int64_t t) {
  uint64_t rx = 0, tx = 0;
  if (!ReadSlot(r, 24, t, [&](const uint8_t* p) {
        rx = format::Load64(p + 8);
        tx = format::Load64(p + 16);
      }))
    return {0, 0};
  return {rx, tx};
}

}  // namespace

base::Result<Reader> FileStore::OpenReader(Scope scope, const std::string& entity, Metric metric, Tier tier) {
  auto path = Path(scope, entity, metric, tier);
  if (!path) return base::Fail(path.error());
  struct stat st;
  if (stat(path->c_str(), &st) != 0) return base::Fail("stats: stat {}: {}", *path, std::strerror(errno));
  auto view = cache_.Get(*path, 0, st.st_size);
  if (!view) return base::Fail(view.error());
  auto h = format::Header::Unmarshal(view->data, view->size);
  if (!h) return base::Fail(h.error());
  uint64_t bytes = 0;
  if (h->SlotStride != format::SlotStride(metric) || !h->DataBytes(bytes))
    return base::Fail("stats: {}: slot stride {} count {} unusable for {}", *path, h->SlotStride, h->SlotCount,
                      format::String(metric));
  Reader r;
  r.header = *h;
  r.map = std::move(*view);
  r.data = r.map.data + std::min(format::kHeaderSize, r.map.size);
  r.dataLen = std::min<uint64_t>(bytes, r.map.size - std::min(format::kHeaderSize, r.map.size));
  return r;
}

std::pair<uint64_t, bool> FileStore::ReadSlotForReader(const Reader* r, int width, int64_t t) {
  uint64_t v = 0;
  bool ok = ReadSlot(r, 8 + uint64_t(width), t,
                     [&](const uint8_t* p) { v = width == 4 ? format::Load32(p + 8) : format::Load64(p + 8); });
  return {ok ? v : 0, ok};
}

namespace {

// The two readers a bucket may need, each opened at most once per call.
struct SeriesReaders {
  FileStore& store;
  Scope scope;
  const std::string& entity;
  Metric metric;
  std::optional<std::optional<Reader>> hot, cold;

  const Reader* Get(Tier tier) {
    auto& slot = tier == Tier::kHot ? hot : cold;
    if (!slot) {
      auto r = store.OpenReader(scope, entity, metric, tier);
      slot.emplace(r ? std::optional<Reader>(std::move(*r)) : std::nullopt);
    }
    return *slot ? &**slot : nullptr;
  }
};

// The minutes of [start, start + len) at or after `from`, summed or their
// largest; present whenever the hot file opened.
MaxBucket HotMinutes(SeriesReaders& rs, int64_t start, int64_t len, int64_t from, bool max) {
  const Reader* r = rs.Get(Tier::kHot);
  if (r == nullptr) return {};
  int width = format::PayloadWidth(rs.metric);
  uint64_t acc = 0;
  for (int64_t t = start; t < start + len; t += 60) {
    if (t < from) continue;
    auto [v, ok] = FileStore::ReadSlotForReader(r, width, t);
    if (!ok) continue;
    if (max) acc = std::max(acc, v);
    else acc = v > std::numeric_limits<uint64_t>::max() - acc ? std::numeric_limits<uint64_t>::max() : acc + v;
  }
  return {acc, true};
}

MaxBucket ColdSlot(SeriesReaders& rs, int64_t t) {
  const Reader* r = rs.Get(Tier::kCold);
  if (r == nullptr) return {};
  return {FileStore::ReadSlotForReader(r, format::PayloadWidth(rs.metric), t).first, true};
}

// One bucket of a series: a VM's recent minutes from its hot ring, anything
// older (and every other scope) from the cold slot. A bucket cut by the
// hot-cold boundary has had its early minutes overwritten in the hot ring by
// now, so it is taken whole from its compacted cold slot; only without a
// cold file do its minutes past the boundary stand in.
MaxBucket Bucket(SeriesReaders& rs, int64_t b, int64_t len, int64_t boundary, bool max) {
  if (rs.scope != Scope::kVMs) return ColdSlot(rs, b);
  if (boundary <= b) return HotMinutes(rs, b, len, b, max);
  if (boundary >= b + len) return ColdSlot(rs, b);
  if (MaxBucket c = ColdSlot(rs, b); c.present) return c;
  return HotMinutes(rs, b, len, boundary, max);
}

}  // namespace

base::Result<std::vector<DataPoint>> FileStore::Read(Metric metric, Scope scope, const std::string& entity,
                                                     int64_t from, int64_t to) {
  if (from >= to) return base::Fail("stats: Read: StartUnix must be < EndUnix");
  if (scope != Scope::kCluster && entity.empty())
    return base::Fail("stats: Read: Entity is required for non-cluster scopes");
  if (metric == Metric::kBWMonthP95) return base::Fail("stats: use ReadP95Month for bw.month.p95");
  if (format::PayloadWidth(metric) == 0 && metric != Metric::kBWDay)
    return base::Fail("stats: unknown metric {}", int(metric));
  int64_t now = cfg_.Clock();
  to = std::min(to, now);
  std::vector<DataPoint> out;

  if (metric == Metric::kBWDay) {
    int64_t first = from / 86400 * 86400, end = to / 86400 * 86400;
    if (first >= end) return out;
    auto r = OpenReader(scope, entity, metric, Tier::kCold);
    const Reader* rp = r ? &*r : nullptr;
    for (int64_t d = first; d < end; d += 86400) {
      auto [rx, tx] = Pair(rp, d);
      out.push_back({d, double(rx), double(tx)});
    }
    return out;
  }

  int64_t first = from / kBucket * kBucket;
  int64_t last = to > std::numeric_limits<int64_t>::max() - (kBucket - 1) ? to : (to + kBucket - 1) / kBucket * kBucket;
  int64_t count = (last - first) / kBucket;
  if (count <= 0) return out;
  count = std::min(count, kMaxBuckets);
  SeriesReaders rs{*this, scope, entity, metric, {}, {}};
  int64_t boundary = now - kHotSpan;
  for (int64_t i = 0; i < count; ++i) {
    int64_t b = first + kBucket * i;
    MaxBucket v = Bucket(rs, b, kBucket, boundary, false);
    if (v.present) out.push_back({b, double(v.value), 0});
  }
  return out;
}

base::Result<MaxBucket> FileStore::ReadMaxBucket(Metric metric, Scope scope, const std::string& entity, int64_t,
                                                 int64_t, int64_t bucket_start, int64_t bucket_len) {
  if (format::PayloadWidth(metric) == 0) return base::Fail("stats: ReadMaxBucket takes counter and level metrics only");
  if (bucket_len <= 0) return MaxBucket{};
  SeriesReaders rs{*this, scope, entity, metric, {}, {}};
  return Bucket(rs, bucket_start, bucket_len, HotColdBoundary(), true);
}

std::pair<uint64_t, uint64_t> FileStore::ReadPairedSlotFromTier(Metric metric, Scope scope, const std::string& entity,
                                                                int64_t, int64_t, Tier tier, int64_t t) {
  if (metric != Metric::kBWDay) return {0, 0};
  auto r = OpenReader(scope, entity, metric, tier);
  return Pair(r ? &*r : nullptr, t);
}

P95Slot FileStore::ReadP95Month(Scope scope, const std::string& entity, int64_t t) {
  auto r = OpenReader(scope, entity, Metric::kBWMonthP95, Tier::kCold);
  P95Slot out;
  bool ok = ReadSlot(r ? &*r : nullptr, 40, t, [&](const uint8_t* p) {
    out.rx = format::LoadF64(p + 8);
    out.tx = format::LoadF64(p + 16);
    out.total = format::LoadF64(p + 24);
    out.samples = format::Load32(p + 32);
  });
  if (!ok) return {};
  out.present = true;
  return out;
}

}  // namespace stats
