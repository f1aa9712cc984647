/*
 * Finds every VM whose plan enables throttling, measures its month so far from the metrics store,
 * picks a speed and sets it on the VM's node with a tc command. RunThrottleJob drives the chain
 * for each fetched VM: LoadThrottleCounters, then EvaluateThrottle, then ApplyThrottleDecision. A
 * node command counts as done only when its output holds the word echoed after tc, which Said
 * looks for. Nothing is kept between runs; the store comes from GetStore each run.
 */
#include "panel/services/stats/throttle.h"

#include <fmt/format.h>

#include "panel/db/db.h"
#include "panel/services/node_command.h"
#include "panel/services/stats/bandwidth.h"
#include "panel/utils/validate.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace stats {
namespace {

// Ints are written in decimal, and null or any other kind becomes "", so a NULL interface reaches
// LookupNodePublicIface as empty and falls back to eth0.
std::string TextOf(const db::Value& v) {
  switch (v.kind()) {
    case db::Value::Kind::kText:
      return v.Text();
    case db::Value::Kind::kInt:
      return std::to_string(v.Int());
    default:
      return "";
  }
}

// Reals are truncated toward zero; text and null give nullopt, which keeps a null speed or limit
// apart from 0.
std::optional<int64_t> IntOf(const db::Value& v) {
  switch (v.kind()) {
    case db::Value::Kind::kInt:
      return v.Int();
    case db::Value::Kind::kReal:
      return int64_t(v.Real());
    default:
      return std::nullopt;
  }
}

// Whether a line of out is exactly word: the word comes from an echo that
// runs only once the commands before it did what they had to.
bool Said(const std::string& out, std::string_view word) {
  // Each line is trimmed, so trailing spaces or a carriage return still match, but the word inside
  // a longer line does not: a warning printed before "applied" leaves the match intact.
  for (const auto& line : base::Split(out, "\n"))
    if (base::Trim(line) == word) return true;
  return false;
}

}  // namespace

// Columns are read by position, so r[0] to r[11] must follow the SELECT's order. The inner JOINs
// drop any VM whose node or plan has no row.
base::Result<std::vector<ThrottleCheck>> FetchThrottleChecks() {
  auto rows = db::Query(
      "SELECT v.username, v.node, v.vnc_display, n.interface_public, p.bandwidth, "
      "COALESCE(p.bw_throttle_enabled, 0), p.bw_throttle_speed_mbps, p.bw_limit_mbps, p.bw_limit_bytes, "
      "v.bw_throttle_speed_mbps, n.bw_throttle_speed_mbps, v.plan_port_speed "
      "FROM vm v JOIN nodes n ON n.hostname = v.node JOIN plans p ON p.name = v.plan "
      "WHERE COALESCE(p.bw_throttle_enabled, 0) <> 0");
  if (!rows) return base::Wrap(rows, "throttle checks");
  std::vector<ThrottleCheck> out;
  out.reserve(rows->rows.size());
  for (const auto& r : rows->rows) {
    ThrottleCheck c;
    c.username = TextOf(r[0]);
    c.node = TextOf(r[1]);
    // A missing display becomes 0, which ApplyThrottleDecision later refuses.
    c.vnc_display = IntOf(r[2]).value_or(0);
    c.interface_public = TextOf(r[3]);
    c.plan_bandwidth = TextOf(r[4]);
    c.plan_throttle_enabled = IntOf(r[5]).value_or(0) != 0;
    c.plan_throttle_speed = IntOf(r[6]);
    c.plan_limit_mbps = IntOf(r[7]);
    c.plan_limit_bytes = IntOf(r[8]);
    c.vm_throttle_speed = IntOf(r[9]);
    c.node_throttle_speed = IntOf(r[10]);
    c.plan_port_speed = TextOf(r[11]);
    out.push_back(std::move(c));
  }
  return out;
}

BwDaySlot ReadBwDaySlot(FileStore& store, Scope scope, const std::string& name, int64_t t) {
  // The same t is passed as every time argument. A slot holding 0 in both halves reads as absent,
  // which adds nothing to a sum either way.
  auto [rx, tx] = store.ReadPairedSlotFromTier(Metric::kBWDay, scope, name, t, t, Tier::kCold, t);
  return {rx, tx, rx != 0 || tx != 0};
}

base::Result<ThrottleCounters> LoadThrottleCounters(FileStore* store, const std::string& vm, int64_t month_start,
                                                    int64_t now) {
  if (store == nullptr) return base::Fail("throttle counters: no global store");
  ThrottleCounters c;
  auto p95 = ComputeP95ForMonth(*store, vm, month_start, now);
  if (!p95) return base::Wrap(p95, "throttle counters");
  c.p95 = p95->total;
  // today is now floored to the day. With now at 9 days and 1 h into the month, days 0 to 8 are
  // summed and today's partial slot is left out; when now equals month_start the loop never runs
  // and bytes stays 0.
  int64_t today = now / kDaySeconds * kDaySeconds;
  for (int64_t d = month_start; d < today; d += kDaySeconds) {
    BwDaySlot s = ReadBwDaySlot(*store, Scope::kVMs, vm, d);
    // The slot holds KiB, so 1000000 rx plus 500000 tx gives 1500000 × 1024 = 1536000000 bytes.
    if (s.present) c.bytes += (s.rx + s.tx) * 1024;
  }
  return c;
}

ThrottleDecision EvaluateThrottle(const ThrottleCheck& c, double p95, uint64_t bytes) {
  ThrottleDecision d;
  d.vm = c.username;
  d.node = c.node;
  d.vnc_display = c.vnc_display;
  d.p95 = p95;
  d.bytes = bytes;
  d.plan_throttle_enabled = c.plan_throttle_enabled;
  // The first speed that is set wins even when it is 0 or negative, so a VM's own 0 hides the
  // node's and the plan's speeds.
  int64_t target = c.vm_throttle_speed     ? *c.vm_throttle_speed
                   : c.node_throttle_speed ? *c.node_throttle_speed
                   : c.plan_throttle_speed ? *c.plan_throttle_speed
                                           : 0;
  // 0, negative and all-null targets end here with throttled false and speed set to the raw
  // target, for example -5; RunThrottleJob skips these.
  if (target < 1) {
    d.reason = kReasonNoTarget;
    d.speed = target;
    return d;
  }
  // Both limits trip only when strictly exceeded, so a value equal to its limit is under budget,
  // and a null limit never trips. The __int128 comparison keeps uint64 bytes above INT64_MAX and
  // negative limits from wrapping.
  d.over_p95 = c.plan_limit_mbps && p95 > double(*c.plan_limit_mbps);
  d.over_bytes = c.plan_limit_bytes && __int128(bytes) > __int128(*c.plan_limit_bytes);
  d.throttled = d.over_p95 || d.over_bytes;
  d.reason = d.over_p95 && d.over_bytes ? kReasonOverBoth
             : d.over_p95               ? kReasonOverP95
             : d.over_bytes             ? kReasonOverBytes
                                        : kReasonUnderBudget;
  // Under its limits the VM goes back to the port speed its start script
  // gave it, never to the monthly allowance, which is no rate.
  d.speed = d.throttled ? target : utils::PortSpeedMbit(c.plan_port_speed);
  return d;
}

base::Result<std::string> LookupNodePublicIface(const std::string& node) {
  auto rows = db::Query("SELECT interface_public FROM nodes WHERE hostname = ? LIMIT 1", node);
  // A query error is passed on unwrapped.
  if (!rows) return base::Fail(rows.error());
  if (rows->rows.empty()) return base::Fail("no node {}", node);
  std::string iface = TextOf(rows->rows[0][0]);
  return iface.empty() ? std::string("eth0") : iface;
}

base::Status ApplyThrottleDecision(const ThrottleDecision& d) {
  // These checks run before any database or node call, so a VM with no display or node never
  // reaches a shell.
  if (d.vnc_display <= 0 || d.node.empty())
    return base::Fail("throttle apply: missing target (vm={} vnc={} node={:?})", d.vm, d.vnc_display, d.node);
  if (d.speed < 0) return base::Fail("throttle apply: negative speed for vm={}: {}", d.vm, d.speed);
  auto iface = LookupNodePublicIface(d.node);
  if (!iface) return base::Wrap(iface, fmt::format("throttle apply: lookup iface for {}", d.node));
  // The interface is shell-quoted: br0 x'y becomes 'br0 x'\''y'.
  std::string dev = base::ShellQuote(*iface);

  if (d.speed > 0) {
    // The burst is speed × 125 / 100 in integer kb: 100 gives 125kb, 20 gives 25kb, 3 gives 3kb.
    std::string burst = fmt::format("{}kb", d.speed * 125 / 100);
    std::string cmd =
        fmt::format("tc class change dev {} parent 1: classid 1:{} htb rate {}mbit burst {} cburst {} && echo applied",
                    dev, d.vnc_display, d.speed, burst, burst);
    auto out = services::NodeCommandOutput(d.node, cmd);
    if (!out) {
      // The empty out field is logged because no output came back.
      base::Logf("throttle apply: vm={} node={} cmd={:?} out={:?} err={}", d.vm, d.node, cmd, std::string(),
                 out.error().message());
      return base::Fail(out.error());
    }
    // tc's failure (no such class, no such device) is only in its words.
    if (!Said(*out, "applied"))
      return base::Fail("throttle apply: vm={} node={}: tc did not change the class: {}", d.vm, d.node,
                        base::Trim(*out));
    return {};
  }

  // No cap: the VM's class and filter go. Whether the class is gone is asked
  // afterwards, so a removal tc refused does not pass for a restore: what is
  // left of the class, or the listing's own error, is printed instead.
  std::string cmd = fmt::format(
      "tc class del dev {0} parent 1: classid 1:{1} 2>/dev/null; "
      "tc filter del dev {0} protocol ip parent 1: prio 1 handle {1} fw 2>/dev/null; "
      "tc class show dev {0} classid 1:{1} 2>&1 | grep . || echo restored",
      dev, d.vnc_display);
  // grep . fails on empty output, so echo restored runs only when the listing printed nothing; a
  // class that was already gone counts as restored too.
  auto out = services::NodeCommandOutput(d.node, cmd);
  if (!out) return base::Fail(out.error());
  if (!Said(*out, "restored"))
    return base::Fail("throttle apply: vm={} node={}: tc did not remove the class: {}", d.vm, d.node, base::Trim(*out));
  return {};
}

// Each VM reads the clock, so its month start follows its own now. Throttled and restored are
// counted before the apply, so a failed apply also raises errors. A null store fails each VM's
// counters rather than the whole job.
base::Result<ThrottleJobResult> RunThrottleJob(const ThrottleOptions& opt) {
  auto started = std::chrono::steady_clock::now();
  auto checks = FetchThrottleChecks();
  if (!checks) return base::Wrap(checks, "throttle fetch");
  ThrottleJobResult res;
  auto store = GetStore();
  for (const auto& c : *checks) {
    int64_t now = opt.clock();
    auto counters = LoadThrottleCounters(store.get(), c.username, MonthStartUTC(now), now);
    if (!counters) {
      base::Logf("throttle counters vm={}: {}", c.username, counters.error().message());
      ++res.errors;
      continue;
    }
    ThrottleDecision d = EvaluateThrottle(c, counters->p95, counters->bytes);
    if (d.reason == kReasonNoTarget) {
      ++res.skipped;
      continue;
    }
    ++(d.throttled ? res.throttled : res.restored);
    ++res.checked;
    if (auto st = ApplyThrottleDecision(d); !st) {
      base::Logf("throttle apply vm={} node={}: {}", d.vm, d.node, st.error().message());
      ++res.errors;
    }
  }
  // The duration comes from the steady clock, not opt.clock, so a fixed test clock still gives a
  // real elapsed time.
  res.duration = std::chrono::steady_clock::now() - started;
  return res;
}

}  // namespace stats
