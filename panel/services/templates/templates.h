// The template catalogue: every OS template with its icon, its settings and
// the state of its copies per node, plus the two administrator actions on
// the download queue (run it, put failed copies back into it). The copies
// themselves are fetched by the task engine's template queue
// (panel/services/tasks/template_queue.h). Safe from any thread: everything
// is in the tables.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "panel/db/record.h"
#include "pkg/base/error.h"

namespace templates {

// The copies of one template by state, node host names in table order.
struct Status {
  std::vector<std::string> queued, downloading, complete, failed;
};

// One catalogue entry.
struct Template {
  std::string name, arch;
  std::string icon;  // standard Base64 of the icon bytes
  std::string icon_type;
  std::string restricted_to_users;
  boost::json::object settings;
  Status status;
  int64_t server_count = 0;  // nodes with a complete copy
};

boost::json::value ToJSON(const Status& s);
boost::json::value ToJSON(const Template& t);

// Every template by name. Error: "templates: list: <cause>".
base::Result<std::vector<Template>> List();

// The settings text as a JSON object; an empty object when the text is
// missing, empty or anything but a JSON object.
boost::json::object ParseSettings(const std::string& text, bool present);
// "image/webp" for a RIFF/WEBP header, "image/png" for anything else.
std::string IconType(const std::string& bytes);
// A cell of the templates tables as its content: text, the bytes of a blob
// (icons are stored either way), a number in decimal, or empty.
std::string Cell(const db::Value& v);
// Never fails: a failing query gives the empty Status.
Status LoadStatus(const std::string& name, const std::string& arch);

struct ResetFailedResult {
  int64_t Reset = 0;
  std::string Message;
};
// Failed copies back to "queued"; they wait for the next queue pass.
// Error: "templates: reset failed: <cause>".
base::Result<ResetFailedResult> ResetFailed();

struct RunQueueResult {
  int64_t Queued = 0;
  std::string Message;
};
// Wakes the queue when anything is queued; never waits for the pass.
// trigger: the wake-up (default: the process engine's
// TriggerTemplateDownload). Error: "templates: count queued: <cause>".
base::Result<RunQueueResult> RunQueue(const std::function<void()>& trigger = {});

// Template groups: a name and the text of its templates (empty when NULL).
// Names are unique; other failures carry the database's own text.
struct Group {
  std::string Name;
  std::optional<std::string> Templates;
};
constexpr auto Fields(std::type_identity<Group>) {
  return std::tuple{db::F("name", &Group::Name), db::F("templates", &Group::Templates)};
}
inline const base::Sentinel ErrGroupNotFound{"templates: group not found", base::Kind::kNotFound};
inline const base::Sentinel ErrGroupNameInUse{"templates: group name in use", base::Kind::kAlreadyExists};

// By name.
base::Result<std::vector<Group>> ListGroups();
// ErrGroupNameInUse when the name is taken.
base::Status CreateGroup(const std::string& name);
// ErrGroupNotFound, or ErrGroupNameInUse when to is taken.
base::Status RenameGroup(const std::string& from, const std::string& to);
// ErrGroupNotFound.
base::Status DeleteGroup(const std::string& name);

}  // namespace templates
