#!/usr/bin/env bash
# Checks for what a build or a test run needs and installs what is missing on Debian or Ubuntu.
#
# Usage: tools/setup/install-deps.sh NEED...
#   host  C++ compiler, make, CMake (3.25 or later), GoogleTest and Python 3: `make run`,
#         `make test`
#   ppc   PowerPC cross compiler, qemu-ppc and the GoogleTest sources: the PowerPC tests
#   deb   dpkg-buildpackage, debhelper and lintian: `make deb`
#   gui   xboard, Polyglot, Xvfb, the screenshot tools and Python 3: tools/gui/xboard_selfplay.sh
#
# Silent, and installs nothing, when everything is there. Otherwise installs the missing
# packages with apt-get as root or through sudo; without either it prints the command to run
# and fails. GTEST_HEADER and GTEST_SOURCE override the GoogleTest files looked for.
set -uo pipefail

min_cmake=3.25
gtest_source=${GTEST_SOURCE:-/usr/src/googletest/CMakeLists.txt}
gtest_header=${GTEST_HEADER:-}
if [ -z "$gtest_header" ]; then
    gtest_header=/usr/include/gtest/gtest.h
    [ -f /usr/local/include/gtest/gtest.h ] && gtest_header=/usr/local/include/gtest/gtest.h
fi

have() { command -v "$1" >/dev/null 2>&1; }

cmake_recent() {
    local v
    v=$(cmake --version 2>/dev/null | awk 'NR == 1 {print $3}')
    [ -n "$v" ] && [ "$(printf '%s\n%s\n' "$min_cmake" "$v" | sort -V | head -1)" = "$min_cmake" ]
}

cxx_present() {
    if [ -n "${CXX:-}" ]; then
        have "${CXX%% *}"
    else
        have c++ || have g++
    fi
}

# Fills `what` (descriptions) and `pkgs` (Debian packages) with what is missing.
check() {
    what=()
    pkgs=()
    local need
    for need in "${needs[@]}"; do
        case $need in
        host)
            cxx_present || { what+=("C++ compiler"); pkgs+=(g++); }
            have make || { what+=("make"); pkgs+=(make); }
            cmake_recent || { what+=("CMake $min_cmake or later"); pkgs+=(cmake); }
            [ -f "$gtest_header" ] || { what+=("GoogleTest"); pkgs+=(libgtest-dev); }
            # The include-layer check and the Python tools' tests.
            [ -x /usr/bin/python3 ] || { what+=("Python 3"); pkgs+=(python3); }
            ;;
        ppc)
            have powerpc-linux-gnu-g++ || { what+=("PowerPC cross compiler");
                                            pkgs+=(g++-powerpc-linux-gnu); }
            have qemu-ppc || { what+=("qemu-ppc"); pkgs+=(qemu-user); }
            [ -f "$gtest_source" ] || { what+=("GoogleTest sources"); pkgs+=(googletest); }
            ;;
        deb)
            have dpkg-buildpackage || { what+=("dpkg-buildpackage"); pkgs+=(dpkg-dev); }
            have dh || { what+=("debhelper"); pkgs+=(debhelper); }
            have lintian || { what+=("lintian"); pkgs+=(lintian); }
            ;;
        gui)
            have xboard || [ -x /usr/games/xboard ] || { what+=("xboard"); pkgs+=(xboard); }
            have polyglot || [ -x /usr/games/polyglot ] || { what+=("polyglot");
                                                              pkgs+=(polyglot); }
            have Xvfb || { what+=("Xvfb"); pkgs+=(xvfb); }
            have xwd || { what+=("xwd"); pkgs+=(x11-apps); }
            have xwininfo || { what+=("xwininfo"); pkgs+=(x11-utils); }
            have pnmtopng || { what+=("pnmtopng"); pkgs+=(netpbm); }
            have python3 || { what+=("Python 3"); pkgs+=(python3); }
            ;;
        *)
            echo "install-deps.sh: unknown need '$need' (use host, ppc, deb or gui)" >&2
            exit 2
            ;;
        esac
    done
}

say() { echo "setup: $*" >&2; }

joined() {
    local out="" item
    for item in "$@"; do out+="${out:+, }$item"; done
    echo "$out"
}

needs=("$@")
[ ${#needs[@]} -gt 0 ] || needs=(host)
check
[ ${#pkgs[@]} -eq 0 ] && exit 0

command_text="apt-get update && apt-get install -y ${pkgs[*]}"
if ! have apt-get; then
    say "missing: $(joined "${what[@]}")."
    say "This is not a Debian or Ubuntu system: install them with its package manager"
    say "(Debian names them: ${pkgs[*]}), then try again."
    exit 1
fi
if [ "$(id -u)" = 0 ]; then
    as_root=()
elif have sudo; then
    as_root=(sudo)
else
    say "missing: $(joined "${what[@]}")."
    say "Run this as root, then try again:"
    say "    $command_text"
    exit 1
fi

say "missing: $(joined "${what[@]}")."
say "installing: ${as_root[*]}${as_root:+ }apt-get install -y ${pkgs[*]}"
if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q ||
   ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${pkgs[@]}"; then
    say "installation failed. Run this as root, then try again:"
    say "    $command_text"
    exit 1
fi
check
if [ ${#pkgs[@]} -gt 0 ]; then
    say "still missing after installation: $(joined "${what[@]}")."
    say "This system's packages do not provide them (CMake must be $min_cmake or later)."
    exit 1
fi
say "done."
