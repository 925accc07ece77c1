#!/usr/bin/env bash
# What a file of tall images that store only their top row costs the reader,
# with and without a bound on the pixels an image may declare
# (LimitImagePixels). Such an image brings in a page of storage for every
# column its data reaches, so it is the costliest input per byte: a few
# hundred bytes of data reach 65535 columns of a 65535 x 4097 image.
#
#   bench/tall_image_bench.sh [tall_images binary] [runs]
#
# Each file holds 300 images of one shape: 65535 x 4097, the costliest with
# no bound, and for each bound the costliest shape it lets through: columns
# of 4097 rows (one small page each, taller than the huge-page layout takes)
# and as many as the bound allows; last, the 32 Mi bound's pixels in
# columns of 4096 rows. Each file is read with no bound and with
# the bounds, in a process of its own (tall_images read, every image
# released before the next), pinned to one CPU (MORVPORT_BENCH_CPU, by
# default the last), runs times (default 3); the table gives the median CPU
# time (user and system), that time per byte of the file, and the peak
# resident memory, which is one image's storage above what the process
# needs anyway. The binary defaults to build-bench/bench/tall_images (see
# the Performance section of README.md). Needs GNU time (/usr/bin/time).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
bin=build-bench/bench/tall_images
for arg in "$@"; do
  if [[ $arg =~ ^[0-9]+$ ]]; then runs=$arg; else bin=$arg; fi
done
[[ -x "$bin" ]] || { echo "no tall_images binary at $bin" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "needs GNU time at /usr/bin/time" >&2; exit 1; }
cpu=${MORVPORT_BENCH_CPU:-$(($(nproc) - 1))}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count=300
mib32=$((1 << 25))
mib4=$((1 << 22))
mib1=$((1 << 20))
# The costliest shape under a bound: columns of 4097 rows, as many as fit.
widest() { echo $(($1 / 4097)); }

# One row: the bound, the file's shape, then the median of the runs.
measure() {
  local bound=$1 width=$2 height=$3
  local file="$work/$width-$height.gif"
  [[ -f "$file" ]] || "$bin" make "$width" "$height" "$count" "$file"
  local bytes result times=()
  bytes=$(stat -c %s "$file")
  for ((i = 0; i < runs; ++i)); do
    times+=("$(taskset -c "$cpu" /usr/bin/time -f '%U %S %M' -o "$work/time" \
      "$bin" read "$bound" "$file" > "$work/out" && cat "$work/time")")
    result=$(cat "$work/out")
  done
  printf '%s\n' "${times[@]}" | python3 -c '
import statistics, sys
bound, width, height, count, size, result = sys.argv[1:7]
rows = [line.split() for line in sys.stdin if line.strip()]
cpu = statistics.median(float(u) + float(s) for u, s, _ in rows)
peak = statistics.median(int(m) for _, _, m in rows) / 1024
shown = "none" if bound == "0" else f"{int(bound) / 2**20:g} Mi"
shape = f"{count} x {width} x {height}"
print(f"{shown:>7}  {shape:<22}  {int(size):7}  {result:<22}"
      f"  {cpu:7.2f}  {cpu / int(size) * 1e6:9.2f}  {peak:9.1f}")
' "$bound" "$width" "$height" "$count" "$bytes" "$result"
}

echo "pinned to CPU $cpu, median of $runs runs per row"
printf '%7s  %-22s  %7s  %-22s  %7s  %9s  %9s\n' bound file bytes result "CPU s" "us/byte" "peak MiB"
measure 0 65535 4097
for bound in $mib32 $mib4 $mib1; do
  measure "$bound" 65535 4097
  measure "$bound" "$(widest "$bound")" 4097
done
measure 0 "$(widest $mib32)" 4097
# The same pixels in columns one row shorter, which share pages and, where
# the system has them, take huge pages.
measure "$mib32" 8192 4096
