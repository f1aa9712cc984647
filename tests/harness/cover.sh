# Sourced by test scripts that run a whole program in a private mount
# namespace with tmpfs over the fixed folders it writes.
#
# cover <folder> [<kept folder>...]
#   Mounts a fresh tmpfs over <folder>. Each kept folder that lies inside it
#   (the checkout, the build folder: a clone under /tmp is common) stays
#   visible at its own path, writes included. The kept folders are opened
#   before the tmpfs hides them and bound back through those descriptors, so
#   no parking place outside the covered folder is needed. At most six.
cover() {
	cover_dir=$1
	shift
	mkdir -p "$cover_dir"
	cover_dir=$(cd "$cover_dir" && pwd -P)
	cover_fd=3
	cover_kept=""
	for cover_k in "$@"; do
		cover_k=$(cd "$cover_k" && pwd -P)
		case "$cover_k/" in
		"$cover_dir"/*) ;;
		*) continue ;;
		esac
		[ "$cover_fd" -le 8 ] || { echo "cover: too many kept folders" >&2; return 1; }
		eval "exec $cover_fd<\"\$cover_k\""
		cover_kept="$cover_kept$cover_fd $cover_k
"
		cover_fd=$((cover_fd + 1))
	done
	mount -t tmpfs tmpfs "$cover_dir"
	# Outer folders first: an inner one then already shows through.
	printf %s "$cover_kept" | sort -k2 | while read -r cover_n cover_k; do
		[ -n "$cover_n" ] || continue
		[ -d "$cover_k" ] && [ "$(stat -c %d "$cover_k")" != "$(stat -c %d "$cover_dir")" ] && continue
		mkdir -p "$cover_k"
		mount --no-canonicalize --rbind "/proc/self/fd/$cover_n" "$cover_k"
	done
	cover_n=3
	while [ "$cover_n" -lt "$cover_fd" ]; do
		eval "exec $cover_n<&-"
		cover_n=$((cover_n + 1))
	done
}
