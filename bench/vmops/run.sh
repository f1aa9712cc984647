#!/bin/sh
# One batch of 50 VM creations on one node through the panel's creation
# (checks, rows, password hashes, console keys, addresses, start scripts;
# tasks only stored), against its reference: the 50 password hashes alone,
# one after another. Each in its own process, so the peak memory figures are
# separate.
#   PRESET=release bench/vmops/run.sh [vms=50]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
preset=${PRESET:-release}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset "$preset" -DMOXEL_TESTS=OFF && cmake --build --preset "$preset" --target vmops_bench; } >"$log" 2>&1; then
	cat "$log"
	exit 1
fi
bin=build/$preset/bench/vmops/vmops_bench
echo "cores: $(nproc)"
"$bin" hashes "${1:-50}"
"$bin" create "${1:-50}"
