#!/bin/sh
# 50 parallel password checks through the panel's bound on concurrent Argon2id
# checks, against the same burst without the bound (the reference), and 50
# parallel logins over HTTP through the router and the login route; each in
# its own process so that the peak memory figures are separate.
#   bench/login/run.sh [checks=50]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset release -DMOXEL_TESTS=OFF && cmake --build --preset release --target login_bench; } >"$log" 2>&1; then
	cat "$log"
	exit 1
fi
bin=build/release/bench/login/login_bench
checks=${1:-50}
echo "cores: $(nproc)"
"$bin" unbounded "$checks"
"$bin" bounded "$checks"
"$bin" http "$checks"
