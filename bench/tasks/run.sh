#!/bin/sh
# The task runner against a private sshd on loopback: one task printing
# 200,000 lines with a watcher attached (against the same output read by a
# bare SSH command, the reference), then 50 tasks started at once on one node.
#   bench/tasks/run.sh [lines=200000] [tasks=50]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset release -DMOXEL_TESTS=OFF && cmake --build --preset release --target tasks_bench; } >"$log" 2>&1; then
	cat "$log"
	exit 1
fi
echo "cores: $(nproc)"
build/release/bench/tasks/tasks_bench "${1:-200000}" "${2:-50}"
