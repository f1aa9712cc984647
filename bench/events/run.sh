#!/bin/sh
# Fan-out of the event hub on loopback (release build): 10,000 streams,
# 100,000 events, a reference of plain socket writes measured in the same
# run, a run with one stalled reader, and a paced run without drops.
# Usage: bench/events/run.sh [events] [streams] [reference events] [paced events]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target events_bench >/dev/null
exec "$root/build/release/bench/events/events_bench" "$@"
