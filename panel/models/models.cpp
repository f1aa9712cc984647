#include "panel/models/models.h"

#include "panel/db/db.h"
#include "pkg/base/strings.h"

namespace models {
namespace {

// Appends the code point at s[i] to out and returns its length; a byte that
// does not start a valid UTF-8 sequence counts as U+FFFD, one byte long.
size_t AppendRune(std::string_view s, size_t i, std::string& out) {
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  unsigned char c = s[i];
  size_t n = 0;
  uint32_t cp = 0;
  if (c < 0x80) {
    n = 1;
    cp = c;
  } else if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    n = 4;
    cp = c & 0x07;
  }
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  bool valid = n == 1 || (n == 2) || (n == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
               (n == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
  if (n == 0 || !valid) {
    out += "\xEF\xBF\xBD";
    return 1;
  }
  out.append(s.substr(i, n));
  return n;
}

}  // namespace

std::vector<std::string> User::GetPermissions() const {
  std::vector<std::string> items;
  std::string cur;
  for (size_t i = 0; i < Permissions.size();) {
    if (Permissions[i] == ',') {
      if (!cur.empty()) items.push_back(std::move(cur));
      cur.clear();
      ++i;
      continue;
    }
    i += AppendRune(Permissions, i, cur);
  }
  if (!cur.empty()) items.push_back(std::move(cur));
  return items;
}

bool User::HasPermission(std::string_view name) const {
  for (const auto& p : GetPermissions())
    if (p == name) return true;
  return false;
}

std::optional<std::chrono::sys_seconds> User::GetLastSeenSyslog() const {
  if (!LastSeenSyslog) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(*LastSeenSyslog));
}

std::string Node::GetISOPath() const { return ISOPath.empty() ? std::string(kDefaultISOPath) : ISOPath; }

int64_t GetDefaultISOQuota() {
  auto v = db::Get<std::string>("SELECT config_value FROM config WHERE config_name = ?", "default_iso_quota_gb");
  if (!v || v->empty()) return kDefaultISOQuota;
  auto n = base::ParseInt(*v);
  // Past 2^33 GiB the shift would overflow; such a quota means "no quota" in
  // practice, so it is held at the largest value.
  if (!n || *n <= 0) return kDefaultISOQuota;
  if (*n > (INT64_MAX >> 30)) return INT64_MAX;
  return *n << 30;
}

}  // namespace models
