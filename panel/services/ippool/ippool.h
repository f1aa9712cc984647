// The address pools as the pool list shows them: every IPv4 pool with its
// address counts, every IPv6 pool. Read-only; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "panel/db/db.h"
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

}  // namespace ippool
