#!/usr/bin/env bash
# Ingest and restore throughput of the backup server beside restic and
# borgbackup, all backing up the same image to a local repository in the same
# run. The server is measured twice: its storage engine driven directly
# ("backupd"), and the tavrinx-backupd program over HTTPS on loopback driven
# by a client that checks, uploads and restores through the API
# ("backupd-http"). Not run by ctest.
#
#   bench/backupd/run.sh            2 GiB image (SIZE_MB=512 for a quick run)
#   BACKUPD_BEFORE=<an older tavrinx-backupd> also measures that build over
#   HTTPS in the same run ("backupd-http-before").
#   BUILD_DIR=<folder> builds there instead of build/release.
#
# The image is one third zeros, one third random bytes and one third text;
# the second run backs up a copy with 5 % of its 128 KiB blocks rewritten.
# Caches are dropped before each timed step when this runs as root.
# Also printed: what hashing and compressing alone reach on one processor and
# on all of them (the ceiling of any ingest here), and the server's peak
# resident memory over the whole HTTPS run.
set -euo pipefail
SIZE_MB=${SIZE_MB:-2048}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/backupd-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The reference tools come from Debian (deps.txt beside this script; not
# installed by scripts/install-deps, so test machines never carry them).
if ! command -v restic >/dev/null || ! command -v borg >/dev/null; then
  apt-get install -y -q $(sed 's/#.*//' "$root/bench/backupd/deps.txt") >/dev/null
fi

build=${BUILD_DIR:-$root/build/release}
cmake --preset release -B "$build" -DMOXEL_TESTS=OFF >/dev/null
cmake --build "$build" --target backupd_bench tavrinx-backupd >/dev/null
bench=$build/bench/backupd/backupd_bench
server=$build/cmd/backupd/tavrinx-backupd

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "making a ${SIZE_MB} MiB image in $work" >&2
python3 - "$work" "$SIZE_MB" <<'PY'
import os, random, sys
work, size = sys.argv[1], int(sys.argv[2]) << 20
block = 128 << 10
third = (size // 3) // block * block
rng = random.Random(42)
words = [''.join(rng.choices('abcdefghijklmnopqrstuvwxyz', k=rng.randint(2, 10))) for _ in range(5000)]
with open(os.path.join(work, 'image1.raw'), 'wb') as f:
    f.write(bytes(third))
    left = third
    while left:
        n = min(left, 64 << 20); f.write(rng.randbytes(n)); left -= n
    left = size - 2 * third
    while left:
        s = (' '.join(rng.choices(words, k=100000)) + '\n').encode()[:left]
        f.write(s); left -= len(s)
# The second image: 5 % of the blocks rewritten with fresh bytes.
os.system(f"cp {work}/image1.raw {work}/image2.raw")
blocks = size // block
with open(os.path.join(work, 'image2.raw'), 'r+b') as f:
    for i in rng.sample(range(blocks), blocks * 5 // 100):
        f.seek(i * block); f.write(rng.randbytes(block))
PY

drop() { sync; if [ -w /proc/sys/vm/drop_caches ]; then echo 3 >/proc/sys/vm/drop_caches; fi; }
now() { date +%s.%N; }
mbps() { python3 -c "print(f'{$1 / ($3 - $2) / 1e6:.1f}')"; }
du_b() { du -sb "$1" | cut -f1; }
bytes=$(stat -c %s "$work/image1.raw")
mkdir -p "$work/src"
declare -A R

run_tool() {  # name, ingest1 cmd, ingest2 cmd, restore1 cmd, restore2 cmd, repo
  local name=$1 repo=$6 t0 t1
  cp "$work/image1.raw" "$work/src/disk.raw"; drop
  t0=$(now); eval "$2" >"$work/$name.out1"; t1=$(now)
  R[$name.ingest1]=$(mbps "$bytes" "$t0" "$t1"); R[$name.size1]=$(du_b "$repo")
  cp "$work/image2.raw" "$work/src/disk.raw"; drop
  t0=$(now); eval "$3" >"$work/$name.out2"; t1=$(now)
  R[$name.ingest2]=$(mbps "$bytes" "$t0" "$t1"); R[$name.size2]=$(du_b "$repo")
  rm -rf "$work/out"; mkdir -p "$work/out"; drop
  t0=$(now); eval "$4" >/dev/null; t1=$(now)
  R[$name.restore1]=$(mbps "$bytes" "$t0" "$t1")
  cmp "$work/image1.raw" "$(find "$work/out" -type f | head -1)"
  rm -rf "$work/out"; mkdir -p "$work/out"; drop
  t0=$(now); eval "$5" >/dev/null; t1=$(now)
  R[$name.restore2]=$(mbps "$bytes" "$t0" "$t1")
  cmp "$work/image2.raw" "$(find "$work/out" -type f | head -1)"
  rm -rf "$work/out"
}

store=$work/backupd
run_tool backupd \
  "$bench ingest $store $work/src/disk.raw vm1 full" \
  "$bench ingest $store $work/src/disk.raw vm1 inc full" \
  "$bench restore $store vm1 full $work/out/disk.raw" \
  "$bench restore $store vm1 inc $work/out/disk.raw" "$store"

# The program on loopback over HTTPS, one signed token per request.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '[server]\nlisten = 127.0.0.1:%s\ntls_cert = %s\ntls_key = %s\n[storage]\npath = %s\n' \
  "$port" "$work/cert.pem" "$work/key.pem" "$work/backupd-http" >"$work/backupd.ini"
export BENCH_SERVER_ID=bench BENCH_SERVER_SECRET=$(head -c 24 /dev/urandom | base64) BENCH_CACERT=$work/cert.pem
BACKUPD_SERVER_BENCH=$BENCH_SERVER_SECRET "$server" -config "$work/backupd.ini" 2>"$work/server.log" &
server_pid=$!
trap 'kill $server_pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done
url=https://127.0.0.1:$port
run_tool backupd-http \
  "$bench http-ingest $url $work/src/disk.raw vm1 full" \
  "$bench http-ingest $url $work/src/disk.raw vm1 inc full" \
  "$bench http-restore $url vm1 full $work/out/disk.raw" \
  "$bench http-restore $url vm1 inc $work/out/disk.raw" "$work/backupd-http"
peak_kb=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' /proc/$server_pid/status)
kill -TERM $server_pid
wait $server_pid

if [ -n "${BACKUPD_BEFORE:-}" ]; then
  printf '[server]\nlisten = 127.0.0.1:%s\ntls_cert = %s\ntls_key = %s\n[storage]\npath = %s\n' \
    "$port" "$work/cert.pem" "$work/key.pem" "$work/backupd-http-before" >"$work/backupd-before.ini"
  BACKUPD_SERVER_BENCH=$BENCH_SERVER_SECRET "$BACKUPD_BEFORE" -config "$work/backupd-before.ini" 2>"$work/server-before.log" &
  server_pid=$!
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    sleep 0.1
  done
  run_tool backupd-http-before \
    "$bench http-ingest $url $work/src/disk.raw vm1 full" \
    "$bench http-ingest $url $work/src/disk.raw vm1 inc full" \
    "$bench http-restore $url vm1 full $work/out/disk.raw" \
    "$bench http-restore $url vm1 inc $work/out/disk.raw" "$work/backupd-http-before"
  peak_before_kb=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' /proc/$server_pid/status)
  kill -TERM $server_pid
  wait $server_pid
fi

export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR=$work/restic-cache
restic init -q -r "$work/restic" >/dev/null
run_tool restic \
  "restic -q -r $work/restic backup --tag one $work/src" \
  "restic -q -r $work/restic backup --tag two $work/src" \
  "restic -q -r $work/restic restore latest --tag one --target $work/out" \
  "restic -q -r $work/restic restore latest --tag two --target $work/out" "$work/restic"

export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_BASE_DIR=$work/borg-home
borg init -e none "$work/borg"
run_tool borg \
  "borg create $work/borg::one $work/src" \
  "borg create $work/borg::two $work/src" \
  "(cd $work/out && borg extract $work/borg::one)" \
  "(cd $work/out && borg extract $work/borg::two)" "$work/borg"

drop
"$bench" limit "$work/image1.raw" >"$work/limit.out"
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" "$2"; }
R[limit-1core.ingest1]=$(field one_core "$work/limit.out")
R[limit-all.ingest1]=$(field all_cores "$work/limit.out")

echo
printf '%-12s %12s %12s %12s %12s %14s %14s\n' tool "ingest MB/s" "incr MB/s" "restore MB/s" "restore2 MB/s" "repo after 1" "repo after 2"
tools="backupd backupd-http restic borg"
if [ -n "${BACKUPD_BEFORE:-}" ]; then tools="$tools backupd-http-before"; fi
for t in $tools; do
  printf '%-12s %12s %12s %12s %12s %14s %14s\n' $t "${R[$t.ingest1]}" "${R[$t.ingest2]}" "${R[$t.restore1]}" \
    "${R[$t.restore2]}" "${R[$t.size1]}" "${R[$t.size2]}"
done
echo
pairs="backupd:restic backupd:borg backupd-http:restic backupd-http:borg backupd-http:backupd"
if [ -n "${BACKUPD_BEFORE:-}" ]; then
  pairs="$pairs backupd-http-before:restic backupd-http-before:borg backupd-http:backupd-http-before"
fi
for pair in $pairs; do
  o=${pair%%:*} t=${pair#*:}
  python3 - "$o" "$t" "${R[$o.ingest1]}" "${R[$t.ingest1]}" "${R[$o.ingest2]}" "${R[$t.ingest2]}" \
    "${R[$o.restore1]}" "${R[$t.restore1]}" "${R[$o.restore2]}" "${R[$t.restore2]}" \
    "${R[$o.size2]}" "${R[$t.size2]}" <<'PY'
import sys
o, t, *v = sys.argv[1:]
v = list(map(float, v))
print(f"{o} / {t}: ingest x{v[0]/v[1]:.2f}, incremental ingest x{v[2]/v[3]:.2f}, "
      f"restore x{v[4]/v[5]:.2f}, restore of the increment x{v[6]/v[7]:.2f}, repository size x{v[8]/v[9]:.2f}")
PY
done
logical=$((2 * bytes))
raw=$(($(field new_raw_bytes "$work/backupd.out1") + $(field new_raw_bytes "$work/backupd.out2")))
disk=$(($(field new_bytes_on_disk "$work/backupd.out1") + $(field new_bytes_on_disk "$work/backupd.out2")))
echo "backupd: dedup ratio $(python3 -c "print(f'{$logical/$raw:.2f}')") (logical / unique block bytes)," \
  "compression ratio $(python3 -c "print(f'{$raw/$disk:.2f}')") (unique block bytes / block files)"
echo "logical bytes backed up: $logical; whole-repository reduction: backupd x$(python3 -c "print(f'{$logical/${R[backupd.size2]}:.2f}')")," \
  "restic x$(python3 -c "print(f'{$logical/${R[restic.size2]}:.2f}')"), borg x$(python3 -c "print(f'{$logical/${R[borg.size2]}:.2f}')")"
echo "zstd level 3 + XXH3-128 of every block: ${R[limit-1core.ingest1]} MB/s on one processor," \
  "${R[limit-all.ingest1]} MB/s on all $(nproc); backupd-http ingest x$(python3 -c "print(f'{${R[backupd-http.ingest1]}/${R[limit-all.ingest1]}:.2f}')") of that"
echo "load average (1, 5, 15 min) at the start: $load_start; at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tavrinx-backupd peak resident memory over the HTTPS run: $((peak_kb / 1024)) MiB" \
  "${peak_before_kb:+(before: $((peak_before_kb / 1024)) MiB)}"
