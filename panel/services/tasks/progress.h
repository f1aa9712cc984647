// A running task's progress figure, from its stage markers and the
// percentages its script prints (the runner's arithmetic).
#pragma once

namespace tasks {

// A task's progress, 0 to 100, in stage (1 for the first marker, 0 before
// it) after a line that reported line_pct percent of that stage. Each stage
// that is over counts its share, the blocker stage its block percent.
int StagePercent(int stage, bool in_blocker, bool blocker_found, int share, int block_pct, int line_pct);

}  // namespace tasks
