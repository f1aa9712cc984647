#!/bin/sh
# Requests per second through the HTTPS gateway against nginx as a TLS
# reverse proxy, both in front of the same upstream (nginx serving a 1 KiB
# file on plain HTTP), measured in one run with wrk over keep-alive TLS
# connections. Both proxies open a new upstream connection per request
# (nginx's default HTTP/1.0 upstream; the gateway dials per request).
# Usage: bench/gateway/run.sh [seconds per wrk run, default 10]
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
cmake --build --preset release --target gateway_bench >/dev/null
bin="$root/build/release/bench/gateway/gateway_bench"

up=18290
nginx_port=18291
gw_port=18292
host=bench.example.org

mkdir -p "$work/www" "$work/nginx" "$work/gw"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 >"$work/www/index.html"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$host" -addext "subjectAltName=DNS:$host" \
	-keyout "$work/gw/privkey.pem" -out "$work/gw/fullchain.pem" 2>/dev/null
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  types { text/html html; }
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  # The upstream both proxies forward to.
  server { listen 127.0.0.1:$up; root $work/www; }
  # nginx as the reverse proxy, with the headers the gateway sets.
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/gw/fullchain.pem;
    ssl_certificate_key $work/gw/privkey.pem;
    location / {
      proxy_pass http://127.0.0.1:$up;
      proxy_set_header Host \$host;
      proxy_set_header X-Real-IP \$remote_addr;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_set_header X-Forwarded-Proto https;
      proxy_set_header X-Forwarded-Host \$http_host;
    }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids="$pids $!"
"$bin" $gw_port "$work/gw" $host 127.0.0.1:$up >"$work/gw/log" 2>&1 &
pids="$pids $!"
sleep 2

check() {
	code=$(curl -sk -o /dev/null -w '%{http_code}' -H "Host: $host" "https://127.0.0.1:$1/index.html")
	[ "$code" = 200 ] || { echo "port $1 answered $code" >&2; cat "$work/gw/log" >&2; exit 1; }
}
check $nginx_port
check $gw_port

# A run with error answers measures nothing.
rps() {
	wrk -t4 -c64 -d"${secs}s" -H "Host: $host" "https://127.0.0.1:$1/index.html" >"$work/wrk.out"
	if grep -q 'Non-2xx' "$work/wrk.out"; then
		echo "port $1 gave error answers:" >&2
		cat "$work/wrk.out" >&2
		exit 1
	fi
	awk '/Requests\/sec/ {print $2}' "$work/wrk.out"
}
nginx_rps=$(rps $nginx_port)
gw_rps=$(rps $gw_port)
echo "TLS reverse proxy to one upstream (1 KiB file), wrk -t4 -c64 -d${secs}s keep-alive, $(nproc) processors:"
printf '  nginx proxy    %10.0f req/s\n' "$nginx_rps"
printf '  moxel gateway  %10.0f req/s  ratio %.2f\n' "$gw_rps" "$(echo "$gw_rps / $nginx_rps" | bc -l)"
