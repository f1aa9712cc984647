/*
 * Turns one result cell, a db::Value, into the C++ type of a record field or of a scalar result,
 * and the ConvertCell templates of record.h (optional fields, ScanRecord, ScanScalar) call these
 * overloads once per cell. Each overload switches on the cell's kind and either writes out and
 * returns Ok or returns a failure, whose message ScanRecord then wraps with the column name. The
 * int and int64 overloads share ToInt64, and the int one adds a range check on top. NULL is
 * refused by every overload except the Blob one, which reads it as empty bytes.
 */
#include "panel/db/record.h"

#include <charconv>
#include <limits>

#include "pkg/base/strings.h"

namespace db {
namespace {

// Shared message for a NULL cell; type is the target name shown to the caller, so NullInto("int")
// gives "converting NULL to int is unsupported".
base::Status NullInto(const char* type) { return base::Fail("converting NULL to {} is unsupported", type); }

// Integers accept an integer cell, a whole real and decimal text.
base::Result<int64_t> ToInt64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.Int();
    case Value::Kind::kReal:
      // A real converts only when it has no fraction and its magnitude is under 9.2e18, just
      // inside int64's range of about 9.22e18 either way, so the cast cannot overflow; 3.0 gives 3
      // and 3.5 fails.
      if (std::trunc(v.Real()) == v.Real() && std::abs(v.Real()) < 9.2e18) return static_cast<int64_t>(v.Real());
      return base::Fail("converting {} to an integer: not a whole number", v.Real());
    case Value::Kind::kText:
      if (auto n = base::ParseInt(v.Text())) return *n;
      return base::Fail("converting text \"{}\" to an integer: invalid syntax", v.Text());
    case Value::Kind::kBlob:
      // Blob bytes are parsed the same way as text, so a blob holding decimal digits converts.
      if (auto n = base::ParseInt(v.Bytes().bytes)) return *n;
      return base::Fail("converting bytes to an integer: invalid syntax");
    default:
      return base::Fail("converting NULL to int64 is unsupported");
  }
}

}  // namespace

base::Status ConvertCell(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::kText:
      out = v.Text();
      return base::Ok();
    case Value::Kind::kBlob:
      out = v.Bytes().bytes;
      return base::Ok();
    case Value::Kind::kInt:
      out = std::to_string(v.Int());
      return base::Ok();
    case Value::Kind::kReal:
      // fmt's default {} gives the shortest text that reads back as the same double, so 0.1
      // becomes "0.1" and not a long expansion.
      out = fmt::format("{}", v.Real());
      return base::Ok();
    case Value::Kind::kNull:
      return NullInto("string");
    case Value::Kind::kList:
      break;
  }
  return base::Fail("unsupported cell");
}

base::Status ConvertCell(const Value& v, int64_t& out) {
  // NULL is caught here so that the message names int64.
  if (v.IsNull()) return NullInto("int64");
  auto n = ToInt64(v);
  if (!n) return base::Fail(n.error());
  out = *n;
  return base::Ok();
}

base::Status ConvertCell(const Value& v, int& out) {
  if (v.IsNull()) return NullInto("int");
  auto n = ToInt64(v);
  if (!n) return base::Fail(n.error());
  // The int64 result is checked against int's range before narrowing, so a cell holding 3000000000
  // is refused instead of wrapping.
  if (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
    return base::Fail("converting {} to int: value out of range", *n);
  out = static_cast<int>(*n);
  return base::Ok();
}

base::Status ConvertCell(const Value& v, double& out) {
  switch (v.kind()) {
    case Value::Kind::kReal:
      out = v.Real();
      return base::Ok();
    case Value::Kind::kInt:
      out = static_cast<double>(v.Int());
      return base::Ok();
    case Value::Kind::kText: {
      std::string_view t = v.Text();
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
      // std::from_chars skips no white space and may stop early, so the parse counts only when it
      // succeeds, consumes the whole text and the text is not empty: "1.5" passes, while " 1.5"
      // and "1.5x" fail.
      if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) return base::Ok();
      return base::Fail("converting text \"{}\" to float64: invalid syntax", v.Text());
    }
    case Value::Kind::kNull:
      return NullInto("float64");
    default:
      break;
  }
  // Blob cells reach this failure through the default branch.
  return base::Fail("converting bytes to float64 is unsupported");
}

base::Status ConvertCell(const Value& v, bool& out) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      out = v.Int() != 0;
      return base::Ok();
    case Value::Kind::kReal:
      // Any nonzero real, such as 0.5, reads as true.
      out = v.Real() != 0;
      return base::Ok();
    case Value::Kind::kText: {
      const std::string& t = v.Text();
      // Only these exact spellings count; "yes", "on" or " true" with a blank fail below.
      if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
        out = true;
        return base::Ok();
      }
      if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
        out = false;
        return base::Ok();
      }
      return base::Fail("converting text \"{}\" to bool: invalid syntax", t);
    }
    case Value::Kind::kNull:
      return NullInto("bool");
    default:
      break;
  }
  return base::Fail("converting bytes to bool is unsupported");
}

base::Status ConvertCell(const Value& v, Blob& out) {
  switch (v.kind()) {
    case Value::Kind::kBlob:
      out = v.Bytes();
      return base::Ok();
    case Value::Kind::kText:
      out.bytes = v.Text();
      return base::Ok();
    case Value::Kind::kNull:
      // Unlike the other overloads, NULL is not an error here: it leaves an empty byte string.
      out.bytes.clear();
      return base::Ok();
    case Value::Kind::kInt:
      out.bytes = std::to_string(v.Int());
      return base::Ok();
    case Value::Kind::kReal:
      out.bytes = fmt::format("{}", v.Real());
      return base::Ok();
    case Value::Kind::kList:
      break;
  }
  return base::Fail("unsupported cell");
}

}  // namespace db
