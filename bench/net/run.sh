#!/bin/sh
# Load test of pkg/net, measured in one run on this machine:
#  1. requests per second of a small static file from our server (disk files
#     through ServeFile, and the compiled-in tree through ServeStatic) against
#     nginx serving the same file, plain and over TLS, with wrk; the servers
#     share the same CPUs (nginx one worker each), wrk runs on others, and
#     the CPU time each server spent per request is stated beside;
#     a 4 MiB file, plain, shows the kernel's copy (sendfile) against nginx's;
#  2. memory and threads of a server holding 10,000 idle event streams,
#     plain and over TLS.
# Usage: bench/net/run.sh [seconds per wrk run, default 10]
# NET_BENCH_CPUS (default 0,1) are the servers' CPUs, NET_BENCH_WRK_CPUS
# (default 2,3) wrk's. NET_BENCH_BIN=<a built net_bench_server> skips the
# build. NET_BENCH_BEFORE=<an older net_bench_server> also measures that
# build in the same run (its static files and its idle TLS streams) and
# prints the ratio of this build to it.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-10}
. "$root/bench/lib/nginx.sh"

cpus=${NET_BENCH_CPUS:-0,1}
wrk_cpus=${NET_BENCH_WRK_CPUS:-2,3}
bench_nginx_workers=$(echo "$cpus" | tr ',' '\n' | wc -l)
# wrk on CPUs of its own, so the servers compete only with each other.
wrk() { taskset -c "$wrk_cpus" wrk "$@"; }
# Only ever started in the background: the exec keeps $! nginx's own.
nginx() { exec taskset -c "$cpus" nginx "$@"; }

bench_ports_free 18180 18181 18182 18183 18184 18185 18186 18187 18188
bin=${NET_BENCH_BIN:-}
if [ -z "$bin" ]; then
	bench_build net_bench_server
	bin="$root/build/release/bench/net/net_bench_server"
fi

bench_page
head -c $((4 << 20)) /dev/urandom >"$work/www/large.bin"
chmod 644 "$work/www/large.bin"
mkdir -p "$work/tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bench" -keyout "$work/tls/key.pem" \
	-out "$work/tls/cert.pem" 2>/dev/null
chmod 644 "$work/tls/key.pem"
bench_nginx "  tcp_nopush on;
  server { listen 127.0.0.1:18180; root $work/www; }
  server {
    listen 127.0.0.1:18185 ssl;
    ssl_certificate $work/tls/cert.pem;
    ssl_certificate_key $work/tls/key.pem;
    root $work/www;
  }"
nginx_pid=$!
bench_start taskset -c "$cpus" "$bin" files 18181 "$work/www" >/dev/null
files_pid=$!
bench_start taskset -c "$cpus" "$bin" embedded 18182 "$work/www/index.html" >/dev/null
embedded_pid=$!
bench_start taskset -c "$cpus" "$bin" files 18186 "$work/www" "$work/tls/cert.pem" "$work/tls/key.pem" >/dev/null
files_tls_pid=$!
before=${NET_BENCH_BEFORE:-}
if [ -n "$before" ]; then
	bench_start taskset -c "$cpus" "$before" files 18184 "$work/www" >/dev/null
	before_pid=$!
fi
sleep 1

# measure PID URL: "req/s µs-CPU/request" of one wrk run.
measure() {
	set -- $(bench_measure "$@")
	echo "$1 $2"
}
report() {
	printf '  %-26s %10.0f req/s  %6.1f us CPU/req' "$1" "$2" "$3"
	[ -n "${4:-}" ] && printf '  ratio %s' "$(bench_ratio "$2" "$4")"
	echo
}

set -- $(measure "$nginx_pid" http://127.0.0.1:18180/index.html)
nginx_rps=$1 nginx_cpu=$2
set -- $(measure "$files_pid" http://127.0.0.1:18181/index.html)
files_rps=$1 files_cpu=$2
set -- $(measure "$embedded_pid" http://127.0.0.1:18182/index.html)
embedded_rps=$1 embedded_cpu=$2
set -- $(measure "$nginx_pid" https://127.0.0.1:18185/index.html)
nginx_tls_rps=$1 nginx_tls_cpu=$2
set -- $(measure "$files_tls_pid" https://127.0.0.1:18186/index.html)
files_tls_rps=$1 files_tls_cpu=$2
echo "small static file (1 KiB), wrk -t4 -c64 -d${secs}s on CPUs $wrk_cpus; servers on CPUs $cpus" \
	"(nginx $bench_nginx_workers workers); load $(cut -d' ' -f1-3 /proc/loadavg):"
report "nginx" "$nginx_rps" "$nginx_cpu"
report "moxel ServeFile (disk)" "$files_rps" "$files_cpu" "$nginx_rps"
report "moxel ServeStatic (tree)" "$embedded_rps" "$embedded_cpu" "$nginx_rps"
report "nginx TLS" "$nginx_tls_rps" "$nginx_tls_cpu"
report "moxel ServeFile TLS" "$files_tls_rps" "$files_tls_cpu" "$nginx_tls_rps"
set -- $(measure "$nginx_pid" http://127.0.0.1:18180/large.bin)
nginx_large_rps=$1 nginx_large_cpu=$2
set -- $(measure "$files_pid" http://127.0.0.1:18181/large.bin)
report "nginx 4 MiB file" "$nginx_large_rps" "$nginx_large_cpu"
report "moxel ServeFile 4 MiB file" "$1" "$2" "$nginx_large_rps"
if [ -n "$before" ]; then
	set -- $(measure "$before_pid" http://127.0.0.1:18184/index.html)
	report "before: ServeFile (disk)" "$1" "$2" "$nginx_rps"
	echo "  this build / before: $(bench_ratio "$files_rps" "$1")"
fi

# idle_streams PORT OPEN_MODE [SERVER ARGS...]: memory and threads of a
# server ($server, this build's unless set) before and after 10,000 idle
# event streams opened to it.
idle_streams() {
	port=$1 open=$2
	shift 2
	bench_start "${server:-$bin}" streams "$port" "$@" >/dev/null
	spid=$!
	sleep 1
	rss0=$(awk '/^VmRSS:/ {print $2}' "/proc/$spid/status")
	bench_start "$bin" "$open" "$port" 10000 >"$work/open.log"
	for _ in $(seq 1 240); do
		grep -q answered "$work/open.log" 2>/dev/null && break
		sleep 0.5
	done
	sleep 3
	rss1=$(awk '/^VmRSS:/ {print $2}' "/proc/$spid/status")
	threads=$(awk '/^Threads:/ {print $2}' "/proc/$spid/status")
	printf '  %-5s %s; %d threads, %d KiB before, %d KiB after: %.1f KiB per stream\n' "$open" \
		"$(cat "$work/open.log")" "$threads" "$rss0" "$rss1" "$(echo "($rss1 - $rss0) / 10000" | bc -l)"
}
echo "10,000 idle event streams:"
idle_streams 18183 open
idle_streams 18187 open-tls "$work/tls/cert.pem" "$work/tls/key.pem"
if [ -n "$before" ]; then
	echo "before:"
	server=$before idle_streams 18188 open-tls "$work/tls/cert.pem" "$work/tls/key.pem"
fi
