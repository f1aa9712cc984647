#!/bin/sh
# Samples per second through the ingest path with 1 and 8 node sessions,
# beside the store's raw slot-write rate of the same run.
#   bench/metrics/ingest.sh [seconds per figure=2] [VMs per node=100]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset release -DMOXEL_TESTS=OFF && cmake --build --preset release --target metrics_ingest_bench; } >"$log" 2>&1; then
	cat "$log"
	exit 1
fi
echo "cores: $(nproc)"
build/release/bench/metrics/metrics_ingest_bench "${1:-2}" "${2:-100}"
