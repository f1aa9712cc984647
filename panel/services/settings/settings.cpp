#include "panel/services/settings/settings.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <vector>

#include "panel/config/config.h"
#include "panel/services/mail/mailer.h"
#include "panel/services/node/iphealth/iphealth.h"
#include "panel/services/secrets.h"
#include "pkg/base/strings.h"

namespace settings {

const std::set<std::string, std::less<>> kIniSettingKeys = {
    "smtp_host", "smtp_port", "smtp_user",       "smtp_pass",
    "smtp_from", "smtp_tls",  "session_ip_lock", "session_ip_lock_force"};

namespace {

constexpr const char* kDefaultISOQuota = "5";

// Held across set, write and reload. Loading the file merges it into the
// shared document, and that happens on a reload and on the first Get after
// one: a load between one save's set and its write would put the old value
// back, and the write would store it.
std::mutex& SaveMutex() {
  static std::mutex mu;
  return mu;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

std::string TidyDomains(std::string_view value) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& item : base::Split(value, ",")) {
    std::string d = base::Trim(item);
    if (d.empty() || !seen.insert(d).second) continue;
    kept.push_back(std::move(d));
  }
  return base::Join(kept, ",");
}

base::Status SaveINI(const std::string& key, std::string value) {
  if (key == "smtp_pass") {
    auto sealed = services::Encrypt(value);
    if (!sealed) return base::Fail(sealed.error().Wrap("settings: encrypt smtp_pass"));
    value = std::move(*sealed);
  }
  std::lock_guard lock(SaveMutex());
  // No record build may be pending while the document holds an unsaved value.
  (void)config::Get();
  config::Document& doc = config::Shared();
  std::string before = doc.Raw("", key);
  if (auto st = doc.Set(key, std::move(value)); !st) return base::Fail(st.error().Wrap("settings: save INI"));
  if (auto st = config::Save(); !st) {
    // A save reported as failed must not reach the file with the next one.
    // An absent key and an empty one read the same for every INI key.
    (void)doc.Set(key, before);
    return base::Fail(st.error().Wrap("settings: save INI"));
  }
  if (auto st = config::Reload(); !st) return base::Fail(st.error().Wrap("settings: reload"));
  (void)config::Get();  // the rebuild, still under the lock
  return base::Ok();
}

}  // namespace

base::Result<Map> ListGeneral(bool is_admin) { return ListGeneral(db::Shared(), is_admin); }

base::Status SaveGeneral(std::string_view key, std::string_view value) { return SaveGeneral(db::Shared(), key, value); }

base::Result<Map> ListGeneral(db::SharedHandle& db, bool is_admin) {
  if (!is_admin) return Map{};
  std::string quota = kDefaultISOQuota;
  auto row = db.Get<std::string>("SELECT config_value FROM config WHERE config_name = ?", "default_iso_quota_gb");
  if (row) {
    if (!row->empty()) quota = *row;
  } else if (!base::Is(row.error(), db::ErrNoRows)) {
    return base::Fail(row.error().Wrap("settings: read default_iso_quota_gb"));
  }
  config::ConfigPtr cfg = config::Get();
  Map out = ListSMTP();
  out["domain"] = cfg->Domain;
  out["session_ip_lock"] = Bool(cfg->SessionIPLock);
  out["session_ip_lock_force"] = Bool(cfg->SessionIPLockForce);
  out["allow_cloudflare"] = Bool(cfg->AllowCloudflare);
  out["default_iso_quota_gb"] = quota;
  return out;
}

base::Status SaveGeneral(db::SharedHandle& db, std::string_view key_in, std::string_view value_in) {
  std::string key = base::ToLower(key_in);
  std::string value(value_in);
  if (value.find_first_of("\r\n") != std::string::npos) return base::Fail(base::Error(ErrLineBreak).Wrap(key));
  if (key == "domains") value = TidyDomains(value);
  if (kIniSettingKeys.contains(key)) return SaveINI(key, std::move(value));
  if (key == iphealth::kTokenSetting) {
    // A credential of an outside service: kept like the SMTP password. The
    // prober reads both this form and the clear one older panels stored.
    auto sealed = services::Encrypt(value);
    if (!sealed) return base::Fail(sealed.error().Wrap(fmt::format("settings: encrypt {}", key)));
    value = std::move(*sealed);
  }
  auto r = db.Exec(
      "INSERT INTO config (config_name, config_value) VALUES (?, ?) "
      "ON CONFLICT(config_name) DO UPDATE SET config_value = excluded.config_value",
      key, value);
  if (!r) return base::Fail(r.error().Wrap("settings: upsert config"));
  return base::Ok();
}

Map ListSMTP() {
  config::ConfigPtr cfg = config::Get();
  return Map{{"smtp_host", cfg->SMTPHost},
             {"smtp_port", std::to_string(cfg->SMTPPort)},
             {"smtp_user", cfg->SMTPUser},
             {"smtp_from", cfg->SMTPFrom},
             {"smtp_tls", Bool(cfg->SMTPTLS)}};
}

base::Status TestSMTP(std::string_view recipient) {
  config::ConfigPtr cfg = config::Get();
  if (cfg->SMTPHost.empty() || cfg->SMTPFrom.empty()) return base::Fail(ErrSMTPNotConfigured);
  if (recipient.empty()) return base::Fail(ErrNoEmail);
  mail::Message msg{
      {std::string(recipient)},
      "[Tavrinx] SMTP Test Email",
      "This is a test email from Tavrinx to verify your SMTP configuration is working correctly.\n\n"
      "If you received this email, your SMTP settings are configured properly.",
  };
  if (auto st = mail::GetMailer().Send(msg, *cfg); !st) return base::Fail(st.error().Wrap("Failed to send test email"));
  return base::Ok();
}

}  // namespace settings
