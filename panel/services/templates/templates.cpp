/*
 * Reads templates and their per-node download states from the database into structs that ToJSON
 * turns into JSON. It also resets failed states to queued, starts the download queue and manages
 * named template groups. List fetches templates ordered by name, then runs one LoadStatus query
 * per row that sorts nodes into four state lists. Database errors are wrapped with a "templates:
 * ..." prefix where shown, and unique-name violations on groups also carry ErrGroupNameInUse.
 */
#include "panel/services/templates/templates.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/services/tasks/manager.h"
#include "pkg/base/strings.h"

namespace templates {
namespace {

boost::json::array Names(const std::vector<std::string>& names) {
  boost::json::array a;
  for (const auto& n : names) a.emplace_back(n);
  return a;
}

}  // namespace

// Any column becomes text: blob bytes as they are, integers in decimal, and null or any other kind
// as the empty string.
std::string Cell(const db::Value& v) {
  switch (v.kind()) {
    case db::Value::Kind::kText:
      return v.Text();
    case db::Value::Kind::kBlob:
      return v.Bytes().bytes;
    case db::Value::Kind::kInt:
      return std::to_string(v.Int());
    default:
      return "";
  }
}

// Each list is paired with its count, so a client need not count the arrays.
boost::json::value ToJSON(const Status& s) {
  boost::json::object o;
  o["queued"] = Names(s.queued);
  o["queued_count"] = s.queued.size();
  o["downloading"] = Names(s.downloading);
  o["downloading_count"] = s.downloading.size();
  o["complete"] = Names(s.complete);
  o["complete_count"] = s.complete.size();
  o["failed"] = Names(s.failed);
  o["failed_count"] = s.failed.size();
  return o;
}

boost::json::value ToJSON(const Template& t) {
  boost::json::object o;
  o["name"] = t.name;
  o["arch"] = t.arch;
  o["icon"] = t.icon;
  o["icon_type"] = t.icon_type;
  o["restricted_to_users"] = t.restricted_to_users;
  o["settings"] = t.settings;
  o["status"] = ToJSON(t.status);
  o["server_count"] = t.server_count;
  return o;
}

// A null column, empty text, invalid JSON or a non-object value such as an array all give an empty
// object. Only a JSON object passes through.
boost::json::object ParseSettings(const std::string& text, bool present) {
  if (!present || text.empty()) return {};
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

// A WebP file is recognized by "RIFF" at bytes 0-3 and "WEBP" at bytes 8-11. Anything else, empty
// icons included, is labeled PNG.
std::string IconType(const std::string& bytes) {
  if (bytes.size() >= 12 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WEBP") == 0) return "image/webp";
  return "image/png";
}

// A failed query gives an empty Status rather than an error. Rows whose status is none of the four
// known words are ignored.
Status LoadStatus(const std::string& name, const std::string& arch) {
  Status s;
  auto rows = db::Query("SELECT node, status FROM template_status WHERE name = ? AND arch = ?", name, arch);
  if (!rows) return s;
  for (const auto& row : rows->rows) {
    std::string node = Cell(row[0]), status = Cell(row[1]);
    if (status == "queued")
      s.queued.push_back(node);
    else if (status == "downloading")
      s.downloading.push_back(node);
    else if (status == "complete")
      s.complete.push_back(node);
    else if (status == "failed")
      s.failed.push_back(node);
  }
  return s;
}

base::Result<std::vector<Template>> List() {
  auto rows = db::Query("SELECT name, arch, icon, restricted_to_users, settings FROM templates ORDER BY name ASC");
  if (!rows) return base::Fail(rows.error().Wrap("templates: list"));
  std::vector<Template> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    Template t;
    t.name = Cell(row[0]);
    t.arch = Cell(row[1]);
    std::string icon = Cell(row[2]);
    t.icon = base::Base64Encode(icon);
    t.icon_type = IconType(icon);
    t.restricted_to_users = Cell(row[3]);
    // The null check comes from the raw column, because Cell turns null and empty text into the
    // same "".
    t.settings = ParseSettings(Cell(row[4]), !row[4].IsNull());
    t.status = LoadStatus(t.name, t.arch);
    // server_count counts only nodes whose copy is complete.
    t.server_count = static_cast<int64_t>(t.status.complete.size());
    out.push_back(std::move(t));
  }
  return out;
}

// The message carries the number of rows changed; for example, 3 gives "Reset 3 failed template(s)
// to queued".
base::Result<ResetFailedResult> ResetFailed() {
  auto r = db::Exec("UPDATE template_status SET status = ? WHERE status = ?", "queued", "failed");
  if (!r) return base::Fail(r.error().Wrap("templates: reset failed"));
  return ResetFailedResult{r->rows_affected, fmt::format("Reset {} failed template(s) to queued", r->rows_affected)};
}

// Queued rows are counted first, and with none nothing is triggered. Otherwise the given trigger
// runs, or the manager's download trigger when none is given. The reply reports the count taken
// before triggering.
base::Result<RunQueueResult> RunQueue(const std::function<void()>& trigger) {
  auto n = db::Get<int64_t>("SELECT COUNT(*) FROM template_status WHERE status = ?", "queued");
  if (!n) return base::Fail(n.error().Wrap("templates: count queued"));
  if (*n == 0) return RunQueueResult{0, "No templates in queue"};
  if (trigger)
    trigger();
  else
    tasks::GetManager().TriggerTemplateDownload();
  return RunQueueResult{*n, fmt::format("Template queue processing started ({} queued)", *n)};
}

namespace {

// Only unique violations gain ErrGroupNameInUse; other database errors pass unchanged.
base::Error NameInUse(const base::Error& e) {
  return base::Is(e, db::ErrUniqueViolation) ? e.With(ErrGroupNameInUse) : e;
}

}  // namespace

base::Result<std::vector<Group>> ListGroups() {
  return db::Select<Group>("SELECT name, templates FROM template_groups ORDER BY name");
}

base::Status CreateGroup(const std::string& name) {
  auto res = db::Exec("INSERT INTO template_groups (name) VALUES (?)", name);
  if (!res) return base::Fail(NameInUse(res.error()));
  return base::Ok();
}

// Renaming onto an existing name surfaces as ErrGroupNameInUse. When no row matches from, the
// result is ErrGroupNotFound.
base::Status RenameGroup(const std::string& from, const std::string& to) {
  auto res = db::Exec("UPDATE template_groups SET name = ? WHERE name = ?", to, from);
  if (!res) return base::Fail(NameInUse(res.error()));
  if (res->rows_affected == 0) return base::Fail(ErrGroupNotFound);
  return base::Ok();
}

// Deleting a name that does not exist is ErrGroupNotFound rather than a silent success.
base::Status DeleteGroup(const std::string& name) {
  auto res = db::Exec("DELETE FROM template_groups WHERE name = ?", name);
  if (!res) return base::Fail(res.error());
  if (res->rows_affected == 0) return base::Fail(ErrGroupNotFound);
  return base::Ok();
}

}  // namespace templates
