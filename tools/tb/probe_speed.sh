#!/usr/bin/env bash
# Probe speed: a six-piece search that keeps capturing into five-piece tables, one thread,
# fixed depth, timed by farm-bench (median of 5). Prints the tbhits of the search and
# tbhits per second of the median wall time.
# Usage: tools/tb/probe_speed.sh --engine FILE [--tables DIR] [--cpu N]
set -euo pipefail
. "$(dirname "$0")/../common/tool_args.sh"
engine="" tables=$(dirname "$0")/../../../shared/data/tablebases cpu=9
usage="--engine FILE [--tables DIR] [--cpu N]" options="engine tables cpu"
tool_args "$@"
[ -n "$engine" ] || { echo "usage: $0 $usage" >&2; exit 2; }
engine=$(realpath "$engine")
if [ ! -s "$tables/KRPvKR.rtbw" ]; then
    echo "probe_speed.sh: the five-piece tables (KRPvKR.rtbw ...) are not in $tables;" \
        "give their directory with --tables" >&2
    exit 2
fi
tables=$(realpath "$tables")
depth=50
fen="8/8/4k3/3n4/8/2R1B3/8/4K2r w - - 0 1"
out=$(mktemp)
cmds="setoption name VantorPath value $tables\nposition fen $fen\ngo depth $depth\n"
report=$(farm-bench -n 5 --pin "$cpu" --timeout 200 -- \
    sh -c "printf '$cmds' | exec $engine >>$out 2>&1")
hits=$(grep -oE "tbhits [0-9]+" "$out" | tail -1 | cut -d' ' -f2)
rm -f "$out"
echo "$report"
wall=$(echo "$report" | awk '/wall/ {print $0; exit}')
echo "tbhits $hits"
echo "$wall"
