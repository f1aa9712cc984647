#!/bin/sh
# The VM list and detail queries over 10,000 VMs and 1,000,000 audit rows,
# against references measured in the same run: a primary-key read of one
# VM row, and the list again without the audit log's (object, date, id)
# index.
#   PRESET=release bench/vms/run.sh [vms=10000] [audit_rows=1000000]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
preset=${PRESET:-release}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { { [ -d "build/$preset" ] || cmake --preset "$preset" -DMOXEL_TESTS=OFF; } && cmake --build --preset "$preset" --target vms_bench; } >"$log" 2>&1; then
	cat "$log"
	exit 1
fi
echo "cores: $(nproc)"
"build/$preset/bench/vms/vms_bench" "${1:-10000}" "${2:-1000000}"
