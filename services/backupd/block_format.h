// On-disk format of backup blocks.
//
//   <root>/blocks/<h0h1>/<h2h3>/<32 hex digits>.blk
//
// The name is the block's identifier (below); the two folders are its first
// two bytes in hex, so no folder holds more than a few hundred entries.
//
// A block file is exactly one Zstandard frame of the block's bytes, made at
// the default level with the content size and content checksum in the frame,
// so any conforming decoder reads it as served. The empty block is the one
// exception: a file of zero bytes. A zero-byte file under any other name is a
// damaged block and is never served as data.
//
// Identifier: XXH3-128 (default secret, seed 0) of the uncompressed bytes, as
// 16 bytes in little-endian order: bytes 0..7 the low 64 bits, 8..15 the high
// 64 bits, each least significant byte first. Its text is 32 lower-case hex
// digits, byte 0 first: the byte-reverse of the canonical big-endian print.
//
// Files are written under a temporary name in the same folder, synced, then
// renamed, so a reader sees either no block or a whole one.
#pragma once

#include <cstddef>

namespace backupd {

// Upload limit of one block's uncompressed bytes; also the most a stored frame
// may expand to when read back.
inline constexpr size_t kMaxBlockSize = 131072;

inline constexpr char kBlocksDir[] = "blocks";
inline constexpr char kBlockSuffix[] = ".blk";

// XXH3-128 of the empty input, in the text form above.
inline constexpr char kEmptyBlockID[] = "7f498d4624c30160d8984701d306aa99";

}  // namespace backupd
