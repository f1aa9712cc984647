/*
 * Checks the step line format, the line prefix and the short duration form against fixed expected
 * strings.
 */
#include "updater/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "updater/test_support.h"

namespace updater {
namespace {

TEST(Step, QuotesOnlyValuesThatNeedIt) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {FormatStep("daemon_reload", {}), "step=daemon_reload"},
      {FormatStep("skip", {"reason", "not_newer", "manifest", "1.2.0", "current", ""}),
       "step=skip reason=not_newer manifest=1.2.0 current="},
      {FormatStep("smoke", {"cmd", "moxel --version", "timeout", "10s"}), "step=smoke cmd=\"moxel --version\" timeout=10s"},
      {FormatStep("x", {"msg", "say \"hi\"\\now"}), "step=x msg=\"say \\\"hi\\\"\\\\now\""},
      {FormatStep("x", {"msg", "a\tb\nc"}), "step=x msg=\"a\\tb\\nc\""},
      {FormatStep("x", {"msg", "back\\slash"}), "step=x msg=back\\slash"},  // nothing forces quoting
      {FormatStep("x", {"msg", "bell\a x"}), "step=x msg=\"bell\\a x\""},
      {FormatStep("x", {"msg", std::string("nul\x01 \x7f", 6)}), "step=x msg=\"nul\\x01 \\x7f\""},
      {FormatStep("x", {"msg", "caf\xc3\xa9 ok"}), "step=x msg=\"caf\xc3\xa9 ok\""},
      {FormatStep("x", {"msg", "bad\xff byte"}), "step=x msg=\"bad\\xff byte\""},
      {FormatStep("x", {"msg", "nb\xc2\xa0sp "}), "step=x msg=\"nb\\u00a0sp \""},
      {FormatStep("x", {"msg", "zw\xe2\x80\x8b "}), "step=x msg=\"zw\\u200b \""},
      {FormatStep("x", {"a", "1", "dangling"}), "step=x a=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Step, LineCarriesPrefixDateAndTime) {
  testing::LogCapture log;
  Step("complete", {"mode", "resume"});
  ASSERT_EQ(log.lines.size(), 1u);
  // The date and time are matched by shape only, because LogLine reads the real clock and not the
  // settings clock.
  EXPECT_TRUE(RE2::FullMatch(log.lines[0],
                             R"(\[tavrinx-updater\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} step=complete mode=resume)"))
      << log.lines[0];
}

TEST(Duration, ShortForm) {
  using std::chrono::milliseconds;
  EXPECT_EQ(FormatDuration(milliseconds(10000)), "10s");
  EXPECT_EQ(FormatDuration(milliseconds(600000)), "10m0s");
  EXPECT_EQ(FormatDuration(milliseconds(3600000)), "1h0m0s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(milliseconds(250)), "250ms");
  // Zero gets its own form, "0s", not "0ms".
  EXPECT_EQ(FormatDuration(milliseconds(0)), "0s");
}

}  // namespace
}  // namespace updater
