// The JSON form of the row types, driven by the same field tables as the SQL
// mapping: keys in field order, fields marked kNoJSON never written or read,
// kOmitEmpty fields left out when empty, nullable fields written as null when
// absent, bytes as padded standard Base64.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "panel/db/record.h"
#include "pkg/base/error.h"
#include "pkg/base/strings.h"

namespace models {
namespace detail {

inline boost::json::value Encode(const std::string& v) { return boost::json::value(v); }
inline boost::json::value Encode(int v) { return boost::json::value(v); }
inline boost::json::value Encode(int64_t v) { return boost::json::value(v); }
inline boost::json::value Encode(bool v) { return boost::json::value(v); }
inline boost::json::value Encode(double v) { return boost::json::value(v); }
inline boost::json::value Encode(const db::Blob& v) { return boost::json::value(base::Base64Encode(v.bytes)); }
template <class M>
boost::json::value Encode(const std::optional<M>& v) {
  return v ? Encode(*v) : boost::json::value(nullptr);
}

template <class M>
bool Empty(const M& v) {
  if constexpr (std::is_same_v<M, db::Blob>)
    return v.bytes.empty();
  else if constexpr (requires { v.has_value(); })
    return !v.has_value();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return v == M{};
}

base::Status Decode(const boost::json::value& j, std::string& out);
base::Status Decode(const boost::json::value& j, int& out);
base::Status Decode(const boost::json::value& j, int64_t& out);
base::Status Decode(const boost::json::value& j, bool& out);
base::Status Decode(const boost::json::value& j, double& out);
base::Status Decode(const boost::json::value& j, db::Blob& out);
template <class M>
base::Status Decode(const boost::json::value& j, std::optional<M>& out) {
  if (j.is_null()) {
    out.reset();
    return base::Ok();
  }
  M m{};
  if (auto s = Decode(j, m); !s) return s;
  out = std::move(m);
  return base::Ok();
}

}  // namespace detail

template <db::Record T>
boost::json::object ToJSON(const T& record) {
  boost::json::object out;
  db::ForEachField<T>([&](const auto& field) {
    if (field.flags & db::kNoJSON) return;
    const auto& v = record.*(field.member);
    if ((field.flags & db::kOmitEmpty) && detail::Empty(v)) return;
    out.emplace(field.json, detail::Encode(v));
  });
  return out;
}

template <db::Record T>
boost::json::array ToJSON(const std::vector<T>& records) {
  boost::json::array out;
  out.reserve(records.size());
  for (const auto& r : records) out.emplace_back(ToJSON(r));
  return out;
}

// Fills a record from a JSON object: keys it lacks keep their zero value,
// unknown keys are ignored, null leaves a plain field as it is.
template <db::Record T>
base::Result<T> FromJSON(const boost::json::value& j) {
  if (!j.is_object()) return base::Fail("json: cannot unmarshal {} into a record", j.is_array() ? "array" : "value");
  const auto& obj = j.get_object();
  T out{};
  base::Status status;
  db::ForEachField<T>([&](const auto& field) {
    if (!status || (field.flags & db::kNoJSON)) return;
    auto it = obj.find(field.json);
    if (it == obj.end()) return;
    using M = typename std::remove_cvref_t<decltype(field)>::Type;
    if (it->value().is_null() && !requires(M m) { m.has_value(); }) return;
    if (auto s = detail::Decode(it->value(), out.*(field.member)); !s)
      status = base::Fail(s.error().Wrap(fmt::format("json: field \"{}\"", field.json)));
  });
  if (!status) return base::Fail(status.error());
  return out;
}

}  // namespace models
