// Drives the backup server's storage engine the way a client drives the
// server: an image cut into 128 KiB blocks, each hashed and uploaded by a
// pool of workers, six per processor as each new block waits for the store's
// next round of disk syncs (present blocks are skipped without re-hashing on
// the server side), then one manifest; and a restore of a manifest's chain
// into a file, written on a thread of its own. Prints one "key=value" line
// per run for run.sh.
//
//   backupd_bench ingest  <store> <image> <vm> <name> [parent]
//   backupd_bench restore <store> <vm> <name> <out>
//
// The http- modes do the same through a running tavrinx-backupd, as a client
// on the network would: batches of block ids checked first, only the missing
// blocks uploaded, one signed token per request, connections kept alive.
// The server id and its secret come from BENCH_SERVER_ID and
// BENCH_SERVER_SECRET, a CA file for HTTPS from BENCH_CACERT.
//
//   backupd_bench http-ingest  <url> <image> <vm> <name> [parent]
//   backupd_bench http-restore <url> <vm> <name> <out>
//
// The limit mode hashes and compresses every block of an image on one thread,
// as the server does for each new block, and prints that rate and the rate
// it makes on every processor: the most an ingest could reach on this machine
// if nothing else cost anything.
//
//   backupd_bench limit <image>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/json.hpp>
#include <curl/curl.h>
#include <fmt/core.h>
#include <zstd.h>

#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

#include "services/backupd/block_format.h"
#include "services/backupd/block_store.h"
#include "services/backupd/manifest_store.h"
#include "services/backupd/operations.h"

namespace {

using backupd::BlockRef;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The image to back up, mapped whole and cut into blocks.
struct Image {
  const char* base = nullptr;
  size_t size = 0;
  size_t count = 0;
  std::string_view Block(size_t i) const {
    size_t off = i * backupd::kMaxBlockSize;
    return {base + off, std::min(backupd::kMaxBlockSize, size - off)};
  }
};

std::optional<Image> MapImage(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return fmt::print(stderr, "cannot open {}\n", path), std::nullopt;
  Image img;
  img.size = size_t(st.st_size);
  img.base = static_cast<const char*>(mmap(nullptr, img.size, PROT_READ, MAP_PRIVATE, fd, 0));
  if (img.base == MAP_FAILED) return std::nullopt;
  madvise(const_cast<char*>(img.base), img.size, MADV_SEQUENTIAL);
  img.count = (img.size + backupd::kMaxBlockSize - 1) / backupd::kMaxBlockSize;
  return img;
}

// What one ingest stored, for the dedup and compression ratios.
struct Stored {
  std::atomic<int64_t> blocks{0}, bytes{0}, raw{0};
  void Add(int64_t on_disk, size_t raw_size) { ++blocks, bytes += on_disk, raw += int64_t(raw_size); }
  void Print(const Image& img, Clock::time_point start) const {
    double secs = Seconds(start);
    fmt::print("bytes={} seconds={:.3f} mbps={:.1f} new_blocks={} new_raw_bytes={} new_bytes_on_disk={}\n", img.size,
               secs, double(img.size) / secs / 1e6, blocks.load(), raw.load(), bytes.load());
  }
};

backupd::Manifest NewManifest(const Image& img, const std::string& parent, std::vector<BlockRef> refs) {
  backupd::Manifest m;
  m.version = 1;
  m.type = parent.empty() ? "full" : "incremental";
  m.parent = parent;
  m.timestamp = time(nullptr);
  m.chunk_size = backupd::kMaxBlockSize;
  m.source_size = img.size;
  m.block_count = img.count;
  m.ranges = std::vector<backupd::ManifestRange>{{0, img.count, "data", std::move(refs), std::nullopt}};
  return m;
}

// Uploads kept in flight: each new block's answer waits for the store's next
// round of disk syncs, so a worker per processor or two would leave the
// processors idle between rounds.
unsigned Workers() { return 6 * std::max(2u, std::thread::hardware_concurrency()); }

int Ingest(const std::string& root, const std::string& image, const std::string& vm, const std::string& name,
           const std::string& parent) {
  auto blocks = backupd::BlockStore::New(root);
  auto manifests = backupd::ManifestStore::New(root);
  if (!blocks || !manifests) return fmt::print(stderr, "cannot open store\n"), 1;
  auto start = Clock::now();
  auto img = MapImage(image);
  if (!img) return 1;
  std::vector<BlockRef> refs(img->count);
  std::atomic<size_t> next{0};
  Stored stored;
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < Workers(); ++t)
      workers.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < img->count;) {
          std::string_view data = img->Block(i);
          backupd::BlockID id = backupd::HashBlock(data);
          auto up = (*blocks)->Upload(id, data);
          if (!up) {
            fmt::print(stderr, "upload: {}\n", up.error().message());
            failed = true;
            return;
          }
          if (up->stored) stored.Add(up->size, data.size());
          refs[i] = BlockRef{i * backupd::kMaxBlockSize, id, up->size};
        }
      });
  }
  if (failed) return 1;
  backupd::Manifest m = NewManifest(*img, parent, std::move(refs));
  if (auto s = (*manifests)->SaveAs(vm, name, m); !s)
    return fmt::print(stderr, "{}\n", s.error().message()), 1;
  stored.Print(*img, start);
  return 0;
}

// Writes a restored image on a thread of its own, so the caller's next
// piece (decompressed, or received and decrypted) is made while the last is
// written: one thread doing both runs at the sum of their times. At most
// kQueued pieces wait; the caller waits beyond that.
class FileWriter {
 public:
  static constexpr size_t kPiece = 1 << 20, kQueued = 8;
  explicit FileWriter(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) thread_ = std::jthread([this] { Loop(); });
  }
  ~FileWriter() { (void)Close(); }
  bool Ok() const { return fd_ >= 0; }

  bool Write(std::string_view d) {
    cur_.append(d);
    if (cur_.size() >= kPiece) return Push();
    return !failed_;
  }
  // Not synced: neither reference tool syncs what it restores.
  bool Close() {
    if (fd_ < 0) return false;
    Push();
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_ = {};
    close(fd_);
    fd_ = -1;
    return !failed_;
  }

 private:
  bool Push() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return queue_.size() < kQueued; });
    if (!cur_.empty()) queue_.push_back(std::exchange(cur_, {}));
    cur_.reserve(kPiece + (512 << 10));
    cv_.notify_all();
    return !failed_;
  }
  void Loop() {
    std::unique_lock l(mu_);
    while (true) {
      cv_.wait(l, [&] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::string piece = std::move(queue_.front());
      queue_.pop_front();
      cv_.notify_all();
      l.unlock();
      for (size_t off = 0; off < piece.size() && !failed_;) {
        ssize_t n = write(fd_, piece.data() + off, piece.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failed_ = true;
        else off += size_t(n);
      }
      l.lock();
    }
  }

  int fd_;
  std::string cur_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool done_ = false;              // guarded by mu_
  std::atomic<bool> failed_{false};
  std::jthread thread_;
};

int Restore(const std::string& root, const std::string& vm, const std::string& name, const std::string& out) {
  auto blocks = backupd::BlockStore::New(root);
  auto manifests = backupd::ManifestStore::New(root);
  if (!blocks || !manifests) return 1;
  auto start = Clock::now();
  auto chain = (*manifests)->GetRestoreChain(vm, name);
  if (!chain) return fmt::print(stderr, "{}\n", chain.error().message()), 1;
  backupd::Manifest merged = backupd::MergeManifestChain(*chain, backupd::ManifestTime::Now());
  FileWriter f(out);
  if (!f.Ok()) return 1;
  auto st = backupd::StreamRestore(**blocks, merged, [&](std::string_view d) -> base::Status {
    if (!f.Write(d)) return base::Fail("write failed");
    return base::Ok();
  });
  if (!f.Close() || !st) return 1;
  double secs = Seconds(start);
  fmt::print("bytes={} seconds={:.3f} mbps={:.1f}\n", merged.source_size, secs, double(merged.source_size) / secs / 1e6);
  return 0;
}


// One kept-alive connection to the server, for one thread.
class HttpConn {
 public:
  explicit HttpConn(std::string base) : base_(std::move(base)), c_(curl_easy_init()) {
    if (const char* ca = getenv("BENCH_CACERT")) curl_easy_setopt(c_, CURLOPT_CAINFO, ca);
    curl_easy_setopt(c_, CURLOPT_HEADERFUNCTION, &HttpConn::OnHeader);
    curl_easy_setopt(c_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, &HttpConn::OnBody);
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, this);
    // Restores arrive as one long body: big reads mean few callbacks and writes.
    curl_easy_setopt(c_, CURLOPT_BUFFERSIZE, 512L << 10);
  }
  ~HttpConn() { curl_easy_cleanup(c_); }

  // The status, or 0 when the exchange failed. The body goes to sink when
  // one is given, else into body().
  long Do(const char* method, const std::string& path, std::string_view data,
          std::function<bool(std::string_view)> sink = {}) {
    body_.clear();
    block_size_ = -1;
    sink_ = std::move(sink);
    curl_slist* h = nullptr;
    h = curl_slist_append(h, fmt::format("X-Tavrinx-Server: {}", Id()).c_str());
    h = curl_slist_append(h, fmt::format("X-Tavrinx-Token: {}", Token()).c_str());
    h = curl_slist_append(h, "Expect:");
    h = curl_slist_append(h, "Content-Type: application/octet-stream");
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c_, CURLOPT_URL, (base_ + path).c_str());
    curl_easy_setopt(c_, CURLOPT_CUSTOMREQUEST, method);
    if (std::string_view(method) == "GET") {
      curl_easy_setopt(c_, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(c_, CURLOPT_POSTFIELDS, data.data());
      curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(data.size()));
    }
    CURLcode rc = curl_easy_perform(c_);
    curl_slist_free_all(h);
    if (rc != CURLE_OK) {
      fmt::print(stderr, "{} {}: {}\n", method, path, curl_easy_strerror(rc));
      return 0;
    }
    long status = 0;
    curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  const std::string& Body() const { return body_; }
  int64_t BlockSize() const { return block_size_; }

 private:
  static std::string Id() { return getenv("BENCH_SERVER_ID") ? getenv("BENCH_SERVER_ID") : "bench"; }
  static std::string Token() {
    static std::atomic<uint64_t> counter{0};
    const char* secret = getenv("BENCH_SERVER_SECRET");
    std::string msg = fmt::format("{}:{}:{}-{}", time(nullptr), Id(), getpid(), counter++);
    return base::Base64Encode(msg + ":" + base::Base64Encode(crypto::HmacSha256(secret ? secret : "", msg)));
  }
  static size_t OnHeader(char* p, size_t size, size_t n, void* self) {
    std::string_view line(p, size * n);
    constexpr std::string_view kName = "x-block-compressed-size:";
    if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0)
      static_cast<HttpConn*>(self)->block_size_ = std::atoll(std::string(line.substr(kName.size())).c_str());
    return size * n;
  }
  static size_t OnBody(char* p, size_t size, size_t n, void* self) {
    auto* c = static_cast<HttpConn*>(self);
    std::string_view d(p, size * n);
    if (c->sink_) return c->sink_(d) ? d.size() : 0;
    c->body_.append(d);
    return d.size();
  }

  std::string base_;
  CURL* c_;
  std::string body_;
  int64_t block_size_ = -1;
  std::function<bool(std::string_view)> sink_;
};

int HttpIngest(const std::string& url, const std::string& image, const std::string& vm, const std::string& name,
               const std::string& parent) {
  auto start = Clock::now();
  auto img = MapImage(image);
  if (!img) return 1;
  constexpr size_t kBatch = 64;
  std::vector<BlockRef> refs(img->count);
  std::atomic<size_t> next{0};
  Stored stored;
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < Workers(); ++t)
      workers.emplace_back([&] {
        HttpConn conn(url);
        for (size_t first; !failed && (first = next.fetch_add(kBatch)) < img->count;) {
          size_t last = std::min(img->count, first + kBatch);
          boost::json::array ids;
          for (size_t i = first; i < last; ++i) {
            refs[i] = BlockRef{i * backupd::kMaxBlockSize, backupd::HashBlock(img->Block(i)), 0};
            ids.emplace_back(refs[i].id.String());
          }
          std::string check = boost::json::serialize(boost::json::object{{"block_ids", ids}});
          if (conn.Do("POST", "/v1/blocks/check", check) != 200) {
            fmt::print(stderr, "check: {}\n", conn.Body());
            failed = true;
            return;
          }
          boost::system::error_code ec;
          auto answer = boost::json::parse(conn.Body(), ec);
          std::vector<std::string> missing;
          if (!ec && answer.is_object())
            if (auto* m = answer.as_object().if_contains("missing"); m && m->is_array())
              for (auto& v : m->as_array())
                if (v.is_string()) missing.emplace_back(v.as_string());
          for (size_t i = first; i < last; ++i) {
            std::string id = refs[i].id.String();
            if (std::find(missing.begin(), missing.end(), id) == missing.end()) continue;
            std::string_view data = img->Block(i);
            long status = conn.Do("PUT", "/v1/blocks/" + id, data);
            if (status != 201 && status != 200) {
              fmt::print(stderr, "upload: {} {}\n", status, conn.Body());
              failed = true;
              return;
            }
            refs[i].compressed_size = conn.BlockSize();
            if (status == 201) stored.Add(conn.BlockSize(), data.size());
          }
        }
      });
  }
  if (failed) return 1;
  auto text = backupd::EncodeManifest(NewManifest(*img, parent, std::move(refs)), false);
  if (!text) return fmt::print(stderr, "{}\n", text.error().message()), 1;
  HttpConn conn(url);
  if (long status = conn.Do("PUT", "/v1/manifests/" + vm + "/" + name, *text); status != 201)
    return fmt::print(stderr, "manifest: {} {}\n", status, conn.Body()), 1;
  stored.Print(*img, start);
  return 0;
}

int HttpRestore(const std::string& url, const std::string& vm, const std::string& name, const std::string& out) {
  auto start = Clock::now();
  FileWriter f(out);
  if (!f.Ok()) return 1;
  uint64_t got = 0;
  HttpConn conn(url);
  long status = conn.Do("GET", "/v1/restore/" + vm + "/" + name, {}, [&](std::string_view d) {
    got += d.size();
    return f.Write(d);
  });
  if (!f.Close() || status != 200) return fmt::print(stderr, "restore: {}\n", status), 1;
  double secs = Seconds(start);
  fmt::print("bytes={} seconds={:.3f} mbps={:.1f}\n", got, secs, double(got) / secs / 1e6);
  return 0;
}

int Limit(const std::string& image) {
  auto img = MapImage(image);
  if (!img) return 1;
  ZSTD_CCtx* z = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
  ZSTD_CCtx_setParameter(z, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(backupd::kMaxBlockSize), '\0');
  auto start = Clock::now();
  uint64_t sink = 0;
  for (size_t i = 0; i < img->count; ++i) {
    std::string_view data = img->Block(i);
    sink += backupd::HashBlock(data).String().size();
    sink += ZSTD_compress2(z, out.data(), out.size(), data.data(), data.size());
  }
  double secs = Seconds(start);
  ZSTD_freeCCtx(z);
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  fmt::print("bytes={} seconds={:.3f} one_core={:.1f} cores={} all_cores={:.1f} sink={}\n", img->size, secs,
             double(img->size) / secs / 1e6, cores, cores * double(img->size) / secs / 1e6, sink);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (a.size() >= 5 && a[0] == "ingest") return Ingest(a[1], a[2], a[3], a[4], a.size() > 5 ? a[5] : "");
  if (a.size() == 5 && a[0] == "restore") return Restore(a[1], a[2], a[3], a[4]);
  if (a.size() >= 5 && a[0] == "http-ingest") return HttpIngest(a[1], a[2], a[3], a[4], a.size() > 5 ? a[5] : "");
  if (a.size() == 5 && a[0] == "http-restore") return HttpRestore(a[1], a[2], a[3], a[4]);
  if (a.size() == 2 && a[0] == "limit") return Limit(a[1]);
  fmt::print(stderr, "usage: backupd_bench ingest <store> <image> <vm> <name> [parent]\n"
                     "       backupd_bench restore <store> <vm> <name> <out>\n"
                     "       backupd_bench http-ingest <url> <image> <vm> <name> [parent]\n"
                     "       backupd_bench http-restore <url> <vm> <name> <out>\n"
                     "       backupd_bench limit <image>\n");
  return 2;
}
