/*
 * Answers the settings routes by turning a path tail and a form value into calls on the settings
 * service. KeyAfter takes the setting name from what follows the route's prefix and writes the 400
 * itself when the name is unusable, so an empty key tells the caller to stop. Save then reads the
 * form's value and stores it through SaveGeneral, which the SMTP route also uses after checking
 * the name against kSMTPSettingKeys. Both lists are answered as flat JSON objects of key to value.
 */
#include "panel/handlers/apiv1/settings_routes.h"

#include <boost/json/object.hpp>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/services/settings/settings.h"
#include "pkg/base/strings.h"

namespace apiv1 {

const std::set<std::string, std::less<>> kSMTPSettingKeys = {"smtp_host", "smtp_port", "smtp_user",
                                                             "smtp_pass", "smtp_from", "smtp_tls"};

namespace {

constexpr std::string_view kGeneralPrefix = "/api/v1/settings/general/";
constexpr std::string_view kSMTPPrefix = "/api/v1/settings/smtp/";

boost::json::object Object(const settings::Map& m) {
  boost::json::object o;
  for (const auto& [k, v] : m) o.emplace(k, v);
  return o;
}

// The key from the rest of the path; empty (after the answer) when unusable.
std::string KeyAfter(const net::Request& r, net::ResponseWriter& w, std::string_view prefix) {
  // For example, "/api/v1/settings/smtp/smtp_host" gives "smtp_host". A nested name such as "a/b"
  // is refused, and a path without the prefix keeps its leading "/" and is refused too.
  std::string_view rest = r.path;
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  std::string key = base::Trim(rest);
  if (key.empty() || key.find('/') != std::string::npos) {
    WriteError(w, 400, "invalid_name", "Setting name is required");
    return {};
  }
  return key;
}

void Save(net::Request& r, net::ResponseWriter& w, const std::string& key) {
  // Only the first "value" field of the form is stored; success answers 204 with no body.
  auto form = r.Form();
  if (!form) return WriteError(w, 400, code::kInvalidForm, "Could not parse form body");
  auto st = settings::SaveGeneral(key, net::FirstValue(*form, "value"));
  if (!st) {
    // A line break is refused before anything is stored: the caller's fault,
    // told with the answer the web application knows for a failed save.
    int status = base::Is(st.error(), settings::ErrLineBreak) ? 400 : 500;
    return WriteError(w, status, "save_failed", "Failed to save setting");
  }
  w.WriteHeader(204);
}

}  // namespace

void GeneralSettings(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  // Whether the caller is an admin is passed to the service, which decides what the list holds;
  // ctx.User is expected to be set.
  auto list = settings::ListGeneral(ctx.User->Level == "admin");
  if (!list) return RespondDBError(w, &r, &ctx, "load settings", "Failed to load settings", list.error());
  WriteJSON(w, 200, Object(*list));
}

void SaveGeneralSetting(net::Request& r, net::ResponseWriter& w, Context& /*ctx*/) {
  std::string key = KeyAfter(r, w, kGeneralPrefix);
  if (!key.empty()) Save(r, w, key);
}

void SMTPSettings(net::Request& /*r*/, net::ResponseWriter& w, Context& /*ctx*/) {
  WriteJSON(w, 200, Object(settings::ListSMTP()));
}

void SaveSMTPSetting(net::Request& r, net::ResponseWriter& w, Context& /*ctx*/) {
  std::string key = KeyAfter(r, w, kSMTPPrefix);
  if (key.empty()) return;
  // Checked after KeyAfter, so "SMTP_HOST" passes the path test but is refused here.
  if (!kSMTPSettingKeys.contains(key)) return WriteError(w, 400, "invalid_name", "Unknown SMTP setting: " + key);
  Save(r, w, key);
}

void TestSMTPSetting(net::Request&, net::ResponseWriter& w, Context& ctx) {
  // The test mail goes to the caller's own address, and a failure answers 400 with the service's
  // message.
  if (auto st = settings::TestSMTP(ctx.User->Email); !st)
    return WriteError(w, 400, "smtp_test_failed", st.error().message());
  boost::json::object o;
  o.emplace("message", "Test email sent to " + ctx.User->Email);
  WriteJSON(w, 200, o);
}

}  // namespace apiv1
