#!/usr/bin/env bash
# Whole-process cost of the tool: morvport on the sample portraits, run many
# times with hyperfine, beside a process that does nothing, and the medians of
# both. What the tool costs above starting a process is their difference.
#
#   bench/process_bench.sh [morvport binary] [runs]
#
# The binary defaults to build-bench/morvport (see the Performance section of
# README.md); runs to 500. Needs hyperfine and python3.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=${1:-build-bench/morvport}
runs=${2:-500}
[[ -x "$tool" ]] || { echo "no morvport binary at $tool" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Without a shell in between (-N), so that only the process itself is timed.
hyperfine --style basic -N --warmup 50 --runs "$runs" --export-json "$work/times.json" \
  --command-name "empty process" true \
  --command-name "morvport" "$tool $work/result.gif examples/input.gif examples/template.gif"

python3 - "$work/times.json" <<'EOF'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
empty = results["empty process"]["median"] * 1e3
tool = results["morvport"]["median"] * 1e3
print()
print(f"median, empty process: {empty:.3f} ms")
print(f"median, morvport:      {tool:.3f} ms")
print(f"morvport above process start-up: {tool - empty:.3f} ms")
EOF
