// The address pools: the lists with their address counts, one pool with its
// addresses (IPv4) or blocks (IPv6), and the changes of a pool's own row and
// of its IPv4 addresses; creating and deleting pools is actions.h. Plain
// statements on the shared handle, safe from any thread; the prober changes
// the same address rows meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "panel/db/db.h"
#include "panel/services/ippool/actions.h"
#include "pkg/base/error.h"

namespace ippool {

struct IPv4Pool {
  int64_t id = 0;
  std::string name, dns_resolvers, gateway_ip, netmask, servers;
  int64_t total = 0;      // address rows of the pool
  int64_t free = 0;       // rows neither assigned, excluded nor under test
  int64_t available = 0;  // the same as free
  int64_t percent = 0;    // share of the rows that are not free, rounded
};
constexpr auto Fields(std::type_identity<IPv4Pool>) {
  return std::tuple{db::F("id", &IPv4Pool::id),
                    db::F("name", &IPv4Pool::name),
                    db::F("dns_resolvers", &IPv4Pool::dns_resolvers),
                    db::F("gateway_ip", &IPv4Pool::gateway_ip),
                    db::F("netmask", &IPv4Pool::netmask),
                    db::F("servers", &IPv4Pool::servers),
                    db::F("total", &IPv4Pool::total),
                    db::F("free", &IPv4Pool::free),
                    db::F("available", &IPv4Pool::available, db::kNoColumn),
                    db::F("percent", &IPv4Pool::percent, db::kNoColumn)};
}

struct IPv6Pool {
  int64_t id = 0;
  std::string name, base;
  int cidr = 0;         // the pool's prefix length
  int assignments = 0;  // prefix length of one block handed to a VM
  std::string dns, servers;
};
constexpr auto Fields(std::type_identity<IPv6Pool>) {
  return std::tuple{db::F("id", &IPv6Pool::id),       db::F("name", &IPv6Pool::name),
                    db::F("base", &IPv6Pool::base),   db::F("cidr", &IPv6Pool::cidr),
                    db::F("assignments", &IPv6Pool::assignments), db::F("dns", &IPv6Pool::dns),
                    db::F("servers", &IPv6Pool::servers)};
}

// Ordered by name.
base::Result<std::vector<IPv4Pool>> ListIPv4(db::SharedHandle& db);
base::Result<std::vector<IPv6Pool>> ListIPv6(db::SharedHandle& db);

// One IPv4 address row.
struct IPv4Address {
  int64_t id = 0, pool = 0;
  std::string vm, ip, internal_ip, hostname, exclude_reason, route_status, route_node;
  int64_t route_checked_at = 0;
  std::string route_error;
};
constexpr auto Fields(std::type_identity<IPv4Address>) {
  return std::tuple{db::F("id", &IPv4Address::id),
                    db::F("pool", &IPv4Address::pool),
                    db::F("vm", &IPv4Address::vm),
                    db::F("ip", &IPv4Address::ip),
                    db::F("internal_ip", &IPv4Address::internal_ip),
                    db::F("hostname", &IPv4Address::hostname),
                    db::F("exclude_reason", &IPv4Address::exclude_reason),
                    db::F("route_status", &IPv4Address::route_status),
                    db::F("route_node", &IPv4Address::route_node),
                    db::F("route_checked_at", &IPv4Address::route_checked_at),
                    db::F("route_error", &IPv4Address::route_error)};
}

// One IPv6 block handed to a VM.
struct IPv6Block {
  int64_t id = 0, pool = 0;
  std::string ip, cidr;
  int64_t multiplier = 0;
  std::string vm;
};
constexpr auto Fields(std::type_identity<IPv6Block>) {
  return std::tuple{db::F("id", &IPv6Block::id),
                    db::F("pool", &IPv6Block::pool),
                    db::F("ip", &IPv6Block::ip),
                    db::F("cidr", &IPv6Block::cidr),
                    db::F("multiplier", &IPv6Block::multiplier),
                    db::F("vm", &IPv6Block::vm)};
}

// The pool's own row (its counts left at 0); ErrPoolNotFound.
base::Result<IPv4Pool> GetIPv4(int64_t id);
base::Result<IPv6Pool> GetIPv6(int64_t id);
// Ordered by address text / by id.
base::Result<std::vector<IPv4Address>> IPv4Addresses(int64_t pool);
base::Result<std::vector<IPv6Block>> IPv6Blocks(int64_t pool);
// ErrPoolNotFound.
base::Result<std::string> IPv4Netmask(int64_t pool);

// The pool's columns set to the values, in one statement. Column names are
// the caller's fixed choices, never input. ErrPoolNotFound when no row
// changed.
enum class Family { kIPv4, kIPv6 };
base::Status UpdatePool(Family family, int64_t id, const std::vector<std::pair<std::string, std::string>>& set);

// Whether the address is known in any pool.
base::Result<bool> IPv4AddressExists(const std::string& ip);
// A new free address row; false when the insert failed (a concurrent add of
// the same address included).
bool AddIPv4Address(int64_t pool, const std::string& ip, const std::string& route_status);
// The VM holding the pool's address: empty when it is free or not in the pool.
base::Result<std::string> IPv4AddressHolder(int64_t pool, const std::string& ip);
base::Status DeleteIPv4Address(int64_t pool, const std::string& ip);

}  // namespace ippool
