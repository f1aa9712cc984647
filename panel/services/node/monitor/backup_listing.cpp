/*
 * Turns the agent's JSON text into ListedBackup records. It parses the whole text, requires an
 * array, and reads each record's five used keys through two helpers. A helper leaves the field at
 * its default when the key is missing or null, and fails when it holds another type. The first bad
 * record stops the parse, and its array index goes into the error.
 */
#include "panel/services/node/monitor/backup_listing.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace servermon {
namespace {

// On a missing or null key, out is left untouched, so the field keeps the default the caller gave
// it.
base::Status Text(const boost::json::object& o, std::string_view key, std::string& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Fail("{} is not a text", key);
  out = std::string(v->as_string());
  return base::Ok();
}

base::Status Integer(const boost::json::object& o, std::string_view key, int64_t& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return base::Ok();
  if (v->is_int64()) {
    out = v->as_int64();
    return base::Ok();
  }
  // A non-negative literal above INT64_MAX parses as uint64 and fails here, e.g.
  // 18446744073709551615; a fractional value such as 1.5 is a double and fails too.
  if (v->is_uint64() && v->as_uint64() <= uint64_t(INT64_MAX)) {
    out = int64_t(v->as_uint64());
    return base::Ok();
  }
  return base::Fail("{} is not a 64-bit integer", key);
}

}  // namespace

base::Result<std::vector<ListedBackup>> ParseBackupListing(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return base::Fail("{}", ec.message());
  if (!v.is_array()) return base::Fail("the listing is not an array");
  std::vector<ListedBackup> out;
  for (size_t i = 0; i < v.as_array().size(); ++i) {
    const auto& rec = v.as_array()[i];
    ListedBackup b;
    // A null record still takes its slot as an all-default entry, so the indices named in later
    // errors match the array's.
    if (rec.is_null()) {
      out.push_back(b);
      continue;
    }
    if (!rec.is_object()) return base::Fail("record {} is not an object", i);
    const auto& o = rec.as_object();
    // The helpers run in list order before the loop checks them; the loop reports the first
    // failing one, tagged with the record's index.
    for (auto st : {Text(o, "lv", b.LV), Text(o, "s3_key", b.S3Key), Text(o, "type", b.Type),
                    Integer(o, "size", b.Size), Integer(o, "timestamp", b.Timestamp)})
      if (!st) return base::Fail(st.error().Wrap(fmt::format("record {}", i)));
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace servermon
