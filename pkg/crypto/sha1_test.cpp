#include "pkg/crypto/sha1.h"

#include <gtest/gtest.h>

#include "pkg/base/strings.h"

namespace crypto {
namespace {

TEST(HmacSha1, Rfc2202Vectors) {
  EXPECT_EQ(base::HexEncode(HmacSha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // A key longer than the block size is hashed first.
  EXPECT_EQ(
      base::HexEncode(HmacSha1(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
      "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

}  // namespace
}  // namespace crypto
