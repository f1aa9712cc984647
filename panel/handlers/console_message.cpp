#include "panel/handlers/console_message.h"

#include <boost/json.hpp>
#include <climits>

namespace handlers {

base::Result<PTYMessage> DecodePTYMessage(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return base::Fail("{}", ec.message());
  if (!v.is_object()) return base::Fail("not an object");
  PTYMessage m;
  const auto& o = v.get_object();
  for (const char* key : {"t", "d"}) {
    auto* f = o.if_contains(key);
    if (!f || f->is_null()) continue;
    if (!f->is_string()) return base::Fail("{} is not a string", key);
    (key[0] == 't' ? m.t : m.d) = std::string(f->get_string());
  }
  for (const char* key : {"cols", "rows"}) {
    auto* f = o.if_contains(key);
    if (!f || f->is_null()) continue;
    int64_t n;
    if (f->is_int64())
      n = f->get_int64();
    else if (f->is_uint64() && f->get_uint64() <= INT64_MAX)
      n = static_cast<int64_t>(f->get_uint64());
    else
      return base::Fail("{} is not an integer", key);
    (key[0] == 'c' ? m.cols : m.rows) = n;
  }
  return m;
}

size_t CompleteUTF8Prefix(std::string_view data) {
  // Look back at most three bytes for the lead byte of the last sequence.
  size_t n = data.size();
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    auto c = static_cast<unsigned char>(data[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: keep looking
    size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
    if (back >= need) return n;  // the last sequence is complete (or not a sequence at all)
    // Unfinished: hold it back only when what came so far can still become
    // a valid character; otherwise it is garbage and goes out now.
    if (back >= 2) {
      auto c1 = static_cast<unsigned char>(data[n - back + 1]);
      if (c == 0xE0 && c1 < 0xA0) return n;
      if (c == 0xED && c1 > 0x9F) return n;
      if (c == 0xF0 && c1 < 0x90) return n;
      if (c == 0xF4 && c1 > 0x8F) return n;
    }
    return n - back;
  }
  return n;
}

}  // namespace handlers
