#!/bin/sh
# Requests per second through the HTTPS gateway against nginx as a TLS
# reverse proxy, both in front of the same upstream (nginx serving a 1 KiB
# file on plain HTTP), measured in one run with wrk over keep-alive TLS
# connections. Both proxies keep idle upstream connections and reuse them
# (nginx with an upstream keepalive pool; the gateway's upstream pool).
# Usage: bench/gateway/run.sh [seconds per wrk run, default 10]
# GATEWAY_BENCH_BEFORE=<an older gateway_bench> also measures that build in
# the same run and prints the ratio of this build to it.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-10}
. "$root/bench/lib/nginx.sh"

up=18290
nginx_port=18291
gw_port=18292
host=bench.example.org
before_port=18293
bench_ports_free $up $nginx_port $gw_port $before_port

bench_build gateway_bench
bin="$root/build/release/bench/gateway/gateway_bench"

bench_page
mkdir -p "$work/gw"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$host" -addext "subjectAltName=DNS:$host" \
	-keyout "$work/gw/privkey.pem" -out "$work/gw/fullchain.pem" 2>/dev/null
bench_nginx "  # The upstream both proxies forward to.
  server { listen 127.0.0.1:$up; root $work/www; }
  upstream bench_up { server 127.0.0.1:$up; keepalive 64; }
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
bench_start "$bin" $gw_port "$work/gw" $host 127.0.0.1:$up >"$work/gw/log" 2>&1
before=${GATEWAY_BENCH_BEFORE:-}
if [ -n "$before" ]; then
	mkdir -p "$work/gw-before"
	cp "$work/gw/privkey.pem" "$work/gw/fullchain.pem" "$work/gw-before/"
	bench_start "$before" $before_port "$work/gw-before" $host 127.0.0.1:$up >"$work/gw-before/log" 2>&1
fi
sleep 2

check() {
	code=$(curl -sk -o /dev/null -w '%{http_code}' -H "Host: $host" "https://127.0.0.1:$1/index.html")
	[ "$code" = 200 ] || { echo "port $1 answered $code" >&2; cat "$work/gw/log" >&2; exit 1; }
}
check $nginx_port
check $gw_port

nginx_rps=$(bench_rps "https://127.0.0.1:$nginx_port/index.html" -H "Host: $host")
gw_rps=$(bench_rps "https://127.0.0.1:$gw_port/index.html" -H "Host: $host")
echo "TLS reverse proxy to one upstream (1 KiB file), wrk -t4 -c64 -d${secs}s keep-alive, $(nproc) processors:"
printf '  nginx proxy    %10.0f req/s\n' "$nginx_rps"
printf '  moxel gateway  %10.0f req/s  ratio %s\n' "$gw_rps" "$(bench_ratio "$gw_rps" "$nginx_rps")"
if [ -n "$before" ]; then
	check $before_port
	before_rps=$(bench_rps "https://127.0.0.1:$before_port/index.html" -H "Host: $host")
	printf '  before         %10.0f req/s  ratio %s; this build / before %s\n' "$before_rps" \
		"$(bench_ratio "$before_rps" "$nginx_rps")" "$(bench_ratio "$gw_rps" "$before_rps")"
fi
