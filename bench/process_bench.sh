#!/usr/bin/env bash
# Whole-process cost of the tool: morvport on the sample portraits, run many
# times with hyperfine beside a process that does nothing (`true`), all in one
# run. What the tool costs above starting a process is the difference of the
# medians.
#
#   bench/process_bench.sh [morvport binary ...] [runs]
#
# Several binaries (the same sources linked in different ways, say) are timed
# in the same run, each beside the same `true`. The binary defaults to
# build-bench/morvport (see the Performance section of README.md); runs, a
# bare number among the arguments, to 500 per command. Needs hyperfine and
# python3. The static link against the ordinary one, for example:
#
#   cmake -S . -B build-dynamic -DCMAKE_BUILD_TYPE=Release \
#     -DMORVPORT_BUILD_TESTS=OFF -DMORVPORT_STATIC_TOOL=OFF
#   cmake --build build-dynamic --target morvport
#   bench/process_bench.sh build-bench/morvport build-dynamic/morvport
#
# The runs are split into rounds, and each round times the commands in
# another order, so that a change of load on the shared machine falls on all
# of them alike; the median is taken over the runs of all rounds. Every run is
# pinned to one CPU: MORVPORT_BENCH_CPU, by default the last one.
#
# Where the output is written: a fresh directory in MORVPORT_BENCH_DIR, by
# default /dev/shm, a tmpfs (the script prints which file system it got).
# There writing, renaming and syncing the file cost only the kernel's work in
# memory, so the figure is the process's own and does not move with the disk
# or with other jobs' writeback; an fsync there returns at once, where on a
# disk it waits for the device, which alone can cost more than the whole run.
# Point MORVPORT_BENCH_DIR at a directory on a disk to time the write as a
# user's run on that disk pays it.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=500
tools=()
for arg in "$@"; do
  if [[ $arg =~ ^[0-9]+$ ]]; then runs=$arg; else tools+=("$arg"); fi
done
((${#tools[@]})) || tools=(build-bench/morvport)
for tool in "${tools[@]}"; do
  [[ -x "$tool" ]] || { echo "no morvport binary at $tool" >&2; exit 1; }
done
rounds=5
((runs >= rounds)) || rounds=1
cpu=${MORVPORT_BENCH_CPU:-$(($(nproc) - 1))}

base=${MORVPORT_BENCH_DIR:-/dev/shm}
[[ -d "$base" && -w "$base" ]] || { echo "cannot write to $base (MORVPORT_BENCH_DIR)" >&2; exit 1; }
work=$(mktemp -d "$base/morvport-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
fstype=$(findmnt -n -o FSTYPE -T "$work" 2>/dev/null | tail -n 1 || stat -f -c %T "$work")
echo "output written in $work ($fstype), pinned to CPU $cpu," \
  "$runs runs per command in $rounds rounds"

# hyperfine -N runs each command without a shell in between, so that only
# the process itself is timed.
commands=("true")
for i in "${!tools[@]}"; do
  commands+=("${tools[$i]} $work/result-$i.gif examples/input.gif examples/template.gif")
done
names=("empty process" "${tools[@]}")
source bench/alternate.sh
alternate "$work" "$cpu" "$rounds" "$runs" 20 "${names[@]}" -- "${commands[@]}" >"$work/medians"

python3 - "$work/medians" <<'EOF'
import sys
medians = dict(line.rstrip("\n").split("\t") for line in open(sys.argv[1]))
names = list(medians)
medians = {name: float(ms) for name, ms in medians.items()}
empty = medians[names[0]]
width = max(len(n) for n in names)
print(f"{'command':<{width}}  median ms  above the empty process")
for name in names:
    above = "" if name == names[0] else f"{medians[name] - empty:+.3f} ms"
    print(f"{name:<{width}}  {medians[name]:9.3f}  {above}")
EOF
