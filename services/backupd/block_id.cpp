/*
 * Converts block identifiers between 16 bytes, hex text and a file path under the block tree, and
 * computes them from block contents with XXH3-128.
 */
#include "services/backupd/block_id.h"

#include <cctype>

#include <xxhash.h>

#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"
#include "services/backupd/block_format.h"

namespace backupd {

std::string BlockID::String() const {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string BlockID::Path() const {
  std::string s = String();
  // The first two bytes become two folder levels: an ID beginning "abcd" lands at
  // "ab/cd/abcd....blk".
  return s.substr(0, 2) + "/" + s.substr(2, 2) + "/" + s + kBlockSuffix;
}

base::Status BlockID::FromString(std::string_view text) {
  if (text.size() != 32) return base::Fail("invalid block ID length: expected 32, got {}", text.size());
  auto raw = base::HexDecode(text);
  if (!raw) {
    size_t bad = 0;
    while (bad < text.size() && std::isxdigit(static_cast<unsigned char>(text[bad]))) ++bad;
    return base::Fail("invalid block ID hex: invalid byte {:#04x} at position {}",
                      static_cast<unsigned>(static_cast<unsigned char>(text[bad])), bad);
  }
  // Length 32 was checked, so raw holds the 16 bytes copied.
  std::memcpy(bytes.data(), raw->data(), bytes.size());
  return base::Ok();
}

bool BlockID::IsEmptyBlock() const { return String() == kEmptyBlockID; }

base::Result<BlockID> ParseBlockID(std::string_view text) {
  BlockID id;
  if (auto st = id.FromString(text); !st) return std::unexpected(st.error());
  return id;
}

BlockID HashBlock(std::string_view data) {
  XXH128_hash_t h = XXH3_128bits(data.data(), data.size());
  BlockID id;
  for (int i = 0; i < 8; ++i) {
    // Byte i takes bits 8i to 8i+7, putting each half least significant byte first.
    id.bytes[i] = uint8_t(h.low64 >> (8 * i));
    id.bytes[8 + i] = uint8_t(h.high64 >> (8 * i));
  }
  return id;
}

std::string SHA256Block(std::string_view data) { return base::HexEncode(crypto::Sha256(data)); }

}  // namespace backupd
