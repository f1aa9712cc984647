#!/bin/sh
# Requests per second through the HTTPS gateway against nginx as a TLS
# reverse proxy, as a panel with many VMs sees them: 4,000 running VMs in
# the route table, each request's Host another VM's so that no VM's bucket
# runs dry, and the upstream (nginx answering `return 200`) in a network
# namespace of its own behind a veth pair. Both proxies keep idle upstream
# connections (nginx's upstream keepalive, the gateway's pool), run on the
# same CPUs (nginx two workers), wrk on two others, the upstream on two
# more. Two rounds, the order of the proxies alternating, each run starting
# with none of the proxies' sockets left in TIME_WAIT. Needs root (the
# namespace).
# Usage: bench/gateway/run.sh [seconds per wrk run, default 10]
# GATEWAY_BENCH_BIN=<a built gateway_bench> skips the build;
# GATEWAY_BENCH_CPUS, _WRK_CPUS, _UP_CPUS (default 0,1 2,3 4,5) and
# GATEWAY_BENCH_VMS (default 4000) change the set-up.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-10}
. "$root/bench/lib/nginx.sh"

cpus=${GATEWAY_BENCH_CPUS:-0,1}
wrk_cpus=${GATEWAY_BENCH_WRK_CPUS:-2,3}
up_cpus=${GATEWAY_BENCH_UP_CPUS:-4,5}
vms=${GATEWAY_BENCH_VMS:-4000}
bench_nginx_workers=$(echo "$cpus" | tr ',' '\n' | wc -l)
wrk() { taskset -c "$wrk_cpus" wrk "$@"; }
# Only ever started in the background: the exec keeps $! nginx's own.
nginx() { exec taskset -c "$cpus" nginx "$@"; }

nginx_port=18291
gw_port=18292
host=bench.example.org
ns=moxelgw$$
up_ip=10.231.7.2
bench_ports_free $nginx_port $gw_port

bin=${GATEWAY_BENCH_BIN:-}
if [ -z "$bin" ]; then
	bench_build gateway_bench
	bin="$root/build/release/bench/gateway/gateway_bench"
fi

# The namespace goes with everything else the run made.
trap 'bench_cleanup; ip netns del "$ns" 2>/dev/null || true' EXIT INT TERM
ip netns add "$ns"
ip link add "mx$$a" type veth peer name "mx$$b" netns "$ns"
ip addr add 10.231.7.1/30 dev "mx$$a"
ip link set "mx$$a" up
ip netns exec "$ns" ip addr add "$up_ip/30" dev "mx$$b"
ip netns exec "$ns" ip link set "mx$$b" up
ip netns exec "$ns" ip link set lo up
mkdir -p "$work/up"
cat >"$work/up/nginx.conf" <<CONF
worker_processes 2;
pid $work/up/nginx.pid;
error_log $work/up/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server { listen $up_ip:80; location / { return 200 "ok"; } }
}
CONF
bench_start ip netns exec "$ns" taskset -c "$up_cpus" nginx -c "$work/up/nginx.conf" -g 'daemon off;'

mkdir -p "$work/gw"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$host" -addext "subjectAltName=DNS:*.$host" \
	-keyout "$work/gw/privkey.pem" -out "$work/gw/fullchain.pem" 2>/dev/null
chmod 644 "$work/gw/privkey.pem"
bench_nginx "  upstream bench_up { server $up_ip:80; keepalive 64; }
  # nginx as the reverse proxy, with the headers the gateway sets.
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/gw/fullchain.pem;
    ssl_certificate_key $work/gw/privkey.pem;
    location / {
      proxy_pass http://bench_up;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_set_header Host \$host;
      proxy_set_header X-Real-IP \$remote_addr;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_set_header X-Forwarded-Proto https;
      proxy_set_header X-Forwarded-Host \$http_host;
    }
  }"
nginx_pid=$!
export GATEWAY_IO_THREADS=$bench_nginx_workers
bench_start taskset -c "$cpus" "$bin" $gw_port "$work/gw" $host \
	"$up_ip:80" "$vms" >"$work/gw/log" 2>&1
gw_pid=$!
# Each request names another VM; wrk's threads each go round them all.
cat >"$work/rotate.lua" <<LUA
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/", { ["Host"] = "vm" .. (n % $vms) .. ".$host" })
end
LUA

check() {
	for _ in $(seq 1 120); do
		code=$(curl -sk -o /dev/null -w '%{http_code}' -H "Host: vm$((vms - 1)).$host" "https://127.0.0.1:$1/") || true
		[ "$code" = 200 ] && return
		sleep 0.5
	done
	echo "port $1 answered $code" >&2
	tail -20 "$work/gw/log" >&2
	exit 1
}
check $nginx_port
check $gw_port

# No run inherits the other's sockets waiting out TIME_WAIT.
quiet() {
	for _ in $(seq 1 150); do
		n=$(ss -Htan state time-wait "( sport = :$nginx_port or dport = :$nginx_port or sport = :$gw_port or dport = :$gw_port or dst $up_ip )" | wc -l)
		[ "$n" -eq 0 ] && return
		sleep 1
	done
	echo "still $n sockets in TIME_WAIT" >&2
}
run() {
	quiet
	set -- $(bench_measure "$2" "https://127.0.0.1:$1/" -s "$work/rotate.lua")
	echo "$1 $2 $3 $(cut -d' ' -f1 /proc/loadavg)"
}

echo "TLS reverse proxy, $vms routed VMs, upstream in a namespace; wrk -t4 -c64 -d${secs}s keep-alive on CPUs" \
	"$wrk_cpus, proxies on $cpus (nginx $bench_nginx_workers workers), upstream on $up_cpus:"
for round in 1 2; do
	if [ $round = 1 ]; then
		set -- $(run $nginx_port "$nginx_pid") $(run $gw_port "$gw_pid")
	else
		set -- $(run $gw_port "$gw_pid") $(run $nginx_port "$nginx_pid")
		set -- "$5" "$6" "$7" "$8" "$1" "$2" "$3" "$4"
	fi
	printf '  round %s: nginx %8.0f req/s %6.1f us CPU/req p99 %6.2f ms (load %s)\n' $round "$1" "$2" "$3" "$4"
	printf '           moxel %8.0f req/s %6.1f us CPU/req p99 %6.2f ms (load %s)  ratio %s, p99 ratio %s\n' \
		"$5" "$6" "$7" "$8" "$(bench_ratio "$5" "$1")" "$(bench_ratio "$7" "$3")"
done
