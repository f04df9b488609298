#!/bin/bash
# Resizes one 24-megapixel JPEG to 960 px with the service's code and with
# vipsthumbnail (Debian's libvips-tools), alternately in one run, and prints
# the median time and peak memory of each and their ratios. The service's
# code runs twice a round: with the allocator as the service sets it, and
# as glibc leaves it (--glibc-default), for the cost of the setting.
#   bench/resize.sh [build-dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
rounds=${2:-7}
command -v vipsthumbnail >/dev/null || { echo "needs vipsthumbnail (apt-get install libvips-tools)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 2; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_resize bench_makephoto >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_makephoto" "$work/photo.jpg"

measure() { # prints "seconds kilobytes"
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1
    cat "$work/time"
}
: > "$work/ours"
: > "$work/default"
: > "$work/vips"
for _ in $(seq "$rounds"); do
    measure "$build/bench/bench_resize" "$work/photo.jpg" "$work/ours.jpg" >> "$work/ours"
    measure "$build/bench/bench_resize" --glibc-default "$work/photo.jpg" "$work/default.jpg" >> "$work/default"
    measure vipsthumbnail "$work/photo.jpg" -s 960 -o "$work/vips.jpg[Q=90]" >> "$work/vips"
done
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ours_s=$(cut -d' ' -f1 "$work/ours" | median); ours_kb=$(cut -d' ' -f2 "$work/ours" | median)
vips_s=$(cut -d' ' -f1 "$work/vips" | median); vips_kb=$(cut -d' ' -f2 "$work/vips" | median)
default_s=$(cut -d' ' -f1 "$work/default" | median); default_kb=$(cut -d' ' -f2 "$work/default" | median)
echo "photo: 6000x4000 JPEG, $(stat -c %s "$work/photo.jpg") bytes; $rounds rounds, medians"
echo "vantrel:       ${ours_s} s, peak ${ours_kb} KiB"
echo "vantrel, glibc's default allocator: ${default_s} s, peak ${default_kb} KiB"
echo "vipsthumbnail: ${vips_s} s, peak ${vips_kb} KiB"
awk -v a="$ours_s" -v b="$vips_s" -v c="$ours_kb" -v d="$vips_kb" \
    'BEGIN { printf "time ratio vantrel/vips: %.2f, memory ratio vantrel/vips: %.2f\n", a/b, c/d }'
awk -v a="$default_s" -v b="$vips_s" -v c="$ours_s" \
    'BEGIN { printf "glibc default: time ratio vantrel/vips: %.2f; the setting costs %.2f times the time\n", a/b, c/a }'
