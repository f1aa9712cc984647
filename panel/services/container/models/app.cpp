/*
 * Maps apps and app_templates rows to the App and Template records and stores an app's run
 * settings as one JSON object in the settings column. Reads go through a private row type that
 * keeps settings as text; FromRow then decodes that text, so a row with bad settings fails to load
 * as a whole. Every write goes through db::Exec keyed by the record's ID and touches only the
 * columns it names, so Insert has to run first to set that ID. DecodeSettings reads back every key
 * EncodeSettings writes, and Field checks each key's JSON type.
 */
#include "panel/services/container/models/app.h"

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "pkg/base/time.h"

namespace container::models {
namespace json = boost::json;

namespace {

// The apps columns of the record; settings as its stored text.
struct AppRow {
  int64_t ID = 0, VMID = 0;
  std::string Name, Runtime, Status, ServiceName;
  int64_t Port = 0, ProxyPort = 0, TemplateID = 0;
  std::string UnitContent, Settings;
  int64_t CreatedAt = 0;
};
// Binds each column name to its member; the select in kAppColumns names the same twelve columns.
constexpr auto Fields(std::type_identity<AppRow>) {
  return std::tuple{
      db::F("id", &AppRow::ID),
      db::F("container_id", &AppRow::VMID),
      db::F("name", &AppRow::Name),
      db::F("runtime", &AppRow::Runtime),
      db::F("status", &AppRow::Status),
      db::F("service_name", &AppRow::ServiceName),
      db::F("port", &AppRow::Port),
      db::F("proxy_port", &AppRow::ProxyPort),
      db::F("template_id", &AppRow::TemplateID),
      db::F("unit_content", &AppRow::UnitContent),
      db::F("settings", &AppRow::Settings),
      db::F("created_at", &AppRow::CreatedAt),
  };
}
// Selects the single row of one app; the id is the only bound parameter.
constexpr const char* kAppColumns =
    "SELECT id, container_id, name, runtime, status, service_name, port, proxy_port, template_id, unit_content, "
    "settings, created_at FROM apps WHERE id = ?";

// Copies every column as it is and decodes the settings text last; a decoding error becomes the
// load's error and no partly filled App is returned.
base::Result<App> FromRow(const AppRow& r) {
  App a;
  a.ID = r.ID;
  a.VMID = r.VMID;
  a.Name = r.Name;
  a.Runtime = r.Runtime;
  a.Status = r.Status;
  a.ServiceName = r.ServiceName;
  a.Port = r.Port;
  a.ProxyPort = r.ProxyPort;
  a.TemplateID = r.TemplateID;
  a.UnitContent = r.UnitContent;
  a.CreatedAt = r.CreatedAt;
  auto settings = DecodeSettings(r.Settings);
  if (!settings) return base::Fail(settings.error());
  a.Settings = std::move(*settings);
  return a;
}

// The stored template row; the columns the record has beyond the table
// stay empty.
struct TemplateRow {
  int64_t ID = 0;
  std::string Name, Description, Type, BuildCommand;
  int64_t CreatedAt = 0;
};
constexpr auto Fields(std::type_identity<TemplateRow>) {
  return std::tuple{
      db::F("id", &TemplateRow::ID),     db::F("name", &TemplateRow::Name),
      db::F("description", &TemplateRow::Description), db::F("type", &TemplateRow::Type),
      db::F("build_command", &TemplateRow::BuildCommand), db::F("created_at", &TemplateRow::CreatedAt),
  };
}

// Reads one optional key into out. An absent key or a JSON null leaves out as it was, so the
// caller's zero value stands. T picks the check: std::string needs a JSON string, double takes any
// number (50 reads as 50.0), and every other T needs an integer, so 10.5 or "ten" fails.
template <class T>
base::Status Field(const json::object& o, const char* key, T& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return base::Ok();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v->is_string()) return base::Fail("settings: {} is not a text", key);
    out = std::string(v->as_string());
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v->is_number()) return base::Fail("settings: {} is not a number", key);
    out = v->to_number<double>();
  } else {
    if (!v->is_int64() && !v->is_uint64()) return base::Fail("settings: {} is not an integer", key);
    out = v->to_number<int64_t>();
  }
  return base::Ok();
}

}  // namespace

// Writes every setting, zero values included, and env_vars as a nested object of strings, so the
// stored text always holds all nine keys.
std::string EncodeSettings(const ContainerServiceSettings& s) {
  json::object env;
  for (const auto& [k, v] : s.EnvVars) env[k] = v;
  json::object o;
  o["cpu_percent"] = s.CPUPercent;
  o["memory_limit"] = s.MemoryLimit;
  o["restart_policy"] = s.RestartPolicy;
  o["restart_delay_secs"] = s.RestartDelaySecs;
  o["health_check_type"] = s.HealthCheckType;
  o["health_check_url"] = s.HealthCheckURL;
  o["health_check_secs"] = s.HealthCheckSecs;
  o["startup_delay_secs"] = s.StartupDelaySecs;
  o["env_vars"] = std::move(env);
  return json::serialize(o);
}

base::Result<ContainerServiceSettings> DecodeSettings(std::string_view text) {
  // An empty column is read as an empty object, which gives every setting its zero value instead
  // of a parse error.
  if (text.empty()) text = "{}";
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return base::Fail("settings: {}", ec.message());
  if (!v.is_object()) return base::Fail("settings: not a JSON object");
  const auto& o = v.as_object();
  ContainerServiceSettings s;
  // All eight reads run before the loop looks at their results, and the loop returns the error of
  // the first failing key in list order; keys not listed here and not env_vars are ignored.
  for (auto st : {Field(o, "cpu_percent", s.CPUPercent), Field(o, "memory_limit", s.MemoryLimit),
                  Field(o, "restart_policy", s.RestartPolicy), Field(o, "restart_delay_secs", s.RestartDelaySecs),
                  Field(o, "health_check_type", s.HealthCheckType), Field(o, "health_check_url", s.HealthCheckURL),
                  Field(o, "health_check_secs", s.HealthCheckSecs),
                  Field(o, "startup_delay_secs", s.StartupDelaySecs)})
    if (!st) return base::Fail(st.error());
  // env_vars may be absent or null; otherwise it must be an object whose values are all strings,
  // and a single non-string value fails the whole decode.
  if (const json::value* env = o.if_contains("env_vars"); env && !env->is_null()) {
    if (!env->is_object()) return base::Fail("settings: env_vars is not an object");
    for (const auto& [k, val] : env->as_object()) {
      if (!val.is_string()) return base::Fail("settings: env_vars.{} is not a text", std::string(k));
      s.EnvVars[std::string(k)] = std::string(val.as_string());
    }
  }
  return s;
}

// Writes neither unit_content nor settings, so those take the table's defaults, and Settings set
// on this object are not stored until a later save. The same now goes into the row and into
// CreatedAt, so the record matches what LoadApp reads back.
base::Status App::Insert() {
  int64_t now = base::UnixNow();
  auto r = db::Exec(
      "INSERT INTO apps (container_id, name, runtime, status, service_name, port, proxy_port, template_id, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      VMID, Name, Runtime, Status, ServiceName, Port, ProxyPort, TemplateID, now);
  if (!r) return base::Fail(r.error());
  // The other row methods key on this ID, so they work only after a successful insert.
  ID = r->last_insert_id;
  CreatedAt = now;
  return base::Ok();
}

// Stores settings, unit text and TemplateID in one statement; UnitContent changes in memory only
// after the write succeeds.
base::Status App::SaveSettingsWithTemplateAndUnit(const std::string& unit) {
  std::string settings = EncodeSettings(Settings);
  auto r = db::Exec("UPDATE apps SET settings = ?, unit_content = ?, template_id = ? WHERE id = ?", settings, unit,
                    TemplateID, ID);
  if (!r) return base::Fail(r.error());
  UnitContent = unit;
  return base::Ok();
}

// Touches only the settings column; the template, unit and status stay as stored.
base::Status App::SaveSettings() {
  auto r = db::Exec("UPDATE apps SET settings = ? WHERE id = ?", EncodeSettings(Settings), ID);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Refreshes only Settings from the row; after a read or decode failure Settings keeps its old
// value.
base::Status App::LoadSettings() {
  auto text = db::Get<std::string>("SELECT settings FROM apps WHERE id = ?", ID);
  if (!text) return base::Fail(text.error());
  auto s = DecodeSettings(*text);
  if (!s) return base::Fail(s.error());
  Settings = std::move(*s);
  return base::Ok();
}

base::Status App::SetStatus(const std::string& status) {
  Status = status;
  auto r = db::Exec("UPDATE apps SET status = ? WHERE id = ?", status, ID);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Removes the row by ID but leaves the object's fields as they are; a later LoadApp of that ID
// fails.
base::Status App::Delete() {
  auto r = db::Exec("DELETE FROM apps WHERE id = ?", ID);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Replaces every member with the stored row; when the load fails the object is left unchanged.
base::Status App::Reload() {
  auto a = LoadApp(ID);
  if (!a) return base::Fail(a.error());
  *this = std::move(*a);
  return base::Ok();
}

// With prefix "shop" and Name "web" the result is "paas-shop-web"; neither part is checked here.
std::string App::FullName(std::string_view prefix) const {
  return "paas-" + std::string(prefix) + "-" + Name;
}

base::Result<App> LoadApp(int64_t id) {
  auto row = db::Get<AppRow>(kAppColumns, id);
  if (!row) return base::Fail(row.error());
  return FromRow(*row);
}

// For example "shop-2" and "0web" pass, while "-web", "Web", "a.b" and a 64-character name fail.
// Only ASCII a-z, 0-9 and '-' are accepted, so '/' and '.' can never appear.
bool ValidAppName(std::string_view name) {
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

base::Result<Template> LoadTemplate(int64_t id) {
  // COALESCE turns a NULL description into empty text. The Template members that have no column
  // here (git, start command, port, base image, env and update time) keep their defaults.
  auto row = db::Get<TemplateRow>(
      "SELECT id, name, COALESCE(description, '') AS description, type, build_command, created_at "
      "FROM app_templates WHERE id = ?",
      id);
  if (!row) return base::Fail(row.error());
  Template t;
  t.ID = row->ID;
  t.Name = row->Name;
  t.Description = row->Description;
  t.Type = row->Type;
  t.BuildCommand = row->BuildCommand;
  t.CreatedAt = row->CreatedAt;
  return t;
}

}  // namespace container::models
