#include <gtest/gtest.h>

#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace crypto {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(base::HexEncode(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(base::HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  Sha256Stream s;
  s.Update("a");
  s.Update("bc");
  EXPECT_EQ(s.Finish(), Sha256("abc"));
}

TEST(Crypto, GcmRoundTripAndTamperRefused) {
  std::string key(32, 'k'), nonce = RandomBytes(12).value();
  auto sealed = AesGcmSeal(key, nonce, "secret").value();
  EXPECT_EQ(sealed.size(), 6 + kGcmTagSize);
  EXPECT_EQ(AesGcmOpen(key, nonce, sealed).value(), "secret");
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string bad = sealed;
    bad[i] ^= 1;
    EXPECT_FALSE(AesGcmOpen(key, nonce, bad)) << i;
  }
  EXPECT_FALSE(AesGcmOpen(std::string(32, 'x'), nonce, sealed));
  EXPECT_FALSE(AesGcmOpen(key, nonce, "short"));
}

// Callers tell a cipher that could not start from data that did not
// authenticate by identity; the texts stay as they were.
TEST(Crypto, GcmSetupFailuresAreKnownByIdentity) {
  std::string key(32, 'k'), nonce(12, 'n');
  auto sealed = AesGcmSeal(key, nonce, "secret").value();
  std::string tampered = sealed;
  tampered[0] ^= 1;
  struct Case {
    base::Result<std::string> got;
    std::string message;
    bool setup;
  } cases[] = {
      {AesGcmOpen(std::string(31, 'k'), nonce, sealed), "aes-gcm: key must be 32 bytes", true},
      {AesGcmOpen(key, "short", sealed), "aes-gcm: nonce must be 12 bytes", true},
      {AesGcmOpen(key, nonce, "short"), "aes-gcm: message too short", true},
      {AesGcmSeal(std::string(16, 'k'), nonce, "x"), "aes-gcm: key must be 32 bytes", true},
      {AesGcmOpen(key, nonce, tampered), "cipher: message authentication failed", false},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.message;
    EXPECT_EQ(c.got.error().message(), c.message);
    EXPECT_EQ(base::Is(c.got.error(), ErrCipherSetup), c.setup) << c.message;
  }
}

}  // namespace
}  // namespace crypto
