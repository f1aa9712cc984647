#include "panel/services/container/quote.h"

#include <fmt/format.h>

namespace container {
namespace {

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Escapes shared by both forms; quote is the delimiter that needs a backslash.
void AppendEscaped(std::string& out, char32_t cp, char quote) {
  switch (cp) {
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (cp == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (cp < 0x20 || cp == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
  } else if (cp >= 0x80 && cp < 0xA0) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
  } else {
    AppendUTF8(out, cp);
  }
}

}  // namespace

char32_t NextCodePoint(std::string_view s, size_t* pos) {
  auto b = static_cast<unsigned char>(s[*pos]);
  // The lead byte gives the length: 110xxxxx means 2, 1110xxxx means 3, 11110xxx means 4, and a
  // continuation byte or 0xF8 and above gives 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // Every failure consumes exactly one byte, so decoding resumes at the next byte; a lone 0xC3 at
  // the end gives U+FFFD.
  if (len == 0 || *pos + len > s.size()) {
    ++*pos;
    return b < 0x80 ? b : 0xFFFD;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int i = 1; i < len; ++i) {
    auto c = static_cast<unsigned char>(s[*pos + i]);
    if ((c & 0xC0) != 0x80) {
      ++*pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms and surrogates are not characters.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // For example, C0 80 decodes to 0, which is below 0x80, so it is rejected.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++*pos;
    return 0xFFFD;
  }
  *pos += len;
  return cp;
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t cp = NextCodePoint(s, &i);
    // A genuine U+FFFD in the input consumes three bytes, so only a one-byte failure prints as
    // \xNN; 0xFF becomes \xff.
    if (cp == 0xFFFD && i == at + 1 && static_cast<unsigned char>(s[at]) >= 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[at]));
      continue;
    }
    AppendEscaped(out, cp, '"');
  }
  return out + "\"";
}

std::string QuoteChar(char32_t cp) {
  std::string out = "'";
  AppendEscaped(out, cp, '\'');
  return out + "'";
}

}  // namespace container
