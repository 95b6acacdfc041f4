#!/usr/bin/env bash
# Plays Marlune against another UCI engine with the shared match runner.
# Usage: tools/bench/match.sh OPPONENT [GAMES] [TC] [CONCURRENCY] [extra runner options...]
#   OPPONENT: toga2, ethereal or a command line. Needs node and npm; the runner is copied
#   to a scratch directory because the shared folder may be read-only.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
opponent="${1:?opponent}"
games="${2:-100}"
tc="${3:-10+0.1}"
conc="${4:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}"
shift $(( $# < 4 ? $# : 4 ))
case "$opponent" in
    toga2) opp=/usr/games/toga2; oppopts=(--option2 OwnBook=false --option2 Hash=64) ;;
    ethereal) opp=/usr/games/ethereal-chess; oppopts=(--option2 Hash=64) ;;
    *) opp="$opponent"; oppopts=() ;;
esac
runner="${MATCH_DIR:-/tmp/marlune-match}"
if [ ! -d "$runner/node_modules" ]; then
    mkdir -p "$runner"
    cp -r "$here/../shared/tools/match/." "$runner/"
    (cd "$runner" && npm ci --silent)
fi
engine="$here/build/release/marlune"
[ -x "$engine" ] || make -C "$here" build
node "$runner/match.mjs" --engine1 "$engine" --engine2 "$opp" \
    --option1 Hash=64 --option1 Threads=1 "${oppopts[@]}" \
    --games "$games" --concurrency "$conc" --tc "$tc" \
    --openings "$runner/openings.txt" --seed 1 "$@"
