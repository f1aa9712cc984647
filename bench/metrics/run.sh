#!/bin/sh
# Slot operations of the metrics store (a word on an 8-byte boundary, and
# slot 5 of a 12-byte file, whose word straddles a cache line) and series
# reads of 24 hours, 7, 30 and 365 days, each beside a plain append of the
# same bytes to a file measured in the same run; then samples per second
# through the ingest path with 1 and 8 node sessions, beside the store's raw
# slot-write rate of the same run.
#   bench/metrics/run.sh [seconds per figure=1] [VMs per node=100]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset release -DMOXEL_TESTS=OFF && cmake --build --preset release --target metrics_bench metrics_ingest_bench; } >"$log" 2>&1; then
	cat "$log"
	exit 1
fi
echo "cores: $(nproc)"
build/release/bench/metrics/metrics_bench "${1:-1}"
build/release/bench/metrics/metrics_ingest_bench "${1:-1}" "${2:-100}"
