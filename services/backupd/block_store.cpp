#include "services/backupd/block_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "services/backupd/block_format.h"

namespace backupd {
namespace {

base::Error ErrnoError(std::string_view what) { return base::Errorf("{}: {}", what, std::strerror(errno)); }

// Zstandard contexts are not safe to share between threads, so each thread
// keeps its own pair for one-shot calls.
struct Codec {
  ZSTD_CCtx* c = nullptr;
  ZSTD_DCtx* d = nullptr;
  Codec() {
    c = ZSTD_createCCtx();
    d = ZSTD_createDCtx();
    if (c) {
      ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
      ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
      ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
    }
  }
  ~Codec() {
    ZSTD_freeCCtx(c);
    ZSTD_freeDCtx(d);
  }
};

Codec& ThreadCodec() {
  thread_local Codec codec;
  return codec;
}

base::Result<std::string> Compress(std::string_view data) {
  if (data.empty()) return std::string();
  Codec& z = ThreadCodec();
  if (!z.c) return base::Fail("failed to create zstd encoder: out of memory");
  std::string out;
  size_t n = 0;
  // The codec writes every byte it reports, so the buffer is not cleared first.
  out.resize_and_overwrite(ZSTD_compressBound(data.size()), [&](char* p, size_t cap) {
    n = ZSTD_compress2(z.c, p, cap, data.data(), data.size());
    return ZSTD_isError(n) ? 0 : n;
  });
  if (ZSTD_isError(n)) return base::Fail("failed to compress block: {}", ZSTD_getErrorName(n));
  return out;
}

base::Result<std::string> Decompress(std::string_view frame) {
  if (frame.empty()) return std::string();
  Codec& z = ThreadCodec();
  if (!z.d) return base::Fail("failed to create zstd decoder: out of memory");
  unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR) return base::Fail("not a zstd frame");
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) size = kMaxBlockSize;
  // No stored block is larger than one upload; a bigger frame is damage.
  if (size > kMaxBlockSize) return base::Fail("frame of {} bytes exceeds the block limit", size);
  std::string out;
  size_t n = 0;
  out.resize_and_overwrite(size, [&](char* p, size_t cap) {
    n = ZSTD_decompressDCtx(z.d, p, cap, frame.data(), frame.size());
    return ZSTD_isError(n) ? 0 : n;
  });
  if (ZSTD_isError(n)) return base::Fail("{}", ZSTD_getErrorName(n));
  return out;
}

std::string DirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Writes all of data to fd.
bool WriteAll(int fd, std::string_view data) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

// A block file in one allocation and, nearly always, one read: block files
// never change once named, so their size is known before reading.
base::Result<std::string> ReadWhole(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(ErrnoError("open " + path));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    base::Error e = ErrnoError("stat " + path);
    close(fd);
    return base::Fail(std::move(e));
  }
  std::string out;
  int err = 0;
  out.resize_and_overwrite(size_t(st.st_size), [&](char* p, size_t cap) {
    size_t done = 0;
    while (done < cap) {
      ssize_t n = read(fd, p + done, cap - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : 0;
        break;
      }
      done += size_t(n);
    }
    return done;
  });
  close(fd);
  if (err != 0) {
    errno = err;
    return base::Fail(ErrnoError("read " + path));
  }
  return out;
}

bool IsBlockFileName(std::string_view name) {
  return name.size() == 36 && name.ends_with(kBlockSuffix);
}

}  // namespace

BlockStore::BlockStore(std::string root, BlockStoreOptions opts)
    : root_(std::move(root)), sync_(opts.sync ? std::move(opts.sync) : [](int fd) { return fsync(fd); }) {}

base::Result<std::unique_ptr<BlockStore>> BlockStore::New(const std::string& root, BlockStoreOptions opts) {
  if (auto st = base::MakeDirs(root + "/" + kBlocksDir, 0755); !st)
    return base::Fail(st.error().Wrap("failed to create blocks directory"));
  Codec& z = ThreadCodec();
  if (!z.c) return base::Fail("failed to create zstd encoder: out of memory");
  if (!z.d) return base::Fail("failed to create zstd decoder: out of memory");
  return std::unique_ptr<BlockStore>(new BlockStore(root, std::move(opts)));
}

BlockStore::~BlockStore() = default;

// The codecs belong to the threads that used them and go with those threads.
void BlockStore::Close() {}

std::string BlockStore::BlockPath(const BlockID& id) const { return root_ + "/" + kBlocksDir + "/" + id.Path(); }

int64_t BlockStore::ExamineLocked(const BlockID& id, const std::string& path) const {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  if (st.st_size == 0 && !id.IsEmptyBlock()) return -1;
  return int64_t(st.st_size);
}

base::Result<int> BlockStore::CreateTemp(const std::string& path, std::string& tmp) {
  for (int attempt = 0;; ++attempt) {
    tmp = path + ".tmp.XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENOENT || attempt > 0) return base::Fail(ErrnoError("create " + tmp).Wrap("failed to write block"));
    // Fan-out folders are never removed, so they are made only when the
    // first block of one arrives. Each one made is remembered until its
    // parent is synced, by whichever block next needs it.
    std::string dir = DirOf(path), first = DirOf(dir);
    std::lock_guard l(dirs_mu_);
    for (const std::string& d : {DirOf(first), first, dir}) {
      if (mkdir(d.c_str(), 0755) == 0)
        unsynced_dirs_.insert(d);
      else if (errno != EEXIST)
        return base::Fail(ErrnoError("mkdir " + d).Wrap("failed to create block directory"));
    }
  }
}

std::vector<std::string> BlockStore::FoldersToSync(const std::string& dir, std::vector<std::string>& made) {
  std::vector<std::string> out{dir};
  std::lock_guard l(dirs_mu_);
  for (std::string d = dir; unsynced_dirs_.contains(d); d = DirOf(d)) {
    made.push_back(d);
    out.push_back(DirOf(d));
  }
  return out;
}

void BlockStore::ParentsSynced(const std::vector<std::string>& made) {
  if (made.empty()) return;
  std::lock_guard l(dirs_mu_);
  for (const std::string& d : made) unsynced_dirs_.erase(d);
}

base::Result<UploadResult> BlockStore::Upload(const BlockID& id, std::string_view data) {
  std::string path = BlockPath(id);
  {
    std::shared_lock lock(mu_);
    int64_t size = ExamineLocked(id, path);
    // Touching under the shared lock orders it against a collection's
    // delete, which holds the lock exclusively and rechecks the age.
    if (size >= 0 && utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0) return UploadResult{false, size};
  }
  BlockID got = HashBlock(data);
  if (got != id) return base::Fail("block hash mismatch: expected {}, got {}", id.String(), got.String());
  auto frame = Compress(data);
  if (!frame) return std::unexpected(frame.error());
  std::string tmp;
  auto fd = CreateTemp(path, tmp);
  if (!fd) return std::unexpected(fd.error());
  if (fchmod(*fd, 0644) != 0 || !WriteAll(*fd, *frame)) {
    base::Error e = ErrnoError("write " + tmp);
    close(*fd);
    unlink(tmp.c_str());
    return base::Fail(e.Wrap("failed to write block"));
  }
  // Synced before the rename, so a crash cannot leave a name whose data
  // never reached the disk. Every upload syncs on its own thread: syncs
  // issued together share the disk's cache flushes (and journal commits),
  // which batching them behind one another only delays.
  int err = sync_(*fd) == 0 ? 0 : errno;
  std::string what = err ? "fsync " : "close ";
  if (close(*fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    unlink(tmp.c_str());
    return base::Fail("failed to write block: {}{}: {}", what, tmp, std::strerror(err));
  }
  {
    std::unique_lock lock(mu_);
    // Another upload of the same block may have landed while this one was
    // compressing: keep the first and report the block as found.
    if (int64_t size = ExamineLocked(id, path); size >= 0) {
      unlink(tmp.c_str());
      return UploadResult{false, size};
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
      base::Error e = ErrnoError("rename " + tmp);
      unlink(tmp.c_str());
      return base::Fail(e.Wrap("failed to rename block"));
    }
  }
  // Stored means durable under its name: its folder is synced, and so is
  // the parent of any folder made for it whose own entry is not yet durable.
  std::vector<std::string> made;
  for (const std::string& dir : FoldersToSync(DirOf(path), made)) {
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || sync_(dfd) != 0) {
      base::Error e = ErrnoError("fsync " + dir);
      if (dfd >= 0) close(dfd);
      return base::Fail(e.Wrap("failed to write block"));
    }
    close(dfd);
  }
  ParentsSynced(made);
  return UploadResult{true, int64_t(frame->size())};
}

base::Result<std::string> BlockStore::ReadLocked(const BlockID& id) {
  std::string path = BlockPath(id);
  std::shared_lock lock(mu_);
  auto data = ReadWhole(path);
  if (!data) {
    if (!base::FileExists(path))
      return base::Fail(base::Errorf("block not found: {}", id.String()).With(ErrBlockNotFound));
    return base::Fail(data.error().Wrap("failed to read block"));
  }
  if (data->empty() && !id.IsEmptyBlock())
    return base::Fail("failed to read block: damaged block {}: empty file", id.String());
  return data;
}

base::Result<std::string> BlockStore::DownloadCompressed(const BlockID& id) {
  return ReadLocked(id);
}

base::Result<std::string> BlockStore::Download(const BlockID& id) {
  auto frame = DownloadCompressed(id);
  if (!frame) return frame;
  auto data = Decompress(*frame);
  if (!data) return base::Fail(data.error().Wrap("failed to decompress block"));
  return data;
}

bool BlockStore::Exists(const BlockID& id) { return GetSize(id) >= 0; }

int64_t BlockStore::GetSize(const BlockID& id) {
  std::string path = BlockPath(id);
  std::shared_lock lock(mu_);
  return ExamineLocked(id, path);
}

bool BlockStore::Touch(const BlockID& id) {
  std::string path = BlockPath(id);
  std::shared_lock lock(mu_);
  return ExamineLocked(id, path) >= 0 && utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0;
}

BatchCheckResult BlockStore::BatchCheck(const std::vector<BlockID>& ids) {
  BatchCheckResult r;
  std::shared_lock lock(mu_);
  for (const BlockID& id : ids) {
    std::string path = BlockPath(id);
    if (ExamineLocked(id, path) >= 0 && utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0)
      r.existing.push_back(id);
    else
      r.missing.push_back(id);
  }
  return r;
}

base::Status BlockStore::Delete(const BlockID& id) {
  std::string path = BlockPath(id);
  std::unique_lock lock(mu_);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(ErrnoError("unlink " + path).Wrap("failed to delete block"));
  return base::Ok();
}

base::Result<bool> BlockStore::DeleteIfOlder(const BlockID& id, int64_t cutoff) {
  std::string path = BlockPath(id);
  std::unique_lock lock(mu_);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (int64_t(st.st_mtime) >= cutoff) return false;
  if (unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return base::Fail(ErrnoError("unlink " + path).Wrap("failed to delete block"));
  }
  return true;
}

base::Status BlockStore::StreamBlock(const std::function<base::Status(std::string_view)>& write, const BlockID& id) {
  auto data = Download(id);
  if (!data) return std::unexpected(data.error());
  return write(*data);
}

namespace {

base::Status Walk(const std::string& dir, const std::function<base::Status(const BlockFile&)>& fn) {
  DIR* d = opendir(dir.c_str());
  if (!d) return base::Fail(ErrnoError("open " + dir));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  closedir(d);
  if (err != 0) return base::Fail(base::Errorf("read {}: {}", dir, std::strerror(err)));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed since the listing
      return base::Fail(ErrnoError("stat " + path));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto s = Walk(path, fn); !s) return s;
      continue;
    }
    if (!S_ISREG(st.st_mode) || !IsBlockFileName(name)) continue;
    BlockFile f;
    if (!f.id.FromString(std::string_view(name).substr(0, 32))) {
      base::Logf("Warning: invalid block filename: {}", name);
      continue;
    }
    f.size = int64_t(st.st_size);
    f.mtime = int64_t(st.st_mtime);
    if (auto s = fn(f); !s) return s;
  }
  return base::Ok();
}

}  // namespace

base::Status BlockStore::WalkBlocks(const std::function<base::Status(const BlockFile&)>& fn) {
  return Walk(root_ + "/" + kBlocksDir, fn);
}

base::Result<BlockStoreStats> BlockStore::GetStats() {
  BlockStoreStats s;
  auto st = WalkBlocks([&](const BlockFile& f) {
    ++s.total_blocks;
    s.total_bytes_on_disk += f.size;
    return base::Ok();
  });
  if (!st) return std::unexpected(st.error());
  s.total_bytes = 2 * s.total_bytes_on_disk;
  return s;
}

}  // namespace backupd
