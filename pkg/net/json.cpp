/*
 * Turns a boost::json value into compact JSON text, failing on NaN or infinity instead of writing
 * them. Encode walks arrays and objects recursively in their iteration order and stops at the
 * first failing number. Strings go through base::AppendJSONEscaped. MarshalJSON returns the text
 * or that failure.
 */
#include "pkg/net/json.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "pkg/base/json_text.h"

namespace net {
namespace {

void String(std::string& out, std::string_view s) {
  out.push_back('"');
  base::AppendJSONEscaped(out, s);
  out.push_back('"');
}

base::Status Number(std::string& out, double d) {
  if (!std::isfinite(d)) return base::Fail("json: unsupported value: {}", d);
  double a = std::fabs(d);
  // Zero and magnitudes from 1e-6 up to below 1e21 print in fixed form, the rest in scientific.
  // 0.5 gives "0.5", 123.0 gives "123", 1e21 gives "1e+21".
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  // to_chars writes the shortest digits that read back as the same double, in the chosen form.
  auto res = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, res.ptr - buf);
  // "1e-07" reads "1e-7" on the wire.
  if (exp && t.size() >= 4 && t[t.size() - 4] == 'e' && t[t.size() - 3] == '-' && t[t.size() - 2] == '0') {
    out.append(t.substr(0, t.size() - 2));
    out.push_back(t.back());
  } else {
    out.append(t);
  }
  return base::Ok();
}

base::Status Encode(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    // Integers print through to_string, so int64 and uint64 values keep every digit.
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: return Number(out, v.get_double());
    case boost::json::kind::string: String(out, v.get_string()); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto s = Encode(out, e); !s) return s;
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        String(out, kv.key());
        out.push_back(':');
        if (auto s = Encode(out, kv.value()); !s) return s;
      }
      out.push_back('}');
      break;
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> MarshalJSON(const boost::json::value& v) {
  std::string out;
  if (auto s = Encode(out, v); !s) return base::Fail(s.error());
  return out;
}

}  // namespace net
