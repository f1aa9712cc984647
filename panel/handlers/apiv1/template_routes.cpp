#include "panel/handlers/apiv1/template_routes.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/envelope.h"
#include "panel/services/templates/templates.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

constexpr std::string_view kGroupsPrefix = "/api/v1/template-groups/";

bool Method(net::Request& r, net::ResponseWriter& w, std::string_view method) {
  if (r.method == method) return true;
  WriteError(w, 405, code::kMethodNotAllowed, "Method not allowed");
  return false;
}

boost::json::object Group(const std::string& name, const std::string& templates = "") {
  boost::json::object o;
  o["name"] = name;
  if (!templates.empty()) o["templates"] = templates;
  return o;
}

std::string GroupFromPath(const net::Request& r) { return base::Trim(pathParamAfter(r.path, kGroupsPrefix)); }

}  // namespace

void HandleTemplates(net::Request& r, net::ResponseWriter& w, Context& ctx, const TemplateRouteOptions& o) {
  if (r.method == "GET") return ListTemplates(r, w, ctx);
  if (r.method == "POST") return RunTemplateQueue(r, w, ctx, o);
  WriteError(w, 405, code::kMethodNotAllowed, "Method not allowed");
}

void ListTemplates(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!ctx.User) return WriteError(w, 401, code::kUnauthorized, kAuthenticationRequired);
  auto list = templates::List();
  if (!list) return RespondDBError(w, &r, &ctx, "load templates", "Failed to load templates", list.error());
  boost::json::array out;
  for (const auto& t : *list) out.push_back(templates::ToJSON(t));
  WriteJSON(w, 200, out);
}

void RunTemplateQueue(net::Request& r, net::ResponseWriter& w, Context& ctx, const TemplateRouteOptions& o) {
  if (!Method(r, w, "POST") || !requireAdmin(w, ctx)) return;
  auto res = templates::RunQueue(o.trigger);
  if (!res) return WriteError(w, 500, "save_failed", res.error().message());
  WriteJSON(w, 200, boost::json::object{{"Queued", res->Queued}, {"Message", res->Message}});
}

void HandleTemplateResetFailed(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "POST") || !requireAdmin(w, ctx)) return;
  auto res = templates::ResetFailed();
  if (!res) return WriteError(w, 500, "save_failed", "Failed to reset templates: " + res.error().message());
  WriteJSON(w, 200, boost::json::object{{"Reset", res->Reset}, {"Message", res->Message}});
}

void ListTemplateGroups(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "GET") || !requireAdmin(w, ctx)) return;
  auto rows = db::Query("SELECT name, templates FROM template_groups ORDER BY name");
  if (!rows) return RespondDBError(w, &r, &ctx, "list template groups", "Failed to load template groups", rows.error());
  boost::json::array out;
  for (const auto& row : rows->rows) {
    if (row[0].kind() != db::Value::Kind::kText) {
      return RespondDBError(w, &r, &ctx, "scan template group row", "Failed to scan template group",
                            base::Error("converting NULL to string is unsupported"));
    }
    // NULL templates read as the empty text, which the answer leaves out.
    std::string templates = row[1].kind() == db::Value::Kind::kText ? row[1].Text() : "";
    out.push_back(Group(row[0].Text(), templates));
  }
  WriteJSON(w, 200, out);
}

void CreateTemplateGroup(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!requireAdmin(w, ctx)) return;
  std::string name;
  if (!readTemplateGroupBody(r, name)) return WriteError(w, 400, "invalid_body", "Invalid request body");
  name = base::Trim(name);
  if (name.empty()) return WriteError(w, 400, "invalid_name", "Group name is required");
  auto res = db::Exec("INSERT INTO template_groups (name) VALUES (?)", name);
  if (!res) {
    if (isUniqueViolation(res.error()))
      return WriteError(w, 409, "duplicate_name", "A template group with this name already exists");
    return RespondDBError(w, &r, &ctx, "create template group",
                          fmt::format("Failed to create group: {}", res.error().message()), res.error());
  }
  WriteJSON(w, 201, Group(name));
}

void RenameTemplateGroup(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!requireAdmin(w, ctx)) return;
  std::string current = GroupFromPath(r);
  if (current.empty()) return WriteError(w, 400, "invalid_name", "Current group name is required");
  std::string name;
  if (!readTemplateGroupBody(r, name)) return WriteError(w, 400, "invalid_body", "Invalid request body");
  name = base::Trim(name);
  if (name.empty()) return WriteError(w, 400, "invalid_name", "New group name is required");
  auto res = db::Exec("UPDATE template_groups SET name = ? WHERE name = ?", name, current);
  if (!res) {
    if (isUniqueViolation(res.error()))
      return WriteError(w, 409, "duplicate_name", "A template group with the new name already exists");
    return RespondDBError(w, &r, &ctx, "rename template group",
                          fmt::format("Failed to rename group: {}", res.error().message()), res.error());
  }
  if (res->rows_affected == 0) return WriteError(w, 404, code::kNotFound, "Template group not found");
  WriteJSON(w, 200, Group(name));
}

void DeleteTemplateGroup(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!requireAdmin(w, ctx)) return;
  std::string name = GroupFromPath(r);
  if (name.empty()) return WriteError(w, 400, "invalid_name", "Group name is required");
  auto res = db::Exec("DELETE FROM template_groups WHERE name = ?", name);
  if (!res)
    return RespondDBError(w, &r, &ctx, "delete template group",
                          fmt::format("Failed to delete group: {}", res.error().message()), res.error());
  if (res->rows_affected == 0) return WriteError(w, 404, code::kNotFound, "Template group not found");
  WriteJSON(w, 200, boost::json::object{{"status", "ok"}});
}

base::Status readTemplateGroupBody(net::Request& r, std::string& name) {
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
  auto form = r.Form();
  if (!form) return base::Fail(form.error());
  name = net::FirstValue(*form, "name");
  return {};
}

bool isUniqueViolation(const base::Error& err) {
  return err.message().find("UNIQUE constraint failed") != std::string::npos;
}

}  // namespace apiv1
