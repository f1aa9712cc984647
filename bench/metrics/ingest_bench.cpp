// Samples per second through the whole ingest path (frame decoding,
// dispatch, rates, hot-tier writes, fresh marks, live cache and the event
// hook) with 1 and 8 node sessions, beside the store's raw slot-write rate
// measured in the same run.
//   metrics_ingest_bench [seconds per figure] [VMs per node]
#include <fmt/core.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "panel/services/stats/dispatch.h"
#include "panel/services/stats/samples.h"
#include "pkg/agentwire/encode_test.h"
#include "pkg/base/time.h"

namespace {

double Nanos(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

struct Figure {
  double samplesPerSec = 0;  // wall clock, all sessions together
  double cpuNsPerSample = 0;
};

// Each session has its own node and VMs and sends frames whose counters
// move on every time, the way a node's agent does under fast polling.
Figure Ingest(stats::Samples& samples, int sessions, int vms, double seconds) {
  std::atomic<int64_t> total{0}, cpu_nanos{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  double wall_start = Nanos(CLOCK_MONOTONIC);
  for (int s = 0; s < sessions; ++s)
    threads.emplace_back([&, s] {
      std::string host = fmt::format("node{}", s);
      std::vector<std::string> names;
      stats::NodeMembers members;
      for (int v = 0; v < vms; ++v) {
        names.push_back(fmt::format("n{}vm{}", s, v));
        members.vms.insert(names.back());
      }
      int64_t n = 0, t = base::UnixNowNanos();
      for (int64_t round = 1; !stop.load(std::memory_order_relaxed); ++round) {
        agentwire::testing::FrameValues fv;
        for (const auto& name : names) agentwire::testing::AddBusyVM(fv, name, round);
        // Encoding is the agent's work, not the panel's.
        std::string bytes = agentwire::testing::EncodeFrame(t + round * 1000000, fv);
        double c0 = Nanos(CLOCK_THREAD_CPUTIME_ID);
        auto frame = agentwire::DecodeStatsRecord(bytes);
        if (!frame) std::abort();
        stats::DispatchFrame(samples, *frame, host, members);
        cpu_nanos += int64_t(Nanos(CLOCK_THREAD_CPUTIME_ID) - c0);
        n += vms;
      }
      total += n;
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  threads.clear();
  double wall = Nanos(CLOCK_MONOTONIC) - wall_start;
  return {double(total) / (wall / 1e9), double(cpu_nanos) / double(total)};
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  int vms = argc > 2 ? std::atoi(argv[2]) : 100;
  std::string dir = (std::filesystem::temp_directory_path() / "ingest-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  stats::StoreConfig cfg;
  cfg.DataDir = dir;
  // Small cold files: allocation is not what is measured, and sample
  // processing writes hot minutes only.
  cfg.ColdRetentionDays = 1;
  auto store = *stats::NewFileStore(&cfg);

  // The reference: one hot-minute add to an allocated file, on one thread.
  if (!store->AllocateEntity(stats::Scope::kVMs, "ref")) return 1;
  int64_t minute = base::UnixNow() / 60 * 60;
  int64_t n = 0;
  double c0 = Nanos(CLOCK_THREAD_CPUTIME_ID), c = c0;
  while (c - c0 < secs * 1e9) {
    for (int i = 0; i < 256; ++i)
      if (!store->AddSlotToTier(stats::Scope::kVMs, "ref", stats::Metric::kBWRx, stats::Tier::kHot, minute, 1))
        std::abort();
    n += 256;
    c = Nanos(CLOCK_THREAD_CPUTIME_ID);
  }
  double slot_ns = (c - c0) / double(n);
  // A sample writes nine slots; the store alone could take this many a second.
  double store_samples = 1e9 / (slot_ns * 9);
  fmt::print("cores: {}, {} VMs per node\n", std::thread::hardware_concurrency(), vms);
  fmt::print("{:<40} {:>10.1f} ns/slot  ({:.0f} slots/s, {:.0f} nine-slot samples/s per core)\n",
             "raw AddSlotToTier hot (reference)", slot_ns, 1e9 / slot_ns, store_samples);

  stats::SamplesOptions o;
  o.Store = [store] { return store; };
  o.PlanRows = [] { return base::Result<std::vector<std::pair<std::string, std::string>>>(); };
  stats::Samples samples(o);
  std::atomic<int64_t> events{0};
  samples.SetHook(
      [&](const std::string&, const boost::json::value&, const std::string&, const acl::EventSubject&) { ++events; });

  // Every VM's files exist before the clock runs, as they do once a VM has
  // reported; the first two frames of each VM are left out too.
  {
    std::vector<std::jthread> alloc;
    for (int s = 0; s < 8; ++s)
      alloc.emplace_back([&, s] {
        for (int v = 0; v < vms; ++v)
          if (!store->AllocateEntity(stats::Scope::kVMs, fmt::format("n{}vm{}", s, v))) std::abort();
      });
  }
  std::fflush(stdout);
  for (int sessions : {1, 8}) {
    Ingest(samples, sessions, vms, 0.1);
    auto f = Ingest(samples, sessions, vms, secs);
    double per_core = 1e9 / f.cpuNsPerSample;
    fmt::print("{:<40} {:>10.0f} samples/s  {:>8.0f} ns CPU/sample  {:.0f} samples/s per core  x{:.2f} of the store\n",
               fmt::format("ingest, {} session{}", sessions, sessions > 1 ? "s" : ""), f.samplesPerSec,
               f.cpuNsPerSample, per_core, per_core / store_samples);
    std::fflush(stdout);
  }
  if (events == 0) return 1;
  std::filesystem::remove_all(dir);
}
