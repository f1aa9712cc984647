#!/bin/sh
# Load test of pkg/net, measured in one run on this machine:
#  1. requests per second of a small static file from our server (disk files
#     through ServeFile, and the compiled-in tree through ServeStatic) against
#     nginx serving the same file, with wrk;
#  2. memory and threads of a server holding 10,000 idle event streams.
# Usage: bench/net/run.sh [seconds per wrk run, default 10]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-10}
work=$(mktemp -d)
# nginx workers run as nobody: the files must be readable to them.
chmod 755 "$work"
pids=""
cleanup() {
	for p in $pids; do kill "$p" 2>/dev/null || true; done
	wait 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT INT TERM

cmake --preset release >/dev/null
cmake --build --preset release --target net_bench_server >/dev/null
bin="$root/build/release/bench/net/net_bench_server"

mkdir -p "$work/www" "$work/nginx"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 >"$work/www/index.html"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { text/html html; }
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:18180; root $work/www; }
}
CONF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids="$pids $!"
"$bin" files 18181 "$work/www" >/dev/null &
pids="$pids $!"
"$bin" embedded 18182 "$work/www/index.html" >/dev/null &
pids="$pids $!"
sleep 1

# A run with error answers (a 403 from an unreadable file) measures nothing.
rps() {
	wrk -t4 -c64 -d"${secs}s" "http://127.0.0.1:$1/index.html" >"$work/wrk.out"
	if grep -q 'Non-2xx' "$work/wrk.out"; then
		echo "port $1 gave error answers:" >&2
		cat "$work/wrk.out" >&2
		exit 1
	fi
	awk '/Requests\/sec/ {print $2}' "$work/wrk.out"
}
nginx_rps=$(rps 18180)
files_rps=$(rps 18181)
embedded_rps=$(rps 18182)
echo "small static file (1 KiB), wrk -t4 -c64 -d${secs}s, $(nproc) processors:"
printf '  nginx                    %10.0f req/s\n' "$nginx_rps"
printf '  moxel ServeFile (disk)   %10.0f req/s  ratio %.2f\n' "$files_rps" "$(echo "$files_rps / $nginx_rps" | bc -l)"
printf '  moxel ServeStatic (tree) %10.0f req/s  ratio %.2f\n' "$embedded_rps" "$(echo "$embedded_rps / $nginx_rps" | bc -l)"

"$bin" streams 18183 >/dev/null &
spid=$!
pids="$pids $spid"
sleep 1
status() { awk '/^(VmRSS|Threads):/ {printf "%s %s %s  ", $1, $2, $3}' "/proc/$spid/status"; }
echo "event streams:"
echo "  idle server:        $(status)"
"$bin" open 18183 10000 >"$work/open.log" &
pids="$pids $!"
for _ in $(seq 1 120); do
	grep -q answered "$work/open.log" 2>/dev/null && break
	sleep 0.5
done
echo "  $(cat "$work/open.log")"
sleep 3
echo "  10,000 open streams: $(status)"
