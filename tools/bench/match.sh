#!/usr/bin/env bash
# Plays Marlune against another UCI engine with the shared match runner, on the decision
# openings (tools/bench/openings-decision.txt: never used for training data, see README
# "Opening suites"). Every strength figure comes from these openings.
#
# Usage: tools/bench/match.sh --opponent NAME [--games N] [--tc TC] [--concurrency N]
#            [--sprt ELO0,ELO1] [--openings FILE] [--engine CMD] [-- runner options...]
#   --opponent     toga2, ethereal, self (this build again, told apart by --option1/--option2,
#                  e.g. "Use NNUE=Classical") or a command line.
#   --games        games to play (100); with --sprt the most to play.
#   --tc           time control (10+0.1); --concurrency games at once (half the cores).
#   --sprt         stop as soon as the runner's sequential test decides between ELO0 and ELO1
#                  (logistic Elo, pentanomial model on game pairs; see the runner's README).
#   --openings     another openings file; --engine another engine 1 (default this build).
# Runner options (--option1 Name=Value, --pgn FILE, --json FILE, ...) follow "--". Needs node
# and npm; the runner is copied to a scratch directory (MATCH_DIR, /tmp/marlune-match) because
# the shared folder may be read-only, and copied again when the shared one has changed.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
openings="$here/tools/bench/openings-decision.txt"
engine="$here/build/release/marlune"
. "$here/tools/common/tool_args.sh"
opponent="" games=100 tc=10+0.1 concurrency=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
sprt="" runner_args=()
usage="--opponent NAME [--games N] [--tc TC] [--concurrency N] [--sprt ELO0,ELO1]
    [--openings FILE] [--engine CMD] [-- runner options...]"
options="opponent games tc concurrency sprt openings engine" rest=runner_args
tool_args "$@"
if [ -z "$opponent" ]; then
    echo "$0: needs --opponent" >&2
    echo "usage: $0 $usage" >&2
    exit 2
fi
conc=$concurrency
sprt_args=()
[ -z "$sprt" ] || sprt_args=(--sprt "$sprt")
[ -s "$openings" ] || { echo "match.sh: no openings file $openings" >&2; exit 2; }
if [ "$engine" = "$here/build/release/marlune" ] && [ ! -x "$engine" ]; then
    make -C "$here" build
fi
case "$opponent" in
    toga2) opp=/usr/games/toga2; oppopts=(--option2 OwnBook=false --option2 Hash=64) ;;
    ethereal) opp=/usr/games/ethereal-chess; oppopts=(--option2 Hash=64) ;;
    self) opp="$engine"; oppopts=(--option2 Hash=64 --option2 Threads=1) ;;
    *) opp="$opponent"; oppopts=() ;;
esac
shared="$here/../shared/tools/match"
runner="${MATCH_DIR:-/tmp/marlune-match}"
if [ ! -d "$runner/node_modules" ] || ! diff -rq -x node_modules "$shared" "$runner" >/dev/null 2>&1; then
    mkdir -p "$runner"
    cp -r "$shared/." "$runner/"
    (cd "$runner" && npm ci --silent)
fi
echo "match.sh: openings $openings ($(grep -cv '^\s*\(#\|$\)' "$openings") lines)" >&2
node "$runner/match.mjs" --engine1 "$engine" --engine2 "$opp" \
    --option1 Hash=64 --option1 Threads=1 "${oppopts[@]}" \
    --games "$games" --concurrency "$conc" --tc "$tc" \
    --openings "$openings" --seed 1 "${sprt_args[@]}" "${runner_args[@]}"
