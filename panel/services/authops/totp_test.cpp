/*
 * Checks the code against three references. These are the RFC 4648 Base32 examples plus malformed
 * inputs, the RFC 6238 SHA-1 vectors cut to six digits, and codes printed by an external
 * command-line generator run through popen, at fixed times and at the real time.
 */
#include "panel/services/authops/totp.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "pkg/base/strings.h"

namespace authops {
namespace {

// Runs the generator with args and returns its trimmed output. A nonzero exit is reported as a
// test failure. A failed popen gives an empty string, which no code check accepts.
std::string Oathtool(const std::string& args) {
  std::string out;
  FILE* p = popen(("oathtool " + args).c_str(), "r");
  if (!p) return "";
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "oathtool " << args;
  return base::Trim(out);
}

TEST(Base32Decode, Rfc4648AndItsRefusals) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Each case with out set must decode to it; each case without must be refused, whether for
  // padding, alphabet or a blank.
  const Case cases[] = {
      {"", ""},
      {"MY======", "f"},
      {"MZXQ====", "fo"},
      {"MZXW6===", "foo"},
      {"MZXW6YQ=", "foob"},
      {"MZXW6YTB", "fooba"},
      {"MZXW6YTBOI======", "foobar"},
      {"mzxw6ytboi======", "foobar"},  // lower case is read as upper case
      {"MZXW6", std::nullopt},         // padding is required
      {"MZXW6YT1", std::nullopt},      // 1 is not in the alphabet
      {"M=======", std::nullopt},      // one character carries no whole byte
      {"MZX=====", std::nullopt},
      {"MY======MZXW6YTB", std::nullopt},  // padding before the end
      {"MY=A====", std::nullopt},
      {"MZXW 6YT", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Base32Decode(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
}

TEST(TotpVerifyWindow, Rfc6238Sha1Vectors) {
  // The RFC's SHA-1 seed; its 8-digit codes cut to the last six digits.
  const std::string key = "12345678901234567890";
  struct Case {
    int64_t time;
    const char* code;
  };
  for (auto c : {Case{59, "287082"}, Case{1111111109, "081804"}, Case{1111111111, "050471"}, Case{1234567890, "005924"},
                 Case{2000000000, "279037"}, Case{20000000000, "353130"}}) {
    // The counter is the time divided by 30, so 59 s gives counter 1; the code must match that
    // counter and not the next one.
    EXPECT_TRUE(TotpVerifyWindow(key, uint64_t(c.time / 30), c.code)) << c.time;
    EXPECT_FALSE(TotpVerifyWindow(key, uint64_t(c.time / 30) + 1, c.code)) << c.time;
  }
  // Only the same six characters match: no blanks, no other lengths.
  for (const char* bad : {"81804", " 081804", "081804 ", "0081804", "", "08180x"})
    EXPECT_FALSE(TotpVerifyWindow(key, 1111111109 / 30, bad)) << bad;
}

TEST(VerifyGoogleAuthCode, CodesOfAnAuthenticatorToolWithinOneStep) {
  const std::string secret = "JBFHX9CSUMMI2IFV";
  // Offsets in whole steps land at this same point inside the neighbouring steps. So ±30 s is
  // within the one-step window, and ±60 s is outside it.
  const int64_t now = 1'765'000'015;  // the middle of a step
  auto clock = [&] { return now; };
  auto code_at = [&](int64_t t) { return Oathtool("--totp -b -N @" + std::to_string(t) + " " + secret); };
  struct Case {
    int64_t offset;
    bool accepted;
  };
  for (auto c :
       {Case{0, true}, Case{-30, true}, Case{30, true}, Case{-60, false}, Case{60, false}, Case{-3600, false}}) {
    const std::string code = code_at(now + c.offset);
    ASSERT_EQ(code.size(), 6u) << code;
    EXPECT_EQ(VerifyGoogleAuthCode(secret, code, clock), c.accepted) << "offset " << c.offset;
    // A lower-case copy of the secret must give the same answers, since Base32Decode folds case.
    EXPECT_EQ(VerifyGoogleAuthCode(base::ToLower(secret), code, clock), c.accepted) << "lower-case secret";
  }
  // The secret is one character short of a multiple of eight, so it fails to decode and no code
  // matches.
  EXPECT_FALSE(VerifyGoogleAuthCode("JBSWY3DPEHPK3PX", code_at(now), clock)) << "undecodable secret";
  EXPECT_FALSE(VerifyGoogleAuthCode("not base32!", "123456", clock));
}

TEST(VerifyGoogleAuthCode, CurrentCodeOnTheRealClock) {
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  // Uses the real clock; if a step boundary passes between generating and checking, the one-step
  // window still covers it.
  EXPECT_TRUE(VerifyGoogleAuthCode(secret, Oathtool("--totp -b " + secret)));
}

}  // namespace
}  // namespace authops
