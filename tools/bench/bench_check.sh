#!/usr/bin/env bash
# Compares the node count of a plain one-thread "bench" with the "bench: N" line of the last
# commit message. Usage: tools/bench/bench_check.sh [--engine FILE]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
. "$here/tools/common/tool_args.sh"
engine="$here/build/release/marlune"
usage="[--engine FILE]" options="engine"
tool_args "$@"
got=$("$engine" bench 2>&1 >/dev/null | awk '/^Nodes searched/ {print $4}')
want=$(git -C "$here" log -1 --format=%B | awk '/^bench: [0-9]+$/ {print $2}' | tail -1)
echo "bench: $got (last commit says ${want:-nothing})"
[ -n "$want" ] && [ "$got" = "$want" ]
