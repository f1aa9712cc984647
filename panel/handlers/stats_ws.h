// The node agents' statistics WebSocket ("/ws/stats" and "/stats"):
// admission by rate, host name, address and token, then the connection goes
// to the stats manager. Runs on request threads; safe from any number.
#pragma once

#include <chrono>
#include <string>

#include "panel/handlers/request_context.h"
#include "pkg/net/http.h"

namespace stats {
class Manager;
}

namespace handlers {

// Far above a frame of a full node; what is larger is not an agent's.
inline constexpr size_t kMaxStatsMessage = 4 << 20;

struct StatsWebSocketOptions {
  stats::Manager* manager = nullptr;  // null: stats::GetManager()
};

StreamHandler NewStatsWebSocket(StatsWebSocketOptions o = {});
void StatsWebSocket(net::Request& r, net::ResponseWriter& w, RequestContext& ctx);

// The admission rate: at most 10 admitted attempts of one address in 60 s;
// a refused attempt is not recorded.
bool StatsWSAllow(const std::string& address);
// The same with the time given, for tests.
bool StatsWSAllowAt(const std::string& address, std::chrono::steady_clock::time_point now);

}  // namespace handlers
