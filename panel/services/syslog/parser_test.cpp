/*
 * Checks the parser end to end on whole lines, then the subsystem rules, the RFC 3164 year choice
 * and RFC 3339 reading on their own. Each Forms case compares every Message field at once through
 * Fields, so a mismatch prints the whole record. The fixture sets TZ to UTC around every test
 * because RFC3164Time reads dates in the local zone and one test switches zones mid-run.
 */
#include "panel/services/syslog/parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace syslog {
namespace {

// 2026-06-15T12:00:00Z
constexpr int64_t kReceived = 1781524800;

class ParserTest : public ::testing::Test {
 protected:
  // RFC 3164 dates are read in the panel's local zone.
  void SetUp() override { Zone("UTC"); }
  // Resets TZ so a zone set inside a test does not leak into the next one.
  void TearDown() override { Zone("UTC"); }
  // tzset makes the C library reread TZ; without it localtime_r and mktime may keep the previous
  // zone.
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  Parser parser;
};

std::string Fields(const Message& m) {
  return fmt::format("t={} h={} f={} s={} app={} pid={} sub={} tok={} msg={}", m.Time, m.Hostname, m.Facility,
                     m.Severity, m.AppName, m.ProcID, m.Subsystem, m.Token, m.Message);
}

// In the first case, 14:00 at +02:00 is 12:00 UTC, which equals kReceived, and priority 28 splits
// into facility 3 and severity 4. The priority 192 case falls to the whole-text form, which keeps
// the header text but still cuts the token, leaving two spaces. The two-line datagram fails both
// patterns because . does not match a newline in RE2 by default.
TEST_F(ParserTest, Forms) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  } cases[] = {
      {"rfc5424 as the forwarding template writes it",
       R"(<28>1 2026-06-15T14:00:00.123456+02:00 node1 qemu-system-x86_64 4242 - [tavrinx secret="dG9r"] disk full)",
       "t=1781524800 h=node1 f=3 s=4 app=qemu-system-x86_64 pid=4242 sub=qemu tok=dG9r msg=disk full"},
      {"rfc5424 without a time", R"(<13>1 - node1 sshd - - [tavrinx secret="x"] hello)",
       fmt::format("t={} h=node1 f=1 s=5 app=sshd pid=- sub=system tok=x msg=hello", kReceived)},
      {"token element in the middle is cut out once",
       R"(<13>1 2026-06-15T12:00:00Z n cron 1 - a [tavrinx secret="x"] b [tavrinx secret="y"])",
       R"(t=1781524800 h=n f=1 s=5 app=cron pid=1 sub=system tok=x msg=a  b [tavrinx secret="y"])"},
      {"no token: the message stays whole", "<13>1 2026-06-15T12:00:00Z n cron 1 - hello there",
       "t=1781524800 h=n f=1 s=5 app=cron pid=1 sub=system tok= msg=hello there"},
      {"rfc3164 with a process id", R"(<4>Jun 15 11:59:58 host1 kernel[0]: [tavrinx secret="t"] oops)",
       "t=1781524798 h=host1 f=0 s=4 app=kernel pid=0 sub=kernel tok=t msg=oops"},
      {"rfc3164 one-digit day, two spaces, no process id", "<30>Jun  5 10:00:00 host1 vm-agent: started",
       "t=1780653600 h=host1 f=3 s=6 app=vm-agent pid= sub=tavrinx tok= msg=started"},
      {"rfc3164 with an unreadable date gets the time of receipt", "<30>Jux 15 10:00:00 host1 cron: x",
       fmt::format("t={} h=host1 f=3 s=6 app=cron pid= sub=system tok= msg=x", kReceived)},
      {"priority above 191 is no header", R"(<192>1 2026-06-15T12:00:00Z n cron 1 - [tavrinx secret="x"] hi)",
       fmt::format("t={} h= f=1 s=6 app= pid= sub=system tok=x msg=<192>1 2026-06-15T12:00:00Z n cron 1 -  hi",
                   kReceived)},
      {"priority 191 is the last one", "<191>1 - n app 1 - hi",
       fmt::format("t={} h=n f=23 s=7 app=app pid=1 sub=system tok= msg=hi", kReceived)},
      {"several lines in one datagram match neither form",
       "<13>1 - n cron 1 - one\n<13>1 - n cron 1 - [tavrinx secret=\"x\"] two",
       fmt::format("t={} h= f=1 s=6 app= pid= sub=system tok=x msg=<13>1 - n cron 1 - one\n<13>1 - n cron 1 -  two",
                   kReceived)},
      {"plain text", "  just words  ", fmt::format("t={} h= f=1 s=6 app= pid= sub=system tok= msg=just words", kReceived)},
  };
  for (const auto& c : cases) {
    // Every case uses the same receipt time, which is the expected t wherever the line has no
    // readable stamp.
    auto m = parser.Parse(c.line, kReceived);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(Fields(*m), c.want) << c.name;
  }
}

TEST_F(ParserTest, BlankInputGivesNothing) {
  // Each text is empty once trimmed, so Parse returns nothing rather than an empty record.
  for (const char* blank : {"", "   ", "\r\n", "\t \n"}) EXPECT_FALSE(parser.Parse(blank, kReceived)) << blank;
}

TEST_F(ParserTest, Subsystems) {
  struct Case {
    int pri;
    std::string app, message, want;
  } cases[] = {
      {13, "qemu", "", "qemu"},
      {13, "qemu-system-x86_64", "", "qemu"},  // by its beginning
      {13, "Kernel", "", "kernel"},            // lower-case comparison
      {13, "CRONd", "", "system"},
      {13, "libvirt-qemu-helper", "", "qemu"},  // holds qemu
      {13, "bash", "exec qemu-system-x86_64 -m 1G", "qemu"},
      {0, "mystery", "", "kernel"},
      {13, "mystery", "", "system"},
      {13, "tavrinx-agent", "", "tavrinx"},
  };
  for (const auto& c : cases) {
    // Stamp, process id and message id are "-", and "x" starts the message so the rest is never
    // empty; only priority, app and message vary.
    auto m = parser.Parse(fmt::format("<{}>1 - host {} - - x {}", c.pri, c.app, c.message), kReceived);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Subsystem, c.want) << c.app;
  }
}

TEST_F(ParserTest, RFC3164YearIsTheOneNearestToReceipt) {
  struct Case {
    const char* zone;
    const char* stamp;
    int64_t received;
    int64_t want;
  } cases[] = {
      // 2027-01-01T00:00:30Z receives a record of 31 December: last year's.
      {"UTC", "Dec 31 23:59:50", 1798761630, 1798761590},
      // 2026-12-31T23:59:50Z receives one of 1 January (a clock ahead): next year's.
      {"UTC", "Jan  1 00:00:10", 1798761590, 1798761610},
      // Local time of the panel: 12:00 in Berlin in June is 10:00 UTC.
      {"Europe/Berlin", "Jun 15 12:00:00", kReceived, 1781517600},
      // 29 February exists only in 2028 of the years around 2027-03-01.
      {"UTC", "Feb 29 12:00:00", 1803902400, 1835438400},
  };
  for (const auto& c : cases) {
    // Each case sets its own zone before the call; in the Berlin case summer time puts the
    // expected value 7200 seconds before kReceived.
    Zone(c.zone);
    EXPECT_EQ(RFC3164Time(c.stamp, c.received), c.want) << c.zone << " " << c.stamp;
  }
  // February 30 fails even though 29 is allowed for any year, three spaces before the day leave an
  // empty day field, and hour 24 is out of range.
  EXPECT_FALSE(RFC3164Time("Feb 30 12:00:00", kReceived));
  EXPECT_FALSE(RFC3164Time("Jun   5 12:00:00", kReceived));
  EXPECT_FALSE(RFC3164Time("Jun 15 24:00:00", kReceived));
}

TEST_F(ParserTest, RFC3339Times) {
  // The fraction is dropped, so .999 gives the same second.
  EXPECT_EQ(RFC3339Time("2026-06-15T12:00:00Z"), kReceived);
  EXPECT_EQ(RFC3339Time("2026-06-15T12:00:00.999Z"), kReceived);
  // 08:30 at -03:30 is 12:00 UTC.
  EXPECT_EQ(RFC3339Time("2026-06-15T08:30:00-03:30"), kReceived);
  // Times before 1970 are allowed and come out negative.
  EXPECT_EQ(RFC3339Time("1969-12-31T23:59:59Z"), -1);
  // In order: too short, a space instead of T, no zone, February 29 of a common year, a point with
  // no digits, an offset without its colon, month 13.
  for (const char* bad : {"-", "2026-06-15 12:00:00Z", "2026-06-15T12:00:00", "2026-02-29T12:00:00Z",
                          "2026-06-15T12:00:00.Z", "2026-06-15T12:00:00+0200", "2026-13-01T00:00:00Z"})
    EXPECT_FALSE(RFC3339Time(bad)) << bad;
}

}  // namespace
}  // namespace syslog
