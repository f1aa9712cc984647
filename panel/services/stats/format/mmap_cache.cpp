/*
 * Serves byte ranges of files from cached read-only mappings. Get answers from an entry whose
 * mapped range covers the request, else drops that entry, maps a window around the request, evicts
 * the least recently used entries while the cache is full and records the new one at the list's
 * tail. Each mapping sits in a shared_ptr whose deleter unmaps it, shared by the entry and every
 * View handed out.
 */
#include "panel/services/stats/format/mmap_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace format {
namespace {

std::shared_ptr<const void> Own(void* addr, size_t len) {
  // The captured length is the one mapped, which munmap needs when the last owner lets go.
  return std::shared_ptr<const void>(addr, [len](const void* a) { munmap(const_cast<void*>(a), len); });
}

}  // namespace

MmapCache::MmapCache(int64_t max_entries, int64_t window_bytes, base::Clock clock)
    : max_entries_(size_t(std::max<int64_t>(max_entries, 1))), window_bytes_(window_bytes), clock_(std::move(clock)) {}

void MmapCache::Drop(List::iterator it) {
  // The map entry goes first, while it still points at a live list node.
  entries_.erase(it->key);
  lru_.erase(it);
}

base::Result<MmapCache::View> MmapCache::Get(const std::string& path, int64_t offset, int64_t length) {
  if (length <= 0) return base::Fail("mmap: length must be positive");
  if (offset < 0) return base::Fail("mmap: offset must be non-negative");
  std::lock_guard lock(mu_);
  if (auto f = entries_.find(path); f != entries_.end()) {
    auto it = f->second;
    // A hit only when the whole request lies inside the mapped range; comparing length with
    // endByte - offset avoids computing offset + length. A longer request on a file that grew
    // misses and is remapped.
    if (it->startByte <= offset && offset <= it->endByte && length <= it->endByte - offset) {
      it->lastUsed = clock_();
      // Moves the entry to the tail, the most recently used end, without copying it.
      lru_.splice(lru_.end(), lru_, it);
      return View{it->map, it->base + (offset - it->startByte), size_t(length)};
    }
    Drop(it);
  }

  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail("mmap: open {}: {}", path, std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return base::Fail("mmap: stat {}: {}", path, std::strerror(e));
  }
  int64_t size = st.st_size;
  // Cut at the file's end. Example: size 10, offset 8, length 4 gives end 10 and a 2-byte view;
  // offset 10 gives end 10 and fails below.
  int64_t end = offset > size - length ? size : offset + length;
  if (offset >= end) {
    close(fd);
    return base::Fail("mmap: range [{},{}) past EOF (size {})", offset, end, size);
  }
  int64_t from = offset, to = end;
  // A short request is widened by window_bytes each way, kept within [0, size], so nearby requests
  // hit the same entry.
  if (end - offset < window_bytes_) {
    from = std::max<int64_t>(0, end - window_bytes_);
    to = std::min(offset + window_bytes_, size);
  }
  // A mapping must start on a page.
  int64_t page = sysconf(_SC_PAGESIZE);
  // Rounding down only moves the start; the base arithmetic below still finds offset in the
  // mapping.
  from -= from % page;
  void* addr = mmap(nullptr, size_t(to - from), PROT_READ, MAP_SHARED, fd, from);
  // Saved before close, which may change errno.
  int e = errno;
  close(fd);
  if (addr == MAP_FAILED) return base::Fail("mmap: mmap {} [{},{}): {}", path, from, to, std::strerror(e));

  while (entries_.size() >= max_entries_ && !lru_.empty()) Drop(lru_.begin());
  Entry entry{path, Own(addr, size_t(to - from)), static_cast<const uint8_t*>(addr), from, to, size, clock_()};
  lru_.push_back(std::move(entry));
  auto it = std::prev(lru_.end());
  entries_[path] = it;
  // The View covers only the requested range, not the whole mapped window.
  return View{it->map, it->base + (offset - from), size_t(end - offset)};
}

void MmapCache::Forget(std::string_view prefix) {
  std::lock_guard lock(mu_);
  for (auto it = lru_.begin(); it != lru_.end();) {
    // Taken before Drop erases the node it points at.
    auto next = std::next(it);
    if (std::string_view(it->key).starts_with(prefix)) Drop(it);
    it = next;
  }
}

size_t MmapCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace format
