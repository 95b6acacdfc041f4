#!/usr/bin/env bash
# The three matches that decide whether a candidate network ships, on the decision openings
# (tools/bench/match.sh, 10+0.1, one thread each, Hash 64):
#   1. the candidate in Hybrid mode against Classical (same binary), --games games;
#   2. the candidate in Pure mode against Classical, --games games;
#   3. the candidate against the baseline network, both Hybrid, until --sprt decides (at most
#      --sprt-games games).
# Each match writes its log and the runner's JSON summary to --out; the summaries are printed
# together at the end (and kept in OUT/summary.txt). A match already summarized in --out is not
# played again, so an interrupted run is continued by the same command.
#
# Usage: tools/net/decide_network.sh --network FILE [--baseline FILE] [--games N]
#            [--sprt ELO0,ELO1] [--sprt-games N] [--concurrency N] [--tc TC] [--out DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
. "$here/tools/common/tool_args.sh"
network="" baseline="$(ls "$here"/nets/*.nnue 2>/dev/null | head -n 1)" games=1000
# One game at a time per core but one (no pondering: one engine of a game thinks at a time);
# run nothing else beside it.
sprt=0,10 sprt_games=4000 concurrency=$(( $(nproc) > 2 ? $(nproc) - 1 : 1 )) tc=10+0.1
out=""
usage="--network FILE [--baseline FILE] [--games N] [--sprt ELO0,ELO1] [--sprt-games N]
    [--concurrency N] [--tc TC] [--out DIR]"
options="network baseline games sprt sprt_games concurrency tc out"
tool_args "$@"
if [ -z "$network" ]; then
    echo "$0: needs --network" >&2
    echo "usage: $0 $usage" >&2
    exit 2
fi
for f in "$network" "$baseline"; do
    [ -s "$f" ] || { echo "decide_network.sh: no network file ${f:-(baseline)}" >&2; exit 2; }
done
network="$(cd "$(dirname "$network")" && pwd)/$(basename "$network")"
baseline="$(cd "$(dirname "$baseline")" && pwd)/$(basename "$baseline")"
name="$(basename "$network" .nnue)"
out="${out:-$HOME/.cache/marlune-network/decide-$name}"
mkdir -p "$out"

# play TAG ARGS...: one match, skipped when its summary is already there.
play() {
    local tag=$1
    shift
    if [ -s "$out/$tag.json" ]; then
        echo "decide_network.sh: $tag already played ($out/$tag.json)" >&2
        return 0
    fi
    "$here/tools/bench/match.sh" --opponent self --tc "$tc" --concurrency "$concurrency" "$@" \
        --json "$out/$tag.json.tmp" 2>&1 | tee "$out/$tag.log"
    mv "$out/$tag.json.tmp" "$out/$tag.json"
}

play hybrid-classical --games "$games" -- --option1 "EvalFile=$network" \
    --option1 "Use NNUE=Hybrid" --option2 "Use NNUE=Classical"
play pure-classical --games "$games" -- --option1 "EvalFile=$network" \
    --option1 "Use NNUE=Pure" --option2 "Use NNUE=Classical"
play sprt-baseline --games "$sprt_games" --sprt "$sprt" -- --option1 "EvalFile=$network" \
    --option1 "Use NNUE=Hybrid" --option2 "EvalFile=$baseline" --option2 "Use NNUE=Hybrid"

{
    echo "candidate $network, baseline $baseline, decision openings, $tc, one thread, Hash 64"
    for tag in hybrid-classical pure-classical sprt-baseline; do
        echo "== $tag"
        grep -E "^Finished|: W [0-9]|^Score:|^Ptnml|SPRT" "$out/$tag.log" || true
    done
} | tee "$out/summary.txt"
