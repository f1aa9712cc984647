/*
 * Converts ManifestTime to and from RFC 3339 text with day arithmetic on a proleptic Gregorian
 * calendar. Both directions work on local seconds, unix plus offset, split into days since the
 * epoch, handled by DaysFromCivil and CivilFromDays, and seconds of the day. Parse reads fixed
 * positions through Digits and checks each field's range before building the instant; Format is
 * its inverse for years 0 through 9999. Now reads the system clock and the local zone offset.
 */
#include "services/backupd/manifest_time.h"

#include <ctime>

#include <fmt/format.h>

#include "pkg/base/time.h"

namespace backupd {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March so the leap day falls at the end; January and February belong to
  // the year before. Example for the epoch date: y becomes 1969, era 4, yoe 369, doy 306, doe
  // 135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  // Floor division into 400-year eras of 146097 days, so negative years still land in the right
  // era.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Removes the leap days accumulated so far in the era before dividing by 365, giving the year of
  // the era from 0 to 399.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the March-based year for January and February.
  y += m <= 2;
}

using base::FloorDiv;

// Reads exactly n decimal digits at pos into out; false if the text is too short or any character
// is not a digit, so no sign is accepted.
bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

base::Result<std::string> ManifestTime::Format() const {
  int64_t local = unix + offset;
  // FloorDiv keeps secs between 0 and 86399 even for instants before the epoch.
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y, m, d;
  CivilFromDays(days, y, m, d);
  if (y < 0 || y > 9999) return base::Fail("Time.MarshalJSON: year outside of range [0,9999]");
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  if (nanos != 0) {
    // Nine digits padded with zeros, then trailing zeros trimmed: nanos 120000000 gives "12".
    // nanos is nonzero, so the trim never empties the string.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    // Only hours and minutes of the offset are written; any leftover seconds of offset do not
    // appear.
    int32_t o = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', o / 3600, o / 60 % 60);
  }
  return out;
}

base::Result<ManifestTime> ManifestTime::Parse(std::string_view s) {
  auto bad = [&] { return base::Fail("parsing time \"{}\" as RFC 3339: invalid format", s); };
  int64_t y, mo, d, h, mi, se;
  // Digits checks its own bounds first; after that, the length of at least 20 makes the separator
  // indexes up to 19 valid and leaves room for at least one zone character.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return bad();
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // Days are checked against the month's longest length, with Feb 29 allowed only in leap years;
  // second 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 59)
    return bad();
  size_t i = 19;
  ManifestTime t;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    int64_t frac = 0;
    // Any number of fraction digits is read, but only the first nine are kept.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 9) frac = frac * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return bad();
    // Scales the digits to nanoseconds: ".5" gives 5, then 500000000.
    for (size_t k = i - start; k < 9; ++k) frac *= 10;
    t.nanos = int32_t(frac);
  }
  // The zone is either Z alone at the very end or exactly six characters of sign, hours, colon and
  // minutes.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    t.offset = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int64_t oh, om;
    if (!Digits(s, i + 1, 2, oh) || !Digits(s, i + 4, 2, om) || oh > 23 || om > 59) return bad();
    t.offset = int32_t((oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1));
  } else {
    return bad();
  }
  // The offset is subtracted to reach UTC: 05:06:07 at +01:00 is 3600 seconds earlier than the
  // same clock time in UTC.
  t.unix = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - t.offset;
  return t;
}

ManifestTime ManifestTime::Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  ManifestTime t;
  t.unix = ts.tv_sec;
  t.nanos = int32_t(ts.tv_nsec);
  // tm_gmtoff is the local zone's offset in effect at that instant, so a saved created_at shows
  // local time.
  t.offset = int32_t(tm.tm_gmtoff);
  return t;
}

}  // namespace backupd
