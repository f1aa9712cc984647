#!/usr/bin/env bash
# Full backup and restore throughput of the agent's backup engine beside
# restic and borg, all on the same image in the same run. The engine streams
# the image, compressed, into a real S3 server on loopback (the one the tests
# use); restic is measured against that same server ("restic-s3") and, like
# borg, against a local repository. Not run by ctest.
#
#   bench/agent/backup.sh        2 GiB image (SIZE_MB=512 for a quick run)
#
# The image is one third zeros, one third random bytes, one third text.
# Caches are dropped before each timed step when this runs as root. The
# build is the ci preset's (sanitizers on), so the engine's figures are low
# against the references' optimised builds.
set -euo pipefail
SIZE_MB=${SIZE_MB:-2048}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/agent-backup-bench.XXXXXX")
cleanup() {
  if [ -n "${s3_pid:-}" ]; then kill "$s3_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The references come from Debian (deps.txt beside this script), installed
# only when a bench runs.
if ! command -v restic >/dev/null || ! command -v borg >/dev/null; then
  apt-get install -y -q $(sed 's/#.*//' "$root/bench/agent/deps.txt") >/dev/null
fi

cmake --build --preset ci --target agent_backup_bench -j 2 >/dev/null
bench=$root/build/ci/bench/agent/agent_backup_bench

echo "making a ${SIZE_MB} MiB image in $work" >&2
mkdir -p "$work/dev/vg0" "$work/src"
img=$work/dev/vg0/vm1_os
third=$((SIZE_MB / 3))
head -c $((third << 20)) /dev/zero >"$img"
head -c $((third << 20)) /dev/urandom >>"$img"
python3 - "$img" $(((SIZE_MB - 2 * third) << 20)) <<'PY'
import random, sys
rng = random.Random(7)
words = [''.join(rng.choices('abcdefghijklmnopqrstuvwxyz', k=rng.randint(2, 10))) for _ in range(5000)]
left = int(sys.argv[2])
with open(sys.argv[1], 'ab') as f:
    while left:
        s = (' '.join(rng.choices(words, k=100000)) + '\n').encode()[:left]
        f.write(s); left -= len(s)
PY
bytes=$(stat -c %s "$img")
ln "$img" "$work/src/disk.raw"

# The S3 server: its first line names the port and the keys.
coproc S3 { exec python3 "$root/pkg/backup/testdata/s3_server.py" 2>/dev/null; }
s3_pid=$S3_PID
read -r line <&"${S3[0]}"
port=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["port"])' "$line")
python3 - "$line" "$work/s3.conf" <<'PY'
import json, sys
v = json.loads(sys.argv[1])
json.dump({"endpoint": f"http://127.0.0.1:{v['port']}", "accesskey": v["access_key"],
           "secretKey": v["secret_key"], "bucket": "bench"}, open(sys.argv[2], "w"))
PY
curl -sS --fail "http://127.0.0.1:$port/_test/bucket?name=bench" >/dev/null

drop() { sync; if [ -w /proc/sys/vm/drop_caches ]; then echo 3 >/proc/sys/vm/drop_caches; fi; }
now() { date +%s.%N; }
mbps() { python3 -c "print(f'{$1 / ($3 - $2) / 1e6:.1f}')"; }
declare -A R

timed() {  # name, phase, command
  drop
  local t0 t1
  t0=$(now); eval "$3" >/dev/null; t1=$(now)
  R[$1.$2]=$(mbps "$bytes" "$t0" "$t1")
}

key=/vm1_os/1700000000_full.zst
timed engine backup "$bench backup $work/s3.conf $img $key"
rm -f "$work/out.raw"; truncate -s "$bytes" "$work/out.raw"
timed engine restore "$bench restore $work/s3.conf $key $work/out.raw"
cmp "$img" "$work/out.raw"
rm -f "$work/out.raw"

export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR=$work/restic-cache
curl -sS --fail "http://127.0.0.1:$port/_test/bucket?name=restic" >/dev/null
s3repo="-r s3:http://127.0.0.1:$port/restic -o s3.region=garage"
AWS_ACCESS_KEY_ID=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["access_key"])' "$line")
AWS_SECRET_ACCESS_KEY=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["secret_key"])' "$line")
export AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY
restic -q $s3repo init >/dev/null
timed restic-s3 backup "restic -q $s3repo backup $work/src"
timed restic-s3 restore "restic -q $s3repo restore latest --target $work/out"
cmp "$img" "$(find "$work/out" -type f -name disk.raw)"
rm -rf "$work/out"
kill "$s3_pid"; wait "$s3_pid" 2>/dev/null || true; s3_pid=

restic init -q -r "$work/restic" >/dev/null
timed restic backup "restic -q -r $work/restic backup $work/src"
timed restic restore "restic -q -r $work/restic restore latest --target $work/out"
cmp "$img" "$(find "$work/out" -type f -name disk.raw)"
rm -rf "$work/out" "$work/restic"

export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_BASE_DIR=$work/borg-home
borg init -e none "$work/borg"
timed borg backup "borg create --compression zstd,3 $work/borg::one $work/src"
mkdir -p "$work/out"
timed borg restore "(cd $work/out && borg extract $work/borg::one)"
cmp "$img" "$(find "$work/out" -type f -name disk.raw)"

echo
printf '%-10s %14s %14s\n' tool "backup MB/s" "restore MB/s"
for t in engine restic-s3 restic borg; do printf '%-10s %14s %14s\n' $t "${R[$t.backup]}" "${R[$t.restore]}"; done
for t in restic-s3 restic borg; do
  python3 -c "print(f'engine / $t: backup x{${R[engine.backup]}/${R[$t.backup]}:.2f}, restore x{${R[engine.restore]}/${R[$t.restore]}:.2f}')"
done
