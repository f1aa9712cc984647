// Values the API package fixes once, before the first request, and only
// reads afterwards; safe from every request thread without a lock.
#pragma once

#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace apiv1 {

// "^[a-z][a-z0-9_]{2,19}$": every account name of a batch must match it.
const re2::RE2& AccountNamePattern();

// "smtp_host", "smtp_port", "smtp_user", "smtp_pass", "smtp_from", "smtp_tls":
// the only keys the SMTP settings route accepts.
const std::vector<std::string_view>& SMTPSettingKeys();
bool IsSMTPSettingKey(std::string_view key);

}  // namespace apiv1
