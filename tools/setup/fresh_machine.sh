#!/usr/bin/env bash
# Shows `make run ARGS=bench` and `make test` on a copy of the tree as a fresh machine would see
# them: the compilers, CMake, qemu and GoogleTest are hidden, and a stand-in apt-get, run as
# root, "installs" them by bringing the hidden ones back. Nothing on the machine is changed.
#
# Usage: tools/setup/fresh_machine.sh --dir DIRECTORY [--make "ARGUMENTS"]
# --make: arguments for both make runs, blank-separated, e.g. "JOBS=4 PPC=no".
# Copies the committed tree to DIRECTORY/marlune, alone as a clone is (the tests that need data
# from outside the repository skip), and writes DIRECTORY/run.log and DIRECTORY/test.log; the
# stand-in records its calls in DIRECTORY/apt-get.log. Takes as long as a full `make test`.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
. "$here/tools/common/tool_args.sh"
dir="" make=""
usage='--dir DIRECTORY [--make "ARGUMENTS"]' options="dir make"
tool_args "$@"
if [ -z "$dir" ]; then
    echo "$0: needs --dir" >&2
    echo "usage: $0 $usage" >&2
    exit 2
fi
read -ra make_args <<<"$make"
if [ "$(id -u)" != 0 ]; then
    echo "fresh_machine.sh: run as root (the stand-in is apt-get)" >&2
    exit 2
fi
dir=$(mkdir -p "$dir" && cd "$dir" && pwd)
rm -rf "$dir/marlune" "$dir/bin" "$dir/hidden" "$dir/files"
# The link to the shared data that earlier versions of this script made.
if [ -L "$dir/shared" ]; then rm "$dir/shared"; fi
mkdir -p "$dir/marlune" "$dir/bin" "$dir/hidden" "$dir/files"
git -C "$here" archive HEAD | tar -x -C "$dir/marlune"

# Every tool on PATH, the hidden ones set aside in hidden/.
IFS=: read -ra dirs <<<"$PATH:/usr/games"
for d in "${dirs[@]}"; do
    for tool in "$d"/*; do
        name=${tool##*/}
        [ -x "$tool" ] && [ ! -d "$tool" ] || continue
        case $name in
        cmake | ctest | cpack | cc | c++ | gcc* | g++* | x86_64-linux-gnu-gcc* | \
            x86_64-linux-gnu-g++* | powerpc-linux-gnu-* | qemu-* | apt-get) where=hidden ;;
        *) where=bin ;;
        esac
        [ -e "$dir/$where/$name" ] || ln -s "$tool" "$dir/$where/$name"
    done
done

# The stand-in: logs its calls; "install" moves a package's tools back onto PATH.
cat >"$dir/bin/apt-get" <<EOF
#!/bin/sh
echo "apt-get \$*" >>"$dir/apt-get.log"
[ "\$1" = install ] || exit 0
shift
for pkg in "\$@"; do
    case \$pkg in
    -*) continue ;;
    g++) pattern='cc c++ gcc* g++* x86_64-linux-gnu-gcc* x86_64-linux-gnu-g++*' ;;
    cmake) pattern='cmake ctest cpack' ;;
    g++-powerpc-linux-gnu) pattern='powerpc-linux-gnu-*' ;;
    qemu-user) pattern='qemu-*' ;;
    libgtest-dev) : >"$dir/files/gtest.h"; continue ;;
    googletest) : >"$dir/files/CMakeLists.txt"; continue ;;
    *) echo "apt-get stand-in: nothing known about \$pkg" >&2; continue ;;
    esac
    echo "Setting up \$pkg (stand-in) ..."
    cd "$dir/hidden"
    for name in \$pattern; do [ -e "\$name" ] && mv "\$name" "$dir/bin/"; done
done
exit 0
EOF
chmod +x "$dir/bin/apt-get"
: >"$dir/apt-get.log"

cd "$dir/marlune"
run() {
    env PATH="$dir/bin" GTEST_HEADER="$dir/files/gtest.h" \
        GTEST_SOURCE="$dir/files/CMakeLists.txt" "$@"
}
echo "== make run ARGS=bench"
run make run ARGS=bench "${make_args[@]}" 2>&1 | tee "$dir/run.log"
echo "== make test"
run make test "${make_args[@]}" 2>&1 | tee "$dir/test.log"
echo "== apt-get calls"
cat "$dir/apt-get.log"
