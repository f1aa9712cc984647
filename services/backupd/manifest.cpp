/*
 * Converts Manifest and ManifestInfo to and from JSON. Encoding drives a JsonWriter through a
 * fixed key order and leaves optional parts out. Decoding starts from a default Manifest and
 * overwrites only the fields present, using case-insensitive field lookup and the typed readers,
 * so absent or null fields keep their defaults. DataBlockIDs gives the distinct block ids of the
 * data ranges, which the store uses for listings and reference counts.
 */
#include "services/backupd/manifest.h"

#include <algorithm>

#include <boost/json/value.hpp>

namespace backupd {

namespace json = boost::json;

base::Status WriteManifest(JsonWriter& w, const Manifest& m) {
  // The time is formatted before anything is written, so a time that cannot be formatted leaves w
  // untouched.
  auto created = m.created_at.Format();
  if (!created) return std::unexpected(created.error());
  w.BeginObject();
  w.Key("version");
  w.Int(m.version);
  w.Key("type");
  w.String(m.type);
  w.Key("vm");
  w.String(m.vm);
  w.Key("timestamp");
  w.Int(m.timestamp);
  // An empty parent is left out, and it decodes back to an empty string.
  if (!m.parent.empty()) {
    w.Key("parent");
    w.String(m.parent);
  }
  w.Key("chunk_size");
  w.Uint(m.chunk_size);
  w.Key("source_size");
  w.Uint(m.source_size);
  w.Key("block_count");
  w.Uint(m.block_count);
  w.Key("ranges");
  // nullopt is written as null and an empty list as [], and decoding keeps that difference.
  if (!m.ranges) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ManifestRange& r : *m.ranges) {
      w.BeginObject();
      w.Key("start_block");
      w.Uint(r.start_block);
      w.Key("count");
      w.Uint(r.count);
      w.Key("type");
      w.String(r.type);
      // Blocks and ref are left out when empty or absent, and decoding restores both as empty.
      if (!r.blocks.empty()) {
        w.Key("blocks");
        w.BeginArray();
        for (const BlockRef& b : r.blocks) {
          w.BeginObject();
          w.Key("offset");
          w.Uint(b.offset);
          w.Key("id");
          w.String(b.id.String());
          w.Key("compressed_size");
          w.Int(b.compressed_size);
          w.EndObject();
        }
        w.EndArray();
      }
      if (r.ref) {
        w.Key("ref");
        w.BeginObject();
        w.Key("start_block");
        w.Uint(r.ref->start_block);
        w.Key("count");
        w.Uint(r.ref->count);
        w.Key("ref_manifest");
        w.String(r.ref->ref_manifest);
        w.Key("ref_start");
        w.Uint(r.ref->ref_start);
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("sha256");
  w.String(m.sha256);
  w.Key("created_at");
  w.String(*created);
  w.EndObject();
  return base::Ok();
}

// A fresh writer per call, so the string holds exactly this one manifest.
base::Result<std::string> EncodeManifest(const Manifest& m, bool indent) {
  JsonWriter w(indent);
  if (auto st = WriteManifest(w, m); !st) return std::unexpected(st.error());
  return w.str();
}

namespace {

// The message names the field as it is spelled in the JSON.
base::Error TypeError(std::string_view field) { return base::Errorf("field {}: wrong type", field); }

base::Status DecodeBlockRef(const json::value& v, BlockRef& b) {
  // A null element leaves the block at its defaults but still in the list.
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return base::Fail(TypeError("blocks"));
  const json::object& o = v.get_object();
  if (!ReadUint(Field(o, "offset"), b.offset)) return base::Fail(TypeError("offset"));
  if (!ReadInt(Field(o, "compressed_size"), b.compressed_size)) return base::Fail(TypeError("compressed_size"));
  // The id is parsed only when present and non-null; otherwise b.id keeps its default. A
  // FromString error is returned as it is.
  if (const json::value* id = Field(o, "id"); id && !id->is_null()) {
    if (!id->is_string()) return base::Fail(TypeError("id"));
    if (auto st = b.id.FromString(std::string_view(id->get_string())); !st) return st;
  }
  return base::Ok();
}

base::Status DecodeRange(const json::value& v, ManifestRange& r) {
  // As in DecodeBlockRef, a null entry becomes a default range.
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return base::Fail(TypeError("ranges"));
  const json::object& o = v.get_object();
  if (!ReadUint(Field(o, "start_block"), r.start_block)) return base::Fail(TypeError("start_block"));
  if (!ReadUint(Field(o, "count"), r.count)) return base::Fail(TypeError("count"));
  if (!ReadString(Field(o, "type"), r.type)) return base::Fail(TypeError("type"));
  if (const json::value* blocks = Field(o, "blocks"); blocks && !blocks->is_null()) {
    if (!blocks->is_array()) return base::Fail(TypeError("blocks"));
    // The array replaces any earlier blocks instead of adding to them.
    r.blocks.clear();
    for (const json::value& b : blocks->get_array()) {
      r.blocks.emplace_back();
      if (auto st = DecodeBlockRef(b, r.blocks.back()); !st) return st;
    }
  }
  if (const json::value* ref = Field(o, "ref"); ref && !ref->is_null()) {
    if (!ref->is_object()) return base::Fail(TypeError("ref"));
    const json::object& ro = ref->get_object();
    // The ref is built separately and assigned only after all four reads succeed. Any wrong
    // subfield is reported as "ref".
    RangeRef rr;
    if (!ReadUint(Field(ro, "start_block"), rr.start_block) || !ReadUint(Field(ro, "count"), rr.count) ||
        !ReadString(Field(ro, "ref_manifest"), rr.ref_manifest) || !ReadUint(Field(ro, "ref_start"), rr.ref_start))
      return base::Fail(TypeError("ref"));
    r.ref = rr;
  }
  return base::Ok();
}

}  // namespace

base::Result<Manifest> DecodeManifest(const json::value& v) {
  if (!v.is_object()) return base::Fail("manifest is not a JSON object");
  const json::object& o = v.get_object();
  Manifest m;
  if (!ReadInt(Field(o, "version"), m.version)) return base::Fail(TypeError("version"));
  if (!ReadString(Field(o, "type"), m.type)) return base::Fail(TypeError("type"));
  if (!ReadString(Field(o, "vm"), m.vm)) return base::Fail(TypeError("vm"));
  if (!ReadInt(Field(o, "timestamp"), m.timestamp)) return base::Fail(TypeError("timestamp"));
  if (!ReadString(Field(o, "parent"), m.parent)) return base::Fail(TypeError("parent"));
  if (!ReadUint(Field(o, "chunk_size"), m.chunk_size)) return base::Fail(TypeError("chunk_size"));
  if (!ReadUint(Field(o, "source_size"), m.source_size)) return base::Fail(TypeError("source_size"));
  if (!ReadUint(Field(o, "block_count"), m.block_count)) return base::Fail(TypeError("block_count"));
  if (!ReadString(Field(o, "sha256"), m.sha256)) return base::Fail(TypeError("sha256"));
  // Absent or null ranges keep nullopt. Any array, even an empty one, sets the list.
  if (const json::value* ranges = Field(o, "ranges"); ranges && !ranges->is_null()) {
    if (!ranges->is_array()) return base::Fail(TypeError("ranges"));
    m.ranges.emplace();
    for (const json::value& r : ranges->get_array()) {
      m.ranges->emplace_back();
      // Range errors are passed up without a field name added.
      if (auto st = DecodeRange(r, m.ranges->back()); !st) return std::unexpected(st.error());
    }
  }
  if (const json::value* created = Field(o, "created_at"); created && !created->is_null()) {
    if (!created->is_string()) return base::Fail(TypeError("created_at"));
    // ManifestTime parse errors pass up unwrapped.
    auto t = ManifestTime::Parse(std::string_view(created->get_string()));
    if (!t) return std::unexpected(t.error());
    m.created_at = *t;
  }
  return m;
}

base::Result<Manifest> ParseManifest(std::string_view text) {
  // Only the first JSON value is read, and any text after it is ignored.
  auto v = ParseFirstValue(text);
  if (!v) return std::unexpected(v.error());
  return DecodeManifest(*v);
}

base::Status WriteManifestInfo(JsonWriter& w, const ManifestInfo& info) {
  // As in WriteManifest, the time is formatted first so that a failure writes nothing.
  auto created = info.created_at.Format();
  if (!created) return std::unexpected(created.error());
  w.BeginObject();
  w.Key("name");
  w.String(info.name);
  w.Key("type");
  w.String(info.type);
  w.Key("timestamp");
  w.Int(info.timestamp);
  w.Key("source_size");
  w.Uint(info.source_size);
  w.Key("block_count");
  w.Uint(info.block_count);
  w.Key("unique_blocks");
  w.Uint(info.unique_blocks);
  w.Key("created_at");
  w.String(*created);
  w.EndObject();
  return base::Ok();
}

std::vector<BlockID> DataBlockIDs(const Manifest& m) {
  std::vector<BlockID> ids;
  if (!m.ranges) return ids;
  // Only ranges whose type is exactly "data" count. Other ranges add no ids, even when they list
  // blocks.
  for (const ManifestRange& r : *m.ranges)
    if (r.type == kRangeData)
      for (const BlockRef& b : r.blocks) ids.push_back(b.id);
  // Sorting and then unique removes duplicates: ids [b, a, b] give [a, b].
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace backupd
