// The nightly image refresh: a ticker thread that wakes once a minute and,
// when the panel host's local time reads 04:00, refreshes the image of every
// container flagged auto_update on its node, one after another, and records
// the outcome on the container's row. The running containers are left as
// they are.
//
// At most one ticker runs per process. It lives until the stop token given
// to StartAutoUpdateTicker is requested (the panel never requests it); a
// later call may then start a new one. Everything else is safe from any
// thread and keeps no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace container {

struct AutoUpdateOptions {
  std::chrono::milliseconds interval{std::chrono::seconds(60)};  // between two ticks; the first comes after one
  base::Clock clock = base::SystemClock();  // read at each tick, judged in the local time zone
};

// Starts the ticker unless one runs already; returns at once.
void StartAutoUpdateTicker(std::stop_token stop, AutoUpdateOptions options = {});
// Whether a ticker runs (it clears this as it ends).
bool AutoUpdateTickerRunning();

// A container selected for the nightly pass.
struct AutoUpdateRow {
  int64_t ID = 0;
  int64_t NodeID = 0;
  std::string Hostname;
  std::string Image;
  int64_t UserID = 0;
};
base::Result<std::vector<AutoUpdateRow>> LoadAutoUpdateRows();

// One pass over the flagged containers; tick is the Unix time of the tick.
// A requested stop lets the current container finish and starts no other.
void RunAutoUpdatePass(std::stop_token stop, int64_t tick);

// Refresh and record for one container.
base::Status AutoUpdateContainer(int64_t id, const std::string& host, const std::string& image);

// Refreshes the image on the node, then looks its fingerprint up (empty
// when none can be found, which is no failure).
base::Result<std::string> UpdateImage(const std::string& host, const std::string& image);
base::Status PullImage(const std::string& host, const std::string& image);
std::string ResolveFingerprint(const std::string& host, const std::string& image);

// A failed refresh stamps last_image_pull_failed_at only; a successful one
// stores the fingerprint (NULL when empty) and last_image_pull_at and clears
// the failure time. Database errors are dropped.
void RecordPullResult(int64_t id, const std::string& fingerprint, const base::Status& refresh,
                      int64_t now = base::UnixNow());

base::Status SetAutoUpdate(int64_t id, bool enabled);

}  // namespace container
