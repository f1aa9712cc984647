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

}  // namespace
}  // namespace crypto
