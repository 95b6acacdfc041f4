#!/usr/bin/env bash
# Checks the manual page against the program: every option with its type, default and range
# as the "uci" reply gives them, every command word and "go" keyword of the command loop, and
# a rendering without warnings.
# Usage: tests/manual_check.sh PROGRAM MANUAL UCI_SOURCE
set -uo pipefail
program=$1 manual=$2 source=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Text of a manual section, roff minus signs and quotes undone.
section() {
    awk -v want="$1" '/^\.SH / {on = ($2 == want)} on' "$manual" | sed 's/\\-/-/g'
}
options=$(section OPTIONS)
commands=$(section COMMANDS)

# The line after an option's ".B name" line is "type, default D, range A to B." and so on.
described() {
    awk -v name="$1" '
        got {print; exit}
        $0 == ".B " name || $0 == ".B \"" name "\"" {got = 1}' <<<"$options"
}

count=0
while IFS= read -r line; do
    [[ $line == "option name "* ]] || continue
    count=$((count + 1))
    rest=${line#option name }
    name=${rest%% type *}
    rest=${rest#* type }
    type=${rest%% *}
    rest=${rest#"$type"}
    rest=${rest# default }
    case $type in
    spin)
        read -r default _ min _ max <<<"$rest"
        want="spin, default $default, range $min to $max." ;;
    check) want="check, default $rest." ;;
    button) want="button." ;;
    string) want="string, default $rest." ;;
    combo)
        default=${rest%% var *}
        choices=$(printf '%s\n' "${rest#* var }" | sed 's/ var /\n/g' | sort | paste -sd,)
        want="combo, default $default; choices: $choices." ;;
    esac
    got=$(described "$name")
    if [ "$type" = combo ] && [[ $got == "combo, default "*"; choices: "*. ]]; then
        listed=${got#*; choices: }
        listed=$(printf '%s\n' "${listed%.}" | sed 's/, /\n/g' | sort | paste -sd,)
        got="${got%%; choices: *}; choices: $listed."
    fi
    [ "$got" = "$want" ] || fail "option \"$name\": manual says \"$got\", want \"$want\""
done < <(echo uci | "$program")
[ $count -gt 0 ] || fail "no option lines from $program"
entries=$(printf '%s\n' "$options" | grep -c '^\.TP')
[ "$entries" = "$count" ] || fail "manual describes $entries options, the program has $count"

# Every command word and every "go" keyword the command loop compares against.
for word in $(grep -o 'strcmp(cmd, "[^"]*")' "$source" | sed 's/.*"\(.*\)")/\1/'); do
    grep -Eq "^\.(B|BI|BR) (.*[ \",])?$word([ \",]|$)" <<<"$commands" ||
        fail "command \"$word\" is not described"
done
for word in $(grep -o 'strcmp(tok, "[^"]*")' "$source" | sed 's/.*"\(.*\)")/\1/'); do
    grep -Eq "^\.(B|BI) (.*[ \",])?$word([ \",]|$)" <<<"$commands" ||
        fail "\"go\" keyword \"$word\" is not described"
done

# Rendering: groff's warnings come out on standard error.
if command -v man >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$manual" 2>&1 >/dev/null)
elif command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$manual" 2>&1)
else
    warnings=""
    echo "note: neither man nor groff is installed; rendering not checked"
fi
[ -z "$warnings" ] || fail "rendering warns: $warnings"

[ $failures -eq 0 ] && echo "manual matches the program ($count options)"
[ $failures -eq 0 ]
