#!/usr/bin/env bash
# Cross-check builds of the engine: every program must print the same perft totals for the
# positions of an EPD file (and match the file's counts), and the same bench node count and
# best moves once `bench` reports "Nodes searched".
#
# usage: crosscheck.sh --epd FILE --program P --program P... [--net FILE] [--max-leaves N]
#            [--bench ARGS] [--net-bench ARGS]
#   --program     a command line, given once per program (at least two), e.g.
#                 "build/release/marlune" or "qemu-ppc -cpu 7450 build/ppc/marlune"; its last
#                 word is the program file
#   --max-leaves  per position, the deepest depth whose count is at most this (5000000)
#   --bench       bench arguments ("16 1 10 default depth classical")
#   --net         a network file: the bench also runs with it in the pure and the hybrid mode,
#                 to the limit --net-bench ("16 1 7 default depth")
# Exit status: 0 agree, 1 disagree or failed, 2 bad command line, 77 skipped (a program is not
# built).
set -uo pipefail
. "$(dirname "$0")/../common/tool_args.sh"

epd="" max_leaves=5000000 net="" program=()
bench="16 1 10 default depth classical" net_bench="16 1 7 default depth"
usage="--epd FILE --program P --program P... [--net FILE] [--max-leaves N] [--bench ARGS]
    [--net-bench ARGS]"
options="epd max_leaves bench net net_bench" lists="program"
tool_args "$@"
if [ -z "$epd" ] || [ ${#program[@]} -lt 2 ]; then
    echo "$0: needs --epd and at least two --program" >&2
    echo "usage: $0 $usage" >&2
    exit 2
fi
bench_args=$bench net_bench_args=$net_bench
programs=("${program[@]}")

for program in "${programs[@]}"; do
    read -ra words <<<"$program"
    file=${words[${#words[@]}-1]}
    if [ ! -x "$file" ]; then
        echo "CrossCheck skipped: $file is not built"
        exit 77
    fi
    if ! command -v "${words[0]}" >/dev/null; then
        echo "CrossCheck skipped: ${words[0]} is not installed"
        exit 77
    fi
done

if [ ! -s "$epd" ]; then
    echo "CrossCheck: $epd is missing or empty"
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Commands and expected totals from the EPD file: per position the deepest listed depth whose
# count is at most max_leaves (depth 1 when every count is larger). Castling fields with file
# letters mark Chess960 positions.
awk -v max="$max_leaves" -v cmds="$work/perft.in" -v want="$work/perft.want" '
    /^#/ || NF == 0 { next }
    {
        n = split($0, parts, ";")
        fen = parts[1]
        sub(/[ \t]+$/, "", fen)
        split(fen, f, " ")
        depth = 1; count = -1
        for (i = 2; i <= n; i++) {
            split(parts[i], dc, " ")
            d = substr(dc[1], 2) + 0
            if (d == 1 && count < 0) count = dc[2]
            if (dc[2] + 0 <= max && d >= depth) { depth = d; count = dc[2] }
        }
        chess960 = (f[3] ~ /^[KQkq-]+$/) ? "false" : "true"
        print "setoption name UCI_Chess960 value " chess960 > cmds
        print "position fen " fen > cmds
        print "perft " depth > cmds
        print NR ": " fen " ;D" depth " " count > want
    }
    END { print "quit" > cmds }
' "$epd"
if [ -n "$net" ] && [ ! -f "$net" ]; then
    echo "CrossCheck: network file $net not found"
    exit 1
fi
echo "bench $bench_args" >"$work/bench.in"
echo "quit" >>"$work/bench.in"
for mode in pure nnue; do
    if [ -n "$net" ]; then
        printf 'setoption name EvalFile value %s\nbench %s %s\nquit\n' \
            "$net" "$net_bench_args" "$mode" >"$work/bench-$mode.in"
    fi
done

# Runs every program on one command file at once; outputs go to $work/NAME.I.{out,err}.
run_all() {
    local name=$1 pids=() i status=0
    for i in "${!programs[@]}"; do
        read -ra words <<<"${programs[$i]}"
        "${words[@]}" <"$work/$name.in" >"$work/$name.$i.out" 2>"$work/$name.$i.err" &
        pids+=($!)
    done
    for i in "${!pids[@]}"; do
        if ! wait "${pids[$i]}"; then
            echo "FAIL: ${programs[$i]} exited with an error on the $name commands"
            tail -5 "$work/$name.$i.err"
            status=1
        fi
    done
    return $status
}

# The "Nodes searched" totals of one run, one a line.
totals() {
    sed -n 's/^Nodes searched *: *\([0-9]*\).*/\1/p' "$1"
}

failed=0
run_all perft || failed=1
cut -d' ' -f2- "$work/perft.want" | sed 's/.* //' >"$work/perft.counts"
positions=$(wc -l <"$work/perft.want")
for i in "${!programs[@]}"; do
    totals "$work/perft.$i.err" >"$work/perft.$i.totals"
    if ! cmp -s "$work/perft.counts" "$work/perft.$i.totals"; then
        echo "FAIL: ${programs[$i]}: perft totals differ from $epd (want, got):"
        paste -d' ' "$work/perft.want" "$work/perft.$i.totals" |
            awk '{ if ($(NF-1) != $NF) print "  " $0 }' | head -20
        failed=1
    fi
    # Per-move lines and everything else but the banner must agree too.
    if [ "$i" -gt 0 ] && ! diff <(tail -n +2 "$work/perft.0.out") \
            <(tail -n +2 "$work/perft.$i.out") >"$work/perft.diff"; then
        echo "FAIL: perft output of ${programs[$i]} differs from ${programs[0]}:"
        head -20 "$work/perft.diff"
        failed=1
    fi
done
[ $failed -eq 0 ] && echo "perft: $positions positions agree across ${#programs[@]} programs" \
    "(at most $max_leaves leaves each)"

# Every program must have printed the same node count and best moves for one bench command
# file (run by run_all).
check_bench() {
    local name=$1 args=$2 nodes i status=0
    nodes=$(totals "$work/$name.0.err" | head -1)
    for i in "${!programs[@]}"; do
        { totals "$work/$name.$i.err"; grep '^bestmove' "$work/$name.$i.out"; } \
            >"$work/$name.$i.sig"
        if ! cmp -s "$work/$name.0.sig" "$work/$name.$i.sig"; then
            echo "FAIL: bench $args of ${programs[$i]} differs from ${programs[0]}:"
            diff "$work/$name.0.sig" "$work/$name.$i.sig" | head -20
            status=1
        fi
    done
    [ $status -eq 0 ] && echo "bench $args: $nodes nodes in every program"
    return $status
}

# The bench check turns on once the first program's bench reports a node count.
run_all bench || failed=1
bench_nodes=$(totals "$work/bench.0.err" | head -1)
if [ "${bench_nodes:-0}" = 0 ]; then
    echo "bench: not checked (bench reports no \"Nodes searched\" yet)"
else
    check_bench bench "$bench_args" || failed=1
    if [ -n "$net" ]; then
        for mode in pure nnue; do
            run_all "bench-$mode" &&
                check_bench "bench-$mode" "$net_bench_args $mode with $(basename "$net")" ||
                failed=1
        done
    fi
fi

if [ $failed -ne 0 ]; then
    echo "CrossCheck FAILED"
    exit 1
fi
echo "CrossCheck passed"
