// Manifest: one backup of one VM disk, the blocks at their offsets and the
// backup it builds on. The file form (see manifest_format below) is indented
// JSON with keys in the order of the fields here; the API writes the same
// keys compactly. Plain values, safe to copy between threads.
//
// File form: two spaces per level, ": " after keys, no trailing newline,
// `parent` and a range's `blocks` and `ref` left out when empty, `ranges`
// null when the manifest carries no list. `sha256` is the SHA-256 of the
// file's own bytes with the 64 digits of `sha256` blanked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "pkg/base/error.h"
#include "services/backupd/block_id.h"
#include "services/backupd/json.h"
#include "services/backupd/manifest_time.h"

namespace backupd {

inline constexpr char kRangeData[] = "data";

struct BlockRef {
  uint64_t offset = 0;
  BlockID id;
  int64_t compressed_size = 0;
  bool operator==(const BlockRef&) const = default;
};

struct RangeRef {
  uint64_t start_block = 0;
  uint64_t count = 0;
  std::string ref_manifest;
  uint64_t ref_start = 0;
  bool operator==(const RangeRef&) const = default;
};

struct ManifestRange {
  uint64_t start_block = 0;
  uint64_t count = 0;
  std::string type;
  std::vector<BlockRef> blocks;
  std::optional<RangeRef> ref;
  bool operator==(const ManifestRange&) const = default;
};

struct Manifest {
  int64_t version = 0;
  std::string type;
  std::string vm;
  int64_t timestamp = 0;
  std::string parent;
  uint64_t chunk_size = 0;
  uint64_t source_size = 0;
  uint64_t block_count = 0;
  std::optional<std::vector<ManifestRange>> ranges;  // nullopt: written as null
  std::string sha256;
  ManifestTime created_at;

  // "full" and "merged" need no parent to restore.
  bool IsBase() const { return type == "full" || type == "merged"; }
  bool operator==(const Manifest&) const = default;
};

// One entry of a VM's listing.
struct ManifestInfo {
  std::string name;
  std::string type;
  int64_t timestamp = 0;
  uint64_t source_size = 0;
  uint64_t block_count = 0;
  uint64_t unique_blocks = 0;  // distinct ids over the data ranges
  ManifestTime created_at;
};

// Writes m as one JSON value into w (compact or indented by w's mode).
base::Status WriteManifest(JsonWriter& w, const Manifest& m);
base::Result<std::string> EncodeManifest(const Manifest& m, bool indent);
base::Result<Manifest> DecodeManifest(const boost::json::value& v);
base::Result<Manifest> ParseManifest(std::string_view text);
base::Status WriteManifestInfo(JsonWriter& w, const ManifestInfo& info);

// Distinct block ids of the manifest's data ranges.
std::vector<BlockID> DataBlockIDs(const Manifest& m);

}  // namespace backupd
