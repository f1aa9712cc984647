# The set-up the benchmarks measured against nginx share, sourced by their
# run.sh after `set -eu` with $root set to the tree: a work folder and the
# background processes, both gone on exit; the release build of one target;
# a 1 KiB page; nginx around the caller's server blocks; and wrk runs that
# refuse error answers.

work=$(mktemp -d)
# nginx workers run as nobody: the files must be readable to them.
chmod 755 "$work"
pids=""
bench_cleanup() {
	for p in $pids; do kill "$p" 2>/dev/null || true; done
	wait 2>/dev/null || true
	rm -rf "$work"
}
trap bench_cleanup EXIT INT TERM

# bench_ports_free PORT...: ends the script when another process listens on
# one of them: its wrk runs would measure someone else's servers.
bench_ports_free() {
	for port in "$@"; do
		if ss -Hltn "sport = :$port" | grep -q .; then
			echo "port $port is taken (another benchmark running?)" >&2
			exit 1
		fi
	done
}

# bench_build TARGET: the release build of one target.
bench_build() {
	cmake --preset release >/dev/null
	cmake --build --preset release --target "$1" >/dev/null
}

# bench_page: $work/www/index.html, 1 KiB of text.
bench_page() {
	mkdir -p "$work/www"
	head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 >"$work/www/index.html"
}

# bench_start COMMAND...: runs it in the background until the script ends;
# its pid is in $! afterwards.
bench_start() {
	"$@" &
	pids="$pids $!"
}

# bench_nginx HTTP_BLOCK_TEXT: starts nginx with the text (directives and
# server blocks) inside its http block, everything it writes kept in
# $work/nginx.
bench_nginx() {
	mkdir -p "$work/nginx"
	cat >"$work/nginx/nginx.conf" <<CONF
worker_processes ${bench_nginx_workers:-auto};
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
$1
}
CONF
	bench_start nginx -c "$work/nginx/nginx.conf" -g 'daemon off;'
}

# bench_rps URL [WRK OPTION...]: requests per second of wrk -t4 -c64 over
# $secs seconds. A run with error answers (a 403 from an unreadable file, a
# 502 from a proxy) measures nothing and ends the script.
bench_rps() {
	url=$1
	shift
	wrk -t4 -c64 -d"${secs}s" "$@" "$url" >"$work/wrk.out"
	if grep -q 'Non-2xx' "$work/wrk.out"; then
		echo "$url gave error answers:" >&2
		cat "$work/wrk.out" >&2
		exit 1
	fi
	awk '/Requests\/sec/ {print $2}' "$work/wrk.out"
}

# bench_ratio A B: A / B with two decimals.
bench_ratio() {
	printf '%.2f' "$(echo "$1 / $2" | bc -l)"
}

# bench_cpu_ticks PID: user and system clock ticks of a process and of its
# descendants (nginx's workers).
bench_cpu_ticks() {
	t=$(awk '{print $14 + $15}' "/proc/$1/stat")
	for c in $(pgrep -P "$1" || true); do
		t=$((t + $(bench_cpu_ticks "$c")))
	done
	echo "$t"
}

# bench_measure PID URL [WRK OPTION...]: "req/s, microseconds of CPU per
# request of PID and its children, p99 latency in ms" of one wrk run.
bench_measure() {
	pid=$1
	shift
	t0=$(bench_cpu_ticks "$pid")
	rps=$(bench_rps "$@" --latency)
	t1=$(bench_cpu_ticks "$pid")
	reqs=$(awk '/requests in/ {print $1}' "$work/wrk.out")
	p99=$(awk '$1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
		print (u == "us" ? v / 1000 : u == "s" ? v * 1000 : v) }' "$work/wrk.out")
	echo "$rps $(echo "($t1 - $t0) * 1000000 / $(getconf CLK_TCK) / $reqs" | bc -l) ${p99:-0}"
}
