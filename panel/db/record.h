// Row records described once. A record type T declares its fields in one
// table, found by argument-dependent lookup:
//
//   constexpr auto Fields(std::type_identity<User>) {
//     return std::tuple{db::F("id", &User::ID), db::F("password", &User::Password, db::kNoJSON), ...};
//   }
//
// The table drives both the SQL mapping here (a whole-row read fills each
// field from the column of its name and skips columns the record lacks) and
// the JSON form in models/json.h, so the two can never drift apart.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "panel/db/value.h"
#include "pkg/base/error.h"

namespace db {

enum FieldFlag : unsigned {
  kNoJSON = 1,     // never written to (or read from) JSON
  kOmitEmpty = 2,  // left out of JSON when empty, zero or absent
  kNoColumn = 4,   // no column: JSON only
};

template <class T, class M>
struct Field {
  std::string_view column;
  std::string_view json;
  M T::*member;
  unsigned flags = 0;
  using Type = M;
};

// Column and JSON key spelled alike.
template <class T, class M>
constexpr Field<T, M> F(std::string_view name, M T::*member, unsigned flags = 0) {
  return {name, name, member, flags};
}
// Column and JSON key spelled differently.
template <class T, class M>
constexpr Field<T, M> F(std::string_view column, M T::*member, std::string_view json, unsigned flags = 0) {
  return {column, json, member, flags};
}

template <class T>
concept Record = requires {
  Fields(std::type_identity<T>{});
};

template <Record T>
constexpr auto FieldsOf() {
  return Fields(std::type_identity<T>{});
}

// Calls f(field) for every field of T in table order.
template <Record T, class Fn>
constexpr void ForEachField(Fn&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, FieldsOf<T>());
}

// Cell conversions of a whole-row read. NULL into a plain field is an error;
// NULL into an optional leaves it empty.
base::Status ConvertCell(const Value& v, std::string& out);
base::Status ConvertCell(const Value& v, int& out);
base::Status ConvertCell(const Value& v, int64_t& out);
base::Status ConvertCell(const Value& v, double& out);
base::Status ConvertCell(const Value& v, bool& out);
base::Status ConvertCell(const Value& v, Blob& out);
template <class M>
base::Status ConvertCell(const Value& v, std::optional<M>& out) {
  if (v.IsNull()) {
    out.reset();
    return base::Ok();
  }
  M m{};
  if (auto s = ConvertCell(v, m); !s) return s;
  out = std::move(m);
  return base::Ok();
}

// Column positions of T's fields in one result (-1: no such column, the
// field keeps its zero value). Computed once per result, used for every row.
template <Record T>
std::vector<int> ColumnMap(const std::vector<std::string>& columns) {
  std::vector<int> map;
  ForEachField<T>([&](const auto& field) {
    int at = -1;
    if (!(field.flags & kNoColumn)) {
      for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == field.column) {
          at = static_cast<int>(i);
          break;
        }
    }
    map.push_back(at);
  });
  return map;
}

template <Record T>
base::Result<T> ScanRecord(const std::vector<Value>& row, const std::vector<int>& map,
                           const std::vector<std::string>& columns) {
  T out{};
  base::Status status;
  size_t i = 0;
  ForEachField<T>([&](const auto& field) {
    int at = map[i++];
    if (!status || at < 0) return;
    if (auto s = ConvertCell(row[at], out.*(field.member)); !s)
      status = base::Fail(s.error().Wrap(fmt::format("scan column \"{}\"", columns[at])));
  });
  if (!status) return base::Fail(status.error());
  return out;
}

// Single-column results read into a plain type ("SELECT COUNT(*) ...").
template <class T>
base::Result<T> ScanScalar(const std::vector<Value>& row) {
  if (row.empty()) return base::Fail("scan: result has no column");
  T out{};
  if (auto s = ConvertCell(row[0], out); !s) return base::Fail(s.error());
  return out;
}

}  // namespace db
