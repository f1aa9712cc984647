// Slot writes and series reads of the metrics store, each beside the
// reference of this run: a plain write() append of the same bytes to a file.
//   metrics_bench [seconds per figure]
// Prints CPU ns per operation and the ratio operation / append (below 1 is
// faster than appending).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <time.h>
#include <unistd.h>

#include <fmt/core.h>

#include "panel/services/stats/store.h"

namespace {

// CPU time of this thread, user and system: a machine shared with other
// builds stretches wall time, the more so the longer one call runs.
double ThreadNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// Runs op in rounds until `seconds` of CPU time have passed; CPU ns per call.
double Measure(double seconds, const std::function<void()>& op, int batch = 64) {
  int64_t n = 0;
  double start = ThreadNanos(), now = start;
  while (now - start < seconds * 1e9) {
    for (int i = 0; i < batch; ++i) op();
    n += batch;
    now = ThreadNanos();
  }
  return (now - start) / double(n);
}

void Must(const base::Status& s, const char* what) {
  if (!s) {
    fmt::print(stderr, "{}: {}\n", what, s.error().message());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::string dir = (std::filesystem::temp_directory_path() / "metrics-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  int64_t now = 1700000030;
  stats::StoreConfig cfg;
  cfg.DataDir = dir;
  cfg.Clock = [&] { return now; };
  auto store = *stats::NewFileStore(&cfg);
  Must(store->AllocateEntity(stats::Scope::kVMs, "web01"), "allocate");

  // The reference: one 12-byte record appended with write().
  std::string append_path = dir + "/append";
  int fd = open(append_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  char rec[12] = {};
  double append = Measure(secs, [&] {
    if (write(fd, rec, sizeof rec) != ssize_t(sizeof rec)) std::abort();
  });
  close(fd);

  auto r = *store->OpenReader(stats::Scope::kVMs, "web01", stats::Metric::kCPU, stats::Tier::kHot);
  int64_t start = r.header.ActiveWindowStart;
  auto row = [&](const std::string& name, double ns) {
    fmt::print("{:<42} {:>12.1f} ns/op   x{:.2f} of append\n", name, ns, ns / append);
  };
  fmt::print("{:<42} {:>12.1f} ns/op\n", "append 12 bytes (reference)", append);

  // Slot 4 of a 12-byte file: its word lies inside one cache line, on an
  // 8-byte boundary. Slot 5: its word straddles a cache line.
  for (auto [slot, name] : {std::pair{4, "aligned"}, std::pair{5, "split"}}) {
    int64_t t = start + slot * 60;
    now = t + 10;
    uint64_t v = 0;
    row(fmt::format("WriteSlotToTier cpu hot, {} word", name), Measure(secs, [&] {
          Must(store->WriteSlotToTier(stats::Scope::kVMs, "web01", stats::Metric::kCPU, stats::Tier::kHot, t, ++v),
               "write");
        }));
    row(fmt::format("AddSlotToTier cpu hot, {} word", name), Measure(secs, [&] {
          Must(store->AddSlotToTier(stats::Scope::kVMs, "web01", stats::Metric::kCPU, stats::Tier::kHot, t, 1), "add");
        }));
    uint64_t sink = 0;
    row(fmt::format("slot read, {} word", name), Measure(secs, [&] {
          sink += stats::FileStore::ReadSlotForReader(&r, 4, t).first;
        }));
    if (sink == 42) fmt::print("");
  }

  // Series reads, each over its whole range: the 24 h and 7 d reads of a
  // VM take hot minutes for the last two days, the rest cold slots.
  now = 1700000030;
  struct Range {
    const char* name;
    int64_t seconds;
  } ranges[] = {{"24 h", 86400}, {"7 d", 7 * 86400}, {"30 d", 30 * 86400}, {"365 d", 365 * 86400}};
  for (const auto& rg : ranges) {
    size_t points = 0;
    double ns = Measure(
        secs,
        [&] {
          auto pts = store->Read(stats::Metric::kCPU, stats::Scope::kVMs, "web01", now - rg.seconds, now);
          if (!pts) std::abort();
          points = pts->size();
        },
        1);
    row(fmt::format("Read cpu {} ({} points)", rg.name, points), ns);
    // Appending the bytes a read returns (16 bytes a point) as the reference.
    std::string buf(points * 16, '\0');
    fd = open(append_path.c_str(), O_WRONLY | O_APPEND);
    double app = Measure(secs / 4, [&] {
      if (write(fd, buf.data(), buf.size()) != ssize_t(buf.size())) std::abort();
      if (lseek(fd, 0, SEEK_END) > (256 << 20)) std::filesystem::resize_file(append_path, 0);
    }, 1);
    close(fd);
    fmt::print("{:<42} {:>12.1f} ns/op   read x{:.2f} of appending its points\n",
               fmt::format("  append {} bytes", buf.size()), app, ns / app);
    std::filesystem::resize_file(append_path, 0);
  }
  std::filesystem::remove_all(dir);
}
