/*
 * Decodes JSON values into the scalar field types of the row records. Each Decode checks the
 * value's kind, leaves out untouched on failure and returns an error. The int and int64_t forms
 * share one whole-number reader.
 */
#include "panel/models/json.h"

#include <cmath>
#include <limits>

namespace models::detail {
namespace {

// Takes any number that is exactly whole and fits int64: 7 and 7.0 both give 7, while 7.5 fails. A
// uint64 above INT64_MAX also fails, as does a double of magnitude 9.2e18 or more, which keeps the
// cast in range.
base::Result<int64_t> WholeNumber(const boost::json::value& j) {
  if (j.is_int64()) return j.get_int64();
  if (j.is_uint64() && j.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(j.get_uint64());
  if (j.is_double() && std::trunc(j.get_double()) == j.get_double() && std::abs(j.get_double()) < 9.2e18)
    return static_cast<int64_t>(j.get_double());
  return base::Fail("cannot unmarshal into an integer");
}

}  // namespace

base::Status Decode(const boost::json::value& j, std::string& out) {
  if (!j.is_string()) return base::Fail("cannot unmarshal into a string");
  out = std::string(j.get_string());
  return base::Ok();
}

base::Status Decode(const boost::json::value& j, int64_t& out) {
  auto n = WholeNumber(j);
  if (!n) return base::Fail(n.error());
  out = *n;
  return base::Ok();
}

// Narrows after the int64 check, so 3000000000 fails as out of range rather than wrapping.
base::Status Decode(const boost::json::value& j, int& out) {
  auto n = WholeNumber(j);
  if (!n) return base::Fail(n.error());
  if (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
    return base::Fail("integer out of range");
  out = static_cast<int>(*n);
  return base::Ok();
}

// Only true and false decode; 0, 1 and strings fail.
base::Status Decode(const boost::json::value& j, bool& out) {
  if (!j.is_bool()) return base::Fail("cannot unmarshal into a bool");
  out = j.get_bool();
  return base::Ok();
}

// Any number kind is accepted, integers converted to double.
base::Status Decode(const boost::json::value& j, double& out) {
  if (j.is_double())
    out = j.get_double();
  else if (j.is_int64())
    out = static_cast<double>(j.get_int64());
  else if (j.is_uint64())
    out = static_cast<double>(j.get_uint64());
  else
    return base::Fail("cannot unmarshal into a number");
  return base::Ok();
}

// Expects Base64 text; a non-string or undecodable text fails without changing out.
base::Status Decode(const boost::json::value& j, db::Blob& out) {
  if (!j.is_string()) return base::Fail("cannot unmarshal into bytes");
  auto bytes = base::Base64Decode(std::string_view(j.get_string()));
  if (!bytes) return base::Fail("illegal base64 data");
  out.bytes = std::move(*bytes);
  return base::Ok();
}

}  // namespace models::detail
