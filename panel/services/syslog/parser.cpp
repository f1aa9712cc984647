/*
 * Reads a syslog line by trying the RFC 5424 pattern, then the RFC 3164 pattern, then falling back
 * to the whole text. In each case the first token element is cut out of the message into
 * Message::Token. The header forms take facility and severity from the priority, a time from
 * RFC3339Time or RFC3164Time with the receipt time as fallback, and a subsystem from the app name
 * and message. The two time readers check each field by hand, so a header can match its pattern
 * while its stamp is still rejected. The patterns and the app table are built in the constructor
 * and only read afterwards.
 */
#include "panel/services/syslog/parser.h"

#include <re2/re2.h>

#include <array>
#include <cstdlib>
#include <ctime>

#include "pkg/base/strings.h"

namespace syslog {
namespace {

// A priority above 191 names no facility of the protocol: such a header is
// not a header, and the line falls to the whole-text form.
constexpr int kMaxPriority = 191;

std::unique_ptr<re2::RE2> Compile(const char* pattern) {
  // Bytes, not UTF-8: a line with broken characters still matches as a Go
  // reader of the protocol would.
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return std::make_unique<re2::RE2>(pattern, o);
}

// True only for exactly n ASCII digits, so a sign, a space or a short field fails; Num does no
// checks of its own and relies on this having passed.
bool Digits(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Gregorian rule: 2000 and 2024 are leap years, 2100 is not.
bool Leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int64_t year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1..12 to index the table; RFC3339Time checks the range first in the same
  // condition, and RFC3164Time only produces 1..12.
  return month == 2 && Leap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March so the leap day ends a year. Trace for 1970-01-01: y becomes
  // 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Compares after lowering both sides, so "jun" and "JUN" both match "Jun".
bool IEquals(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

}  // namespace

// Fixed positions: 19 characters of date and time, then an optional fraction, then the zone, so 20
// characters ending in Z is the shortest accepted text. Only four-digit years fit, and a leap
// second of 60 is refused.
std::optional<int64_t> RFC3339Time(std::string_view s) {
  // 2006-01-02T15:04:05[.999999999](Z|-07:00)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return {};
  if (!Digits(s.substr(0, 4), 4) || !Digits(s.substr(5, 2), 2) || !Digits(s.substr(8, 2), 2) ||
      !Digits(s.substr(11, 2), 2) || !Digits(s.substr(14, 2), 2) || !Digits(s.substr(17, 2), 2))
    return {};
  int year = Num(s.substr(0, 4)), month = Num(s.substr(5, 2)), day = Num(s.substr(8, 2));
  int hour = Num(s.substr(11, 2)), minute = Num(s.substr(14, 2)), second = Num(s.substr(17, 2));
  // Calendar check: February 29 of a common year and day 31 of a 30-day month fail here.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 || minute > 59 || second > 59)
    return {};
  std::string_view rest = s.substr(19);
  // The fraction needs at least one digit ("12:00:00.Z" fails) and may have any number of them;
  // all of them are dropped.
  if (!rest.empty() && rest[0] == '.') {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 1) return {};
    rest.remove_prefix(n);
  }
  int64_t offset = 0;
  // Only an upper-case Z, or an offset of exactly six characters in the form +HH:MM or -HH:MM.
  if (rest == "Z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' && Digits(rest.substr(1, 2), 2) &&
             Digits(rest.substr(4, 2), 2)) {
    int oh = Num(rest.substr(1, 2)), om = Num(rest.substr(4, 2));
    if (oh > 23 || om > 59) return {};
    // Example -03:30: offset is -12600, and subtracting it below turns 08:30 local into 12:00 UTC.
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return {};
  }
  // Local time minus the zone offset gives UTC; dates before 1970 give negative values, so
  // 1969-12-31T23:59:59Z reads as -1.
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

std::optional<int64_t> RFC3164Time(std::string_view s, int64_t received) {
  // "Jan  2 15:04:05" or "Jan 2 15:04:05" (a day of one or two digits).
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Shorter than a month name plus its space, so it cannot be a date.
  if (s.size() < 4) return {};
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (IEquals(s.substr(0, 3), kMonths[i])) month = static_cast<int>(i) + 1;
  if (month == 0 || s[3] != ' ') return {};
  s.remove_prefix(4);
  // One extra space is allowed for a padded one-digit day ("Jun  5"); a third space leaves day_len
  // at 0 and fails.
  if (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  size_t day_len = s.find(' ');
  if (day_len == std::string_view::npos || day_len < 1 || day_len > 2 || !Digits(s.substr(0, day_len), day_len))
    return {};
  int day = Num(s.substr(0, day_len));
  s.remove_prefix(day_len + 1);
  // Exactly HH:MM:SS, with nothing after the seconds.
  if (s.size() != 8 || s[2] != ':' || s[5] != ':' || !Digits(s.substr(0, 2), 2) || !Digits(s.substr(3, 2), 2) ||
      !Digits(s.substr(6, 2), 2))
    return {};
  int hour = Num(s.substr(0, 2)), minute = Num(s.substr(3, 2)), second = Num(s.substr(6, 2));
  // 29 February is a date of some year; which one is settled below.
  if (day < 1 || day > DaysIn(month, 2000) || hour > 23 || minute > 59 || second > 59) return {};

  std::time_t now = static_cast<std::time_t>(received);
  std::tm local{};
  // The year of receipt in the panel's local zone; tm_year counts from 1900 as mktime expects, so
  // it is used as it stands.
  localtime_r(&now, &local);
  std::optional<int64_t> best;
  for (int year : {local.tm_year - 1, local.tm_year, local.tm_year + 1}) {
    std::tm tm{};
    tm.tm_year = year;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies on that date, so a summer stamp in a
    // zone with DST is not an hour off.
    tm.tm_isdst = -1;
    // mktime normalises an impossible date (February 29 of a common year becomes March 1), so
    // month and day are compared after the call to drop that year.
    std::time_t t = std::mktime(&tm);
    if (t == -1 || tm.tm_mon != month - 1 || tm.tm_mday != day) continue;  // 29 February of a common year
    // The nearest to receipt wins; on a tie the earlier year, tried first, is kept because the
    // comparison is strict.
    if (!best || std::llabs(t - received) < std::llabs(*best - received)) best = t;
  }
  // Empty when none of the three years has the date, such as February 29 with no leap year among
  // them; callers then use the receipt time.
  return best;
}

// RFC 5424 groups: priority, version, stamp, host, app, process id, message id, rest. RFC 3164
// groups: priority, stamp, host, app (lazy, so a [pid] is split off), pid, rest. Up to three
// priority digits are matched and capped at 191 afterwards. apps_ is sorted, which fixes the order
// DetectSubsystem tries prefixes in.
Parser::Parser()
    : rfc5424_(Compile(R"(^<(\d{1,3})>(\d) (\S+) (\S+) (\S+) (\S+) (\S+) (.*)$)")),
      rfc3164_(Compile(R"(^<(\d{1,3})>(\w{3}\s+\d{1,2}\s+\d{2}:\d{2}:\d{2})\s+(\S+)\s+(\S+?)(?:\[(\d+)\])?:\s*(.*)$)")),
      token_(Compile(R"re(\[tavrinx\s+secret="([^"]+)"\])re")),
      apps_{{"qemu", kSubsystemQemu},        {"qemu-system", kSubsystemQemu},     {"qemu-kvm", kSubsystemQemu},
            {"tavrinx", kSubsystemTavrinx},  {"vm-agent", kSubsystemTavrinx},     {"kernel", kSubsystemKernel},
            {"sshd", kSubsystemSystem},      {"systemd", kSubsystemSystem},       {"rsyslogd", kSubsystemSystem},
            {"crond", kSubsystemSystem},     {"cron", kSubsystemSystem},          {"NetworkManager", kSubsystemSystem}} {}

Parser::~Parser() = default;

std::optional<Message> Parser::Parse(std::string_view data, int64_t received) const {
  std::string_view text = base::TrimView(data);
  if (text.empty()) return std::nullopt;
  Message m;
  if (ParseRFC5424(text, received, m) || ParseRFC3164(text, received, m)) return m;
  // A header parser may already have filled m before failing on a priority above 191, so m is
  // reset before the fallback fills it.
  m = Message{};
  m.Time = received;
  // Priority 14: user-level facility 1, informational severity 6.
  m.Facility = 1;
  m.Severity = 6;
  m.Subsystem = kSubsystemSystem;
  // The fallback still cuts the token out, so a line whose header was refused can still be
  // authenticated.
  m.Message = TakeToken(text, m);
  return m;
}

bool Parser::ParseRFC5424(std::string_view text, int64_t received, Message& m) const {
  int pri = 0;
  std::string version, stamp, msgid, rest;
  // Version and message id are matched but not kept. Structured data stays in rest, where
  // TakeToken removes only the token element.
  if (!re2::RE2::FullMatch(text, *rfc5424_, &pri, &version, &stamp, &m.Hostname, &m.AppName, &m.ProcID, &msgid, &rest) ||
      pri > kMaxPriority)
    return false;
  // Example: priority 28 gives facility 3 and severity 4.
  m.Facility = pri / 8;
  m.Severity = pri % 8;
  // A stamp of "-" or any unreadable one falls back to received.
  m.Time = RFC3339Time(stamp).value_or(received);
  m.Message = TakeToken(rest, m);
  m.Subsystem = DetectSubsystem(m.AppName, m.Message, m.Facility);
  return true;
}

bool Parser::ParseRFC3164(std::string_view text, int64_t received, Message& m) const {
  int pri = 0;
  std::string stamp, rest;
  // ProcID stays empty when no [pid] follows the app name.
  if (!re2::RE2::FullMatch(text, *rfc3164_, &pri, &stamp, &m.Hostname, &m.AppName, &m.ProcID, &rest) ||
      pri > kMaxPriority)
    return false;
  m.Facility = pri / 8;
  m.Severity = pri % 8;
  // The pattern allows any run of spaces inside the stamp, but RFC3164Time accepts at most two, so
  // such a line keeps received as its time.
  m.Time = RFC3164Time(stamp, received).value_or(received);
  m.Message = TakeToken(rest, m);
  m.Subsystem = DetectSubsystem(m.AppName, m.Message, m.Facility);
  return true;
}

std::string Parser::TakeToken(std::string_view text, Message& m) const {
  re2::StringPiece groups[2];
  // Unanchored search for the first token element: groups[0] is the whole element and groups[1]
  // the secret inside the quotes.
  if (!token_->Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
    m.Token.clear();
    return std::string(text);
  }
  m.Token = std::string(groups[1]);
  // The match points into text, so its offset is the pointer difference.
  size_t at = static_cast<size_t>(groups[0].data() - text.data());
  // Only the element is cut. The spaces on either side stay, so "a [..] b" becomes "a  b" and only
  // the ends are trimmed. A second element is left in place.
  std::string rest = std::string(text.substr(0, at)) + std::string(text.substr(at + groups[0].size()));
  return base::Trim(rest);
}

std::string Parser::DetectSubsystem(const std::string& app, const std::string& message, int facility) const {
  if (auto it = apps_.find(app); it != apps_.end()) return it->second;
  std::string lower = base::ToLower(app);
  // Next comes a case-insensitive prefix match in the map's sorted order. For example "CRONd"
  // lowers to "crond", which begins with "cron".
  for (const auto& [key, subsystem] : apps_)
    if (lower.starts_with(base::ToLower(key))) return subsystem;
  // A qemu command anywhere in the message, or qemu anywhere in the app name, as in
  // "libvirt-qemu-helper".
  if (message.find("qemu-system") != std::string::npos || lower.find("qemu") != std::string::npos)
    return kSubsystemQemu;
  // Unknown apps are sorted by facility: 0 is the kernel's, all others are filed as system.
  return facility == 0 ? kSubsystemKernel : kSubsystemSystem;
}

}  // namespace syslog
