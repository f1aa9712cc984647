// Drives the backup server's storage engine the way a client drives the
// server: an image cut into 128 KiB blocks, each hashed and uploaded by a
// pool of workers, two per processor as the fsync of each new block waits on
// the disk (present blocks are skipped without re-hashing on the
// server side), then one manifest; and a restore of a manifest's chain into
// a file. Prints one "key=value" line per run for run.sh.
//
//   backupd_bench ingest  <store> <image> <vm> <name> [parent]
//   backupd_bench restore <store> <vm> <name> <out>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/core.h>

#include "services/backupd/block_format.h"
#include "services/backupd/block_store.h"
#include "services/backupd/manifest_store.h"
#include "services/backupd/operations.h"

namespace {

using backupd::BlockRef;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

int Ingest(const std::string& root, const std::string& image, const std::string& vm, const std::string& name,
           const std::string& parent) {
  auto blocks = backupd::BlockStore::New(root);
  auto manifests = backupd::ManifestStore::New(root);
  if (!blocks || !manifests) return fmt::print(stderr, "cannot open store\n"), 1;
  int fd = open(image.c_str(), O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return fmt::print(stderr, "cannot open {}\n", image), 1;
  size_t size = size_t(st.st_size);
  auto start = Clock::now();
  const char* base = static_cast<const char*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
  if (base == MAP_FAILED) return 1;
  madvise(const_cast<char*>(base), size, MADV_SEQUENTIAL);
  size_t count = (size + backupd::kMaxBlockSize - 1) / backupd::kMaxBlockSize;
  std::vector<BlockRef> refs(count);
  std::atomic<size_t> next{0};
  std::atomic<int64_t> stored_blocks{0}, stored_bytes{0}, stored_raw{0};
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < 2 * std::max(2u, std::thread::hardware_concurrency()); ++t)
      workers.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < count;) {
          size_t off = i * backupd::kMaxBlockSize;
          std::string_view data(base + off, std::min(backupd::kMaxBlockSize, size - off));
          backupd::BlockID id = backupd::HashBlock(data);
          auto up = (*blocks)->Upload(id, data);
          if (!up) {
            fmt::print(stderr, "upload: {}\n", up.error().message());
            failed = true;
            return;
          }
          if (up->stored) ++stored_blocks, stored_bytes += up->size, stored_raw += int64_t(data.size());
          refs[i] = BlockRef{off, id, up->size};
        }
      });
  }
  if (failed) return 1;
  backupd::Manifest m;
  m.version = 1;
  m.type = parent.empty() ? "full" : "incremental";
  m.parent = parent;
  m.timestamp = time(nullptr);
  m.chunk_size = backupd::kMaxBlockSize;
  m.source_size = size;
  m.block_count = count;
  m.ranges = std::vector<backupd::ManifestRange>{{0, count, "data", refs, std::nullopt}};
  if (auto s = (*manifests)->SaveAs(vm, name, m); !s) return fmt::print(stderr, "{}\n", s.error().message()), 1;
  double secs = Seconds(start);
  fmt::print("bytes={} seconds={:.3f} mbps={:.1f} new_blocks={} new_raw_bytes={} new_bytes_on_disk={}\n", size,
             secs, double(size) / secs / 1e6, stored_blocks.load(), stored_raw.load(), stored_bytes.load());
  return 0;
}

int Restore(const std::string& root, const std::string& vm, const std::string& name, const std::string& out) {
  auto blocks = backupd::BlockStore::New(root);
  auto manifests = backupd::ManifestStore::New(root);
  if (!blocks || !manifests) return 1;
  auto start = Clock::now();
  auto chain = (*manifests)->GetRestoreChain(vm, name);
  if (!chain) return fmt::print(stderr, "{}\n", chain.error().message()), 1;
  backupd::Manifest merged = backupd::MergeManifestChain(*chain, backupd::ManifestTime::Now());
  FILE* f = fopen(out.c_str(), "wb");
  if (!f) return 1;
  auto st = backupd::StreamRestore(**blocks, merged, [&](std::string_view d) -> base::Status {
    if (fwrite(d.data(), 1, d.size(), f) != d.size()) return base::Fail("write failed");
    return base::Ok();
  });
  fclose(f);  // not synced: neither reference tool syncs what it restores
  if (!st) return 1;
  double secs = Seconds(start);
  fmt::print("bytes={} seconds={:.3f} mbps={:.1f}\n", merged.source_size, secs, double(merged.source_size) / secs / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 5 && a[0] == "ingest") return Ingest(a[1], a[2], a[3], a[4], a.size() > 5 ? a[5] : "");
  if (a.size() == 5 && a[0] == "restore") return Restore(a[1], a[2], a[3], a[4]);
  fmt::print(stderr, "usage: backupd_bench ingest <store> <image> <vm> <name> [parent]\n"
                     "       backupd_bench restore <store> <vm> <name> <out>\n");
  return 2;
}
