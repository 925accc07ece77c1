# The benchmark scripts' commands timed side by side, sourced by them.
#
#   alternate WORK CPU ROUNDS RUNS WARMUP NAME... -- COMMAND...
#
# Runs each COMMAND (with NAME, in the same order) RUNS times in all with
# hyperfine, pinned to CPU, in ROUNDS rounds that each start from the next
# command in turn, so that a drift of the machine's speed reaches all of
# them alike; WARMUP runs of each before every round. Writes the rounds'
# figures in WORK and prints each command's median, a line each:
# NAME, a tab, milliseconds.
alternate() {
  local work=$1 cpu=$2 rounds=$3 runs=$4 warmup=$5
  shift 5
  local names=() commands=()
  while [[ $1 != -- ]]; do names+=("$1"); shift; done
  shift
  commands=("$@")
  local round k j args
  for ((round = 0; round < rounds; ++round)); do
    args=()
    for ((k = 0; k < ${#commands[@]}; ++k)); do
      j=$(((k + round) % ${#commands[@]}))
      args+=(--command-name "${names[$j]}" "${commands[$j]}")
    done
    taskset -c "$cpu" hyperfine --style none -N --warmup "$warmup" --runs $((runs / rounds)) \
      --export-json "$work/round-$round.json" "${args[@]}" >&2
  done
  python3 - "$work" "${names[@]}" <<'PY'
import glob, json, statistics, sys
work, names = sys.argv[1], sys.argv[2:]
times = {name: [] for name in names}
for path in glob.glob(work + "/round-*.json"):
    for r in json.load(open(path))["results"]:
        times[r["command"]] += r["times"]
for name in names:
    print(f"{name}\t{statistics.median(times[name]) * 1e3}")
PY
}
