#!/usr/bin/env bash
# Self-play speed of two builds of marlune_datagen on the same work: both play the same seeded
# games (--workers at once, Hybrid at 8,000 nodes a move from the self-play openings, as the
# long run does), in turn A B A B ..., each run in a fresh scratch directory. Prints every run's
# seconds and the median ratio A/B of the pairs, and checks that both wrote the same records
# (a speed change must not change the games). Run it with nothing else on the machine.
# Usage: tools/bench/selfplay_speed.sh --program A --baseline B [--workers N] [--positions N]
#            [--pairs N] [--net FILE]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
. "$here/tools/common/tool_args.sh"
program="" baseline="" workers=$(nproc) positions="" pairs=5
net="$(ls "$here"/nets/*.nnue 2>/dev/null | head -n 1)"
usage="--program A --baseline B [--workers N] [--positions N] [--pairs N] [--net FILE]"
options="program baseline workers positions pairs net"
tool_args "$@"
for p in "$program" "$baseline"; do
    if [ -z "$p" ] || [ ! -x "$p" ]; then
        echo "selfplay_speed.sh: needs --program and --baseline, two marlune_datagen builds" >&2
        echo "usage: $0 $usage" >&2
        exit 2
    fi
done
[ -s "$net" ] || { echo "selfplay_speed.sh: no network file ${net:-(none)}" >&2; exit 2; }
positions=${positions:-$(( 3000 * workers ))}
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# run TAG PROGRAM: one timed run into $scratch/TAG, its seconds on stdout.
run() {
    rm -rf "${scratch:?}/$1"
    local t0 t1
    t0=$(date +%s.%N)
    "$2" --dir "$scratch/$1" --positions "$positions" --workers "$workers" --seed 5 \
        --openings "$here/tools/net/openings-selfplay.txt" --nodes 8000 --eval hybrid \
        --evalfile "$net" --random-plies 1,3 --hash 16 --report 3600 2>/dev/null
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f\n", b - a}'
}

ratios=()
for i in $(seq "$pairs"); do
    a=$(run a "$program")
    b=$(run b "$baseline")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.4f", a / b}')")
    echo "pair $i: A ${a}s, B ${b}s, A/B ${ratios[-1]}"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{r[NR] = $1} END {print r[int((NR + 1) / 2)]}')
echo "median A/B over $pairs pairs: $median ($positions positions, $workers workers)"
same=1
for f in "$scratch"/b/*.bin; do
    cmp -s "$f" "$scratch/a/$(basename "$f")" || same=0
done
if [ "$same" = 1 ]; then
    echo "records: the same"
else
    echo "records: DIFFERENT (the builds play other games)"
    exit 1
fi
