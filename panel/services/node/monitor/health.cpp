/*
 * Probes every enabled, installed node from a background thread. The SSH pass runs a no-op command
 * on each node and writes down_since and ssh_status. The Incus pass asks each node's proxy for
 * health and stamps incusd_last_seen. HealthCheck owns one jthread under mu_: Start launches Tick
 * with the pass its probe selects, and Stop takes the thread out under the lock and joins it
 * outside. Both passes take their timestamp from options_.clock(), so a test can supply fixed
 * times.
 */
#include "panel/services/node/monitor/health.h"

#include <atomic>
#include <thread>

#include "panel/db/db.h"
#include "panel/services/node/monitor/cells.h"
#include "panel/services/node/monitor/server.h"
#include "panel/services/node_command.h"
#include "pkg/base/log.h"

namespace servermon {
namespace {

// Runs pass at once and then every interval; a tick that falls due while a
// pass runs is dropped, not queued.
void Tick(std::stop_token stop, std::chrono::milliseconds interval, const std::function<void()>& pass) {
  // next starts at the current time, so the first pass runs at once rather than after one
  // interval.
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    pass();
    auto now = std::chrono::steady_clock::now();
    // Advances next by whole intervals until it passes now. With a 200 ms interval, a pass that
    // starts at t=0 and takes 450 ms moves next to 200, 400 and then 600, so the thread sleeps 150
    // ms and the ticks at 200 and 400 never run.
    do next += interval;
    while (next <= now);
    // A false return from SleepFor ends the thread without running another pass.
    if (!SleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(next - now), stop)) return;
  }
}

std::chrono::milliseconds OrDefault(std::chrono::milliseconds interval) {
  // A zero interval would leave next stuck at or below now, and a negative one would move it
  // backwards, so the do-while in Tick would never end; both fall back to 60 s.
  return interval.count() <= 0 ? std::chrono::seconds(60) : interval;
}

}  // namespace

void ProbeOnce(int64_t now) {
  auto rows = db::Query("SELECT hostname, down_since, installed FROM nodes WHERE enabled = 1");
  if (!rows) {
    base::Logf("[servermon] health-check list nodes: {}", rows.error().message());
    return;
  }
  for (const auto& row : rows->rows) {
    std::string host = CellText(row[0]);
    // Nodes with installed = 0 are skipped, and none of their columns are written.
    if (CellInt(row[2]) == 0) continue;
    auto r = services::Nodes().Run(host, "true");
    if (!r) {
      auto marked =
          db::Exec("UPDATE nodes SET down_since = ?, ssh_status = 0 WHERE hostname = ? AND down_since = 0", now, host);
      if (!marked)
        base::Logf("[servermon] health-check mark down {}: {}", host, marked.error().message());
      else if (marked->rows_affected > 0)
        base::Logf("[servermon] health-check: node {} is down ({})", host, r.error().message());
      continue;
    }
    // Any exit status: the node answered.
    if (auto up = db::Exec("UPDATE nodes SET down_since = 0, ssh_status = 1 WHERE hostname = ?", host); !up)
      base::Logf("[servermon] health-check mark up {}: {}", host, up.error().message());
  }
}

base::Status ProbeOneIncusd(const std::string& hostname) {
  // new_incusd_healthzer is a replaceable factory. If it cannot build a checker, for instance
  // because certificates are missing, that error becomes the probe's result.
  auto checker = new_incusd_healthzer(hostname);
  if (!checker) return base::Fail(checker.error());
  if (auto st = (*checker)->Healthz(); !st) return st;
  // The instance count is only logged. A missing count or a failed listing still leaves the result
  // Ok.
  if (auto count = (*checker)->ListInstances(); count && *count)
    base::Logf("[servermon] incus-probe {}: instances={}", hostname, **count);
  return base::Ok();
}

void ProbeIncusdOnce(int64_t now) {
  auto rows = db::Query("SELECT hostname, installed FROM nodes WHERE enabled = 1");
  if (!rows) {
    base::Logf("[servermon] incusd-health list nodes: {}", rows.error().message());
    return;
  }
  for (const auto& row : rows->rows) {
    if (CellInt(row[1]) == 0) continue;
    std::string host = CellText(row[0]);
    if (auto st = ProbeOneIncusd(host); !st) {
      base::Logf("[servermon] incusd-health {}: {}", host, st.error().message());
      continue;
    }
    // incusd_last_seen is written only after a healthy answer, so a failing node keeps its
    // previous stamp.
    if (auto r = db::Exec("UPDATE nodes SET incusd_last_seen = ? WHERE hostname = ?", now, host); !r)
      base::Logf("[servermon] incusd-health mark {}: {}", host, r.error().message());
  }
}

HealthCheck::HealthCheck(Probe probe, HealthOptions options) : probe_(probe), options_(std::move(options)) {}

HealthCheck::~HealthCheck() { Stop(); }

void HealthCheck::Start() {
  std::lock_guard lock(mu_);
  // A joinable thread means a probe is already running, so a repeated Start does nothing and one
  // thread serves both calls.
  if (thread_.joinable()) return;
  if (probe_ == Probe::kSSH && db::Shared().GetPool() == nullptr) {
    base::LogLine("[servermon] health-check skipped: db.DB not initialized");
    return;
  }
  // The lambda captures this, so the thread must end before the object is destroyed; the
  // destructor's Stop joins it.
  thread_ = std::jthread([this](std::stop_token stop) {
    auto interval = OrDefault(options_.interval);
    // The probe kind is fixed at construction, so each HealthCheck runs only one of the two
    // passes.
    if (probe_ == Probe::kIncusd) return Tick(stop, interval, [&] { ProbeIncusdOnce(options_.clock()); });
    Tick(stop, interval, [&] { ProbeOnce(options_.clock()); });
  });
}

void HealthCheck::Stop() {
  std::jthread t;
  {
    std::lock_guard lock(mu_);
    // Moving the thread out leaves thread_ empty, so Running answers false at once and a later
    // Start can launch a fresh thread.
    t = std::move(thread_);
  }
  // Joined outside the lock: a pass may take a while, and Running must
  // answer meanwhile.
  t.request_stop();
  if (t.joinable()) t.join();
}

bool HealthCheck::Running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

HealthCheck& GetSSHHealthCheck() {
  // A function-local static is built on the first call, and its destructor stops the thread at
  // process exit.
  static HealthCheck check(HealthCheck::Probe::kSSH);
  return check;
}

HealthCheck& GetIncusdHealthCheck() {
  static HealthCheck check(HealthCheck::Probe::kIncusd);
  return check;
}

}  // namespace servermon
