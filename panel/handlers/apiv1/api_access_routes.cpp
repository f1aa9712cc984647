/*
 * Turns API access key requests into calls on the apiaccess service and writes each result through
 * the envelope helpers. Listing and creating shape every key with KeyJSON. Updating and deleting
 * first take the numeric id from the path with KeyID; when KeyID returns nothing it has already
 * written a 400, so the handler only returns. Every handler stops at the first error it writes, so
 * a request gets one answer.
 */
#include "panel/handlers/apiv1/api_access_routes.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <optional>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/services/apiaccess/apiaccess.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

constexpr std::string_view kItemPrefix = "/api/v1/api-access/";

// The shape shared by the list and create answers; it carries the key string itself under api_key.
boost::json::object KeyJSON(const apiaccess::Key& k) {
  boost::json::object o;
  o.emplace("id", k.ID);
  o.emplace("ip_address", k.IPAddress);
  o.emplace("api_key", k.Key);
  o.emplace("owner", k.Owner);
  o.emplace("permissions", k.Permissions);
  return o;
}

// The id of the path; nothing, after a 400 "invalid_id", when unusable.
std::optional<int64_t> KeyID(const net::Request& r, net::ResponseWriter& w) {
  std::string_view rest = r.path;
  // For "/api/v1/api-access/42" this leaves "42". A path without the prefix is trimmed and parsed
  // whole, and "42/" keeps a slash and is refused below.
  if (rest.starts_with(kItemPrefix)) rest.remove_prefix(kItemPrefix.size());
  std::string id = base::Trim(rest);
  if (id.empty() || id.find('/') != std::string::npos) {
    WriteError(w, 400, "invalid_id", "API access id is required");
    return std::nullopt;
  }
  auto n = base::ParseInt(id);
  // On a failed parse the 400 is written here and the empty result goes back unchanged, so the
  // caller needs only one check.
  if (!n) WriteError(w, 400, "invalid_id", "API access id must be a number");
  return n;
}

}  // namespace

void ListAPIAccess(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  // The admin flag and username go to the service, which decides from them whose keys are listed.
  auto keys = apiaccess::List(db::Shared(), ctx.User->IsAdmin(), ctx.User->Username);
  if (!keys) return RespondDBError(w, &r, &ctx, "list API access keys", "Failed to load API access keys", keys.error());
  // No keys is a null list, as the web application expects.
  if (keys->empty()) return WriteJSON(w, 200, nullptr);
  boost::json::array a;
  for (const auto& k : *keys) a.push_back(KeyJSON(k));
  WriteJSON(w, 200, a);
}

void CreateAPIAccess(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto form = ParseForm(r, w, "Could not parse form body");
  if (!form) return;
  std::string owner = base::Trim(net::FirstValue(*form, "owner"));
  if (owner.empty()) owner = ctx.User->Username;
  std::string ip = base::Trim(net::FirstValue(*form, "ip"));
  std::string key = base::Trim(net::FirstValue(*form, "key"));
  // Permissions are neither trimmed nor required; only ip and key must be non-blank after
  // trimming, and a blank owner falls back to the caller.
  std::string permissions = net::FirstValue(*form, "permissions");
  if (ip.empty() || key.empty()) return WriteError(w, 400, "invalid_input", "Missing required fields");
  auto k = apiaccess::Create(owner, ip, key, permissions);
  if (!k) return WriteError(w, 500, "save_failed", "Failed to add API access: " + k.error().message());
  WriteJSON(w, 200, KeyJSON(*k));
}

void UpdateAPIAccess(net::Request& r, net::ResponseWriter& w, Context& /*ctx*/) {
  auto id = KeyID(r, w);
  if (!id) return;
  auto form = ParseForm(r, w, "Could not parse form body");
  if (!form) return;
  // The ip and permissions values go to the service untrimmed and unchecked, blanks included.
  auto st = apiaccess::Update(*id, net::FirstValue(*form, "ip"), net::FirstValue(*form, "permissions"));
  if (!st) return WriteError(w, 500, "save_failed", "Failed to update API access: " + st.error().message());
  boost::json::object o;
  o.emplace("status", "ok");
  WriteJSON(w, 200, o);
}

void DeleteAPIAccess(net::Request& r, net::ResponseWriter& w, Context& /*ctx*/) {
  auto id = KeyID(r, w);
  if (!id) return;
  auto st = apiaccess::Delete(*id);
  if (!st) {
    // Only a missing key maps to 404; any other failure is a 500 carrying the service's message,
    // and success is a bodiless 204.
    if (base::Is(st.error(), apiaccess::ErrNotFound)) return WriteError(w, 404, code::kNotFound, "Key not found");
    return WriteError(w, 500, "save_failed", "Failed to delete API access: " + st.error().message());
  }
  w.WriteHeader(204);
}

}  // namespace apiv1
