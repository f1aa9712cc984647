/*
 * Parses MAJOR.MINOR.PATCH[-pre-release][+build] strings into Semver and orders two version texts.
 * ParseSemver first cuts off the build part at the first '+'. It then cuts off the pre-release at
 * the first '-' of what remains, and only then splits the core on dots. SemverCompare handles the
 * text "dev" and identical texts before parsing, then compares the three numbers and finally the
 * pre-release text.
 */
#include "updater/semver.h"

#include <charconv>

#include "pkg/base/strings.h"
#include "updater/log.h"

namespace updater {
namespace {

// True if any split segment is empty, as happens between the two dots of "a..b".
bool AnyEmpty(const std::vector<std::string>& parts) {
  for (const auto& p : parts)
    if (p.empty()) return true;
  return false;
}

base::Result<uint64_t> ParseNumeric(const std::string& seg, std::string_view core) {
  // Checked before from_chars: "0" passes, but "01" fails here, with both the segment and the
  // whole core quoted.
  if (seg.size() > 1 && seg[0] == '0') return base::Fail("leading zero in numeric segment {} in {}", Quote(seg), Quote(core));
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), v);
  // from_chars reports an empty or non-digit start as invalid_argument and stops at the first
  // non-digit, so "v1" and "1x" both fail here; on overflow it still consumes every digit, which
  // is why the range check comes after this one.
  if (seg.empty() || ec == std::errc::invalid_argument || end != seg.data() + seg.size())
    return base::Fail("invalid numeric in {}: parsing {}: invalid syntax", Quote(core), Quote(seg));
  // Values above 18446744073709551615 (2^64-1) land here.
  if (ec == std::errc::result_out_of_range)
    return base::Fail("invalid numeric in {}: parsing {}: value out of range", Quote(core),
                      Quote(seg));
  return v;
}

}  // namespace

base::Result<Semver> ParseSemver(std::string_view s) {
  if (s.empty()) return base::Fail("empty version");
  Semver v;
  std::string_view rest = s;
  // The build part is cut off first, so "1.0.0+a-b" keeps "a-b" as build and has no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (v.build.empty()) return base::Fail("empty build metadata in {}", Quote(rest.substr(0, plus + 1)));
    if (AnyEmpty(base::Split(v.build, "."))) return base::Fail("empty build segment in {}", Quote(s));
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (v.pre_release.empty()) return base::Fail("empty pre-release in {}", Quote(rest.substr(0, dash + 1)));
    // The message quotes rest, which at this point lacks the build part: "1.2.3-rc..1+x" reports
    // "1.2.3-rc..1".
    if (AnyEmpty(base::Split(v.pre_release, "."))) return base::Fail("empty pre-release segment in {}", Quote(rest));
    rest = rest.substr(0, dash);
  }
  auto core = base::Split(rest, ".");
  if (core.size() != 3) return base::Fail("want MAJOR.MINOR.PATCH, got {}", Quote(rest));
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = ParseNumeric(core[i], rest);
    if (!n) return base::Fail(n.error());
    *fields[i] = *n;
  }
  return v;
}

base::Result<int> SemverCompare(std::string_view a, std::string_view b) {
  // "dev" sorts below every other text, even one that would not parse, and equal texts return 0
  // without parsing, so "junk" equals "junk".
  if (a == "dev" && b == "dev") return 0;
  if (a == "dev") return -1;
  if (b == "dev") return 1;
  if (a == b) return 0;
  auto pa = ParseSemver(a);
  if (!pa) return base::Fail(pa.error().Wrap(fmt::format("parse {}", Quote(a))));
  auto pb = ParseSemver(b);
  if (!pb) return base::Fail(pb.error().Wrap(fmt::format("parse {}", Quote(b))));
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  // The numbers compare as numbers, so 1.10.0 is above 1.9.0; build metadata is never looked at,
  // so 1.2.3+a equals 1.2.3+b.
  if (int c = cmp(pa->major, pb->major)) return c;
  if (int c = cmp(pa->minor, pb->minor)) return c;
  if (int c = cmp(pa->patch, pb->patch)) return c;
  bool ha = !pa->pre_release.empty(), hb = !pb->pre_release.empty();
  if (!ha && !hb) return 0;
  // With equal cores a release sorts above its pre-release: 1.2.0 is above 1.2.0-rc.1.
  if (!ha) return 1;
  if (!hb) return -1;
  // Byte-wise over the whole text, so "rc.10" is below "rc.9" because '1' is below '9'.
  int c = pa->pre_release.compare(pb->pre_release);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace updater
