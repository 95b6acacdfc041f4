#!/bin/bash
# Prints the tablebase verdicts (board printer: WDL, DTZ, DTM) of every FEN in a file with each
# given program and compares them with the first program's. Used to show that the PowerPC builds
# read the generated distance-to-mate files exactly as the host build does:
#   tools/tb/dtm_crosscheck.sh --tables <tablebase-path> --fens <fen-file> \
#       --program build/release/marlune --program "qemu-ppc -cpu 7450 build/ppc/marlune" \
#       --program "qemu-ppc -cpu 7450 build/ppc-altivec/marlune-altivec"
# --tables is a "VantorPath" value; each --program a command line. Exit status 1 when any
# program differs, 2 on a bad command line.
set -u
. "$(dirname "$0")/../common/tool_args.sh"
tables="" fens="" program=()
usage="--tables PATH --fens FILE --program P --program P..."
options="tables fens" lists="program"
tool_args "$@"
if [ -z "$tables" ] || [ -z "$fens" ] || [ ${#program[@]} -lt 2 ]; then
    echo "$0: needs --tables, --fens and at least two --program" >&2
    echo "usage: $0 $usage" >&2
    exit 2
fi
path=$tables
set -- "${program[@]}"
commands() {
    echo "setoption name VantorPath value $path"
    while read -r fen; do
        [ -n "$fen" ] && printf 'position fen %s\nd\n' "$fen"
    done < "$fens"
    echo quit
}
reference=$(commands | $1 | grep -E '^(Fen|Tablebases)')
echo "$(grep -c '^Tablebases DTM' <<< "$reference") DTM verdicts from $1"
status=0
for program in "${@:2}"; do
    if [ "$(commands | $program | grep -E '^(Fen|Tablebases)')" == "$reference" ]; then
        echo "same: $program"
    else
        echo "DIFFERENT: $program"
        status=1
    fi
done
exit $status
