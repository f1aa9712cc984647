// A bounded cache of read-only shared mappings of series files, keyed by
// path, least recently used evicted first. The metrics readers never read
// series files with file reads; they take a view from here and read the
// slots in place.
//
// A View owns a share of its mapping: eviction, or a file that grew, drops
// the cache's share, and the bytes stay mapped until the last View goes. The
// file descriptor is closed as soon as the file is mapped, so a full cache
// costs mappings, not open files. Safe from any thread; one lock is held for
// the whole of Get.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace format {

class MmapCache {
 public:
  struct View {
    std::shared_ptr<const void> hold;  // keeps the mapping alive
    const uint8_t* data = nullptr;
    size_t size = 0;
  };

  // max_entries below 1 keeps one; window_bytes is how far around a short
  // request a mapping reaches, so that neighbouring requests share it.
  MmapCache(int64_t max_entries, int64_t window_bytes, base::Clock clock = base::SystemClock());

  // Bytes [offset, offset + length) of the file at path, cut at its end.
  base::Result<View> Get(const std::string& path, int64_t offset, int64_t length);

  // Drops the entries of every path that starts with prefix (a file, or a
  // folder with its trailing "/"), so a file replaced or removed on disk is
  // mapped afresh on its next Get.
  void Forget(std::string_view prefix);

  size_t Size() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const void> map;
    const uint8_t* base = nullptr;
    int64_t startByte = 0, endByte = 0;
    int64_t size = 0;  // of the file when it was mapped
    int64_t lastUsed = 0;
  };
  using List = std::list<Entry>;

  void Drop(List::iterator it);

  mutable std::mutex mu_;
  List lru_;  // least recently used first
  std::unordered_map<std::string, List::iterator> entries_;
  size_t max_entries_;
  int64_t window_bytes_;
  base::Clock clock_;
};

}  // namespace format
