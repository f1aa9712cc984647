/*
 * Builds node tokens, reduces them to the hex SHA-256 form the nodes table keeps, and compares a
 * presented token with a stored secret. The receiver first calls TokenHostname to find the node's
 * row, then MatchStoredToken on that row's secret. A match against the older reversible form
 * returns kYesRewrite so the caller can replace it with StoredTokenForm.
 */
#include "panel/services/syslog/token.h"

#include <fmt/format.h>

#include <algorithm>

#include "panel/services/secrets.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace syslog {

std::string MakeNodeToken(std::string_view hostname, std::string_view secret, int64_t issued) {
  return base::Base64Encode(fmt::format("node:{}:{}:{}", hostname, secret, issued));
}

std::string StoredTokenForm(std::string_view token) { return base::HexEncode(crypto::Sha256(token)); }

bool IsStoredTokenForm(std::string_view stored) {
  // 64 digits are the hex of SHA-256's 32 bytes; upper-case hex is not accepted, so such a row
  // falls through to the reversible check.
  return stored.size() == 64 && std::all_of(stored.begin(), stored.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TokenMatch MatchStoredToken(std::string_view token, std::string_view stored, std::string_view encryption_key) {
  if (IsStoredTokenForm(stored))
    return base::ConstantTimeEqual(StoredTokenForm(token), stored) ? TokenMatch::kYes : TokenMatch::kNo;
  // With no key, or text not in the reversible form, the token is refused without any encryption
  // being computed.
  if (encryption_key.empty() || !services::IsLegacyXOR(stored)) return TokenMatch::kNo;
  return base::ConstantTimeEqual(services::LegacyEncrypt(token, encryption_key), stored) ? TokenMatch::kYesRewrite
                                                                                         : TokenMatch::kNo;
}

base::Result<std::string> TokenHostname(std::string_view token) {
  auto plain = base::Base64Decode(token);
  if (!plain) return base::Fail("invalid token encoding: illegal base64 data");
  // Four parts at most: the last keeps any further ":".
  std::string_view rest = *plain;
  std::vector<std::string_view> parts;
  // Stops after three cuts, so "node:h:s:1" gives parts node, h, s and rest "1".
  while (parts.size() < 3) {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    parts.push_back(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() < 3) return base::Fail("invalid token format (missing parts)");
  // The second part is the host name.
  return std::string(parts[1]);
}

}  // namespace syslog
