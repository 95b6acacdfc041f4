#!/usr/bin/env bash
# Time to reach a depth with 1, 2, 4 and 8 threads on a few bench positions (median of 3 runs
# each, fresh process and table every run).
# Usage: tools/bench/thread_speedup.sh [--engine FILE] [--depth N]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
. "$here/tools/common/tool_args.sh"
engine="$here/build/release/marlune"
depth=20
usage="[--engine FILE] [--depth N]" options="engine depth"
tool_args "$@"
positions=(
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10"
    "4rrk1/pp1n3p/3q2pQ/2p1pb2/2PP4/2P3N1/P2B2PP/4RRK1 b - - 7 19"
    "r3r1k1/2p2ppp/p1p1bn2/8/1q2P3/2NPQN2/PPP3PP/R4RK1 b - - 2 15"
)
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for threads in 1 2 4 8; do
    total=0
    for fen in "${positions[@]}"; do
        times=$(for run in 1 2 3; do
            printf 'setoption name Threads value %s\nsetoption name Hash value 64\nisready\nposition fen %s\ngo depth %s\n' \
                "$threads" "$fen" "$depth" | "$engine" 2>/dev/null \
                | awk -v d="$depth" '$1 == "info" && $2 == "depth" && $3 == d {for (i = 1; i < NF; i++) if ($i == "time") t = $(i + 1)} END {print t + 0}'
        done | median)
        total=$((total + times))
    done
    [ "$threads" = 1 ] && base=$total
    echo "threads $threads: $total ms total, speed-up $(awk -v b="$base" -v t="$total" 'BEGIN {printf "%.2f", b / t}')"
done
