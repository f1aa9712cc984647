/*
 * Builds and writes the updater's log lines. LogLine prefixes the text with the tool tag and local
 * time, then hands it to the test sink if one is set, otherwise to stderr. FormatStep builds
 * key=value stage lines and passes each value through StepValue, which falls back to Quote. Quote
 * escapes control bytes, invalid UTF-8 and invisible code points so a value stays readable on one
 * line. FormatDuration renders durations in the short h/m/s form.
 */
#include "updater/log.h"

#include <cstdio>
#include <locale.h>
#include <mutex>
#include <wctype.h>

#include "pkg/base/time.h"

namespace updater {
namespace {

// Guards g_sink and stays held while a line goes to the sink or to stderr, so lines from different
// threads never interleave.
std::mutex g_mu;
std::function<void(const std::string&)> g_sink;

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 with length 1 for a byte that does not start a valid sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // The length comes from the lead byte. Continuation bytes, 0xC0, 0xC1 and anything above 0xF4
  // give 0, which makes overlong two-byte forms impossible.
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  // A sequence cut off by the end of the string is invalid.
  if (n == 0 || i + n > s.size()) return {-1, 1};
  int32_t r = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits. For the two bytes 0xC3 0xA9, r goes from 0x03 to
    // (0x03<<6)|0x29 = 0xE9 with a length of 2.
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past the last code point are invalid.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF))
    return {-1, 1};
  return {r, n};
}

bool PrintableRune(int32_t r) {
  // Space separators other than the plain blank are invisible in a log line.
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F || r == 0x3000)
    return false;
  // Invisible format characters (bidirectional marks, zero-width ones).
  if (r == 0xAD || r == 0x61C || r == 0x180E || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  // Created once, on the first call. If the locale is unavailable, every code point from 0xA1 up
  // that passed the checks above counts as printable.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (utf8 == locale_t(0)) return r >= 0xA1;
  return iswprint_l(static_cast<wint_t>(r), utf8) != 0;
}

}  // namespace

void SetLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

void LogLine(std::string_view text) {
  // The timestamp is taken before the lock, so a line can sit behind a slower writer with a
  // slightly earlier time.
  std::string line = "[tavrinx-updater] " + base::FormatLocal(base::UnixNow(), "%Y/%m/%d %H:%M:%S ");
  line += text;
  std::lock_guard lock(g_mu);
  // The sink gets the line without a newline; stderr gets a newline and an immediate flush.
  if (g_sink) {
    g_sink(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string Quote(std::string_view v) {
  std::string out = "\"";
  for (size_t i = 0; i < v.size();) {
    auto [r, n] = DecodeRune(v, i);
    // The lead byte is kept because an invalid byte is escaped on its own, and i moves past the
    // sequence before the escapes use it.
    unsigned char c = static_cast<unsigned char>(v[i]);
    i += n;
    if (r < 0) {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // Remaining C0 controls and DEL become \x escapes; other ASCII is copied as is.
    if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", r);
    } else if (r < 0x80 || PrintableRune(r)) {
      // The original bytes are copied, not re-encoded from r.
      out.append(v.substr(i - n, n));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
  }
  out += '"';
  return out;
}

std::string StepValue(std::string_view v) {
  // A backslash alone does not force quoting, so such values stay unquoted.
  if (v.find_first_of(" \t\n\"") != std::string_view::npos) return Quote(v);
  return std::string(v);
}

std::string FormatStep(std::string_view name, StepPairs kv) {
  std::string line = "step=";
  line += name;
  auto it = kv.begin();
  // left counts the unread items, and the loop needs two each turn. A trailing key without a value
  // is therefore never read.
  for (size_t left = kv.size(); left >= 2; left -= 2) {
    std::string_view key = *it++;
    std::string_view value = *it++;
    line += ' ';
    line += key;
    line += '=';
    line += StepValue(value);
  }
  return line;
}

void Step(std::string_view name, StepPairs kv) { LogLine(FormatStep(name, kv)); }

std::string FormatDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  // For 1500 ms: h=0, m=0, s=1 and frac=500, which is trimmed to "5", giving "1.5s". For 600000
  // ms: m=10 and s=0, giving "10m0s".
  int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string secs = std::to_string(s);
  if (frac) {
    std::string f = fmt::format("{:03d}", frac);
    while (f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  if (h) return fmt::format("{}{}h{}m{}s", sign, h, m, secs);
  if (m) return fmt::format("{}{}m{}s", sign, m, secs);
  return fmt::format("{}{}s", sign, secs);
}

}  // namespace updater
