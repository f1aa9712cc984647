/*
 * Turns the panel's control message into compact JSON and back with Boost.JSON. Encoding writes
 * all three keys. Decoding fills a default ControlMessage field by field and fails at the first
 * known key of the wrong type.
 */
#include <boost/json.hpp>

#include "pkg/agentwire/agentwire.h"

namespace agentwire {
namespace {

constexpr const char* kTypeKey = "type";
constexpr const char* kVMKey = "vm";
constexpr const char* kIntervalKey = "interval";

}  // namespace

// boost::json::object keeps insertion order, so serialize writes type, vm and interval in that
// order with no spaces, as the wire format fixes.
std::string EncodeControlMessage(const ControlMessage& m) {
  boost::json::object o;
  o.emplace(kTypeKey, m.Type);
  o.emplace(kVMKey, m.VM);
  o.emplace(kIntervalKey, m.Interval);
  return boost::json::serialize(o);
}

base::Result<ControlMessage> DecodeControlMessage(std::string_view payload) {
  ControlMessage m;
  boost::system::error_code ec;
  auto v = boost::json::parse(payload, ec);
  if (ec) return base::Fail("{}", ec.message());
  const boost::json::object* o = v.if_object();
  if (!o) return base::Fail("not a JSON object");
  // A missing key and a JSON null both come back as nullptr, which leaves the field at its
  // default.
  auto field = [&](const char* key) -> const boost::json::value* {
    auto it = o->find(key);
    return it == o->end() || it->value().is_null() ? nullptr : &it->value();
  };
  if (auto t = field(kTypeKey)) {
    if (!t->is_string()) return base::Fail("type is not a string");
    m.Type = std::string(t->get_string());
  }
  if (auto t = field(kVMKey)) {
    if (!t->is_string()) return base::Fail("vm is not a string");
    m.VM = std::string(t->get_string());
  }
  if (auto t = field(kIntervalKey)) {
    // Boost.JSON parses integers above INT64_MAX as uint64 and those beyond uint64 as double. So
    // 9223372036854775808 fails the bound, and 18446744073709551616 or 5.0 fail as neither integer
    // kind.
    if (t->is_int64())
      m.Interval = t->get_int64();
    else if (t->is_uint64() && t->get_uint64() <= uint64_t(INT64_MAX))
      m.Interval = int64_t(t->get_uint64());
    else
      return base::Fail("interval is not a 64-bit integer");
  }
  return m;
}

}  // namespace agentwire
