/*
 * Text helpers over std::string_view: trimming, splitting, joining, ASCII case changes,
 * replacement, Base64 in the standard and URL alphabets, hex, constant-time comparison and
 * whole-text integer parsing. Each Base64 entry point picks an alphabet and a padding rule and
 * passes them to the shared Encode and Decode.
 */
#include "pkg/base/strings.h"

#include <algorithm>
#include <charconv>

namespace base {

// Blank means the six ASCII white-space characters; no locale is consulted.
std::string_view TrimView(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

// Empty parts are kept: "a,,b" split on "," gives "a", "" and "b". An empty s gives one empty
// string, and a trailing separator adds an empty last part.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + sep.size();
  }
}

// Unlike Split, a run of blanks counts as one separator, and leading or trailing blanks produce no
// fields.
std::vector<std::string> Fields(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !blank(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Only ASCII letters change; every other byte, UTF-8 included, is copied as it is.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// Matches are found left to right without overlap: "aaa" with "aa" replaced by "b" gives "ba". An
// empty from returns s unchanged instead of looping for ever.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(from, start);
    if (i == std::string_view::npos) break;
    out.append(s.substr(start, i - start));
    out.append(to);
    start = i + from.size();
  }
  out.append(s.substr(start));
  return out;
}

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Reserves four characters per started group of three bytes: 5 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint8_t>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indices into the alphabet.
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One leftover byte gives two characters (12 bits, the low 4 zero), and two bytes give three (18
  // bits). Unpadded output simply leaves out the '='.
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> Decode(std::string_view text, const char* alphabet, bool pad) {
  // In this reverse lookup, -1 marks any byte outside the alphabet, including '=' and blanks.
  int8_t table[256];
  std::fill(std::begin(table), std::end(table), int8_t(-1));
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = int8_t(i);
  size_t padding = 0;
  if (pad) {
    // Padded text must be whole groups of four, and at most two trailing '=' are stripped. "Z==="
    // leaves "Z=", which then fails on its '='.
    if (text.size() % 4 != 0) return std::nullopt;
    while (padding < 2 && !text.empty() && text.back() == '=') {
      text.remove_suffix(1);
      ++padding;
    }
  }
  // A remainder of one character holds only 6 bits, less than a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = table[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // Each 6-bit value is shifted into acc, and a byte is emitted once 8 bits are pending. "Zm8"
    // gives 18 bits: two bytes and 2 leftover bits.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits are ignored, as the reference decoders of stored texts do.
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data, bool pad) { return Encode(data, kStd, pad); }
std::optional<std::string> Base64Decode(std::string_view text, bool pad) { return Decode(text, kStd, pad); }
std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL, false); }
std::optional<std::string> Base64URLDecode(std::string_view text) { return Decode(text, kURL, false); }

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  // Odd lengths are rejected; digits of either case decode, two per byte.
  if (text.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only the length check may return early. The contents are compared over every byte by ORing
  // together the XOR of each pair.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  // Keeps the compiler from ending the loop early once diff is non-zero.
  asm volatile("" : "+r"(diff));
  return diff == 0;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars rejects a leading '+', so one is stripped, except before '-', which keeps "+-1"
  // invalid. A lone "+" is not stripped and fails.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "1x" and " 1" fail. Values outside int64_t fail through
  // ec.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace base
