/*
 * Parses operator-entered size texts into bytes and port-speed texts into Mbit/s, and checks host
 * names and dotted IPv4 addresses. ParseSize strips a unit, reads the longest leading decimal
 * number with NumberPrefix and from_chars, then scales and rounds it. PortSpeedMbit reads a bare
 * number as Mbit/s and otherwise falls back to ParseSize.
 */
#include "panel/utils/validate.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "pkg/base/strings.h"

namespace utils {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Returns the index just past the run of digits that starts at i, or i itself if s[i] is not a
// digit.
size_t Digits(std::string_view s, size_t i) {
  while (i < s.size() && Digit(s[i])) ++i;
  return i;
}

// The longest prefix of s that reads as a decimal floating-point number:
// sign, digits, optional fraction, optional exponent.
std::string_view NumberPrefix(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_end = Digits(s, i);
  size_t end = int_end;
  // A number needs at least one digit, either before or after the point: ".5" and "5." are
  // numbers, "." is not.
  bool any = int_end > i;
  if (end < s.size() && s[end] == '.') {
    size_t frac_end = Digits(s, end + 1);
    if (any || frac_end > end + 1) {
      any = true;
      end = frac_end;
    }
  }
  if (!any) return {};
  // An exponent is taken only if it has digits, so "2E" reads as "2" and the E is left over.
  if (end < s.size() && (s[end] == 'E' || s[end] == 'e')) {
    size_t j = end + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t exp_end = Digits(s, j);
    if (exp_end > j) end = exp_end;
  }
  return s.substr(0, end);
}

}  // namespace

base::Result<int64_t> ParseSize(std::string_view input) {
  // The text is upper-cased first, so units match in any case ("2 mb" becomes "2 MB").
  std::string text = base::Trim(base::ToUpper(input));
  if (text.empty()) return 0;
  std::string_view rest = text;
  double mult = 1;
  static constexpr struct {
    std::string_view suffix;
    double mult;
  } kUnits[] = {{"TB", 1099511627776.0}, {"GB", 1073741824.0}, {"MB", 1048576.0}, {"KB", 1024.0}};
  bool found = false;
  for (const auto& u : kUnits)
    if (rest.ends_with(u.suffix)) {
      rest.remove_suffix(2);
      mult = u.mult;
      found = true;
      break;
    }
  // A lone B means bytes and keeps mult at 1; without this "512B" would read as 512 anyway, but
  // "B" alone would not be rejected as having no number.
  if (!found && rest.ends_with('B')) rest.remove_suffix(1);
  rest = base::TrimView(rest);
  std::string_view num = NumberPrefix(rest);
  if (num.empty()) return base::Fail("parse size {:?}: no number", std::string(input));
  // from_chars does not accept a leading '+', so it is dropped here; a '-' stays and gives a
  // negative size.
  if (num.front() == '+') num.remove_prefix(1);
  double value = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), value);
  // p must reach the end of num; a result_out_of_range error, such as "1e400", is refused here.
  if (ec != std::errc() || p != num.data() + num.size())
    return base::Fail("parse size {:?}: number out of range", std::string(input));
  // Worked example: "1.5KB" gives value 1.5 and mult 1024, so 1536 bytes; "-0.5B" rounds away from
  // zero to -1.
  double bytes = std::round(value * mult);
  // 2^63 itself does not fit; anything from there on would wrap.
  if (!(std::fabs(bytes) < 9223372036854775808.0))
    return base::Fail("parse size {:?}: number out of range", std::string(input));
  return static_cast<int64_t>(bytes);
}

bool ValidHostname(std::string_view text) {
  if (text.find("..") != std::string_view::npos) return false;
  for (const auto& label : base::Split(text, ".")) {
    // A label may not end with '-'; the loop below refuses '-' as its first character and any
    // character other than letters, digits and '-'.
    if (label.empty() || label.size() > 63 || label.back() == '-') return false;
    for (size_t i = 0; i < label.size(); ++i) {
      char c = label[i];
      bool alnum = Digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && (i == 0 || c != '-')) return false;
    }
  }
  return true;
}

bool ValidIPv4(std::string_view text) {
  auto parts = base::Split(text, ".");
  if (parts.size() != 4) return false;
  for (const auto& part : parts) {
    // The tests show base::ParseInt accepting a sign but no spaces, so "+1" and "-0" pass and "-1"
    // is then refused by the range check.
    auto v = base::ParseInt(part);
    if (!v || *v < 0 || *v > 255) return false;
  }
  return true;
}

int64_t PortSpeedMbit(std::string_view speed) {
  // Checks the bare-number case before ParseSize, so "100" means 100 Mbit/s rather than 100 bytes.
  if (speed.empty() || speed == "unlimited") return 0;
  if (speed.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t rate = 0;
    // Twelve digits at most: a longer number would overflow the rate math.
    speed = speed.substr(0, 12);
    std::from_chars(speed.data(), speed.data() + speed.size(), rate);
    return rate;
  }
  // Example: "100MB" is 104857600 bytes, 100 Mbit/s; "1KB" is 1024 bytes, which divides to 0 and
  // is raised to 1. A failed or non-positive size gives 0, no cap.
  if (auto b = ParseSize(speed); b && *b > 0) return std::max<int64_t>(1, *b / 1048576);
  return 0;
}

}  // namespace utils
