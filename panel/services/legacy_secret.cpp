// The reversible form of stored secrets that installations before sealing
// wrote; read only, never written for a new secret. Depends on nothing but
// the base library, so the parsers that meet it (syslog tokens) stay small.
#include <string>
#include <string_view>

#include "panel/services/secrets.h"
#include "pkg/base/strings.h"

namespace services {
namespace {

// The key byte that shifts input byte i: k[(i - 1) mod L].
unsigned char LegacyShift(std::string_view key, size_t i) {
  return static_cast<unsigned char>(key[(i + key.size() - 1) % key.size()]);
}

}  // namespace

bool IsLegacyXOR(std::string_view text) {
  // An Argon2id hash text is never the reversible form.
  if (text.empty() || text.starts_with("$argon2")) return false;
  return text.size() > 4 && base::Base64Decode(text, true).has_value();
}

std::string LegacyEncrypt(std::string_view text, std::string_view key) {
  if (key.empty()) return std::string(text);
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) + LegacyShift(key, i));
  return base::Base64Encode(out);
}

std::string LegacyDecrypt(std::string_view text, std::string_view key) {
  if (key.empty()) return std::string(text);
  auto raw = base::Base64Decode(text, true);
  if (!raw) return std::string(text);
  for (size_t i = 0; i < raw->size(); ++i)
    (*raw)[i] = static_cast<char>(static_cast<unsigned char>((*raw)[i]) - LegacyShift(key, i));
  return std::move(*raw);
}

}  // namespace services
