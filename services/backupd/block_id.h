// BlockID: the 16-byte content address of a backup block (see block_format.h
// for the byte order). A plain value; safe to copy between threads.
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace backupd {

struct BlockID {
  std::array<uint8_t, 16> bytes{};

  // 32 lower-case hex digits, byte 0 first.
  std::string String() const;
  // "ab/cd/abcd....blk" under the block tree.
  std::string Path() const;
  // Parses 32 hex digits of either case, writing the value in place.
  base::Status FromString(std::string_view text);

  bool IsEmptyBlock() const;

  auto operator<=>(const BlockID&) const = default;
};

base::Result<BlockID> ParseBlockID(std::string_view text);

BlockID HashBlock(std::string_view data);
// SHA-256 as 64 lower-case hex digits.
std::string SHA256Block(std::string_view data);

struct BlockIDHash {
  size_t operator()(const BlockID& id) const {
    uint64_t v;
    std::memcpy(&v, id.bytes.data(), sizeof v);  // already a uniform hash
    return size_t(v);
  }
};

}  // namespace backupd
