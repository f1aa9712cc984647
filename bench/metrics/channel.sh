#!/bin/sh
# Node agents on the statistics channel over TLS for a while: the panel's
# CPU time and memory beside the same frames processed without connections,
# and beside its memory before the agents came.
#   bench/metrics/channel.sh [seconds=600] [agents=1000] [VMs per agent=5]
# PRESET picks the build (release by default).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
preset=${PRESET:-release}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" --target metrics_channel_bench; } >"$log" 2>&1; then
	cat "$log"
	exit 1
fi
ulimit -n 8192 2>/dev/null || true
exec "build/$preset/bench/metrics/metrics_channel_bench" "$@"
