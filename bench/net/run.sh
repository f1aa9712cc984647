#!/bin/sh
# Load test of pkg/net, measured in one run on this machine:
#  1. requests per second of a small static file from our server (disk files
#     through ServeFile, and the compiled-in tree through ServeStatic) against
#     nginx serving the same file, with wrk;
#  2. memory and threads of a server holding 10,000 idle event streams.
# Usage: bench/net/run.sh [seconds per wrk run, default 10]
# NET_BENCH_BEFORE=<an older net_bench_server> also measures that build in
# the same run and prints the ratio of this build to it.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-10}
. "$root/bench/lib/nginx.sh"

bench_ports_free 18180 18181 18182 18183 18184
bench_build net_bench_server
bin="$root/build/release/bench/net/net_bench_server"

bench_page
bench_nginx "  tcp_nopush on;
  server { listen 127.0.0.1:18180; root $work/www; }"
bench_start "$bin" files 18181 "$work/www" >/dev/null
bench_start "$bin" embedded 18182 "$work/www/index.html" >/dev/null
before=${NET_BENCH_BEFORE:-}
if [ -n "$before" ]; then
	bench_start "$before" files 18184 "$work/www" >/dev/null
fi
sleep 1

nginx_rps=$(bench_rps http://127.0.0.1:18180/index.html)
files_rps=$(bench_rps http://127.0.0.1:18181/index.html)
embedded_rps=$(bench_rps http://127.0.0.1:18182/index.html)
echo "small static file (1 KiB), wrk -t4 -c64 -d${secs}s, $(nproc) processors:"
printf '  nginx                    %10.0f req/s\n' "$nginx_rps"
printf '  moxel ServeFile (disk)   %10.0f req/s  ratio %s\n' "$files_rps" "$(bench_ratio "$files_rps" "$nginx_rps")"
printf '  moxel ServeStatic (tree) %10.0f req/s  ratio %s\n' "$embedded_rps" "$(bench_ratio "$embedded_rps" "$nginx_rps")"
if [ -n "$before" ]; then
	before_rps=$(bench_rps http://127.0.0.1:18184/index.html)
	printf '  before: ServeFile (disk) %10.0f req/s  ratio %s; this build / before %s\n' "$before_rps" \
		"$(bench_ratio "$before_rps" "$nginx_rps")" "$(bench_ratio "$files_rps" "$before_rps")"
fi

bench_start "$bin" streams 18183 >/dev/null
spid=$!
sleep 1
status() { awk '/^(VmRSS|Threads):/ {printf "%s %s %s  ", $1, $2, $3}' "/proc/$spid/status"; }
echo "event streams:"
echo "  idle server:        $(status)"
bench_start "$bin" open 18183 10000 >"$work/open.log"
for _ in $(seq 1 120); do
	grep -q answered "$work/open.log" 2>/dev/null && break
	sleep 0.5
done
echo "  $(cat "$work/open.log")"
sleep 3
echo "  10,000 open streams: $(status)"
