// The cached read-write mapping of one series file (store.cpp makes and
// drops entries, writer.cpp writes through them).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "panel/services/stats/store.h"

namespace stats {

struct FileStore::WriterEntry {
  std::string path;
  std::shared_ptr<void> map;  // unmapped when the last user lets go
  uint8_t* data = nullptr;    // the data section, from byte 64
  uint64_t dataLen = 0;
  format::Header header;

  std::mutex slotMu;  // this process's writes to the file
  // The period last written into each slot by this process: adds to a slot
  // accumulate only while it still holds the same period.
  std::unordered_map<uint64_t, int64_t> slotUnix;
  // The newest current period written; the periods between it and the next
  // one written got no value and are zeroed then, so that a slot never shows
  // what it held one ring earlier.
  int64_t latest = std::numeric_limits<int64_t>::min();
};

}  // namespace stats
