#include "panel/services/stats/jobs.h"

#include <chrono>
#include <memory>

#include "panel/services/stats/bandwidth.h"

namespace stats {

PeriodicJobs DefaultPeriodicJobs(Manager& m, JobOptions o) {
  // Every job runs on the manager's loop thread, one after the other, so
  // the roll-ups need no lock.
  auto rollups = std::make_shared<std::unique_ptr<Rollups>>();
  auto get = [&m, rollups, clock = o.clock]() -> Rollups& {
    if (!*rollups) *rollups = std::make_unique<Rollups>(RollupOptions{clock, m.VMResolverInstance(), nullptr});
    // Absent before Start: containers then count for the cluster only.
    (*rollups)->SetContainerResolver(m.ContainerResolverInstance());
    return **rollups;
  };
  PeriodicJobs jobs;
  jobs.throttle = [options = ThrottleOptions{o.clock}]() -> base::Result<ThrottleRun> {
    auto r = RunThrottleJob(options);
    if (!r) return base::Fail(r.error());
    return ThrottleRun{
        .checked = r->checked,
        .throttled = r->throttled,
        .restored = r->restored,
        .skippedNoTarget = r->skipped,
        .errors = r->errors,
        .durationNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(r->duration).count(),
    };
  };
  jobs.dailyBwRollup = [get] { return get().RunDailyBwDayRollup(); };
  jobs.monthlyP95Rollup = [get] { return get().RunMonthlyBwDayP95Rollup(); };
  return jobs;
}

}  // namespace stats
