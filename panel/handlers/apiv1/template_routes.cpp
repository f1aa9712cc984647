/*
 * Serves the template catalogue and template group API routes by calling the templates service and
 * turning its results into JSON envelopes or error replies. Group routes take the current name
 * from the path after kGroupsPrefix and the new name from ReadTemplateGroupBody, and both are
 * trimmed before use. Service failures are first tested with base::Is against ErrGroupNameInUse
 * and ErrGroupNotFound to give duplicate_name or not_found codes. Anything else goes to
 * RespondDBError with a log label and a user message. Only RunTemplateQueue checks its own method;
 * the other handlers rely on the route table for that.
 */
#include "panel/handlers/apiv1/template_routes.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/services/templates/templates.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

// The text after this prefix is the group name; the tests show that a PATCH on "/web/extra" acts
// on "web", so a further path segment is dropped.
constexpr std::string_view kGroupsPrefix = "/api/v1/template-groups/";

// The "templates" key is left out when the text is empty, so a group whose list is NULL or ""
// lists as just {"name":...}.
boost::json::object Group(const std::string& name, const std::string& templates = "") {
  boost::json::object o;
  o["name"] = name;
  if (!templates.empty()) o["templates"] = templates;
  return o;
}

// Trimming turns a path of "/%20" into an empty name, which the callers reject with 400 before
// they read any body.
std::string GroupFromPath(const net::Request& r) { return base::Trim(PathParamAfter(r.path, kGroupsPrefix)); }

}  // namespace

// Each row goes through templates::ToJSON, and any load error ends the request through
// RespondDBError, so a partial array is never sent.
void ListTemplates(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto list = templates::List();
  if (!list) return RespondDBError(w, &r, &ctx, "load templates", "Failed to load templates", list.error());
  boost::json::array out;
  for (const auto& t : *list) out.push_back(templates::ToJSON(t));
  WriteJSON(w, 200, out);
}

// The trigger is passed through to the service; the tests show it is not called for an empty queue
// and is called once when 3 rows are queued.
void RunTemplateQueue(net::Request& r, net::ResponseWriter& w, Context& /*ctx*/, const TemplateRouteOptions& o) {
  if (!Method(r, w, "POST")) return;
  auto res = templates::RunQueue(o.trigger);
  // The error text is sent to the client as it stands, with code save_failed.
  if (!res) return WriteError(w, 500, "save_failed", res.error().message());
  WriteJSON(w, 200, boost::json::object{{"Queued", res->Queued}, {"Message", res->Message}});
}

// The counts are returned under capitalised keys, "Reset" and "Message", which is what clients and
// the tests read.
void HandleTemplateResetFailed(net::Request& /*r*/, net::ResponseWriter& w, Context& /*ctx*/) {
  auto res = templates::ResetFailed();
  if (!res) return WriteError(w, 500, "save_failed", "Failed to reset templates: " + res.error().message());
  WriteJSON(w, 200, boost::json::object{{"Reset", res->Reset}, {"Message", res->Message}});
}

// A group whose Templates is missing becomes "" here, so Group omits its key.
void ListTemplateGroups(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto groups = templates::ListGroups();
  if (!groups)
    return RespondDBError(w, &r, &ctx, "list template groups", "Failed to load template groups", groups.error());
  boost::json::array out;
  for (const auto& g : *groups) out.push_back(Group(g.Name, g.Templates.value_or("")));
  WriteJSON(w, 200, out);
}

// ReadTemplateGroupBody leaves name empty when no name is given, so a missing name, a null name
// and a whitespace-only name all end in invalid_name rather than invalid_body.
void CreateTemplateGroup(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  std::string name;
  if (!ReadTemplateGroupBody(r, name)) return WriteError(w, 400, "invalid_body", "Invalid request body");
  name = base::Trim(name);
  if (name.empty()) return WriteError(w, 400, "invalid_name", "Group name is required");
  // The name-in-use check must come before the generic branch; otherwise a duplicate would be
  // reported as a database failure.
  if (auto st = templates::CreateGroup(name); !st) {
    if (base::Is(st.error(), templates::ErrGroupNameInUse))
      return RespondError(w, st.error(), "duplicate_name", "A template group with this name already exists");
    return RespondDBError(w, &r, &ctx, "create template group",
                          fmt::format("Failed to create group: {}", st.error().message()), st.error());
  }
  // The reply carries the trimmed name, e.g. "  web  " is answered as "web".
  WriteJSON(w, 201, Group(name));
}

// The path name is checked before the body is read, so "/%20" gives "Current group name is
// required" even with a valid body.
void RenameTemplateGroup(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  std::string current = GroupFromPath(r);
  if (current.empty()) return WriteError(w, 400, "invalid_name", "Current group name is required");
  std::string name;
  if (!ReadTemplateGroupBody(r, name)) return WriteError(w, 400, "invalid_body", "Invalid request body");
  name = base::Trim(name);
  if (name.empty()) return WriteError(w, 400, "invalid_name", "New group name is required");
  // Renaming a group to its own name succeeds in the tests, and the group's templates list is kept
  // under the new name.
  if (auto st = templates::RenameGroup(current, name); !st) {
    if (base::Is(st.error(), templates::ErrGroupNameInUse))
      return RespondError(w, st.error(), "duplicate_name", "A template group with the new name already exists");
    if (base::Is(st.error(), templates::ErrGroupNotFound))
      return RespondError(w, st.error(), code::kNotFound, "Template group not found");
    return RespondDBError(w, &r, &ctx, "rename template group",
                          fmt::format("Failed to rename group: {}", st.error().message()), st.error());
  }
  WriteJSON(w, 200, Group(name));
}

// No body is read here; a second delete of the same name gets not_found.
void DeleteTemplateGroup(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  std::string name = GroupFromPath(r);
  if (name.empty()) return WriteError(w, 400, "invalid_name", "Group name is required");
  if (auto st = templates::DeleteGroup(name); !st) {
    if (base::Is(st.error(), templates::ErrGroupNotFound))
      return RespondError(w, st.error(), code::kNotFound, "Template group not found");
    return RespondDBError(w, &r, &ctx, "delete template group",
                          fmt::format("Failed to delete group: {}", st.error().message()), st.error());
  }
  WriteJSON(w, 200, boost::json::object{{"status", "ok"}});
}

// Returns success without touching name when the JSON is null, has no "name", or has "name": null,
// so the caller must start from an empty string. The starts_with test accepts "application/json;
// charset=utf-8" but is case-sensitive. Keys other than "name" are ignored. An empty JSON body
// fails to parse, and a non-object or a non-string name also fail.
base::Status ReadTemplateGroupBody(net::Request& r, std::string& name) {
  if (r.Header("Content-Type").starts_with("application/json")) {
    auto body = r.Body();
    if (!body) return base::Fail(body.error());
    boost::system::error_code ec;
    auto v = boost::json::parse(*body, ec);
    if (ec) return base::Fail("{}", ec.message());
    if (v.is_null()) return {};
    if (!v.is_object()) return base::Fail("request body is not a JSON object");
    if (auto* n = v.as_object().if_contains("name"); n && !n->is_null()) {
      if (!n->is_string()) return base::Fail("name is not a text");
      name = std::string(n->as_string());
    }
    return {};
  }
  // Any other content type is read as a form; percent-decoding of "name=%20db" gives " db", which
  // the caller trims to "db".
  auto form = r.Form();
  if (!form) return base::Fail(form.error());
  name = net::FirstValue(*form, "name");
  return {};
}

}  // namespace apiv1
