#!/usr/bin/env bash
# One statistics cycle over 200 stand-in VMs, all answering QMP and then
# half of them silent (see stats_bench.cpp), in namespaces of its own so
# only its processes and devices are read. Root only. Not run by ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cmake --build --preset ci --target agent_stats_bench -j 2 >/dev/null
exec unshare --net --pid --fork --mount-proc "$root/build/ci/bench/agent/agent_stats_bench" "${VMS:-200}" "${QMP_LIMIT_MS:-100}" 2>/dev/null
