// HMAC-SHA-1 for the one place SHA-1 is still required: one-time codes of
// authenticator apps (RFC 4226/6238 fix the hash). Nothing else should use it.
#pragma once

#include <string>
#include <string_view>

namespace crypto {

// Raw 20-byte HMAC-SHA-1 of data under key.
std::string HmacSha1(std::string_view key, std::string_view data);

}  // namespace crypto
