#!/bin/sh
# Syslog intake on loopback (release build): 50 TCP connections and a UDP
# sender against the receiver and its writer, first with the database free,
# then with another connection holding the database's write lock for the
# whole run; a reference of plain line reading measured in the same run.
# Usage: bench/syslog/run.sh [lines per connection] [datagrams]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target syslog_bench >/dev/null
exec "$root/build/release/bench/syslog/syslog_bench" "$@"
