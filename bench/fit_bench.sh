#!/usr/bin/env bash
# Whole-process cost of making a large photograph into a portrait: morvkit
# fit beside ImageMagick's convert doing the same work (the largest centred
# square, resized to 95 x 95, each pixel mapped to the palette's nearest
# colour without dithering), on the same 4000 x 3000 JPEG, in one run. The
# figure is the ratio of the medians, convert's over morvkit's.
#
#   bench/fit_bench.sh [morvkit binary] [runs]
#
# The binary defaults to build-bench/morvkit (see the Performance section of
# README.md); runs, a bare number among the arguments, to 30 per command.
# Needs hyperfine, python3 and ImageMagick (scripts/install-deps bench).
#
# The picture is made at the start from examples/photo.jpg, enlarged with
# noise on it, so that its coefficients are as busy as a camera's. The runs
# are split into rounds, and each round times the two commands in the other
# order, so that a change of load on the shared machine falls on both alike.
# Every run is pinned to one CPU: MORVPORT_BENCH_CPU, by default the last
# one. Files are written in a fresh directory in MORVPORT_BENCH_DIR, by
# default /dev/shm.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=30
tool=
for arg in "$@"; do
  if [[ $arg =~ ^[0-9]+$ ]]; then runs=$arg; else tool=$arg; fi
done
tool=${tool:-build-bench/morvkit}
[[ -x "$tool" ]] || { echo "no morvkit binary at $tool" >&2; exit 1; }
command -v convert >/dev/null || { echo "no ImageMagick convert (install-deps bench)" >&2; exit 1; }
rounds=2
((runs >= rounds)) || rounds=1
cpu=${MORVPORT_BENCH_CPU:-$(($(nproc) - 1))}

base=${MORVPORT_BENCH_DIR:-/dev/shm}
[[ -d "$base" && -w "$base" ]] || { echo "cannot write to $base (MORVPORT_BENCH_DIR)" >&2; exit 1; }
work=$(mktemp -d "$base/morvkit-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Single-threaded, as morvkit is, so that the ratio compares the work done.
export MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1
convert examples/photo.jpg -resize '4000x3000!' -attenuate 0.5 +noise Gaussian -quality 90 \
  "$work/photo-4000x3000.jpg"
echo "pinned to CPU $cpu, $runs runs per command in $rounds rounds"

names=("$tool fit" "convert")
commands=("$tool fit $work/photo-4000x3000.jpg --palette examples/input.gif -o $work/morvkit.gif"
          "convert $work/photo-4000x3000.jpg -resize 95x95^ -gravity center -extent 95x95 +dither \
-remap examples/input.gif $work/convert.gif")
source bench/alternate.sh
alternate "$work" "$cpu" "$rounds" "$runs" 2 "${names[@]}" -- "${commands[@]}" >"$work/medians"

python3 - "$work/medians" <<'PY'
import sys
medians = dict(line.rstrip("\n").split("\t") for line in open(sys.argv[1]))
names = list(medians)
medians = {name: float(ms) for name, ms in medians.items()}
width = max(len(n) for n in names)
print(f"{'command':<{width}}  median ms")
for name in names:
    print(f"{name:<{width}}  {medians[name]:9.1f}")
print(f"convert / morvkit fit: {medians[names[1]] / medians[names[0]]:.2f}x")
PY
