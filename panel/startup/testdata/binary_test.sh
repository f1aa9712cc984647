#!/bin/sh
# Runs the built moxel in its own mount, network and pid namespaces with
# tmpfs over every folder it writes, and checks what a newcomer would see.
# Usage: binary_test.sh <moxel> <source root>
set -eu
if [ "${MOXEL_IN_NS:-}" != 1 ]; then
	exec env MOXEL_IN_NS=1 unshare --mount --net --pid --fork --mount-proc "$0" "$@"
fi
bin=$1
src=$2
. "$src/tests/harness/cover.sh"
mount --make-rprivate /
for d in /etc/tavrinx /var/lib/tavrinx /usr/lib/tavrinx /tmp /etc/nginx; do
	cover "$d" "$(dirname "$bin")" "$src"
done
ip link set lo up 2>/dev/null || true
fail() { echo "FAIL: $*"; exit 1; }
# Waits until the command succeeds; after the limit in seconds (far above
# what a loaded machine needs) fails with the message and the server's output.
wait_for() { # limit, message, command...
	limit=$1 what=$2
	shift 2
	t0=$(date +%s)
	until "$@"; do
		[ $(($(date +%s) - t0)) -lt "$limit" ] || fail "$what within $limit s: $(cat /tmp/out)"
		sleep 0.1
	done
}
# Starts the server in the background (pid in $pid) and waits for the end of
# its start-up.
start_server() {
	# Emptied here, not by the server's redirection: the background start may
	# open the file only after the first look, which would then read the
	# previous run's output.
	: >/tmp/out
	"$bin" >/tmp/out 2>&1 &
	pid=$!
	wait_for 120 "start-up did not finish" grep -q "Starting HTTP server on :80" /tmp/out
}
# Sends the signal and checks the exit status and that the server ended
# within the limit in seconds: a limit that catches a stop that hangs, far
# above what the stop takes on a loaded machine under the sanitizers.
signal_server() { # signal, status, limit
	t0=$(date +%s)
	kill -"$1" $pid
	set +e
	wait $pid
	st=$?
	set -e
	expect "SIG$1 status" "$2" "$st"
	took=$(($(date +%s) - t0))
	[ "$took" -le "$3" ] || fail "SIG$1 took $took s, longer than $3 s: $(tail -20 /tmp/out)"
}
expect() { # status, want, got
	[ "$2" = "$3" ] || fail "$1: want [$2] got [$3]"
}

# Help words: usage, status 0, no configuration read.
for w in help -h --help; do
	out=$("$bin" "$w") || fail "$w status"
	expect "$w first line" "Tavrinx control panel server" "$(echo "$out" | head -1)"
	expect "$w lines" 8 "$(echo "$out" | wc -l)"
done
expect "--version" "$("$bin" build-info | sed -n 's/^  version:    //p')" "$("$bin" --version)"

# Without a configuration the start-up ends at the database step with 1.
set +e
"$bin" >/tmp/out 2>&1
st=$?
set -e
expect "no config status" 1 "$st"
grep -q "Database initialization failed: .*db_path missing" /tmp/out || fail "no config message: $(cat /tmp/out)"

mkdir -p /usr/lib/tavrinx/files
cp "$src/panel/files/db_postgres.sql" /usr/lib/tavrinx/files/
sed "s/^domain = .*/domain = panel.example.com/" "$src/panel/startup/config.ini.sample" >/etc/tavrinx/config.ini
set +e
"$bin" >/tmp/out 2>&1
st=$?
set -e
expect "sample domain status" 1 "$st"
grep -q "domain is not configured" /tmp/out || fail "sample domain message: $(cat /tmp/out)"

# First run: installation, banners in order, then SIGTERM -> 0.
# The refused start got as far as the database; begin afresh.
rm -rf /var/lib/tavrinx/*
sed "s/^domain = .*/domain = host.test/" "$src/panel/startup/config.ini.sample" >/etc/tavrinx/config.ini
start_server
order=$(grep -n -e "// Tavrinx API Server" -e "Version: dev | Build hash: dev+g" -e "DBUpdate: Installing database schema" \
	-e "Control Panel URL: https://host.test:443" -e "^Domain: host.test" -e "^Database connected" \
	-e "Starting HTTP server on :80" /tmp/out | cut -d: -f1 | tr '\n' ' ')
sorted=$(echo "$order" | tr ' ' '\n' | grep . | sort -n | tr '\n' ' ')
expect "banner order" "$sorted" "$order"
expect "banner count" 7 "$(echo "$order" | wc -w)"
grep -Eq "^### Admin Password: .{16}$" /tmp/out || fail "first admin password not shown"
[ -d /tmp/acme ] && [ -d /etc/nginx/sites-available ] && [ -d /etc/nginx/sites-enabled ] || fail "start-up folders"

# Port 80: health over loopback reaches the router, a challenge file is
# served for any host, everything else is redirected to https.
wait_for 60 "port 80 did not answer" curl -s -o /dev/null http://127.0.0.1/api/v1/health
health=$(curl -s http://127.0.0.1/api/v1/health)
echo "$health" | grep -q '^{"data":{"status":"ok","time":"' || fail "health over loopback: $health"
expect "version over loopback" dev "$(curl -s -H 'Host: localhost:80' http://127.0.0.1/api/v1/version | sed 's/.*"version":"\([^"]*\)".*/\1/')"
expect "redirect" "301 https://host.test/vms?y=1" \
	"$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -H 'Host: host.test' 'http://127.0.0.1/vms?y=1')"
mkdir -p /tmp/acme/.well-known/acme-challenge
printf 'tok123.keyauth' >/tmp/acme/.well-known/acme-challenge/tok123
expect "challenge" "tok123.keyauth" "$(curl -s -H 'Host: host.test' http://127.0.0.1/.well-known/acme-challenge/tok123)"
expect "missing challenge" 404 \
	"$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: host.test' http://127.0.0.1/.well-known/acme-challenge/nope)"
grep -q "\[HTTP:80\] new connection from 127.0.0.1:" /tmp/out || fail "connection log line"

# A second server on the host stops at the lock, before the database.
before=$(stat -c %Y /var/lib/tavrinx/moxel.db)
set +e
"$bin" >/tmp/out2 2>&1
st=$?
set -e
expect "second server status" 1 "$st"
grep -q "another moxel server holds" /tmp/out2 || fail "second server message: $(cat /tmp/out2)"
grep -q DBUpdate /tmp/out2 && fail "second server touched the database"
expect "db untouched" "$before" "$(stat -c %Y /var/lib/tavrinx/moxel.db)"

# Password reset while the server runs.
out=$("$bin" resetpass --show)
echo "$out" | head -1 | grep -Eq "^Password for admin has been reset to: [0-9A-Za-z]{16}$" || fail "resetpass: $out"
pw=$(echo "$out" | head -1 | sed 's/.*: //')
expect "digits" 10 "$(printf %s "$pw" | tr -cd 0-9 | wc -c)"
echo "$out" | sed -n 2p | grep -q '^Hash: \$argon2id\$v=19\$m=65536,t=1,p=4\$' || fail "hash line: $out"
set +e
"$bin" resetpass admin other 2>/tmp/err
expect "two names" 2 $?
"$bin" resetpass nobody 2>/tmp/err2
expect "unknown user" 1 $?
"$bin" resetpass admin -h 2>/tmp/err3 >/tmp/out3
expect "reset help" 0 $?
set -e
expect "two names message" 'resetpass: unexpected extra argument "other"' "$(cat /tmp/err)"
expect "unknown message" 'resetpass: user "nobody" not found' "$(cat /tmp/err2)"
expect "reset usage" "Usage: moxel resetpass [username] [--show]" "$(cat /tmp/err3)"
[ -s /tmp/out3 ] && fail "reset help printed a password"

signal_server TERM 0 60
grep -q "Shutdown signal received, stopping services..." /tmp/out || fail "stop line"
grep -q "Server stopped gracefully" /tmp/out || fail "stopped line"

# Second start (no installation), then SIGHUP -> 42.
start_server
grep -q "Installing database schema" /tmp/out && fail "installed twice"
signal_server HUP 42 90
for l in "SIGHUP received, performing graceful restart..." "Stopping services..." "All services stopped" \
	"Shutting down HTTP servers..." "HTTP servers stopped" "Exiting for restart..."; do
	grep -qF "$l" /tmp/out || fail "restart line $l"
done
echo PASS
