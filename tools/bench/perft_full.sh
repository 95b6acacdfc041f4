#!/usr/bin/env bash
# Runs every position of the perft suite (tests/data/perft.epd) at its full depth through the
# engine's "perft" command and compares the totals.
# Usage: tools/bench/perft_full.sh [--engine FILE] [--epd FILE]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
. "$here/tools/common/tool_args.sh"
engine="$here/build/release/marlune"
epd="$here/tests/data/perft.epd"
usage="[--engine FILE] [--epd FILE]" options="engine epd"
tool_args "$@"
fail=0
total=0
start=$(date +%s.%N)
while IFS= read -r line; do
    case "$line" in ''|'#'*) continue ;; esac
    fen="${line%% ;*}"
    last="${line##*;D}"
    depth="${last%% *}"
    expected="${last##* }"
    castling=$(echo "$fen" | awk '{print $3}')
    c960=false
    if echo "$castling" | grep -q '[A-Ha-h]'; then c960=true; fi
    got=$(printf 'setoption name UCI_Chess960 value %s\nposition fen %s\nperft %s\n' \
              "$c960" "$fen" "$depth" | "$engine" 2>&1 >/dev/null \
          | awk '/Nodes searched/ {print $4}')
    total=$((total + 1))
    if [ "$got" != "$expected" ]; then
        echo "FAIL depth $depth: got $got expected $expected: $fen"
        fail=$((fail + 1))
    fi
done < "$epd"
end=$(date +%s.%N)
printf '%d positions, %d failures, %.1f s\n' "$total" "$fail" "$(echo "$end - $start" | bc)"
[ "$fail" -eq 0 ]
