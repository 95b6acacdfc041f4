#!/usr/bin/env bash
# The three matches that decide whether a candidate network ships, on the decision openings
# (tools/bench/match.sh, 10+0.1, one thread each, Hash 64):
#   1. the candidate in Hybrid mode against Classical (same binary), --games games;
#   2. the candidate in Pure mode against Classical, --games games;
#   3. the candidate against the baseline network, both Hybrid, until --sprt decides (at most
#      --sprt-games games).
# Each match is played in parts of --part-pairs openings (each with both colours): part K takes
# every S-th line of the decision openings from line K on (S = lines / part-pairs, rounded up),
# so every part samples the whole file and the parts cover it before any line comes again. A
# part's log and the runner's JSON summary go to --out; a part already summarized there is not
# played again, so an interrupted run is continued by the same command and loses at most the
# part under way. After each part the parts are summed (tools/net/match_total.py: W/D/L, Elo,
# pentanomial counts, and for the SPRT the runner's test on the summed pairs, checked between
# parts); the totals are printed together at the end (and kept in OUT/summary.txt).
#
# Usage: tools/net/decide_network.sh --network FILE [--baseline FILE] [--games N]
#            [--sprt ELO0,ELO1] [--sprt-games N] [--part-pairs N] [--concurrency N] [--tc TC]
#            [--out DIR] [--matches LIST]
# --matches plays only the listed matches, in the order given (comma-separated from
# hybrid-classical, pure-classical, sprt-baseline; default all three in that order), for
# example the SPRT alone first and the two matches against Classical once it has accepted.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
. "$here/tools/common/tool_args.sh"
network="" baseline="$(ls "$here"/nets/*.nnue 2>/dev/null | head -n 1)" games=1000
# One game at a time per core but one (no pondering: one engine of a game thinks at a time);
# run nothing else beside it.
sprt=0,10 sprt_games=4000 concurrency=$(( $(nproc) > 2 ? $(nproc) - 1 : 1 )) tc=10+0.1
part_pairs=150 out="" matches=hybrid-classical,pure-classical,sprt-baseline
usage="--network FILE [--baseline FILE] [--games N] [--sprt ELO0,ELO1] [--sprt-games N]
    [--part-pairs N] [--concurrency N] [--tc TC] [--out DIR] [--matches LIST]"
options="network baseline games sprt sprt_games part_pairs concurrency tc out matches"
tool_args "$@"
IFS=, read -ra match_list <<<"$matches"
for tag in "${match_list[@]}"; do
    case $tag in
    hybrid-classical | pure-classical | sprt-baseline) ;;
    *)
        echo "decide_network.sh: unknown match '$tag' in --matches (hybrid-classical," \
            "pure-classical, sprt-baseline)" >&2
        exit 2
        ;;
    esac
done
[ ${#match_list[@]} -gt 0 ] || { echo "decide_network.sh: --matches names no match" >&2; exit 2; }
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

if ! [ "$part_pairs" -gt 0 ] 2>/dev/null; then
    echo "decide_network.sh: --part-pairs takes a positive number" >&2
    exit 2
fi
openings="$here/tools/bench/openings-decision.txt"
lines=$(grep -cv '^\s*\(#\|$\)' "$openings")
stride=$(( (lines + part_pairs - 1) / part_pairs ))

# part_openings K FILE: the openings of part K (every stride-th line from line K mod stride).
part_openings() {
    awk -v k=$(( $1 % stride )) -v s=$stride '!/^[[:space:]]*(#|$)/ { if (n++ % s == k) print }' \
        "$openings" >"$2"
}

# totals TAG [SPRT]: the summed parts of a match.
totals() {
    local tag=$1
    shift
    /usr/bin/python3 "$here/tools/net/match_total.py" "$@" "$out/$tag"-p*.json
}

# play TAG GAMES SPRT ARGS...: one match in parts (SPRT empty: a fixed number of games).
play() {
    local tag=$1 games=$2 test=$3 k=0 played=0 n
    shift 3
    while [ "$played" -lt "$games" ]; do
        local part="$out/$tag-p$(printf %03d $k)"
        if [ -n "$test" ] && [ "$k" -gt 0 ]; then
            case $(totals "$tag" --sprt="$test" | tail -n 1) in
            *": continue") ;;
            *) break ;;
            esac
        fi
        part_openings $k "$part.openings"
        n=$(( 2 * $(wc -l <"$part.openings") ))
        [ "$n" -le $(( games - played )) ] || n=$(( games - played ))
        if [ ! -s "$part.json" ]; then
            echo "decide_network.sh: $tag part $k, $n games (played $played of at most $games)" >&2
            "$here/tools/bench/match.sh" --opponent self --tc "$tc" --concurrency "$concurrency" \
                --openings "$part.openings" --games "$n" -- "$@" --json "$part.json.tmp" 2>&1 \
                | tee "$part.log"
            mv "$part.json.tmp" "$part.json"
            totals "$tag" ${test:+--sprt="$test"} >&2
        fi
        played=$(( played + n ))
        k=$(( k + 1 ))
    done
    totals "$tag" ${test:+--sprt="$test" --final} >"$out/$tag.txt"
    cat "$out/$tag.txt"
}

for tag in "${match_list[@]}"; do
    case $tag in
    hybrid-classical)
        play hybrid-classical "$games" "" --option1 "EvalFile=$network" \
            --option1 "Use NNUE=Hybrid" --option2 "Use NNUE=Classical"
        ;;
    pure-classical)
        play pure-classical "$games" "" --option1 "EvalFile=$network" \
            --option1 "Use NNUE=Pure" --option2 "Use NNUE=Classical"
        ;;
    sprt-baseline)
        play sprt-baseline "$sprt_games" "$sprt" --option1 "EvalFile=$network" \
            --option1 "Use NNUE=Hybrid" --option2 "EvalFile=$baseline" --option2 "Use NNUE=Hybrid"
        ;;
    esac
done

{
    echo "candidate $network, baseline $baseline, decision openings, $tc, one thread, Hash 64"
    for tag in hybrid-classical pure-classical sprt-baseline; do
        [ -s "$out/$tag.txt" ] || continue
        echo "== $tag"
        cat "$out/$tag.txt"
    done
} | tee "$out/summary.txt"
