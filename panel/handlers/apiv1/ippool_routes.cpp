/*
 * Serves the IP pool routes: lists, form-driven add and delete actions, and the per-pool detail,
 * update and address routes. Handlers read the id with PathIDParam, call the ippool service, and
 * map ErrPoolNotFound to a 404 before handing any other failure to RespondDBError. Updates go
 * through UpdateBody, which turns JSON keys into column names, and then through UpdatePool. The
 * address routes fetch the pool's netmask first, so a missing pool gets a 404 before anything
 * changes.
 */
#include "panel/handlers/apiv1/ippool_routes.h"

#include <boost/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/models/json.h"
#include "panel/services/ippool/actions.h"
#include "panel/services/ippool/ippool.h"
#include "panel/services/node/iphealth/iphealth.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

constexpr std::string_view kIPPoolsPrefix = "/api/v1/ip-pools/";

// Answers a missing pool with a fixed message, in place of the error's own text.
void PoolNotFound(net::ResponseWriter& w) { WriteError(w, 404, code::kNotFound, "Pool not found"); }

// A list as the web application expects it: null when there is nothing.
template <class T>
void WriteList(net::ResponseWriter& w, const std::vector<T>& rows) {
  // With three rows, count and total are both 3. With none, data is null and meta is
  // {"count":0,"total":0}.
  boost::json::value data = nullptr;
  if (!rows.empty()) data = models::ToJSON(rows);
  int64_t n = static_cast<int64_t>(rows.size());
  WriteJSON(w, 200, data, Meta{n, n});
}

// The update keys of a JSON body: absent or null keys are left out, a
// present text (empty included) is kept. None (after a 400) when the body is
// not an object of texts.
std::optional<std::vector<std::pair<std::string, std::string>>> UpdateBody(
    net::Request& r, net::ResponseWriter& w, const std::vector<std::pair<std::string_view, std::string_view>>& keys) {
  // Each key pair maps a body key to a column, for example "gateway" to "gateway_ip". A JSON null
  // body parses without error but yields no keys, so it ends in the "At least one field" 400.
  auto body = r.Body();
  boost::system::error_code ec;
  boost::json::value v;
  if (body) v = boost::json::parse(*body, ec);
  if (!body || ec || !(v.is_object() || v.is_null())) {
    WriteError(w, 400, "invalid_body", "Invalid JSON body");
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> set;
  if (v.is_object()) {
    for (const auto& [key, column] : keys) {
      auto* x = v.get_object().if_contains(key);
      if (!x || x->is_null()) continue;
      // A single non-text value, such as a number, rejects the whole body, even when other keys
      // are valid.
      if (!x->is_string()) {
        WriteError(w, 400, "invalid_body", "Invalid JSON body");
        return std::nullopt;
      }
      set.emplace_back(column, std::string(x->get_string()));
    }
  }
  if (set.empty()) {
    WriteError(w, 400, "invalid_body", "At least one field is required");
    return std::nullopt;
  }
  return set;
}

// The pool's columns set from the body; 404 when the pool is gone.
void UpdatePool(net::Request& r, net::ResponseWriter& w, Context& ctx, ippool::Family family, int64_t id,
                const std::vector<std::pair<std::string, std::string>>& set, std::string_view op) {
  auto st = ippool::UpdatePool(family, id, set);
  // ErrPoolNotFound is checked first so it gets the fixed "Pool not found" answer rather than the
  // kind-based one RespondDBError would give.
  if (!st && base::Is(st.error(), ippool::ErrPoolNotFound)) return PoolNotFound(w);
  if (!st) return RespondDBError(w, &r, &ctx, op, "Failed to update pool", st.error());
  WriteJSON(w, 200, boost::json::object{{"status", "ok"}});
}

// The pool's netmask; none after the answer (404 or a database error).
std::optional<std::string> PoolNetmask(net::Request& r, net::ResponseWriter& w, Context& ctx, int64_t id,
                                       std::string_view op) {
  // The netmask also proves the pool exists, and the address routes use it to decide which
  // addresses are assignable.
  auto mask = ippool::IPv4Netmask(id);
  if (mask) return *mask;
  if (base::Is(mask.error(), ippool::ErrPoolNotFound))
    PoolNotFound(w);
  else
    RespondDBError(w, &r, &ctx, op, "Failed to check pool", mask.error());
  return std::nullopt;
}

}  // namespace

// The segment is trimmed before parsing. An empty segment gives "<name> is required", and text
// that fails base::ParseInt gives "<name> must be an integer", both as 400 "invalid_id".
std::optional<int64_t> PathIDParam(net::ResponseWriter& w, std::string_view segment, std::string_view name) {
  std::string seg = base::Trim(segment);
  if (seg.empty()) {
    WriteError(w, 400, "invalid_id", fmt::format("{} is required", name));
    return std::nullopt;
  }
  auto id = base::ParseInt(seg);
  if (!id) {
    WriteError(w, 400, "invalid_id", fmt::format("{} must be an integer", name));
    return std::nullopt;
  }
  return id;
}

// ---- lists --------------------------------------------------------------------

void IPv4Pools(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto pools = ippool::ListIPv4(db::Shared());
  if (!pools) return RespondDBError(w, &r, &ctx, "list IPv4 pools", "Failed to list IPv4 pools", pools.error());
  WriteList(w, *pools);
}

void IPv6Pools(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto pools = ippool::ListIPv6(db::Shared());
  if (!pools) return RespondDBError(w, &r, &ctx, "list IPv6 pools", "Failed to list IPv6 pools", pools.error());
  WriteList(w, *pools);
}

// ---- actions --------------------------------------------------------------------

void WriteIPPoolActionError(net::ResponseWriter& w, const base::Error& err) {
  using namespace ippool;
  // Missing or malformed input gives 400 "invalid_input" with the error's own text. Conflicts and
  // a missing pool get their own codes, and anything else gives 500.
  for (const base::Sentinel* s :
       {&ErrPoolNameRequired, &ErrMissingFields, &ErrMissingPoolID, &ErrBadCIDR, &ErrBadAssignmentSize})
    if (base::Is(err, *s)) return WriteError(w, 400, "invalid_input", err.message());
  if (base::Is(err, ErrPoolExists)) return WriteError(w, 409, "pool_exists", err.message());
  if (base::Is(err, ErrPoolNotFound)) return WriteError(w, 404, "pool_not_found", err.message());
  if (base::Is(err, ErrPoolHasAssignments)) return WriteError(w, 409, "pool_has_assignments", err.message());
  WriteError(w, 500, "ippool_action_failed", err.message());
}

// The action is the single segment after "/api/v1/ip-pools/". An empty segment or one with a
// further '/' gets the route-not-found answer before the form is read.
void HandleIPPoolAction(net::Request& r, net::ResponseWriter& w, Context& /*ctx*/) {
  std::string_view action = r.path;
  if (action.starts_with(kIPPoolsPrefix)) action.remove_prefix(kIPPoolsPrefix.size());
  if (action.empty() || action.find('/') != std::string_view::npos) return RouteNotFound(w);
  auto form = ParseForm(r, w);
  if (!form) return;
  // Only the first value of each form key is used.
  auto value = [&](std::string_view k) { return net::FirstValue(*form, k); };

  auto created = [&](const base::Result<int64_t>& id) {
    if (!id) return WriteIPPoolActionError(w, id.error());
    WriteJSON(w, 200, boost::json::object{{"status", "ok"}, {"id", *id}});
  };
  auto done = [&](const base::Status& st) {
    if (!st) return WriteIPPoolActionError(w, st.error());
    WriteJSON(w, 200, boost::json::object{{"status", "ok"}});
  };
  if (action == "ipv4-add") return created(ippool::IPv4Add(value("name")));
  if (action == "ipv6-add") {
    auto f = ippool::ParseIPv6PoolForm(value("base"), value("cidr"), value("assignments"), value("servers"));
    return created(ippool::IPv6Add(f.base, f.cidr, f.assignments, f.servers));
  }
  if (action == "ipv4-delete") return done(ippool::IPv4Delete(value("name")));
  // A missing or non-integer id is passed on as 0.
  if (action == "ipv6-delete") return done(ippool::IPv6Delete(base::ParseInt(value("id")).value_or(0)));
  // An action name that none of the branches above matches gets 404 with its own message.
  WriteError(w, 404, code::kNotFound, "Unknown IP pool action");
}

// ---- IPv4 pool detail ---------------------------------------------------------------

void GetIPv4Pool(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto id = PathIDParam(w, ctx.PathParam("id"), "id");
  if (!id) return;
  auto pool = ippool::GetIPv4(*id);
  if (!pool && base::Is(pool.error(), ippool::ErrPoolNotFound)) return PoolNotFound(w);
  if (!pool) return RespondDBError(w, &r, &ctx, "load IPv4 pool", "Failed to load pool", pool.error());
  boost::json::object p;
  p["id"] = pool->id;
  p["name"] = pool->name;
  // id and name are always present; these four texts are left out when empty.
  for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"dns_resolvers", pool->dns_resolvers},
                                   {"gateway_ip", pool->gateway_ip},
                                   {"netmask", pool->netmask},
                                   {"servers", pool->servers}})
    if (!value.empty()) p[key] = value;

  auto rows = ippool::IPv4Addresses(*id);
  if (!rows) return RespondDBError(w, &r, &ctx, "load IPv4 pool IPs", "Failed to load pool IPs", rows.error());
  boost::json::array ips;
  for (const auto& a : *rows) {
    std::string status = a.route_status;
    // Shown, not stored: the prober writes "exempt" when it meets the row.
    if (status == "unknown" && !iphealth::PublicTestEligible(a.ip, pool->netmask)) status = "exempt";
    ips.push_back(boost::json::object{{"id", a.id},
                                      {"pool", a.pool},
                                      {"vm", a.vm},
                                      {"ip_address", a.ip},
                                      {"internal_ip", a.internal_ip},
                                      {"hostname", a.hostname},
                                      {"exclude_reason", a.exclude_reason},
                                      {"route_status", status},
                                      {"route_node", a.route_node},
                                      {"route_checked_at", a.route_checked_at},
                                      {"route_error", a.route_error}});
  }
  WriteJSON(w, 200, boost::json::object{{"pool", std::move(p)}, {"ips", std::move(ips)}});
}

void UpdateIPv4Pool(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto id = PathIDParam(w, ctx.PathParam("id"), "id");
  if (!id) return;
  // The body keys "gateway" and "netmask" map to differently named columns.
  auto set = UpdateBody(r, w, {{"name", "name"}, {"gateway", "gateway_ip"}, {"netmask", "netmask"}, {"servers", "servers"}});
  if (!set) return;
  UpdatePool(r, w, ctx, ippool::Family::kIPv4, *id, *set, "update IPv4 pool");
}

void AddIPv4PoolIPs(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto id = PathIDParam(w, ctx.PathParam("id"), "id");
  if (!id) return;
  auto body = r.Body();
  boost::system::error_code ec;
  boost::json::value v;
  if (body) v = boost::json::parse(*body, ec);
  // "ips" is looked up only when the body parsed into an object; otherwise it stays null.
  const boost::json::value* ips = !ec && v.is_object() ? v.get_object().if_contains("ips") : nullptr;
  // The body is rejected when it is missing, does not parse, is neither an object nor null, or has
  // an "ips" that is neither text nor null.
  if (!body || ec || !(v.is_object() || v.is_null()) || (ips && !ips->is_string() && !ips->is_null()))
    return WriteError(w, 400, "invalid_body", "Invalid JSON body");
  std::string list = ips && ips->is_string() ? std::string(ips->get_string()) : "";
  // A list of only whitespace counts as empty.
  if (base::Trim(list).empty()) return WriteError(w, 400, "invalid_ips", "IP list is required");

  // The pool is checked before any insert, so a missing pool answers 404 and adds nothing.
  auto netmask = PoolNetmask(r, w, ctx, *id, "check IPv4 pool exists (add IPs)");
  if (!netmask) return;

  int64_t added = 0;
  for (const auto& raw : base::Split(base::ReplaceAll(list, "\n", ","), ",")) {
    std::string ip = base::Trim(raw);
    // Empty entries, and addresses that iphealth::Assignable refuses for this netmask, are skipped
    // without an error.
    if (ip.empty() || !iphealth::Assignable(ip, *netmask)) continue;
    // Existence is looked up by address alone, without the pool id; a known address is skipped.
    auto known = ippool::IPv4AddressExists(ip);
    if (!known) return RespondDBError(w, &r, &ctx, "check IP exists (add)", "Failed to check IP", known.error());
    if (*known) continue;
    // Only inserts that report success are counted, and the answer is 201 even when nothing was
    // added. An address that cannot be publicly tested is stored as "exempt".
    if (ippool::AddIPv4Address(*id, ip, iphealth::PublicTestEligible(ip, *netmask) ? "unknown" : "exempt")) added++;
  }
  WriteJSON(w, 201, boost::json::object{{"added", added}});
}

void DeleteIPv4PoolIP(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto id = PathIDParam(w, ctx.PathParam("id"), "id");
  if (!id) return;
  const std::string ip(ctx.PathParam("ip"));
  if (base::Trim(ip).empty()) return WriteError(w, 400, "missing_ip", "IP address is required");
  // The pool check comes before the holder lookup, so a missing pool answers 404.
  if (!PoolNetmask(r, w, ctx, *id, "check IPv4 pool exists (delete IP)")) return;

  auto vm = ippool::IPv4AddressHolder(*id, ip);
  if (!vm) return RespondDBError(w, &r, &ctx, "check IP exists (delete)", "Failed to check IP", vm.error());
  // An address held by a VM is refused, and the message names the holder.
  if (!vm->empty()) return WriteError(w, 400, "in_use", "IP address is in use by " + *vm);
  if (auto d = ippool::DeleteIPv4Address(*id, ip); !d)
    return RespondDBError(w, &r, &ctx, "delete IPv4 pool IP", "Failed to delete IP", d.error());
  WriteJSON(w, 200, boost::json::object{{"status", "ok"}});
}

// ---- IPv6 pool detail -------------------------------------------------------------------

void GetIPv6Pool(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto id = PathIDParam(w, ctx.PathParam("id"), "id");
  if (!id) return;
  auto pool = ippool::GetIPv6(*id);
  if (!pool && base::Is(pool.error(), ippool::ErrPoolNotFound)) return PoolNotFound(w);
  if (!pool) return RespondDBError(w, &r, &ctx, "load IPv6 pool", "Failed to load pool", pool.error());

  auto rows = ippool::IPv6Blocks(*id);
  if (!rows) return RespondDBError(w, &r, &ctx, "load IPv6 assignments", "Failed to load assignments", rows.error());
  boost::json::array blocks;
  for (const auto& b : *rows)
    blocks.push_back(boost::json::object{
        {"id", b.id}, {"pool", b.pool}, {"ip", b.ip}, {"cidr", b.cidr}, {"multiplier", b.multiplier}, {"vm", b.vm}});
  // Unlike the IPv4 detail, the pool itself is encoded whole by models::ToJSON.
  WriteJSON(w, 200, boost::json::object{{"pool", models::ToJSON(*pool)}, {"assignments", std::move(blocks)}});
}

void UpdateIPv6Pool(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto id = PathIDParam(w, ctx.PathParam("id"), "id");
  if (!id) return;
  // Only name and servers can be updated on an IPv6 pool.
  auto set = UpdateBody(r, w, {{"name", "name"}, {"servers", "servers"}});
  if (!set) return;
  UpdatePool(r, w, ctx, ippool::Family::kIPv6, *id, *set, "update IPv6 pool");
}

}  // namespace apiv1
