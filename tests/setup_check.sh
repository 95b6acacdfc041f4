#!/usr/bin/env bash
# Runs tools/setup/install-deps.sh on simulated machines: a PATH that hides the real compilers,
# CMake, qemu, apt-get, sudo and id, with stand-ins that report what would be installed.
# Usage: tests/setup_check.sh [scratch directory]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
script=$here/tools/setup/install-deps.sh
work=$(mktemp -d "${1:-${TMPDIR:-/tmp}}/setup_check.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Everything on the real PATH except what the scenarios decide about.
base=$work/base
mkdir -p "$base"
IFS=: read -ra dirs <<<"$PATH"
for dir in "${dirs[@]}"; do
    for tool in "$dir"/*; do
        name=${tool##*/}
        case $name in
        cmake | ctest | cpack | c++ | g++ | g++-* | *-g++ | *-g++-* | clang++* | qemu-ppc* | \
            dpkg-buildpackage | dh | lintian | apt-get | sudo | id) continue ;;
        esac
        [ -x "$tool" ] && [ ! -e "$base/$name" ] && ln -s "$tool" "$base/$name"
    done
done

fake() {  # fake DIR NAME BODY
    printf '#!/bin/sh\n%s\n' "$3" >"$1/$2"
    chmod +x "$1/$2"
}

# What the stand-in apt-get "installs" for each package.
install_body='
for pkg in "$@"; do
    case $pkg in
    g++) printf "#!/bin/sh\n" >"$BIN/c++" ;;
    cmake) printf "#!/bin/sh\necho cmake version $APT_CMAKE\n" >"$BIN/cmake" ;;
    libgtest-dev) : >"$GTEST_HEADER" ;;
    googletest) : >"$GTEST_SOURCE" ;;
    g++-powerpc-linux-gnu) printf "#!/bin/sh\n" >"$BIN/powerpc-linux-gnu-g++" ;;
    qemu-user) printf "#!/bin/sh\n" >"$BIN/qemu-ppc" ;;
    dpkg-dev) printf "#!/bin/sh\n" >"$BIN/dpkg-buildpackage" ;;
    debhelper) printf "#!/bin/sh\n" >"$BIN/dh" ;;
    lintian) printf "#!/bin/sh\n" >"$BIN/lintian" ;;
    esac
done
chmod +x "$BIN"/* 2>/dev/null'

failures=0
# scenario NAME NEEDS PRESENT USER APT RC LOG OUTPUT
#   PRESENT: what the machine has (c++ cmake=V header source ppc qemu deb sudo apt)
#   USER: root or user; APT: ok, fail or old (installs CMake 3.18)
#   LOG: the apt-get calls expected, separated by |; OUTPUT: text the output must contain
scenario() {
    local name=$1 needs=$2 present=$3 user=$4 apt=$5 want_rc=$6 want_log=$7 want_out=$8
    local dir=$work/$name bin=$work/$name/bin
    mkdir -p "$bin"
    local item
    for item in $present; do
        case $item in
        c++) fake "$bin" c++ "" ;;
        cmake=*) fake "$bin" cmake "echo cmake version ${item#cmake=}" ;;
        header) : >"$dir/gtest.h" ;;
        source) : >"$dir/CMakeLists.txt" ;;
        ppc) fake "$bin" powerpc-linux-gnu-g++ "" ;;
        qemu) fake "$bin" qemu-ppc "" ;;
        deb) fake "$bin" dpkg-buildpackage ""; fake "$bin" dh ""; fake "$bin" lintian "" ;;
        sudo) fake "$bin" sudo 'echo sudo >>"$LOG"; exec "$@"' ;;
        apt) fake "$bin" apt-get "echo \"[\$DEBIAN_FRONTEND] apt-get \$*\" >>\"\$LOG\"
[ \"\$APT\" = fail ] && exit 100
[ \"\$1\" = install ] && shift 3 && { $install_body
}
exit 0" ;;
        esac
    done
    fake "$bin" id "[ \"\$1\" = -u ] && { [ $user = root ] && echo 0 || echo 1000; }"
    local apt_cmake=3.25.1
    [ "$apt" = old ] && apt_cmake=3.18.4
    : >"$dir/log"
    local out rc
    # shellcheck disable=SC2086  # NEEDS is a word list
    out=$(env -i PATH="$bin:$base" HOME="$dir" LOG="$dir/log" APT="$apt" BIN="$bin" \
        APT_CMAKE="$apt_cmake" GTEST_HEADER="$dir/gtest.h" GTEST_SOURCE="$dir/CMakeLists.txt" \
        bash "$script" $needs 2>&1)
    rc=$?
    local log
    log=$(paste -sd'|' "$dir/log")
    local ok=1
    [ "$rc" = "$want_rc" ] || ok=0
    [ "$log" = "$want_log" ] || ok=0
    if [ -z "$want_out" ]; then [ -z "$out" ] || ok=0; else [[ $out == *"$want_out"* ]] || ok=0; fi
    if [ $ok = 1 ]; then
        echo "ok   $name"
    else
        failures=$((failures + 1))
        echo "FAIL $name: exit $rc (want $want_rc)"
        echo "     apt-get log: $log"
        echo "     want:        $want_log"
        echo "     output: $out" | sed '2,$s/^/     /'
        echo "     want output containing: $want_out"
    fi
}

all="c++ cmake=3.25.1 header source ppc qemu apt"
upd='[noninteractive] apt-get update -q'
scenario all_present "host ppc" "$all sudo" root ok 0 "" ""
scenario all_present_user "host ppc" "$all" user ok 0 "" ""
scenario root_installs_host host "header apt" root ok 0 \
    "$upd|[noninteractive] apt-get install -y -q g++ cmake" \
    "setup: installing: apt-get install -y g++ cmake"
scenario root_installs_ppc_only "host ppc" "c++ cmake=3.28.3 header apt" root ok 0 \
    "$upd|[noninteractive] apt-get install -y -q g++-powerpc-linux-gnu qemu-user googletest" \
    "missing: PowerPC cross compiler, qemu-ppc, GoogleTest sources."
scenario host_need_ignores_ppc host "c++ cmake=3.25.1 header apt" root ok 0 "" ""
scenario user_with_sudo host "c++ header sudo apt" user ok 0 \
    "sudo|$upd|sudo|[noninteractive] apt-get install -y -q cmake" \
    "setup: installing: sudo apt-get install -y cmake"
scenario user_without_sudo host "apt" user ok 1 "" \
    "    apt-get update && apt-get install -y g++ cmake libgtest-dev"
scenario no_apt_get "host ppc" "c++ header" root ok 1 "" \
    "(Debian names them: cmake g++-powerpc-linux-gnu qemu-user googletest)"
scenario old_cmake_upgraded host "c++ cmake=3.18.4 header apt" root ok 0 \
    "$upd|[noninteractive] apt-get install -y -q cmake" "CMake 3.25 or later"
scenario old_cmake_stays host "c++ cmake=3.18.4 header apt" root old 1 \
    "$upd|[noninteractive] apt-get install -y -q cmake" "still missing after installation"
scenario deb_tools_installed "host deb" "c++ cmake=3.25.1 header apt" root ok 0 \
    "$upd|[noninteractive] apt-get install -y -q dpkg-dev debhelper lintian" \
    "missing: dpkg-buildpackage, debhelper, lintian."
scenario deb_tools_present "host deb" "c++ cmake=3.25.1 header deb apt" root ok 0 "" ""
scenario apt_fails ppc "apt" root fail 1 "$upd" \
    "    apt-get update && apt-get install -y g++-powerpc-linux-gnu qemu-user googletest"

[ $failures -eq 0 ] && echo "all scenarios passed" || echo "$failures scenario(s) failed"
[ $failures -eq 0 ]
