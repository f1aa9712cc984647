#!/bin/sh
# Runs inside `unshare --mount --fork`: lays writable layers over the folders
# the updater writes (each write lands in a tmpfs and vanishes with the
# namespace), trusts the test CA as the system's, installs version 1.0.0 and
# runs one update pass per release named on the command line, recording the
# host's state after each into $T/out/<release>/.
set -eu
T="$1"; PORT="$2"; BIN="$3"; shift 3

mount --make-rprivate /
mount -t tmpfs tmpfs "$T/layers"
for d in /etc /usr/bin /usr/lib /var/lib; do
  n=$(echo "$d" | tr / _)
  mkdir -p "$T/layers/$n/u" "$T/layers/$n/w"
  mount -t overlay overlay -o "lowerdir=$d,upperdir=$T/layers/$n/u,workdir=$T/layers/$n/w" "$d"
done
# The checkout may itself live under /tmp: keep $T (and the binary) visible
# through the fresh /tmp by parking it on /mnt and binding it back.
cp "$BIN" "$T/updater.bin"
BIN="$T/updater.bin"
mount --rbind "$T" /mnt
mount -t tmpfs tmpfs /tmp
mkdir -p "$T"
mount --rbind /mnt "$T"
cp "$T/ca.pem" /etc/ssl/certs/ca-certificates.crt
export PATH="$T/bin:$PATH"

mkdir -p /etc/tavrinx /usr/lib/tavrinx/version /etc/systemd/system /tmp/outside
printf '#!/bin/sh\necho 1.0.0\n' > /usr/bin/moxel
chmod 0751 /usr/bin/moxel
cp "$BIN" /usr/bin/tavrinx-updater
echo 1.0.0 > /usr/lib/tavrinx/version/version.txt
echo unit-1 > /etc/systemd/system/tavrinx.service

for rel in "$@"; do
  printf 'domain = panel.test\nupdate_url = https://127.0.0.1:%s/%s\nupdate_channel = stable\n' "$PORT" "$rel" \
    > /etc/tavrinx/config.ini
  out="$T/out/$rel"
  mkdir -p "$out"
  rc=0
  /usr/bin/tavrinx-updater 2> "$out/log" || rc=$?
  echo "$rc" > "$out/rc"
  sha256sum /usr/bin/moxel /usr/bin/tavrinx-updater | cut -c1-64 > "$out/sums"
  stat -c %a /usr/bin/moxel > "$out/moxel-mode"
  cat /usr/lib/tavrinx/version/version.txt > "$out/version" 2>/dev/null || true
  cat /etc/tavrinx/config.ini > "$out/config"
  cat /etc/systemd/system/tavrinx.service > "$out/unit"
  ls /var/lib/tavrinx/rollback > "$out/snapshots"
  find /tmp -mindepth 1 -maxdepth 2 > "$out/tmp"
  for f in /etc/tavrinx/evil-abs /tmp/evil-dotdot /tmp/evil-dotdot2 /tmp/outside/planted \
           /usr/lib/tavrinx/leak /usr/lib/tavrinx/out; do
    if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi
  done > "$out/escaped"
  cp "$T/svc/systemctl.log" "$out/systemctl.log" 2>/dev/null || true
  cp "$T/svc/caller.pid" "$out/caller.pid" 2>/dev/null || true
  rm -f "$T/svc/systemctl.log"
done
