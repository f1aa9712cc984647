#!/bin/sh
# Regenerates the spoken digits of the audio captcha: 8 kHz, mono, unsigned
# 8-bit raw samples, silence trimmed at both ends and normalised. Run by hand
# only (needs espeak-ng and sox); the build embeds the files as they are.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for d in 0 1 2 3 4 5 6 7 8 9; do
	espeak-ng -v en-us -s 140 -w "$tmp/$d.wav" "$d"
	sox "$tmp/$d.wav" -r 8000 -c 1 -b 8 -e unsigned-integer -t raw "digit-$d.u8" \
		silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse norm -1
done
