# The node agent with a /dev of its own in which each volume group of the
# data volumes (datalvm.py) is a folder and has a thin pool device, so the
# agent reads and writes /dev/<vg>/<lv> without ever touching the
# machine's /dev, which the fake node shares.
exec unshare -m --propagation private bash -c '
set -e
host=$(mktemp -d)
mount --rbind /dev "$host"
mount -t tmpfs tmpfs /dev
for d in null zero full random urandom tty; do touch /dev/$d; mount --bind "$host/$d" /dev/$d; done
mkdir -p "$STANDIN_STATE/vols"
for vg in "$STANDIN_STATE"/vols/*/; do
  [ -d "$vg" ] || continue
  name=$(basename "$vg")
  mkdir -p /dev/$name /dev/mapper; mount --bind "$vg" /dev/$name
  touch /dev/mapper/$name-thin_$name-tpool
done
umount -l "$host"
exec /usr/bin/vm "$@"' vm "$@"
