#!/usr/bin/env bash
# 100 MB of serial console output fanned out to 10 attach clients, with
# and without one client that never reads (see console_bench.cpp). Not run
# by ctest. The build is the ci preset's.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cmake --build --preset ci --target agent_console_bench -j 2 >/dev/null
"$root/build/ci/bench/agent/agent_console_bench" "${MB:-100}" 2>&1 | grep -v '\[Console\]'
