/*
 * Turns agents' frames of cumulative counters into per-second rates for the live view and into
 * per-minute amounts added to the stats store's hot tier, then hands each result to a broadcast
 * hook. A Samples object keeps three maps behind separate shared mutexes: the last counters per
 * "host:name", the last computed SubStat per entity, and plan memory per VM loaded from the
 * database. Process reads the first two maps, computes, and writes both back; a frame yields rates
 * only once an earlier frame of the same key is known. SaveCheckpoint and RestoreCheckpoint carry
 * the first two maps across a restart through one JSON file.
 */
#include "panel/services/stats/samples.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>

#include "panel/db/db.h"
#include "panel/services/stats/fresh.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"

namespace stats {
namespace {

namespace json = boost::json;

constexpr int64_t kNanos = 1000000000;

using base::FloorDiv;

// Agents are outside input: differences and products of their counters are
// taken wide and clamped rather than left to overflow.
int64_t Clamp(__int128 v) {
  // For example, a counter difference of 2^63 saturates at INT64_MAX instead of wrapping to a
  // negative value.
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

// A counter that went down was reset: no rate until the next frame.
int64_t Rate(int64_t now, int64_t prev, int64_t elapsed) {
  if (now < prev) return 0;
  // The subtraction is done in 128 bits, so now = INT64_MAX with prev = -1 cannot overflow;
  // integer division drops the remainder, so 6050 bytes over 60 s give 100.
  return Clamp((__int128(now) - prev) / elapsed);
}

bool ParsePlanMemory(std::string_view s, int64_t* out) {
  // An optional leading '+' is allowed, and the rest must parse as a whole base-10 number: "+2048"
  // gives 2048, while "2048M" and "" fail.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

base::Result<std::vector<std::pair<std::string, std::string>>> PlanRowsFromDB() {
  auto rows = db::Query("SELECT username, plan_memory FROM vm");
  if (!rows) return base::Fail(rows.error());
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows->rows.size());
  for (const auto& r : rows->rows) {
    // A row with a NULL name or plan is skipped rather than failing the whole load.
    if (r[0].IsNull() || r[1].IsNull()) continue;
    out.emplace_back(r[0].Text(), r[1].Text());
  }
  return out;
}

std::optional<int64_t> IntOf(const json::object& o, std::string_view key) {
  // A missing key reads as 0. A present value must be an integer that fits int64; anything else,
  // such as a string, a fraction or a number above INT64_MAX, returns nullopt, which callers treat
  // as a bad entry.
  auto* v = o.if_contains(key);
  if (!v) return int64_t(0);
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(v->as_uint64());
  return std::nullopt;
}

// The checkpoint's names of the cumulative counters kept per (node, name).
struct CheckpointKey {
  const char* key;
  int64_t agentwire::Counters::*member;
};
// Saving and restoring both walk this one table, which keeps a checkpoint's names and members
// paired; RAM and RAMBuffer are not listed, so they are neither saved nor restored.
constexpr CheckpointKey kCheckpointKeys[] = {
    {"cpu", &agentwire::Counters::CPU},      {"bwrx", &agentwire::Counters::BWrxB},
    {"bwtx", &agentwire::Counters::BWtxB},   {"ppsrx", &agentwire::Counters::BWrxP},
    {"ppstx", &agentwire::Counters::BWtxP},  {"diskr", &agentwire::Counters::DiskRb},
    {"diskw", &agentwire::Counters::DiskWb}, {"iopsr", &agentwire::Counters::DiskRi},
    {"iopsw", &agentwire::Counters::DiskWi},
};

}  // namespace

json::value ToJSON(const SubStat& s) {
  return json::object{{"a", "stat"},      {"vm", s.vm},       {"ts", s.ts},
                      {"cpu", s.cpu},     {"ram", s.ram},     {"ramBuffer", s.ramBuffer},
                      {"bwRX", s.BwRX},   {"bwTX", s.BwTX},   {"ppsRX", s.ppsRX},
                      {"ppsTX", s.ppsTX}, {"diskR", s.diskR}, {"diskW", s.diskW},
                      {"iopsR", s.iopsR}, {"iopsW", s.iopsW}};
}

std::optional<SubStat> SubStatFromJSON(const json::value& v) {
  auto* o = v.if_object();
  if (!o) return std::nullopt;
  SubStat s;
  if (auto* vm = o->if_contains("vm")) {
    if (!vm->is_string()) return std::nullopt;
    s.vm = std::string(vm->as_string());
  }
  struct Field {
    const char* key;
    int64_t SubStat::*member;
  };
  static constexpr Field kFields[] = {{"ts", &SubStat::ts},       {"cpu", &SubStat::cpu},
                                      {"ram", &SubStat::ram},     {"ramBuffer", &SubStat::ramBuffer},
                                      {"bwRX", &SubStat::BwRX},   {"bwTX", &SubStat::BwTX},
                                      {"ppsRX", &SubStat::ppsRX}, {"ppsTX", &SubStat::ppsTX},
                                      {"diskR", &SubStat::diskR}, {"diskW", &SubStat::diskW},
                                      {"iopsR", &SubStat::iopsR}, {"iopsW", &SubStat::iopsW}};
  // A missing numeric field reads as 0, while a field of the wrong type rejects the whole record.
  for (const auto& f : kFields) {
    auto n = IntOf(*o, f.key);
    if (!n) return std::nullopt;
    s.*f.member = *n;
  }
  return s;
}

ContainerSample RekeyStatsForContainer(const agentwire::StatsRecord& f, const std::string& incus_name,
                                       const std::string& container_name) {
  ContainerSample s;
  for (size_t i = 0; i < agentwire::kFigureCount; ++i) {
    const auto& m = f.*agentwire::kFigureKeys<agentwire::StatsRecord::Values>[i].member;
    // The Incus name is tried first, then the container name; a figure found under neither keeps
    // its default.
    auto it = m.find(incus_name);
    if (it == m.end()) it = m.find(container_name);
    if (it != m.end()) s.*agentwire::kFigureKeys<int64_t>[i].member = it->second;
  }
  s.Time = f.Unix();
  s.TimeNanos = f.TimeNanos;
  return s;
}

Samples::Samples(SamplesOptions o) : o_(std::move(o)) {
  if (!o_.PlanRows) o_.PlanRows = PlanRowsFromDB;
}

void Samples::SetHook(StatsBroadcastHook hook) {
  // The hook is held as a shared pointer, so a Process call that has already loaded the old hook
  // keeps it alive while a new one is installed.
  hook_.store(hook ? std::make_shared<const StatsBroadcastHook>(std::move(hook)) : nullptr);
}

void Samples::SendStats(const std::string& vm, int64_t cpu, const agentwire::StatsRecord& f, const std::string& host) {
  agentwire::Counters c = agentwire::CountersOf(f, vm);
  c.CPU = cpu;
  Process(Kind::kVM, vm, host, c, f.TimeNanos, f.Unix());
}

std::string ContainerEntity(const std::string& name, const std::string& host) { return name + "@" + host; }

std::pair<std::string, std::string> SplitContainerEntity(const std::string& entity) {
  // Splitting at the last '@' keeps any '@' inside the name: "a@b@n2" gives ("a@b", "n2"), and a
  // string without '@' gives an empty node.
  auto at = entity.rfind('@');
  if (at == std::string::npos) return {entity, ""};
  return {entity.substr(0, at), entity.substr(at + 1)};
}

void Samples::SendContainerStats(const std::string& name, const std::string& host, const ContainerSample& s) {
  Process(Kind::kContainer, name, host, s, s.TimeNanos, s.Time);
}

void Samples::Process(Kind kind, const std::string& name, const std::string& host, const agentwire::Counters& c,
                      int64_t frame_nanos, int64_t frame_unix) {
  // Rates and the minute are taken from the arrival time on this host, not from the frame's own
  // timestamp.
  const int64_t now = o_.NowNanos();
  std::string key;
  key.reserve(host.size() + 1 + name.size());
  // The key joins host and name, for example "n1:web01", so one name on two nodes keeps two
  // histories.
  key.append(host).append(1, ':').append(name);

  std::optional<PrevStats> prev;
  {
    std::shared_lock lock(prev_mu_);
    if (auto it = prev_.find(key); it != prev_.end()) prev = it->second;
  }
  // A frame the agent kept while it had no connection may come again after a
  // reconnect; counting it twice would double the traffic of its minutes and
  // move the live view back in time.
  if (prev && frame_nanos <= prev->Frame) return;

  // The event names a container by its bare name, as the browser's views
  // match it; the cache and the series are the node's container's own.
  const std::string entity = kind == Kind::kVM ? name : ContainerEntity(name, host);
  SubStat cached;
  bool have_cached = false;
  {
    std::shared_lock lock(live_mu_);
    if (auto it = live_.find(entity); it != live_.end()) {
      cached = it->second;
      have_cached = true;
    }
  }

  SubStat out;
  out.vm = name;
  out.ts = frame_unix;
  // The first frame of a key has nothing to subtract from: it yields no rates and writes nothing
  // to the store, and only its counters are remembered below.
  if (prev) {
    // This is the number of whole seconds since the previous frame arrived: 59.9 s gives 59, and
    // anything under a second counts as 1.
    int64_t elapsed = (now - prev->Ts) / kNanos;
    if (elapsed <= 0) elapsed = 1;
    const agentwire::Counters& p = prev->Counters;
    // A CPU difference of 3000 over 60 s gives 3000 * 100 / 60 = 5000. Without a positive
    // difference, the cached value is repeated for frames under 30 s apart and zeroed after that.
    int64_t d = Clamp(__int128(c.CPU) - p.CPU);
    if (d > 0)
      out.cpu = Clamp(__int128(d) * 100 / elapsed);
    else
      out.cpu = (elapsed >= 30 || cached.cpu <= 0) ? 0 : cached.cpu;
    out.BwRX = Rate(c.BWrxB, p.BWrxB, elapsed);
    out.BwTX = Rate(c.BWtxB, p.BWtxB, elapsed);
    out.ppsRX = Rate(c.BWrxP, p.BWrxP, elapsed);
    out.ppsTX = Rate(c.BWtxP, p.BWtxP, elapsed);
    out.diskR = Rate(c.DiskRb, p.DiskRb, elapsed);
    out.diskW = Rate(c.DiskWb, p.DiskWb, elapsed);
    out.iopsR = Rate(c.DiskRi, p.DiskRi, elapsed);
    out.iopsW = Rate(c.DiskWi, p.DiskWi, elapsed);

    // Amounts are rebuilt from the truncated rates: 100 bytes/s over 60 s gives 6000 bytes, which
    // the division below stores as 6000 / 1024 = 5.
    auto amount = [elapsed](int64_t rate) { return Clamp(__int128(rate) * elapsed); };
    // FloorDiv rounds down even for negative values, so an arrival at 1700000039 s falls in minute
    // 1699999980.
    int64_t minute = FloorDiv(FloorDiv(now, kNanos), 60) * 60;
    agentwire::Counters amounts;
    amounts.CPU = d;
    amounts.BWrxB = amount(out.BwRX) / 1024;
    amounts.BWtxB = amount(out.BwTX) / 1024;
    amounts.BWrxP = amount(out.ppsRX);
    amounts.BWtxP = amount(out.ppsTX);
    amounts.DiskRb = amount(out.diskR) / 1024;
    amounts.DiskWb = amount(out.diskW) / 1024;
    amounts.DiskRi = amount(out.iopsR);
    amounts.DiskWi = amount(out.iopsW);
    // RAM is a level, not a counter, so the current reading is divided by 1024 instead of taking a
    // difference.
    amounts.RAM = c.RAM / 1024;
    if (kind == Kind::kVM) {
      // The VM is marked fresh only when the minute was added without error.
      if (AccumulateEntityStatsToHot(Scope::kVMs, name, minute, amounts)) MarkFreshVM(name, minute);
    } else {
      (void)AccumulateContainerStatsToHot(entity, minute, amounts);
    }
  }

  {
    std::unique_lock lock(prev_mu_);
    // An entry whose Ts is 0 is filled whatever its frame time; otherwise only a newer frame
    // replaces it.
    auto& p = prev_[key];
    // A later frame of the same (node, name) may have been taken meanwhile
    // by the session that replaced this one.
    if (p.Ts == 0 || frame_nanos > p.Frame) p = PrevStats{now, frame_nanos, c};
  }

  if (kind == Kind::kVM) {
    if (c.RAM > 0) {
      int64_t plan = GetVMPlanMemory(name);
      if (plan > 0) {
        // Both figures are converted from bytes to whole MiB before the percentage is taken:
        // 1073741824 bytes is 1024 MiB, which against a 2048 MiB plan gives 50. A VM without a
        // positive plan keeps 0.
        out.ram = (c.RAM / 1048576) * 100 / plan;
        out.ramBuffer = c.RAMBuffer > 0 ? (c.RAMBuffer / 1048576) * 100 / plan : 0;
      }
    } else if (have_cached) {
      // Fast-poll frames carry no memory figures.
      out.ram = cached.ram;
      out.ramBuffer = cached.ramBuffer;
    }
  } else {
    out.ram = c.RAM;
  }

  {
    std::unique_lock lock(live_mu_);
    // The live view is keyed by entity: the VM name, or "name@host" for a container.
    live_[entity] = out;
  }

  if (auto hook = hook_.load()) {
    auto data = ToJSON(out);
    if (kind == Kind::kVM) {
      (*hook)("vm_stats", data, name, {});
    } else {
      // The bare name is what administrators' pages follow. It may name
      // other accounts' containers on other nodes, and VMs, whose streams
      // follow that name too: it is theirs alone. The container's own
      // stream follows its entity.
      (*hook)("container_stats", data, name, acl::ContainerEvent(0));
      (*hook)("container_stats", data, entity, {});
    }
  }
}

base::Status Samples::AccumulateEntityStatsToHot(Scope scope, const std::string& name, int64_t minute,
                                                 const agentwire::Counters& amounts) {
  auto store = o_.Store ? o_.Store() : nullptr;
  // With no store configured, or none available yet, the minute is dropped and success is
  // returned.
  if (!store) return {};
  // EnsureEntity runs on every call, so an entity forgotten below is set up again on its next
  // frame.
  if (auto s = store->EnsureEntity(scope, name); !s)
    return base::Fail(s.error().Wrap(fmt::format("stats: allocate {}/{}", format::String(scope), name)));
  if (auto s = store->AddHotMinute(scope, name, minute, amounts); !s) {
    // The files may have gone from under the store; check them again next time.
    store->ForgetEntity(scope, name);
    return s;
  }
  return {};
}

base::Status Samples::AccumulateContainerStatsToHot(const std::string& name, int64_t minute,
                                                    const agentwire::Counters& amounts) {
  if (auto s = AccumulateEntityStatsToHot(Scope::kContainers, name, minute, amounts); !s) return s;
  // The success above also covers the case with no store, so the store is checked again before
  // marking.
  if (o_.Store && o_.Store()) MarkFreshContainer(name, minute);
  return {};
}

std::optional<SubStat> Samples::GetCachedStats(const std::string& name) {
  std::shared_lock lock(live_mu_);
  if (auto it = live_.find(name); it != live_.end()) return it->second;
  return std::nullopt;
}

int64_t Samples::GetVMPlanMemory(const std::string& vm) {
  // This lambda reads plan_ without taking a lock itself; it runs only while one of the two locks
  // below is held.
  auto answer = [&] {
    auto it = plan_.find(vm);
    return it == plan_.end() ? int64_t(0) : it->second;
  };
  int64_t now = FloorDiv(o_.NowNanos(), kNanos);
  {
    std::shared_lock lock(plan_mu_);
    // The whole table is reloaded at most once per kPlanMemoryTTL seconds. A VM missing from it,
    // or one with a plan that does not parse, answers 0.
    if (plan_ever_loaded_ && now - plan_loaded_ < kPlanMemoryTTL) return answer();
  }
  std::unique_lock lock(plan_mu_);
  // The check is repeated under the exclusive lock so that threads queued behind a reload do not
  // each run it again.
  if (plan_ever_loaded_ && now - plan_loaded_ < kPlanMemoryTTL) return answer();
  auto rows = o_.PlanRows();
  if (!rows) {
    // On failure the old map and load time stay as they were, so the next call runs the query
    // again.
    base::Logf("Stats: [WARN] getVMPlanMemory failed to query: {}", rows.error().message());
    return 0;
  }
  std::unordered_map<std::string, int64_t> next;
  for (const auto& [user, text] : *rows) {
    int64_t mib;
    if (ParsePlanMemory(text, &mib)) next[user] = mib;
  }
  plan_ = std::move(next);
  plan_loaded_ = now;
  plan_ever_loaded_ = true;
  return answer();
}

base::Status Samples::EnsureCheckpointDir() {
  // A bare file name has an empty parent, which becomes the current directory.
  auto dir = std::filesystem::path(o_.CheckpointPath).parent_path().string();
  return base::MakeDirs(dir.empty() ? "." : dir, 0755);
}

base::Status Samples::SaveCheckpoint() {
  // Counters are read under prev_mu_ and live stats under live_mu_, one after the other and never
  // both at once, so the two sections may reflect different moments.
  json::object prev, last;
  {
    std::shared_lock lock(prev_mu_);
    for (const auto& [key, p] : prev_) {
      // Arrival times are saved in whole seconds; their nanoseconds are dropped.
      json::object e{{"ts", FloorDiv(p.Ts, kNanos)}};
      for (const auto& k : kCheckpointKeys) e[k.key] = p.Counters.*k.member;
      e["frame"] = p.Frame;
      prev[key] = std::move(e);
    }
  }
  {
    std::shared_lock lock(live_mu_);
    for (const auto& [name, s] : live_) last[name] = ToJSON(s);
  }
  json::object cp{
      {"timestamp", FloorDiv(o_.NowNanos(), kNanos)}, {"prev_stats", std::move(prev)}, {"last_stats", std::move(last)}};
  return base::WriteFileAtomic(o_.CheckpointPath, json::serialize(cp), 0644);
}

base::Status Samples::RestoreCheckpoint() {
  if (!base::FileExists(o_.CheckpointPath)) return {};
  auto text = base::ReadFile(o_.CheckpointPath);
  // A read failure returns before the removal guard exists, so that file is left in place.
  if (!text) return base::Fail(text.error());
  // Whatever happens below, a checkpoint is used at most once.
  struct Remove {
    const std::string& path;
    ~Remove() { std::remove(path.c_str()); }
  } remove{o_.CheckpointPath};

  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  const json::object* o = ec ? nullptr : v.if_object();
  std::optional<int64_t> stamp;
  const json::object* prev = nullptr;
  const json::object* last = nullptr;
  if (o) {
    stamp = IntOf(*o, "timestamp");
    auto object_of = [&](std::string_view key, const json::object** out) {
      auto* f = o->if_contains(key);
      // A missing or null section counts as absent; any other value that is not an object rejects
      // the whole checkpoint.
      if (!f || f->is_null()) return true;
      *out = f->if_object();
      return *out != nullptr;
    };
    if (!object_of("prev_stats", &prev) || !object_of("last_stats", &last)) o = nullptr;
  }
  if (!o || !stamp) {
    base::Logf("Stats: Failed to parse checkpoint, starting fresh: {}",
               ec ? ec.message() : std::string("unexpected shape"));
    return {};
  }

  int64_t now_nanos = o_.NowNanos();
  // The timestamp is in seconds; the 128-bit multiply and the clamp keep a huge value from
  // wrapping before the age comparison.
  int64_t age = now_nanos - Clamp(__int128(*stamp) * kNanos);
  if (age > kCheckpointMaxAge * kNanos) {
    base::Logf("Stats: Checkpoint too old ({}), starting fresh", DurationString(age));
    return {};
  }
  // Entries whose own time falls at or before this cutoff, in seconds, are dropped one by one,
  // even when the checkpoint as a whole is recent enough.
  int64_t cutoff = FloorDiv(now_nanos, kNanos) - kCheckpointEntryMaxAge;
  size_t n_prev = 0, n_last = 0;
  if (prev) {
    std::unique_lock lock(prev_mu_);
    for (const auto& [key, e] : *prev) {
      auto* eo = e.if_object();
      if (!eo) continue;
      auto ts = IntOf(*eo, "ts");
      if (!ts || *ts <= cutoff) continue;
      PrevStats p;
      p.Ts = *ts * kNanos;
      bool ok = true;
      // A counter of the wrong type drops the entry, while a missing one reads as 0.
      for (const auto& k : kCheckpointKeys) {
        auto n = IntOf(*eo, k.key);
        if (!n)
          ok = false;
        else
          p.Counters.*k.member = *n;
      }
      // A checkpoint without frame times (the plain form, or one saved
      // before they were kept) reads 0: no replay guard until the next
      // frame, but the counters and their rates survive.
      if (auto n = IntOf(*eo, "frame"); !n)
        ok = false;
      else
        p.Frame = *n;
      if (!ok) continue;
      prev_[std::string(key)] = p;
      ++n_prev;
    }
  }
  if (last) {
    std::unique_lock lock(live_mu_);
    for (const auto& [name, e] : *last) {
      auto s = SubStatFromJSON(e);
      // A live entry that fails to parse, or whose ts is too old, is skipped.
      if (!s || s->ts <= cutoff) continue;
      live_[std::string(name)] = *s;
      ++n_last;
    }
  }
  base::Logf("Stats: Restored checkpoint from {} ago: {} prev, {} last",
             DurationString((age + kNanos / 2) / kNanos * kNanos), n_prev, n_last);
  return {};
}

Samples& Live() {
  // One instance serves the whole process, with default options, built on first use.
  static Samples s;
  return s;
}

std::optional<SubStat> GetCachedStats(const std::string& name) { return Live().GetCachedStats(name); }

void SetStatsBroadcastHook(StatsBroadcastHook hook) { Live().SetHook(std::move(hook)); }

std::string DurationString(int64_t nanos) {
  if (nanos == 0) return "0s";
  std::string sign = nanos < 0 ? "-" : "";
  // The negation is done unsigned so that INT64_MIN does not overflow.
  uint64_t u = nanos < 0 ? uint64_t(0) - uint64_t(nanos) : uint64_t(nanos);
  auto with_fraction = [](uint64_t whole, uint64_t frac, int digits) {
    std::string s = std::to_string(whole);
    if (frac) {
      // The fraction is zero-padded to its width, then stripped of trailing zeros: 1050 ns gives
      // "050", then "05", and so "1.05µs".
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + with_fraction(u / 1000, u % 1000, 3) + "µs";
  if (u < uint64_t(kNanos)) return sign + with_fraction(u / 1000000, u % 1000000, 6) + "ms";
  // Above a second the form is hours, minutes and seconds, with minutes shown whenever hours are:
  // 3723.5 s gives "1h2m3.5s", 120 s gives "2m0s" and 3600 s gives "1h0m0s".
  uint64_t secs = u / kNanos, frac = u % kNanos;
  uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  return out + with_fraction(s, frac, 9) + "s";
}

}  // namespace stats
