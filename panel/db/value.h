// Values that cross the SQL boundary: a bound parameter, a result cell, and
// the materialised result of a query. Every SQL value the panel sends goes
// through a Value and is bound as a parameter, never spliced into the text.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace db {

// Raw bytes, bound and read as a BLOB (the text of a TEXT cell reads as bytes too).
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

class Value;
// A list argument: its "?" expands to one placeholder per item ("IN (?)").
struct List {
  std::vector<Value> items;
};

class Value {
 public:
  enum class Kind { kNull, kInt, kReal, kText, kBlob, kList };

  Value() = default;
  Value(std::nullptr_t) {}
  template <std::integral I>
  Value(I v) : v_(static_cast<int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}
  Value(List l) : v_(std::make_shared<const std::vector<Value>>(std::move(l.items))) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  int64_t Int() const { return std::get<int64_t>(v_); }
  double Real() const { return std::get<double>(v_); }
  const std::string& Text() const { return std::get<std::string>(v_); }
  const Blob& Bytes() const { return std::get<Blob>(v_); }
  const std::vector<Value>& Items() const { return *std::get<std::shared_ptr<const std::vector<Value>>>(v_); }

  bool operator==(const Value& o) const;

 private:
  std::variant<std::monostate, int64_t, double, std::string, Blob, std::shared_ptr<const std::vector<Value>>> v_;
};

using Args = std::vector<Value>;

template <class... A>
Args MakeArgs(A&&... a) {
  Args out;
  out.reserve(sizeof...(A));
  (out.emplace_back(std::forward<A>(a)), ...);
  return out;
}

// A fully read result: the column names in select order and the rows.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// What a write statement reports.
struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

}  // namespace db
