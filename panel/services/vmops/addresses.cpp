// Addresses of a VM: IPv4 addresses from the pools with their host routes
// on the node, the primary address, and IPv6 blocks.
#include <arpa/inet.h>
#include <fmt/format.h>

#include "panel/db/db.h"
#include "panel/services/node/iphealth/iphealth.h"
#include "panel/services/node_command.h"
#include "panel/services/vmops/internal.h"
#include "panel/services/vmscript/builder.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace vmops {
namespace {

using base::ShellQuoteIfNeeded;

// The VM's tap device, named as the start script names it.
std::string Tap(const std::string& vm) { return "tap." + vmscript::SanitizeIdentifier(vm); }

// Writes the VM's comma-separated IPv4 list to its row. With an empty context the database error
// is wrapped by DbError, otherwise by WrapDB under that context, so callers choose how the failure
// reads.
base::Status StoreList(const std::string& vm, const std::string& list, std::string_view context) {
  if (auto r = db::Exec("UPDATE vm SET ip_addresses = ? WHERE username = ?", list, vm); !r)
    return base::Fail(context.empty() ? DbError(r.error()) : WrapDB(context, r.error()));
  return {};
}

// The block of index n of a pool: base + n blocks of the assigned length.
std::optional<std::string> Block(const std::string& base, int assignments, uint64_t n) {
  // Fails on a prefix length outside 1..128 or on a base that is not IPv6 text.
  in6_addr a{};
  if (assignments < 1 || assignments > 128 || inet_pton(AF_INET6, base.c_str(), &a) != 1) return std::nullopt;
  // Add n << (128 - assignments), byte by byte from the right.
  int shift = 128 - assignments;
  // The lowest byte touched is the one holding bit shift, and n is pre-shifted by the remaining
  // bits. Assignments 64 gives shift 64, byte 7 and add n, so n 1 on 2001:db8:1:: yields
  // 2001:db8:1:1::. Assignments 60 with n 3 gives byte 7 and add 0x30, yielding 2001:db8:1:30::.
  int byte = 15 - shift / 8;
  unsigned __int128 add = static_cast<unsigned __int128>(n) << (shift % 8);
  unsigned carry = 0;
  // Bytes to the right of byte stay as they are; each step adds the low 8 bits of add plus the
  // carry, then moves one byte left.
  for (int i = byte; i >= 0; --i) {
    unsigned sum = a.s6_addr[i] + static_cast<unsigned>(add & 0xff) + carry;
    a.s6_addr[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
    add >>= 8;
  }
  // A carry or remainder left after byte 0 means the block would run past the end of the address
  // space.
  if (carry || add) return std::nullopt;
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &a, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

// Servers is a comma-separated list whose entries are each trimmed and compared whole. So "n2, n1"
// serves n1, "n1x" does not, and an empty list serves no node.
bool Serves(const std::string& servers, const std::string& node) {
  for (const auto& s : base::Split(servers, ","))
    if (base::Trim(s) == node) return true;
  return false;
}

base::Result<std::string> BuildVMIPv4List(const std::string& vm, const std::string& current) {
  auto ips = db::Select<std::string>("SELECT ip FROM ip_addresses WHERE vm = ?", vm);
  if (!ips) return base::Fail(ips.error());
  // With no comma, find returns npos and the whole string is taken; an empty current gives an
  // empty first, which never matches.
  const std::string first = current.substr(0, current.find(','));
  std::vector<std::string> out;
  bool kept = false;
  for (const auto& ip : *ips)
    if (!first.empty() && ip == first) kept = true;
  if (kept) out.push_back(first);
  for (const auto& ip : *ips)
    if (!kept || ip != first) out.push_back(ip);
  return base::Join(out, ",");
}

// Puts primary first whether or not it is among the table rows, then every other assigned address
// in query order.
base::Result<std::string> BuildVMIPv4ListWithPrimary(const std::string& vm, const std::string& primary) {
  auto ips = db::Select<std::string>("SELECT ip FROM ip_addresses WHERE vm = ?", vm);
  if (!ips) return base::Fail(ips.error());
  std::vector<std::string> out{primary};
  for (const auto& ip : *ips)
    if (ip != primary) out.push_back(ip);
  return base::Join(out, ",");
}

// Lists the free addresses of every pool whose servers include the VM's node, each paired with its
// pool name.
base::Result<std::vector<IPv4AvailableEntry>> ListIPv4Available(const models::VM* vm) {
  if (!vm) return base::Fail(ErrVMNotFound);
  // The node's hostname as stored is what the pools' server lists are matched against.
  auto node = db::Get<std::string>("SELECT hostname FROM nodes WHERE hostname = ?", vm->Node);
  if (!node) return base::Fail(DbError(node.error()));
  auto pools = db::Query("SELECT id, name, servers, netmask FROM ippools");
  if (!pools) return base::Fail(DbError(pools.error()));
  std::vector<IPv4AvailableEntry> out;
  for (const auto& pool : pools->rows) {
    if (!Serves(CellText(pool[2]), *node)) continue;
    auto free = db::Select<std::string>(
        "SELECT ip FROM ip_addresses WHERE pool = ? AND vm = '' AND exclude_reason = '' AND route_status != 'testing' "
        "ORDER BY LENGTH(ip), ip",
        pool[0]);
    if (!free) return base::Fail(DbError(free.error()));
    // iphealth::Assignable also gets the pool netmask; addresses it refuses are left out.
    for (const auto& ip : *free)
      if (iphealth::Assignable(ip, CellText(pool[3]))) out.push_back({ip, CellText(pool[1])});
  }
  return out;
}

// Checks every requested address first, then claims them one by one with conditional updates,
// rebuilds the VM's list and sends one combined route command to the node. Nothing is claimed if
// any check fails.
base::Result<IPv4AddResult> IPv4Add(const models::VM* vm, const std::vector<std::string>& ips) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (ips.empty()) return base::Fail(ErrNoIPs);
  // Pool id of each requested address, in step with ips, so claim and release touch only the row
  // that was checked.
  std::vector<int64_t> pools;
  for (const auto& ip : ips) {
    // The LEFT JOIN keeps addresses whose pool row is missing; their servers then read as empty,
    // so they are refused as not existing.
    auto row = db::Query(
        "SELECT a.vm, a.exclude_reason, a.route_status, COALESCE(p.netmask, ''), COALESCE(p.servers, ''), a.pool "
        "FROM ip_addresses a LEFT JOIN ippools p ON p.id = a.pool WHERE a.ip = ? LIMIT 1",
        ip);
    if (!row) return base::Fail(DbError(row.error()));
    // An address of a pool that does not serve the VM's node could never be
    // routed there; it answers as one that does not exist, so nothing of
    // another node's pools shows through.
    if (row->rows.empty() || !Serves(CellText(row->rows[0][4]), vm->Node))
      return base::Fail(base::Error(fmt::format("{}: {}", ErrIPNotExist.text, ip)).With(ErrIPNotExist));
    const auto& r = row->rows[0];
    if (!CellText(r[0]).empty())
      return base::Fail(
          base::Error(fmt::format("{}: {} (used by {})", ErrIPInUse.text, ip, CellText(r[0]))).With(ErrIPInUse));
    // An excluded, testing or unassignable address is reported as not existing, with a suffix
    // giving the reason in general terms.
    if (!CellText(r[1]).empty() || CellText(r[2]) == "testing" || !iphealth::Assignable(ip, CellText(r[3])))
      return base::Fail(
          base::Error(fmt::format("{}: {} (excluded or invalid)", ErrIPNotExist.text, ip)).With(ErrIPNotExist));
    pools.push_back(r[5].Int());
  }
  // Each claim changes the row only while it is still free, so of two
  // requests racing for one address exactly one gets it; the loser lets go
  // of what it claimed before, leaving the VM as it was.
  std::vector<size_t> claimed;
  // Frees only the addresses this call claimed, and only while they still name this VM. A failed
  // release is logged rather than returned, so the claim error still reaches the caller.
  auto release = [&] {
    for (size_t i : claimed)
      if (auto r = db::Exec("UPDATE ip_addresses SET vm = '' WHERE pool = ? AND ip = ? AND vm = ?", pools[i], ips[i],
                            vm->Username);
          !r)
        base::Logf("vmops: IPv4Add release {} of {}: {}", ips[i], vm->Username, r.error().message());
  };
  std::string routes;
  for (size_t i = 0; i < ips.size(); ++i) {
    const std::string& ip = ips[i];
    auto r = db::Exec(
        "UPDATE ip_addresses SET vm = ? WHERE pool = ? AND ip = ? AND vm = '' AND exclude_reason = '' "
        "AND route_status != 'testing'",
        vm->Username, pools[i], ip);
    // A database error and zero affected rows both release the earlier claims before returning.
    // Zero rows comes from another request taking the address after the check, or from the same
    // address appearing twice in ips.
    if (!r || r->rows_affected != 1) {
      release();
      if (!r) return base::Fail(DbError(r.error()));
      return base::Fail(base::Error(fmt::format("{}: {}", ErrIPInUse.text, ip)).With(ErrIPInUse));
    }
    claimed.push_back(i);
    // The commands are joined with ";" into one string so the node is reached once; address and
    // tap name are shell-quoted when needed.
    routes += fmt::format("route add -host {} dev {};", ShellQuoteIfNeeded(ip), ShellQuoteIfNeeded(Tap(vm->Username)));
  }
  // Built from the loaded list so that its first entry stays primary.
  auto list = BuildVMIPv4List(vm->Username, vm->IPAddresses);
  if (!list) return base::Fail(WrapDB("rebuild ip list", list.error()));
  if (auto st = StoreList(vm->Username, *list, "update vm ip list"); !st) return base::Fail(st.error());
  // A failed route command is only logged: the addresses stay assigned and the call succeeds.
  if (auto out = services::NodeCommandOutput(vm->Node, routes); !out)
    base::Logf("vmops: IPv4Add route add on {}: {} (continuing)", vm->Node, out.error().message());
  AuditLog(vm->Username, "IPv4 added: " + base::Join(ips, ", "), 0);
  return IPv4AddResult{*list};
}

// Removes routes first, then frees in the database only the addresses whose route removal worked
// or whose route was already gone. The rest are returned in FailedIPs and stay assigned.
base::Result<IPv4DelResult> IPv4Del(const models::VM* vm, const std::vector<std::string>& ips) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (ips.empty()) return base::Fail(ErrNoIPs);
  // Every address must be assigned to this VM before any route is touched, so one foreign address
  // rejects the whole request without node calls.
  for (const auto& ip : ips) {
    auto n = db::Get<int64_t>("SELECT COUNT(*) FROM ip_addresses WHERE ip = ? AND vm = ?", ip, vm->Username);
    if (!n) return base::Fail(DbError(n.error()));
    if (*n == 0)
      return base::Fail(base::Error(fmt::format("{}: {}", ErrIPNotAssigned.text, ip)).With(ErrIPNotAssigned));
  }
  IPv4DelResult res;
  for (const auto& ip : ips) {
    // "2>&1" folds the error text into the output, and the echo marks a non-zero exit so that a
    // failing route del shows up as ROUTE_ERROR.
    auto out = services::NodeCommandOutput(
        vm->Node, fmt::format("route del -host {} dev {} 2>&1 || echo 'ROUTE_ERROR'", ShellQuoteIfNeeded(ip),
                              ShellQuoteIfNeeded(Tap(vm->Username))));
    const std::string text = out ? *out : "";
    // A route that was already gone is as good as removed.
    const bool gone = text.find("No such process") != std::string::npos || text.find("SIOCDELRT") != std::string::npos;
    // An address is kept when the command could not run at all or printed ROUTE_ERROR, unless the
    // text shows the route was already absent.
    if (!gone && (!out || text.find("ROUTE_ERROR") != std::string::npos)) {
      base::Logf("vmops: IPv4Del route del for {}: {}, output: {} (keeping IP in DB)", ip,
                 out ? "<nil>" : out.error().message(), text);
      res.FailedIPs.push_back(ip);
      continue;
    }
    if (auto r = db::Exec("UPDATE ip_addresses SET vm = '' WHERE ip = ? AND vm = ?", ip, vm->Username); !r)
      return base::Fail(DbError(r.error()));
    res.RemovedIPs.push_back(ip);
  }
  // The list is rebuilt even when every removal failed; the loaded list's first entry stays first
  // only if it is still assigned.
  auto list = BuildVMIPv4List(vm->Username, vm->IPAddresses);
  if (!list) return base::Fail(WrapDB("rebuild ip list", list.error()));
  if (auto st = StoreList(vm->Username, *list, ""); !st) return base::Fail(st.error());
  res.NewIPList = *list;
  if (!res.RemovedIPs.empty()) AuditLog(vm->Username, "IPv4 removed: " + base::Join(res.RemovedIPs, ", "), 0);
  return res;
}

// The address must appear exactly, as a whole entry, in the VM's stored list; the new list is then
// rebuilt from the table with it first.
base::Status IPv4Primary(const models::VM* vm, const std::string& ip) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (ip.empty()) return base::Fail(ErrNotInList);
  bool listed = false;
  // Checked against the loaded list, not the addresses table, so an address assigned in the table
  // but missing from the list is refused.
  for (const auto& entry : base::Split(vm->IPAddresses, ","))
    if (entry == ip) listed = true;
  if (!listed) return base::Fail(base::Error(fmt::format("{}: {}", ErrNotInList.text, ip)).With(ErrNotInList));
  auto list = BuildVMIPv4ListWithPrimary(vm->Username, ip);
  if (!list) return base::Fail(DbError(list.error()));
  if (auto st = StoreList(vm->Username, *list, ""); !st) return base::Fail(st.error());
  AuditLog(vm->Username, "Primary IP changed to " + ip, 0);
  return {};
}

// Each block maps every column name of the ipv6 row to its cell as text, and the blocks come in id
// order.
base::Result<std::vector<IPv6Block>> ListIPv6Blocks(const std::string& vm) {
  auto rows = db::Query("SELECT * FROM ipv6 WHERE vm = ? ORDER BY id", vm);
  if (!rows) return base::Fail(DbError(rows.error()));
  std::vector<IPv6Block> out;
  for (const auto& row : rows->rows) {
    IPv6Block b;
    for (size_t i = 0; i < row.size() && i < rows->columns.size(); ++i) b[rows->columns[i]] = CellText(row[i]);
    out.push_back(std::move(b));
  }
  return out;
}

// Allows one block per pool per VM. A missing pool and a pool that does not serve the VM's node
// give the same error.
base::Result<IPv6Result> IPv6Add(const models::VM* vm, int64_t pool_id) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (pool_id == 0) return base::Fail(ErrInvalidPoolID);
  auto pool = db::Query("SELECT base, cidr, assignments, COALESCE(servers, '') FROM ipv6_pools WHERE id = ?", pool_id);
  if (!pool) return base::Fail(DbError(pool.error()));
  // As with IPv4: a pool that does not serve the VM's node reads as none.
  if (pool->rows.empty() || !Serves(CellText(pool->rows[0][3]), vm->Node)) return base::Fail(ErrInvalidPoolID);
  auto n = db::Get<int64_t>("SELECT COUNT(*) FROM ipv6 WHERE vm = ? AND pool = ?", vm->Username, pool_id);
  if (!n) return base::Fail(DbError(n.error()));
  if (*n > 0) return base::Fail(ErrPoolAssigned);
  const auto& p = pool->rows[0];
  // Trimmed integer of a cell, or -1 when it does not parse; -1 makes ClaimIPv6Block return no
  // block.
  auto number = [](const db::Value& v) { return base::ParseInt(base::Trim(CellText(v))).value_or(-1); };
  // Each VM gets a block of its own rather than the pool's base for all.
  auto block = ClaimIPv6Block(vm->Username, pool_id, CellText(p[0]), number(p[1]), number(p[2]));
  if (!block) return base::Fail(block.error());
  // An empty result becomes an error rather than a success that adds nothing. It comes from a full
  // pool, bad pool numbers or lost races.
  if (!*block) return base::Fail(DbError(base::Error("no free block in the pool")));
  auto blocks = ListIPv6Blocks(vm->Username);
  if (!blocks) return base::Fail(blocks.error());
  AuditLog(vm->Username, "IPv6 block assigned", 0);
  return IPv6Result{*blocks};
}

// Each entry must be "ip/cidr" naming a block of this VM. Blocks are deleted as they are checked,
// so entries before a failing one stay deleted.
base::Result<IPv6Result> IPv6Del(const models::VM* vm, const std::vector<std::string>& blocks) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (blocks.empty()) return base::Fail(ErrNoIPs);
  for (const auto& text : blocks) {
    // There must be exactly one slash: "2001:db8:1::/64/1" and a bare address are both format
    // errors.
    auto parts = base::Split(text, "/");
    if (parts.size() != 2) return base::Fail(ErrBlockFormat);
    auto cidr = base::ParseInt(parts[1]);
    if (!cidr)
      return base::Fail(
          base::Error(fmt::format("{}: cidr {} not numeric", ErrBlockFormat.text, db::Quote(parts[1]))).With(ErrBlockFormat));
    // ip and cidr are matched as stored, so "2001:db8:1::/64" finds the row with ip 2001:db8:1::
    // and cidr 64.
    auto row = db::Query("SELECT id, vm FROM ipv6 WHERE ip = ? AND cidr = ? LIMIT 1", parts[0], *cidr);
    if (!row) return base::Fail(DbError(row.error()));
    if (row->rows.empty())
      return base::Fail(base::Error(fmt::format("{}: {}/{}", ErrNoBlock.text, parts[0], parts[1])).With(ErrNoBlock));
    if (CellText(row->rows[0][1]) != vm->Username)
      return base::Fail(
          base::Error(fmt::format("{}: {}/{}", ErrNotVMsBlock.text, parts[0], parts[1])).With(ErrNotVMsBlock));
    if (auto r = db::Exec("DELETE FROM ipv6 WHERE id = ?", row->rows[0][0]); !r) return base::Fail(DbError(r.error()));
    AuditLog(vm->Username, "IPv6 block removed: " + text, 0);
  }
  auto left = ListIPv6Blocks(vm->Username);
  if (!left) return base::Fail(left.error());
  return IPv6Result{*left};
}

// Finds the lowest multiplier of the pool not yet used, turns it into a block address and inserts
// the row. Returns an empty value, not an error, when no block can be had.
base::Result<std::optional<std::string>> ClaimIPv6Block(const std::string& vm, int64_t pool, const std::string& base,
                                                        int64_t cidr, int64_t assignments) {
  // Also returns empty for a negative cidr, or for an assignment length shorter than the pool's or
  // over 128.
  if (assignments < cidr || assignments > 128 || cidr < 0) return std::optional<std::string>();
  // The number of blocks of length assignments in a pool of length cidr: 48 and 64 give 1 << 16 =
  // 65536. From 63 bits on, the count is capped at UINT64_MAX instead of shifted.
  const uint64_t blocks = assignments - cidr >= 63 ? UINT64_MAX : uint64_t{1} << (assignments - cidr);
  // A creation racing for the same index loses the insert and looks again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto used = db::Select<int64_t>("SELECT multiplier FROM ipv6 WHERE pool = ? ORDER BY multiplier", pool);
    if (!used) return base::Fail(DbError(used.error()));
    uint64_t n = 0;
    // The multipliers come sorted, so n stops at the first gap: used 0, 1, 3 gives n = 2. Negative
    // values are skipped.
    for (int64_t m : *used)
      if (m >= 0 && static_cast<uint64_t>(m) == n) ++n;
    if (n >= blocks) break;
    auto ip = Block(base, static_cast<int>(assignments), n);
    if (!ip) break;
    // The insert goes through only if no row of the pool has this multiplier or address yet. A
    // concurrent claim of the same index leaves rows_affected at 0, and the loop reads the used
    // list again.
    auto r = db::Exec(
        "INSERT INTO ipv6 (vm, ip, cidr, pool, multiplier) SELECT ?, ?, ?, ?, ? "
        "WHERE NOT EXISTS (SELECT 1 FROM ipv6 WHERE pool = ? AND (multiplier = ? OR ip = ?))",
        vm, *ip, assignments, pool, static_cast<int64_t>(n), pool, static_cast<int64_t>(n), *ip);
    if (!r) return base::Fail(DbError(r.error()));
    if (r->rows_affected == 1) return std::optional<std::string>(*ip);
  }
  // Eight lost races in a row also end here with no block.
  return std::optional<std::string>();
}

}  // namespace vmops
