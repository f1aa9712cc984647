#include "panel/handlers/apiv1/ippool_routes.h"

#include <boost/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/envelope.h"
#include "panel/models/json.h"
#include "panel/services/iphealth/iphealth.h"
#include "panel/services/ippool/ippool.h"
#include "panel/services/ippoolops/ippoolops.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

constexpr std::string_view kPoolsPrefix = "/api/v1/ip-pools/";
constexpr std::string_view kIPv4Prefix = "/api/v1/ip-pools/ipv4/";
constexpr std::string_view kIPv6Prefix = "/api/v1/ip-pools/ipv6/";

void MethodNotAllowed(net::ResponseWriter& w) { WriteError(w, 405, code::kMethodNotAllowed, "Method not allowed"); }
void RouteNotFound(net::ResponseWriter& w) { WriteError(w, 404, code::kNotFound, "API route not found"); }
void PoolNotFound(net::ResponseWriter& w) { WriteError(w, 404, code::kNotFound, "Pool not found"); }

bool Method(const net::Request& r, net::ResponseWriter& w, std::string_view method) {
  if (r.method == method) return true;
  MethodNotAllowed(w);
  return false;
}

std::vector<std::string> Segments(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return base::Split(path, "/");
}

// A list as the web application expects it: null when there is nothing.
template <class T>
void WriteList(net::ResponseWriter& w, const std::vector<T>& rows) {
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

// One UPDATE of the given columns (fixed names, never the caller's) on the
// row of id; 404 when no row changed.
void UpdatePool(net::Request& r, net::ResponseWriter& w, Context& ctx, std::string_view table, int64_t id,
                const std::vector<std::pair<std::string, std::string>>& set, std::string_view op) {
  std::string sql = fmt::format("UPDATE {} SET ", table);
  db::Args args;
  for (size_t i = 0; i < set.size(); i++) {
    sql += fmt::format("{}{} = ?", i ? ", " : "", set[i].first);
    args.emplace_back(set[i].second);
  }
  sql += " WHERE id = ?";
  args.emplace_back(id);
  auto res = db::Shared().ExecArgs(sql, std::move(args));
  if (!res) return RespondDBError(w, &r, &ctx, op, "Failed to update pool", res.error());
  if (res->rows_affected == 0) return PoolNotFound(w);
  WriteJSON(w, 200, boost::json::object{{"status", "ok"}});
}

// The pool's netmask; none after the answer (404 or a database error).
std::optional<std::string> PoolNetmask(net::Request& r, net::ResponseWriter& w, Context& ctx, int64_t id,
                                       std::string_view op) {
  auto mask = db::Get<std::string>("SELECT netmask FROM ippools WHERE id = ?", id);
  if (mask) return *mask;
  if (base::Is(mask.error(), db::ErrNoRows))
    PoolNotFound(w);
  else
    RespondDBError(w, &r, &ctx, op, "Failed to check pool", mask.error());
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> pathIDParam(net::ResponseWriter& w, std::string_view path, std::string_view prefix,
                                   std::string_view name) {
  std::string seg = base::Trim(pathParamAfter(path, prefix));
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
  if (!Method(r, w, "GET") || !requireAdmin(w, ctx)) return;
  auto pools = ippool::ListIPv4(db::Shared());
  if (!pools) return RespondDBError(w, &r, &ctx, "list IPv4 pools", "Failed to list IPv4 pools", pools.error());
  WriteList(w, *pools);
}

void IPv6Pools(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "GET") || !requireAdmin(w, ctx)) return;
  auto pools = ippool::ListIPv6(db::Shared());
  if (!pools) return RespondDBError(w, &r, &ctx, "list IPv6 pools", "Failed to list IPv6 pools", pools.error());
  WriteList(w, *pools);
}

// ---- actions --------------------------------------------------------------------

void writeIPPoolActionError(net::ResponseWriter& w, const base::Error& err) {
  using namespace ippoolops;
  for (const base::Sentinel* s : {&ErrPoolNameRequired, &ErrMissingFields, &ErrMissingPoolID, &ErrBadCIDR,
                                  &ErrBadAssignmentSize})
    if (base::Is(err, *s)) return WriteError(w, 400, "invalid_input", err.message());
  if (base::Is(err, ErrPoolExists)) return WriteError(w, 409, "pool_exists", err.message());
  if (base::Is(err, ErrPoolNotFound)) return WriteError(w, 404, "pool_not_found", err.message());
  if (base::Is(err, ErrPoolHasAssignments)) return WriteError(w, 409, "pool_has_assignments", err.message());
  WriteError(w, 500, "ippool_action_failed", err.message());
}

void HandleIPPoolAction(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "POST") || !requireAdmin(w, ctx)) return;
  std::string_view action = r.path;
  if (action.starts_with(kPoolsPrefix)) action.remove_prefix(kPoolsPrefix.size());
  if (action.empty() || action.find('/') != std::string_view::npos) return RouteNotFound(w);
  auto form = r.Form();
  if (!form) return WriteError(w, 400, code::kInvalidForm, "Failed to parse form");
  auto value = [&](std::string_view k) { return net::FirstValue(*form, k); };

  auto created = [&](const base::Result<int64_t>& id) {
    if (!id) return writeIPPoolActionError(w, id.error());
    WriteJSON(w, 200, boost::json::object{{"status", "ok"}, {"id", *id}});
  };
  auto done = [&](const base::Status& st) {
    if (!st) return writeIPPoolActionError(w, st.error());
    WriteJSON(w, 200, boost::json::object{{"status", "ok"}});
  };
  if (action == "ipv4-add") return created(ippoolops::IPv4Add(value("name")));
  if (action == "ipv6-add") {
    auto f = ippoolops::ParseIPv6PoolForm(value("base"), value("cidr"), value("assignments"), value("servers"));
    return created(ippoolops::IPv6Add(f.base, f.cidr, f.assignments, f.servers));
  }
  if (action == "ipv4-delete") return done(ippoolops::IPv4Delete(value("name")));
  if (action == "ipv6-delete") return done(ippoolops::IPv6Delete(base::ParseInt(value("id")).value_or(0)));
  WriteError(w, 404, code::kNotFound, "Unknown IP pool action");
}

// ---- IPv4 pool detail ---------------------------------------------------------------

void HandleIPv4PoolDetailRoute(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto seg = Segments(r.path, kIPv4Prefix);
  if (seg.size() == 1) {
    if (r.method == "GET") return GetIPv4Pool(r, w, ctx);
    if (r.method == "PATCH") return UpdateIPv4Pool(r, w, ctx);
    return MethodNotAllowed(w);
  }
  if (seg.size() == 2 && seg[1] == "ips") return r.method == "POST" ? AddIPv4PoolIPs(r, w, ctx) : MethodNotAllowed(w);
  if (seg.size() == 3 && seg[1] == "ips")
    return r.method == "DELETE" ? DeleteIPv4PoolIP(r, w, ctx) : MethodNotAllowed(w);
  RouteNotFound(w);
}

void GetIPv4Pool(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!requireAdmin(w, ctx)) return;
  auto id = pathIDParam(w, r.path, kIPv4Prefix, "id");
  if (!id) return;
  auto pool = db::Query("SELECT id, name, dns_resolvers, gateway_ip, netmask, servers FROM ippools WHERE id = ?", *id);
  if (!pool) return RespondDBError(w, &r, &ctx, "load IPv4 pool", "Failed to load pool", pool.error());
  if (pool->rows.empty()) return PoolNotFound(w);
  boost::json::object p;
  std::string netmask;
  {
    const auto& row = pool->rows[0];
    int64_t pid = 0;
    std::string texts[5];
    base::Status st = db::ConvertCell(row[0], pid);
    for (int i = 0; i < 5 && st; i++) st = db::ConvertCell(row[i + 1], texts[i]);
    if (!st) return RespondDBError(w, &r, &ctx, "load IPv4 pool", "Failed to load pool", st.error());
    p["id"] = pid;
    p["name"] = texts[0];
    const char* omit_empty[] = {"dns_resolvers", "gateway_ip", "netmask", "servers"};
    for (int i = 0; i < 4; i++)
      if (!texts[i + 1].empty()) p[omit_empty[i]] = texts[i + 1];
    netmask = texts[3];
  }

  auto rows = db::Query(
      "SELECT id, pool, vm, ip, internal_ip, hostname, exclude_reason, route_status, route_node, route_checked_at, "
      "route_error FROM ip_addresses WHERE pool = ? ORDER BY ip",
      *id);
  if (!rows) return RespondDBError(w, &r, &ctx, "load IPv4 pool IPs", "Failed to load pool IPs", rows.error());
  boost::json::array ips;
  for (const auto& row : rows->rows) {
    int64_t ip_id = 0, ip_pool = 0, checked = 0;
    std::string vm, ip, internal, hostname, exclude, status, node, error;
    base::Status st = db::ConvertCell(row[0], ip_id);
    if (st) st = db::ConvertCell(row[1], ip_pool);
    std::string* texts[] = {&vm, &ip, &internal, &hostname, &exclude, &status, &node};
    for (int i = 0; i < 7 && st; i++) st = db::ConvertCell(row[i + 2], *texts[i]);
    if (st) st = db::ConvertCell(row[9], checked);
    if (st) st = db::ConvertCell(row[10], error);
    if (!st) return RespondDBError(w, &r, &ctx, "scan IPv4 pool IP row", "Failed to scan IP row", st.error());
    // Shown, not stored: the prober writes "exempt" when it meets the row.
    if (status == "unknown" && !iphealth::PublicTestEligible(ip, netmask)) status = "exempt";
    ips.push_back(boost::json::object{{"id", ip_id},
                                      {"pool", ip_pool},
                                      {"vm", vm},
                                      {"ip_address", ip},
                                      {"internal_ip", internal},
                                      {"hostname", hostname},
                                      {"exclude_reason", exclude},
                                      {"route_status", status},
                                      {"route_node", node},
                                      {"route_checked_at", checked},
                                      {"route_error", error}});
  }
  WriteJSON(w, 200, boost::json::object{{"pool", std::move(p)}, {"ips", std::move(ips)}});
}

void UpdateIPv4Pool(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!requireAdmin(w, ctx)) return;
  auto id = pathIDParam(w, r.path, kIPv4Prefix, "id");
  if (!id) return;
  auto set = UpdateBody(r, w, {{"name", "name"}, {"gateway", "gateway_ip"}, {"netmask", "netmask"}, {"servers", "servers"}});
  if (!set) return;
  UpdatePool(r, w, ctx, "ippools", *id, *set, "update IPv4 pool");
}

void AddIPv4PoolIPs(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!requireAdmin(w, ctx)) return;
  auto id = pathIDParam(w, r.path, kIPv4Prefix, "id");
  if (!id) return;
  auto body = r.Body();
  boost::system::error_code ec;
  boost::json::value v;
  if (body) v = boost::json::parse(*body, ec);
  const boost::json::value* ips = !ec && v.is_object() ? v.get_object().if_contains("ips") : nullptr;
  if (!body || ec || !(v.is_object() || v.is_null()) || (ips && !ips->is_string() && !ips->is_null()))
    return WriteError(w, 400, "invalid_body", "Invalid JSON body");
  std::string list = ips && ips->is_string() ? std::string(ips->get_string()) : "";
  if (base::Trim(list).empty()) return WriteError(w, 400, "invalid_ips", "IP list is required");

  auto netmask = PoolNetmask(r, w, ctx, *id, "check IPv4 pool exists (add IPs)");
  if (!netmask) return;

  int64_t added = 0;
  for (const auto& raw : base::Split(base::ReplaceAll(list, "\n", ","), ",")) {
    std::string ip = base::Trim(raw);
    if (ip.empty() || !iphealth::Assignable(ip, *netmask)) continue;
    auto n = db::Get<int64_t>("SELECT COUNT(*) FROM ip_addresses WHERE ip = ?", ip);
    if (!n) return RespondDBError(w, &r, &ctx, "check IP exists (add)", "Failed to check IP", n.error());
    if (*n > 0) continue;
    auto ins = db::Exec(
        "INSERT INTO ip_addresses (pool, ip, vm, internal_ip, hostname, exclude_reason, route_status) "
        "VALUES (?, ?, '', '', '', '', ?)",
        *id, ip, iphealth::PublicTestEligible(ip, *netmask) ? "unknown" : "exempt");
    if (ins) added++;
  }
  WriteJSON(w, 201, boost::json::object{{"added", added}});
}

void DeleteIPv4PoolIP(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!requireAdmin(w, ctx)) return;
  auto id = pathIDParam(w, r.path, kIPv4Prefix, "id");
  if (!id) return;
  auto seg = Segments(r.path, kIPv4Prefix);
  if (seg.size() < 3 || seg[1] != "ips" || base::Trim(seg[2]).empty())
    return WriteError(w, 400, "missing_ip", "IP address is required");
  const std::string& ip = seg[2];
  if (!PoolNetmask(r, w, ctx, *id, "check IPv4 pool exists (delete IP)")) return;

  auto vm = db::Get<std::string>("SELECT vm FROM ip_addresses WHERE pool = ? AND ip = ?", *id, ip);
  if (!vm && !base::Is(vm.error(), db::ErrNoRows))
    return RespondDBError(w, &r, &ctx, "check IP exists (delete)", "Failed to check IP", vm.error());
  if (vm && !vm->empty()) return WriteError(w, 400, "in_use", "IP address is in use by " + *vm);
  if (auto d = db::Exec("DELETE FROM ip_addresses WHERE pool = ? AND ip = ?", *id, ip); !d)
    return RespondDBError(w, &r, &ctx, "delete IPv4 pool IP", "Failed to delete IP", d.error());
  WriteJSON(w, 200, boost::json::object{{"status", "ok"}});
}

// ---- IPv6 pool detail -------------------------------------------------------------------

void HandleIPv6PoolDetailRoute(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (Segments(r.path, kIPv6Prefix).size() != 1) return RouteNotFound(w);
  if (r.method == "GET") return GetIPv6Pool(r, w, ctx);
  if (r.method == "PATCH") return UpdateIPv6Pool(r, w, ctx);
  MethodNotAllowed(w);
}

void GetIPv6Pool(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!requireAdmin(w, ctx)) return;
  auto id = pathIDParam(w, r.path, kIPv6Prefix, "id");
  if (!id) return;
  auto pool = db::Get<ippool::IPv6Pool>(
      "SELECT id, name, base, cidr, assignments, dns, servers FROM ipv6_pools WHERE id = ?", *id);
  if (!pool && base::Is(pool.error(), db::ErrNoRows)) return PoolNotFound(w);
  if (!pool) return RespondDBError(w, &r, &ctx, "load IPv6 pool", "Failed to load pool", pool.error());

  auto rows = db::Query("SELECT id, pool, ip, cidr, multiplier, vm FROM ipv6 WHERE pool = ? ORDER BY id", *id);
  if (!rows)
    return RespondDBError(w, &r, &ctx, "load IPv6 assignments", "Failed to load assignments", rows.error());
  boost::json::array blocks;
  for (const auto& row : rows->rows) {
    int64_t bid = 0, bpool = 0, multiplier = 0;
    std::string ip, cidr, vm;
    base::Status st = db::ConvertCell(row[0], bid);
    if (st) st = db::ConvertCell(row[1], bpool);
    if (st) st = db::ConvertCell(row[2], ip);
    if (st) st = db::ConvertCell(row[3], cidr);
    if (st) st = db::ConvertCell(row[4], multiplier);
    if (st) st = db::ConvertCell(row[5], vm);
    if (!st)
      return RespondDBError(w, &r, &ctx, "scan IPv6 assignment row", "Failed to scan assignment", st.error());
    blocks.push_back(boost::json::object{
        {"id", bid}, {"pool", bpool}, {"ip", ip}, {"cidr", cidr}, {"multiplier", multiplier}, {"vm", vm}});
  }
  WriteJSON(w, 200, boost::json::object{{"pool", models::ToJSON(*pool)}, {"assignments", std::move(blocks)}});
}

void UpdateIPv6Pool(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!requireAdmin(w, ctx)) return;
  auto id = pathIDParam(w, r.path, kIPv6Prefix, "id");
  if (!id) return;
  auto set = UpdateBody(r, w, {{"name", "name"}, {"servers", "servers"}});
  if (!set) return;
  UpdatePool(r, w, ctx, "ipv6_pools", *id, *set, "update IPv6 pool");
}

}  // namespace apiv1
