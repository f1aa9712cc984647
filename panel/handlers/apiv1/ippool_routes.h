// The address pool routes, for administrators only: the IPv4 and IPv6 pool
// lists with their usage, the pool actions (add and delete by form), and
// each pool's detail with its addresses (IPv4, route status included) or
// blocks (IPv6), its changes, and adding and removing IPv4 addresses.
// Safe from any request thread; the prober changes the same rows meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "panel/handlers/apiv1/context.h"
#include "pkg/base/error.h"

namespace apiv1 {

void IPv4Pools(net::Request& r, net::ResponseWriter& w, Context& ctx);
void IPv6Pools(net::Request& r, net::ResponseWriter& w, Context& ctx);
// POST /api/v1/ip-pools/{ipv4-add,ipv6-add,ipv4-delete,ipv6-delete}
void HandleIPPoolAction(net::Request& r, net::ResponseWriter& w, Context& ctx);
void WriteIPPoolActionError(net::ResponseWriter& w, const base::Error& err);

// /api/v1/ip-pools/ipv4/{id}[/ips[/{ip}]]: the route table takes the method and
// the administrator check; the handlers read "id" and "ip" from the path parameters.
void GetIPv4Pool(net::Request& r, net::ResponseWriter& w, Context& ctx);
void UpdateIPv4Pool(net::Request& r, net::ResponseWriter& w, Context& ctx);
void AddIPv4PoolIPs(net::Request& r, net::ResponseWriter& w, Context& ctx);
void DeleteIPv4PoolIP(net::Request& r, net::ResponseWriter& w, Context& ctx);

// /api/v1/ip-pools/ipv6/{id}
void GetIPv6Pool(net::Request& r, net::ResponseWriter& w, Context& ctx);
void UpdateIPv6Pool(net::Request& r, net::ResponseWriter& w, Context& ctx);

// The integer in a path segment; none after a 400 "invalid_id" answer
// naming the parameter.
std::optional<int64_t> PathIDParam(net::ResponseWriter& w, std::string_view segment, std::string_view name);

}  // namespace apiv1
