/*
 * Tests the Authenticator with tokens signed by the openssl command-line tool through a shell, so
 * the signature format is checked against a separate HMAC implementation. A Fixture gives an
 * adjustable atomic clock set 0.4 s past kNow and two registered servers; its one-hour sweep
 * interval leaves the background sweeper idle, so tests call SweepNonces themselves. Cases cover
 * header and encoding errors, the time window and its overflow edges, replay in sequence and under
 * concurrency, nonce expiry and escaping of the failure body.
 */
#include "services/backupd/auth.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "services/backupd/test_util.h"
#include "tests/support/support.h"

namespace backupd {
namespace {

using testutil::RunCommand;

// Seconds since the Unix epoch; the fixture clocks count nanoseconds.
constexpr int64_t kNow = 1'700'000'000;
// Spaces, an ampersand and quotes make the shell quoting of the openssl command matter.
constexpr char kSecret[] = "s3cr3t with spaces & 'quotes'";

// A token signed by the reference tool, as a client would make it.
std::string OpenSSLToken(const std::string& stamp, const std::string& id, const std::string& nonce,
                         const std::string& secret, const std::string& signed_stamp = "") {
  // When given, signed_stamp replaces the stamp in the signed message only, so a token can carry
  // one spelling of the time and sign another.
  std::string msg = (signed_stamp.empty() ? stamp : signed_stamp) + ":" + id + ":" + nonce;
  // -binary yields the raw digest and base64 -w0 prints it on one line, forming the signature
  // field.
  auto [sig, rc] = RunCommand("printf '%s' " + base::ShellQuote(msg) + " | openssl dgst -sha256 -hmac " +
                              base::ShellQuote(secret) + " -binary | base64 -w0");
  EXPECT_EQ(rc, 0);
  return base::Base64Encode(stamp + ":" + id + ":" + nonce + ":" + sig);
}

struct Fixture {
  // 0.4 s past the second, so whole-second bounds are lopsided: kNow - 300 is 300.4 s old and
  // fails, while kNow + 300 is 299.6 s ahead and passes.
  std::atomic<int64_t> now{kNow * 1'000'000'000 + 400'000'000};
  Authenticator auth{AuthOptions{[this] { return now.load(); }, std::chrono::hours(1)}};
  Fixture() {
    auth.RegisterServer("node.1", kSecret);
    auth.RegisterServer("node.2", "other");
  }
};

TEST(Authenticator, OpenSSLTokenAcceptedOnceThenReplayRefused) {
  Fixture f;
  std::string token = OpenSSLToken(std::to_string(kNow), "node.1", "n-1", kSecret);
  auto first = f.auth.ValidateRequest("node.1", token);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "node.1");
  auto again = f.auth.ValidateRequest("node.1", token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "token replay detected");
  // A fresh nonce passes.
  EXPECT_TRUE(f.auth.ValidateRequest("node.1", OpenSSLToken(std::to_string(kNow), "node.1", "n-2", kSecret)));
}

TEST(Authenticator, Checks) {
  struct Case {
    std::string name, server, token, error;
  };
  auto tok = [](int64_t ts, std::string id = "node.1", std::string secret = kSecret) {
    return OpenSSLToken(std::to_string(ts), id, "nonce-" + std::to_string(ts), secret);
  };
  std::vector<Case> cases = {
      {"no server header", "", tok(kNow), "missing X-Tavrinx-Server header"},
      {"no token header", "node.1", "", "missing X-Tavrinx-Token header"},
      {"not base64", "node.1", "abc$def", "invalid token encoding: illegal base64 data at input byte 3"},
      {"unpadded", "node.1", "YWJj ZA", "invalid token encoding: illegal base64 data at input byte 4"},
      {"three fields", "node.1", base::Base64Encode("1:node.1:sig"), "invalid token format"},
      {"bad timestamp", "node.1", base::Base64Encode("12x:node.1:n:sig"), "invalid token timestamp"},
      {"other server", "node.2", tok(kNow), "server mismatch in token"},
      {"301 s old", "node.1", tok(kNow - 301), "token expired or from future"},
      {"300 s ahead plus the fraction", "node.1", tok(kNow + 301), "token expired or from future"},
      {"unknown id", "ghost", tok(kNow, "ghost"), "unknown server: ghost"},
      {"wrong secret", "node.1", tok(kNow, "node.1", "guess"), "invalid token signature"},
      {"300 s old passes", "node.1", tok(kNow - 300 + 1), ""},
      {"300 s ahead passes", "node.1", tok(kNow + 300), ""},
  };
  // One fixture serves every case: failing cases record no nonce, and passing ones get distinct
  // nonces because tok derives each nonce from its stamp.
  Fixture f;
  for (const auto& c : cases) {
    auto r = f.auth.ValidateRequest(c.server, c.token);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(Authenticator, WindowBoundsAreInclusiveAtWholeSeconds) {
  Fixture f;
  // On the exact second every age is a whole number of seconds, so both 300 s bounds pass and 301
  // s fails.
  f.now = kNow * 1'000'000'000;  // exactly on the second
  EXPECT_TRUE(f.auth.ValidateToken("node.1", OpenSSLToken(std::to_string(kNow - 300), "node.1", "a", kSecret)));
  EXPECT_TRUE(f.auth.ValidateToken("node.1", OpenSSLToken(std::to_string(kNow + 300), "node.1", "b", kSecret)));
  auto late = f.auth.ValidateToken("node.1", OpenSSLToken(std::to_string(kNow - 301), "node.1", "c", kSecret));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "token expired or from future");
  // Timestamps far outside any clock do not overflow into the window.
  for (std::string ts : {"9223372036854775807", "-9223372036854775808"})
    EXPECT_FALSE(f.auth.ValidateToken("node.1", OpenSSLToken(ts, "node.1", "d", kSecret)));
}

TEST(Authenticator, LeadingZeroAndPlusParseButSignPlainDecimal) {
  Fixture f;
  std::string plain = std::to_string(kNow);
  // Both the "0" and "+" spellings parse to kNow, and the server signs the plain decimal, which is
  // what these tokens signed.
  EXPECT_TRUE(f.auth.ValidateToken("node.1", OpenSSLToken("0" + plain, "node.1", "z1", kSecret, plain)));
  EXPECT_TRUE(f.auth.ValidateToken("node.1", OpenSSLToken("+" + plain, "node.1", "z2", kSecret, plain)));
  // Signed over the "+" spelling, so the recomputed HMAC differs.
  auto r = f.auth.ValidateToken("node.1", OpenSSLToken("+" + plain, "node.1", "z3", kSecret));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid token signature");
}

TEST(Authenticator, FailedTokenLeavesNonceUnused) {
  Fixture f;
  std::string ts = std::to_string(kNow);
  EXPECT_FALSE(f.auth.ValidateToken("node.1", OpenSSLToken(ts, "node.1", "same", "wrong")));
  // The signature fails before the nonce is recorded, so the same nonce then passes with the right
  // secret.
  EXPECT_EQ(f.auth.RememberedNonces(), 0u);
  EXPECT_TRUE(f.auth.ValidateToken("node.1", OpenSSLToken(ts, "node.1", "same", kSecret)));
}

TEST(Authenticator, NoncesLiveTenMinutes) {
  Fixture f;
  std::string token = OpenSSLToken(std::to_string(kNow), "node.1", "n", kSecret);
  ASSERT_TRUE(f.auth.ValidateToken("node.1", token));
  // 599 s after acceptance the cutoff is 1 s before it and the entry stays; 2 s later it is 1 s
  // past the cutoff and goes.
  f.now += 599'000'000'000;
  f.auth.SweepNonces();
  EXPECT_EQ(f.auth.RememberedNonces(), 1u);
  f.now += 2'000'000'000;
  f.auth.SweepNonces();
  EXPECT_EQ(f.auth.RememberedNonces(), 0u);
  // A fresh start remembers nothing: the token passes while its time is good.
  Fixture restarted;
  // Same token, new Authenticator: its nonce map is empty and its clock is still kNow + 0.4 s,
  // inside the window.
  EXPECT_TRUE(restarted.auth.ValidateToken("node.1", token));
}

TEST(Authenticator, SweeperThreadRuns) {
  std::atomic<int64_t> now{kNow * 1'000'000'000};
  // A 10 ms interval lets the real background thread do the sweep.
  Authenticator auth(AuthOptions{[&] { return now.load(); }, std::chrono::milliseconds(10)});
  auth.RegisterServer("node.1", kSecret);
  ASSERT_TRUE(auth.ValidateToken("node.1", OpenSSLToken(std::to_string(kNow), "node.1", "n", kSecret)));
  // 700 s exceeds the 600 s time-to-live.
  now += 700'000'000'000;
  support::WaitUntil([&] { return auth.RememberedNonces() == 0; });
  EXPECT_EQ(auth.RememberedNonces(), 0u);
}

TEST(Authenticator, ConcurrentSameTokenPassesOnce) {
  Fixture f;
  std::string token = OpenSSLToken(std::to_string(kNow), "node.1", "race", kSecret);
  std::atomic<int> passed{0}, replayed{0};
  {
    // The jthreads join when this scope ends, so the counts below are final.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&] {
        auto r = f.auth.ValidateToken("node.1", token);
        if (r)
          ++passed;
        else if (r.error().message() == "token replay detected")
          ++replayed;
      });
  }
  EXPECT_EQ(passed, 1);
  // Every other thread finds the nonce already recorded, since the check and insert run under one
  // lock.
  EXPECT_EQ(replayed, 15);
}

TEST(Authenticator, FailureBodyEscapesTheMessage) {
  EXPECT_EQ(AuthFailureBody(base::Error("unknown server: a\"b<c")),
            "{\"error\": \"authentication failed: unknown server: a\\\"b\\u003cc\"}\n");
  EXPECT_EQ(AuthFailureBody(base::Error("token replay detected")),
            "{\"error\": \"authentication failed: token replay detected\"}\n");
}

}  // namespace
}  // namespace backupd
