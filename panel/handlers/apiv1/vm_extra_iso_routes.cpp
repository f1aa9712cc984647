// The ISO library and the fleet-wide backup list. The services do the work;
// these routes check the caller, read the form and map the services'
// failures onto the envelope.
#include <boost/json.hpp>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/handlers/apiv1/vm_routes.h"
#include "panel/models/json.h"
#include "panel/models/models.h"
#include "panel/services/backups/backups.h"
#include "panel/services/iso/iso.h"
#include "panel/services/isoops/isoops.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

namespace json = boost::json;

constexpr std::string_view kISOsPrefix = "/api/v1/isos/";
constexpr int64_t kDefaultBackupPage = 50;

// Administrators see the node records they manage elsewhere too; any other
// caller's views only name a node, and its address, SSH login and host keys
// are no business of a tenant.
json::object ToJSON(const iso::ListResult& r, bool admin) {
  json::array servers;
  for (const auto& n : r.servers) {
    if (!admin) {
      servers.emplace_back(json::object{{"hostname", n.Hostname}});
      continue;
    }
    json::object node = models::ToJSON(n);
    // The statistics token lets its holder post a node's figures: it never
    // leaves the panel, not even to administrators.
    node.erase("stats_token");
    servers.emplace_back(std::move(node));
  }
  return {{"isos", models::ToJSON(r.isos)},
          {"servers", std::move(servers)},
          {"quotas", models::ToJSON(r.quotas)},
          {"total_quota", r.total_quota},
          {"total_used", r.total_used}};
}

struct ISOErrorRow {
  const base::Sentinel* err;
  int status;
  std::string_view code;
};

// First match wins; the message is always the error's whole text.
const ISOErrorRow kISOErrors[] = {
    {&isoops::ErrNodeRequired, 400, "invalid_input"},    {&isoops::ErrInvalidURL, 400, "invalid_input"},
    {&isoops::ErrInvalidFilename, 400, "invalid_input"}, {&isoops::ErrInvalidID, 400, "invalid_input"},
    {&isoops::ErrQuotaExceeded, 400, "invalid_input"},   {&isoops::ErrFileTooLarge, 400, "invalid_input"},
    {&isoops::ErrAccessDenied, 403, "forbidden"},        {&isoops::ErrNodeNotFound, 404, "not_found"},
    {&isoops::ErrISONotFound, 404, "not_found"},         {&isoops::ErrYouHaveISO, 409, "filename_taken"},
    {&isoops::ErrISOExists, 409, "filename_taken"},      {&isoops::ErrNoDiskSpace, 507, "disk_space_short"},
};

void WriteISOActionError(net::ResponseWriter& w, const base::Error& err) {
  for (const auto& row : kISOErrors)
    if (err.Is(*row.err)) return WriteError(w, row.status, row.code, err.message());
  WriteError(w, 500, "iso_action_failed", err.message());
}

// Not a number counts as 0, which the services refuse as an invalid id.
int64_t FormID(const net::Values& form) { return base::ParseInt(net::FirstValue(form, "id")).value_or(0); }

// A whole decimal number of at least min, else def.
int64_t QueryInt(const net::Request& r, std::string_view key, int64_t min, int64_t def) {
  auto v = base::ParseInt(r.QueryValue(key));
  return v && *v >= min ? *v : def;
}

void ListBackups(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  int64_t limit = QueryInt(r, "limit", 1, kDefaultBackupPage);
  int64_t offset = QueryInt(r, "offset", 0, 0);
  auto page = backups::List(base::Trim(r.QueryValue("node")), base::Trim(r.QueryValue("owner")), limit, offset);
  if (!page) return RespondDBError(w, &r, &ctx, "list backups", "Failed to load backups", page.error());
  WriteJSON(w, 200, json::object{{"rows", models::ToJSON(page->Rows)}, {"total", page->Total}});
}

}  // namespace

void ISOs(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "GET")) return;
  std::string node = r.QueryValue("node");
  const bool admin = ctx.User->IsAdmin();
  if (!admin && !node.empty() && !isoops::CanAccessServer(*ctx.User, node))
    return WriteError(w, 403, code::kForbidden, "Caller cannot access the requested server");
  auto list = iso::List(node, admin, ctx.User->Username, models::GetDefaultISOQuota());
  if (!list) return RespondDBError(w, &r, &ctx, "list ISOs", "Failed to list ISOs", list.error());
  WriteJSON(w, 200, ToJSON(*list, admin),
            Meta{.count = static_cast<int64_t>(list->isos.size()), .total = std::nullopt});
}

void HandleISOAction(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "POST")) return;
  std::string_view action = r.path;
  if (action.starts_with(kISOsPrefix)) action.remove_prefix(kISOsPrefix.size());
  if (action.empty() || action.find('/') != std::string_view::npos) return RouteNotFound(w);
  auto form = ParseForm(r, w);
  if (!form) return;
  const models::User& user = *ctx.User;
  auto value = [&](std::string_view key) { return net::FirstValue(*form, key); };

  if (action == "delete" || action == "cancel-download") {
    auto done = action == "delete" ? isoops::Delete(user, FormID(*form)) : isoops::CancelDownload(user, FormID(*form));
    if (!done) return WriteISOActionError(w, done.error());
    return WriteJSON(w, 200, json::object{{"status", *done}});
  }
  if (action == "refresh") {
    auto res = isoops::Refresh(user, value("node"));
    if (!res) return WriteISOActionError(w, res.error());
    return WriteJSON(
        w, 200,
        json::object{
            {"synced", res->synced}, {"removed", res->removed}, {"status", res->status}, {"message", res->message}});
  }
  if (action == "download") {
    auto task = isoops::Download(user, value("node"), value("url"), value("filename"));
    if (!task) return WriteISOActionError(w, task.error());
    return WriteJSON(w, 200,
                     json::object{{"status", "ok"}, {"message", "Download started"}, {"task", models::ToJSON(*task)}});
  }
  WriteError(w, 404, code::kNotFound, "Unknown ISO action");
}

void HandleBackups(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "GET")) return;
  ListBackups(r, w, ctx);
}

}  // namespace apiv1
