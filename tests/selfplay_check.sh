#!/usr/bin/env bash
# The opening suites and the self-play generator end to end, on a small book and a seeded
# random network: suites reproducible for any number of workers and clear of an excluded line;
# chunks named by seed and worker, whole records only, continued by a second run; a missing
# network refused before anything is written.
# Usage: selfplay_check.sh OPENINGS DATAGEN MAKE_TEST_NET BOOK WORKDIR
set -euo pipefail
openings="$1" datagen="$2" make_net="$3" book="$4" work="$5/selfplay_check"
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
net="$work/test.nnue"
"$make_net" --out "$net" --seed 7 >/dev/null

suite() {  # suite DIR WORKERS [more options]
    local dir="$1" workers="$2"
    shift 2
    mkdir -p "$dir"
    "$openings" --book "$book" --decision "$dir/decision.txt" --selfplay "$dir/selfplay.txt" \
        --heldout "$dir/heldout.txt" --lines 30 --min-plies 6 --max-plies 12 --shared-plies 2 \
        --decision-lines 8 --heldout-lines 4 --depth 3 --window 100000 --evalfile "$net" \
        --workers "$workers" "$@" 2>"$dir/log" \
        || { cat "$dir/log" >&2; fail "marlune_openings failed"; }
}
lines() { grep -v '^#' "$1" | sed 's/ *#.*//'; }

suite "$work/a" 1
suite "$work/b" 3
for f in decision selfplay heldout; do
    cmp -s "$work/a/$f.txt" "$work/b/$f.txt" || fail "$f.txt differs between 1 and 3 workers"
    [ "$(lines "$work/a/$f.txt" | wc -l)" -gt 0 ] || fail "$f.txt is empty"
done
dup=$(cat <(lines "$work/a/decision.txt") <(lines "$work/a/selfplay.txt") \
    <(lines "$work/a/heldout.txt") | sort | uniq -d | head -1)
[ -z "$dup" ] || fail "a line in two parts: $dup"
# A line given as excluded (in the second file of the list) takes no part in the decisions,
# nor does any line through its end.
lines "$work/a/decision.txt" | head -1 >"$work/excluded.txt"
lines "$work/a/decision.txt" | tail -1 >"$work/excluded-too.txt"
suite "$work/c" 2 --exclude "$work/excluded-too.txt,$work/excluded.txt"
excluded=$(cat "$work/excluded.txt")
while read -r line; do
    case "$line " in "$excluded "*) fail "decision line through the excluded one: $line" ;; esac
done < <(lines "$work/c/decision.txt")

data="$work/data"
gen() { "$datagen" --dir "$data" --workers 2 --nodes 300 --seed 5 --evalfile "$net" \
    --random-plies 1,3 --openings "$work/a/selfplay.txt" "$@" 2>>"$work/datagen.log"; }
gen --positions 300 || fail "first run failed"
gen --positions 600 || fail "second run failed"
for w in 00 01; do
    for n in 00000 00001; do
        [ -s "$data/s5-w$w-$n.bin" ] || fail "chunk s5-w$w-$n.bin missing: $(ls "$data")"
    done
done
total=0
for f in "$data"/*.bin; do
    size=$(stat -c %s "$f")
    [ $((size % 32)) -eq 0 ] || fail "$f is not whole records"
    total=$((total + size / 32))
done
[ "$total" -ge 600 ] || fail "only $total positions"
! ls "$data" | grep -q '\.tmp' || fail "a temporary chunk was left"
[ "$(grep -c 'eval hybrid evalfile' "$data/datagen.txt")" -eq 2 ] || fail "datagen.txt: $(cat "$data/datagen.txt")"
# A continued run that has enough writes nothing; a missing network is refused up front.
gen --positions 600 || fail "a complete directory is not an error"
[ "$(ls "$data"/*.bin | wc -l)" -eq 4 ] || fail "a complete directory got new chunks"
if "$datagen" --dir "$work/nonet" --positions 100 --evalfile "$work/missing.nnue" 2>"$work/err"; then
    fail "a missing network file was accepted"
fi
grep -q 'cannot load the network file' "$work/err" || fail "no message: $(cat "$work/err")"
[ ! -e "$work/nonet/datagen.txt" ] || fail "a refused run left datagen.txt"
"$datagen" --dir "$work/classical" --positions 100 --nodes 300 --eval classical --seed 2 \
    2>/dev/null \
    || fail "classical run failed"
grep -q 'eval classical evalfile -' "$work/classical/datagen.txt" || fail "classical not recorded"
echo "selfplay_check: ok"
