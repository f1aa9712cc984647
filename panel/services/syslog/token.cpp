#include "panel/services/syslog/token.h"

#include <fmt/format.h>

#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace syslog {

std::string MakeNodeToken(std::string_view hostname, std::string_view secret, int64_t issued) {
  return base::Base64Encode(fmt::format("node:{}:{}:{}", hostname, secret, issued));
}

std::string StoredTokenForm(std::string_view token) { return base::HexEncode(crypto::Sha256(token)); }

base::Result<std::string> TokenHostname(std::string_view token) {
  auto plain = base::Base64Decode(token);
  if (!plain) return base::Fail("invalid token encoding: illegal base64 data");
  // Four parts at most: the last keeps any further ":".
  std::string_view rest = *plain;
  std::vector<std::string_view> parts;
  while (parts.size() < 3) {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    parts.push_back(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() < 3) return base::Fail("invalid token format (missing parts)");
  return std::string(parts[1]);
}

}  // namespace syslog
