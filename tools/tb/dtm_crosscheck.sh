#!/bin/bash
# Prints the tablebase verdicts (board printer: WDL, DTZ, DTM) of every FEN in a file with each
# given program and compares them with the first program's. Used to show that the PowerPC builds
# read the generated distance-to-mate files exactly as the host build does:
#   tools/tb/dtm_crosscheck.sh <tablebase-path> <fen-file> build/release/marlune \
#       "qemu-ppc -cpu 7450 build/ppc/marlune" "qemu-ppc -cpu 7450 build/ppc-altivec/marlune-altivec"
# Exit status 1 when any program differs.
set -u
path=$1 fens=$2
shift 2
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
