#!/usr/bin/env bash
# Checks tools/setup/install.sh (make install, make uninstall) in a scratch directory: the files
# land where the variables say, a second install into the same place keeps the record of the
# directories the first one made, and uninstall removes exactly what was installed and those
# directories, leaving what was there before.
# Usage: tests/install_check.sh [scratch directory]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
script=$here/tools/setup/install.sh
work=$(mktemp -d "${1:-${TMPDIR:-/tmp}}/install_check.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...
    if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}

# Stand-ins for the files make install passes.
src=$work/src
mkdir -p "$src"
printf '#!/bin/sh\n' >"$src/marlune"
chmod +x "$src/marlune"
echo net >"$src/a.nnue"
echo manual >"$src/marlune.6"
echo readme >"$src/README.md"

# A staged Debian layout in which /usr/games already holds another program.
root=$work/root
mkdir -p "$root/usr/games"
echo other >"$root/usr/games/other"
run() {
    env DESTDIR="$root" BINDIR=/usr/games DATADIR=/usr/share/games/marlune \
        MANDIR=/usr/share/man/man6 DOCDIR=/usr/share/doc/marlune PROGRAMS="$src/marlune" \
        NETS="$src/a.nnue" MANPAGE="$src/marlune.6" DOCS="$src/README.md" bash "$script" "$1"
}
listing() { (cd "$root" && find . | sort); }
reinstall() { run install >/dev/null; }
uninstall_fails() { ! run uninstall 2>/dev/null >&2; }

before=$(listing)
out=$(run install)
check "install succeeds" [ $? = 0 ]
check "program installed and executable" [ -x "$root/usr/games/marlune" ]
check "network in the data directory" [ -f "$root/usr/share/games/marlune/a.nnue" ]
check "manual page and README installed" \
    [ -f "$root/usr/share/man/man6/marlune.6" -a -f "$root/usr/share/doc/marlune/README.md" ]
check "no note when the program finds its data directory" \
    bash -c '[[ $1 != *note:* ]]' _ "$out"
check "a second install succeeds" reinstall
out=$(run uninstall)
check "uninstall succeeds" [ $? = 0 ]
check "uninstall removes exactly what install added" [ "$(listing)" = "$before" ]
check "uninstall without an install fails" uninstall_fails

# A data directory the program does not look in is pointed out.
out=$(env DESTDIR="$work/other" BINDIR=/opt/bin DATADIR=/opt/data MANDIR=/opt/man \
    DOCDIR=/opt/doc PROGRAMS="$src/marlune" NETS="$src/a.nnue" MANPAGE="$src/marlune.6" \
    DOCS="$src/README.md" bash "$script" install)
check "a data directory the program does not search is pointed out" \
    bash -c '[[ $1 == *"note: the program does not look for its network in /opt/data"* ]]' _ "$out"

[ $failures -eq 0 ] && echo "all install checks passed" || echo "$failures install check(s) failed"
[ $failures -eq 0 ]
