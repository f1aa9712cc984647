/*
 * Checks the account-name pattern at its edges, and checks the SMTP key list's exact contents and
 * its case-sensitive lookup.
 */
#include "panel/handlers/apiv1/tables.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace apiv1 {
namespace {

TEST(Tables, AccountNamePattern) {
  for (const char* ok : {"abc", "shop_1", "a12345678901234567_9"})
    EXPECT_TRUE(re2::RE2::FullMatch(ok, AccountNamePattern())) << ok;
  // "ab" is one character short of the minimum of three and the 21-character name is one over the
  // limit of twenty; the trailing newline and the non-ASCII letters fail the full match.
  for (const char* bad : {"ab", "Abc", "1abc", "_abc", "a-bc", "a123456789012345678_9", "abc\n", "\xc3\xa9t\xc3\xa9"})
    EXPECT_FALSE(re2::RE2::FullMatch(bad, AccountNamePattern())) << bad;
}

TEST(Tables, SMTPSettingKeys) {
  EXPECT_EQ(SMTPSettingKeys(), (std::vector<std::string_view>{"smtp_host", "smtp_port", "smtp_user", "smtp_pass",
                                                               "smtp_from", "smtp_tls"}));
  EXPECT_TRUE(IsSMTPSettingKey("smtp_pass"));
  EXPECT_FALSE(IsSMTPSettingKey("smtp_password"));
  EXPECT_FALSE(IsSMTPSettingKey("SMTP_HOST"));
}

}  // namespace
}  // namespace apiv1
