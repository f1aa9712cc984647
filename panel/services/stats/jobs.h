// The metrics jobs of the manager's 300 s tick as the panel runs them: the
// bandwidth throttle, then the daily and the 30-day roll-ups.
#pragma once

#include "panel/services/stats/manager.h"
#include "panel/services/stats/throttle.h"
#include "pkg/base/time.h"

namespace stats {

struct JobOptions {
  base::Clock clock = base::SystemClock();
};

// The roll-ups are made at the first tick, on the manager's loop, from the
// resolvers its Start built; they keep their last-run times in memory for
// as long as the manager lives.
PeriodicJobs DefaultPeriodicJobs(Manager& m, JobOptions o = {});

}  // namespace stats
