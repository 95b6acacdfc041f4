#!/usr/bin/env bash
# `make install` and `make uninstall`.
#
# Usage: tools/setup/install.sh install|uninstall
# Environment (set by the Makefile): BINDIR, DATADIR, MANDIR, DOCDIR, DESTDIR (a staging root,
# may be empty), PROGRAMS (files for BINDIR), NETS (networks for DATADIR), MANPAGE, DOCS.
#
# install copies the files and writes DATADIR/installed.txt: every file it installed and every
# directory it had to create. uninstall removes exactly those files, then those directories
# as far as they are empty, so directories that were there before (/usr/local/bin) stay.
set -euo pipefail
action=${1:-}
root=${DESTDIR:-}
manifest=$root$DATADIR/installed.txt

case $action in
install)
    # The directories that do not exist yet, outermost first, and those an earlier install
    # into the same place created.
    created=()
    if [ -f "$manifest" ]; then
        while read -r kind path; do
            [ "$kind" = dir ] && created+=("$root$path")
        done <"$manifest"
    fi
    for dir in "$BINDIR" "$MANDIR" "$DATADIR" "$DOCDIR"; do
        missing=()
        d=$root$dir
        while [ ! -e "$d" ]; do
            missing=("$d" "${missing[@]}")
            d=$(dirname "$d")
        done
        for d in "${missing[@]}"; do
            case " ${created[*]} " in *" $d "*) ;; *) created+=("$d") ;; esac
        done
    done
    install -d "$root$BINDIR" "$root$MANDIR" "$root$DATADIR" "$root$DOCDIR"
    files=()
    for f in $PROGRAMS; do
        install -m 755 "$f" "$root$BINDIR/"
        files+=("$BINDIR/${f##*/}")
    done
    for f in $NETS; do
        install -m 644 "$f" "$root$DATADIR/"
        files+=("$DATADIR/${f##*/}")
    done
    install -m 644 "$MANPAGE" "$root$MANDIR/"
    files+=("$MANDIR/${MANPAGE##*/}")
    for f in $DOCS; do
        install -m 644 "$f" "$root$DOCDIR/"
        files+=("$DOCDIR/${f##*/}")
    done
    {
        echo "# Written by make install; make uninstall removes these files and directories."
        for f in "${files[@]}"; do echo "file $f"; done
        for d in "${created[@]}"; do echo "dir ${d#"$root"}"; done
    } >"$manifest"
    echo "installed: ${files[*]}"
    # The program finds its networks in ../share/marlune or ../share/games/marlune beside it.
    bin=$(realpath -m "$BINDIR")
    data=$(realpath -m "$DATADIR")
    if [ -n "$NETS" ] && [ "$data" != "$(dirname "$bin")/share/marlune" ] &&
        [ "$data" != "$(dirname "$bin")/share/games/marlune" ]; then
        echo "note: the program does not look for its network in $DATADIR;" \
            "set \"EvalFile\" to the full path of a network there"
    fi
    ;;
uninstall)
    if [ ! -f "$manifest" ]; then
        echo "make uninstall: $manifest not found: nothing installed with these directories" >&2
        exit 1
    fi
    n=0
    dirs=()
    while read -r kind path; do
        case $kind in
        file) rm -f "$root$path" && n=$((n + 1)) ;;
        dir) dirs+=("$root$path") ;;
        esac
    done <"$manifest"
    rm -f "$manifest"
    # Innermost first; a directory that holds other files stays.
    dirs+=("$root$DATADIR" "$root$DOCDIR")
    printf '%s\n' "${dirs[@]}" | awk '{ print length, $0 }' | sort -rn | cut -d' ' -f2- |
        while IFS= read -r d; do
            if [ -d "$d" ]; then rmdir --ignore-fail-on-non-empty "$d"; fi
        done
    echo "uninstalled: $n files"
    ;;
*)
    sed -n '2,10p' "$0" >&2
    exit 2
    ;;
esac
