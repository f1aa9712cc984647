/*
 * Admits a node agent's statistics WebSocket and hands the connection to the stats manager. Serve
 * runs its checks in a fixed order: shutdown, the host name header, a per-address admission rate,
 * the node lookup, the stats token, and then the upgrade. Callers on the panel's own host are
 * looked up by host name alone, and all others by host name and source address together.
 * StatsWSAllowAt keeps one table of recent admission times per address, shared by all request
 * threads under a mutex. Both public handlers go through Serve and differ only in which manager
 * receives the session.
 */
#include "panel/handlers/stats_ws.h"

#include <openssl/crypto.h>

#include <deque>
#include <mutex>
#include <unordered_map>

#include "panel/handlers/console.h"
#include "panel/services/stats/agents.h"
#include "panel/services/stats/manager.h"
#include "pkg/base/log.h"
#include "pkg/net/websocket.h"

namespace handlers {
namespace {

// Together these refuse an address's 11th attempt that falls within 60 s of the oldest one still
// recorded.
constexpr auto kAdmissionWindow = std::chrono::seconds(60);
constexpr size_t kAdmissionsPerWindow = 10;

// byAddr keeps, per address, the admission times inside the window with the oldest first. swept is
// when stale addresses were last dropped, and it starts at a default time point.
struct AdmissionTable {
  std::mutex mu;
  std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> byAddr;
  std::chrono::steady_clock::time_point swept{};
};

// The table is built on first use and never deleted, so it is not torn down during static
// destruction.
AdmissionTable& Admissions() {
  static auto* t = new AdmissionTable();
  return *t;
}

// An empty stored token matches nothing, so a node without one is never admitted. Lengths are
// compared first, and CRYPTO_memcmp then takes the same time whichever bytes differ.
bool SameToken(const std::string& stored, const std::string& given) {
  return !stored.empty() && stored.size() == given.size() &&
         CRYPTO_memcmp(stored.data(), given.data(), stored.size()) == 0;
}

// Addresses for which Serve finds the node by host name alone.
bool FromPanelHost(const std::string& addr) { return addr == "169.254.1.1" || addr.starts_with("127."); }

void Serve(stats::Manager* manager, net::Request& r, net::ResponseWriter& w, RequestContext& ctx) {
  if (ShuttingDown()) return net::Error(w, 503, "Server is shutting down");
  const std::string hostname = r.Header("X-Tavrinx-Hostname");
  if (hostname.empty()) return net::Error(w, 400, "Missing hostname");
  const std::string& addr = ctx.RemoteAddr;
  // The rate is checked before any lookup, so unknown host names and bad tokens use up an
  // address's admissions too.
  if (!StatsWSAllow(addr)) {
    base::Logf("Stats WS: Rate limit exceeded for IP {} (hostname {})", addr, hostname);
    return net::Error(w, 429, "Rate limit exceeded");
  }

  std::optional<stats::AgentNode> node;
  // A row found with an empty host name is treated the same as no row.
  if (FromPanelHost(addr)) {
    auto found = stats::AgentNodeByHostname(hostname);
    if (!found || !*found || (*found)->hostname.empty()) {
      base::Logf("Stats WS: Unknown server {} (hostname not in database)", hostname);
      return net::Error(w, 401, "Unauthorized Server");
    }
    node = **found;
  } else {
    // The source address is part of this lookup. A known host name arriving from an address that
    // is not the node's is refused, as agent-a from ::1 is in the test.
    auto found = stats::AgentNodeByAddress(hostname, addr);
    if (!found || !*found) {
      base::Logf("Stats WS: Unauthorized server {} from {}", hostname, addr);
      return net::Error(w, 401, "Unauthorized Server");
    }
    node = **found;
  }
  // An empty stored token, a length mismatch and a differing byte all log the same line and get
  // the same 401, so the reply does not say which one failed.
  if (!SameToken(node->statsToken, r.Header("X-Tavrinx-Stats-Token"))) {
    base::Logf("Stats WS: Invalid or missing stats token for server {} from {}", hostname, addr);
    return net::Error(w, 401, "Unauthorized Server");
  }

  net::UpgradeOptions up;
  up.subprotocols = {"vm-stats"};
  // Agents send no Origin; a browser always does.
  up.check_origin = [](const net::Request& req) { return !req.headers.Has("Origin"); };
  up.max_message_bytes = kMaxStatsMessage;
  // When the upgrade fails it has already answered, with 400 for a plain request or 403 for a
  // browser Origin, so Serve only logs.
  auto conn = w.UpgradeWebSocket(r, up);
  if (!conn) {
    base::Logf("Stats WS: Upgrade failed for {}: {}", hostname, conn.error().message());
    return;
  }
  (manager ? *manager : stats::GetManager()).RegisterServerSession(hostname, addr, std::move(*conn));
}

}  // namespace

// Drops this address's times that are 60 s old or older, then admits and records now only if fewer
// than 10 remain. Example: after ten admissions at t0 to t0+9 s, a call at t0+60 s has cutoff t0,
// pops t0, finds nine and is admitted.
bool StatsWSAllowAt(const std::string& address, std::chrono::steady_clock::time_point now) {
  auto& t = Admissions();
  std::lock_guard l(t.mu);
  const auto cutoff = now - kAdmissionWindow;
  // Addresses that have not tried for a whole window go, so agents that
  // moved or connection attempts from many addresses do not pile up.
  if (now - t.swept >= kAdmissionWindow) {
    t.swept = now;
    // An address is removed when its newest time is at or before the cutoff. This sweep runs at
    // most once per window.
    std::erase_if(t.byAddr, [&](const auto& e) { return e.second.empty() || e.second.back() <= cutoff; });
  }
  auto& times = t.byAddr[address];
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
  if (times.size() >= kAdmissionsPerWindow) return false;
  times.push_back(now);
  return true;
}

bool StatsWSAllow(const std::string& address) { return StatsWSAllowAt(address, std::chrono::steady_clock::now()); }

// The lambda captures a copy of o, so the manager it points to must outlive every use of the
// handler.
StreamHandler NewStatsWebSocket(StatsWebSocketOptions o) {
  return [o](net::Request& r, net::ResponseWriter& w, RequestContext& ctx) { Serve(o.manager, r, w, ctx); };
}

// Sessions accepted here go to stats::GetManager().
void StatsWebSocket(net::Request& r, net::ResponseWriter& w, RequestContext& ctx) { Serve(nullptr, r, w, ctx); }

}  // namespace handlers
