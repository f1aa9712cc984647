#include "panel/services/syslog/token.h"

#include <gtest/gtest.h>

#include "panel/services/secrets.h"
#include "pkg/base/strings.h"

namespace syslog {
namespace {

TEST(TokenTest, NamesItsNodeAndPassesTheStoredCheck) {
  std::string token = MakeNodeToken("node-1.example", "aB3dE5gH7jK9mN1p", 1781524800);
  EXPECT_EQ(TokenHostname(token), "node-1.example");
  // The element's syntax ends at a quote; the forwarding template at a
  // percent sign or backslash.
  EXPECT_EQ(token.find_first_of("\"\\% "), std::string::npos);
  std::string stored = StoredTokenForm(token);
  EXPECT_TRUE(services::VerifyPassword(token, stored, "any key"));
  EXPECT_FALSE(services::VerifyPassword(MakeNodeToken("node-1.example", "aB3dE5gH7jK9mN1q", 1781524800), stored,
                                        "any key"));
  EXPECT_EQ(stored.find("aB3dE5gH7jK9mN1p"), std::string::npos);
}

TEST(TokenTest, RefusesTokensThatNameNoNode) {
  struct Case {
    std::string token, want;
  } cases[] = {
      {"not base64!", "invalid token encoding: illegal base64 data"},
      {"YWJj", "invalid token format (missing parts)"},                      // abc
      {base::Base64Encode("node:host:secret"), "invalid token format (missing parts)"},
      {base::Base64Encode("node:host:secret:12", false), "invalid token encoding: illegal base64 data"},
  };
  for (const auto& c : cases) {
    auto h = TokenHostname(c.token);
    ASSERT_FALSE(h) << c.token;
    EXPECT_EQ(h.error().message(), c.want);
  }
  // The fourth part keeps any further colon; only the second is the host.
  EXPECT_EQ(TokenHostname(base::Base64Encode("x:h:s:1:2:3")), "h");
  EXPECT_EQ(TokenHostname(base::Base64Encode(":h::")), "h");
}

}  // namespace
}  // namespace syslog
