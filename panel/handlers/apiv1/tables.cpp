/*
 * Builds the account-name pattern and the SMTP key list as function-local statics, so each is made
 * once on first use and only read afterwards.
 */
#include "panel/handlers/apiv1/tables.h"

#include <re2/re2.h>

#include <algorithm>

namespace apiv1 {

const re2::RE2& AccountNamePattern() {
  static const re2::RE2 kPattern("^[a-z][a-z0-9_]{2,19}$");
  return kPattern;
}

const std::vector<std::string_view>& SMTPSettingKeys() {
  static const std::vector<std::string_view> kEys = {"smtp_host", "smtp_port", "smtp_user",
                                                     "smtp_pass", "smtp_from", "smtp_tls"};
  return kEys;
}

bool IsSMTPSettingKey(std::string_view key) {
  const auto& keys = SMTPSettingKeys();
  // The comparison is exact and case-sensitive, so "SMTP_HOST" is not a key.
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace apiv1
