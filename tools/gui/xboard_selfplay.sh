#!/usr/bin/env bash
# Plays Marlune against itself in xboard, through the Polyglot adapter, on a virtual display;
# checks that every game is complete and legal with no loss on time, and saves a screenshot of
# the board at the end of each game.
#
# Usage: tools/gui/xboard_selfplay.sh [--games N] [--time S] [--inc S] [--overhead MS]
#            [--variant VARIANT] [--animate] [--out DIR] [--engine FILE]
#   --games     games to play (default 1), each in a fresh xboard
#   --time      base time per side in seconds (default 30); --inc increment in seconds (0)
#   --overhead  "Move Overhead" in milliseconds (default 100, the README's setting)
#   --variant   an xboard variant, such as fischerandom (Chess960); default normal chess
#   --animate   keep xboard's move animation on (its default); the README's setting turns it off
#   --out       where the games, logs and screenshots go (default: a new directory under /tmp)
#   --engine    the program (default build/release/marlune)
# Installs what is missing through tools/setup/install-deps.sh. Exit status 0 when every game
# passed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tools/common/tool_args.sh"
games=1 time=30 inc=0 overhead=100 variant="" animate="" out=""
engine=$root/build/release/marlune
usage="[--games N] [--time S] [--inc S] [--overhead MS]
    [--variant VARIANT] [--animate] [--out DIR] [--engine FILE]"
options="games time inc overhead variant out engine" switches="animate"
tool_args "$@"
base=$time
animate=$([ -n "$animate" ] && echo -animate || echo -xanimate)
given=$engine
engine=$(realpath "$engine" 2>/dev/null)
if [ ! -x "$engine" ]; then
    echo "xboard_selfplay: no program at $given (make build)" >&2
    exit 2
fi
"$root/tools/setup/install-deps.sh" gui || exit 2
export PATH="$PATH:/usr/games"
python=/usr/bin/python3
[ -x "$python" ] || python=python3
out=${out:-$(mktemp -d /tmp/marlune-gui.XXXXXX)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
: >"$out/games.pgn"

xvfb="" xboard=""
cleanup() {
    [ -n "$xboard" ] && kill "$xboard" 2>/dev/null && wait "$xboard" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
}
trap cleanup EXIT

# A free display: Xvfb writes the number it took to descriptor 3.
Xvfb -displayfd 3 -screen 0 640x520x24 -nolisten tcp 3>"$out/display" >"$out/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 50); do [ -s "$out/display" ] && break; sleep 0.1; done
if [ ! -s "$out/display" ]; then
    echo "xboard_selfplay: Xvfb did not start (see $out/xvfb.log)" >&2
    exit 1
fi
export DISPLAY=":$(cat "$out/display")"

# The settings the README recommends: Hash and Threads in the adapter's file, "Move Overhead"
# for the time xboard bills per move beyond the engine's own, xboard told the same hash size
# and core count (its "memory" and "cores" commands override the file otherwise), and no move
# animation, which xboard bills to the clocks.
write_ini() {  # write_ini FILE LOG
    cat >"$1" <<EOF
[PolyGlot]
EngineName = Marlune
EngineDir = $(dirname "$engine")
EngineCommand = $engine
Log = true
LogFile = $2
Resign = false
[Engine]
Hash = 16
Threads = 1
Move Overhead = $overhead
EOF
}

# The window with the board: xboard's largest top-level window.
board_window() {
    xwininfo -root -children 2>/dev/null |
        awk '/"xboard" "Xboard"/ {split($(NF-1), g, /[x+]/); print g[1] * g[2], $1}' |
        sort -n | tail -1 | awk '{print $2}'
}

failed=0
for game in $(seq "$games"); do
    dir=$out/game$game
    mkdir -p "$dir"
    write_ini "$dir/first.ini" "$dir/first.log"
    write_ini "$dir/second.ini" "$dir/second.log"
    # Two engines on one machine: no pondering, so neither thinks on the other's time.
    xboard -fcp "polyglot $dir/first.ini" -fd "$dir" -scp "polyglot $dir/second.ini" -sd "$dir" \
        ${variant:+-variant "$variant"} \
        -tc "0:$base" -inc "$inc" -mode TwoMachines -xponder -autoCallFlag true "$animate" \
        -smpCores 1 -defaultHashSize 16 -defaultCacheSizeEGTB 0 \
        -sgf "$dir/xboard.pgn" -debug -nameOfDebugFile "$dir/xboard.debug" \
        -settingsFile "$dir/xboardrc" -saveSettingsFile "$dir/xboardrc" \
        -saveSettingsOnExit false -popupExitMessage false -soundProgram "" \
        >"$dir/xboard.out" 2>&1 &
    xboard=$!
    # xboard appends the game when it ends; a little more than both clocks' worth of play.
    deadline=$((SECONDS + 2 * base + 2 * inc * 150 + 120))
    while [ $SECONDS -lt $deadline ] && kill -0 "$xboard" 2>/dev/null; do
        grep -Eq '(^| )(1-0|0-1|1/2-1/2)$' "$dir/xboard.pgn" 2>/dev/null && break
        sleep 1
    done
    sleep 1
    if grep -Eq '(^| )(1-0|0-1|1/2-1/2)$' "$dir/xboard.pgn" 2>/dev/null; then
        # Taken now: xboard saves the game once more, unfinished, when it is told to end.
        cp "$dir/xboard.pgn" "$dir/game.pgn"
        cat "$dir/game.pgn" >>"$out/games.pgn"
        window=$(board_window)
        what=(-root)
        [ -n "$window" ] && what=(-id "$window")
        xwd -silent "${what[@]}" | xwdtopnm 2>/dev/null | pnmtopng >"$dir/board.png" 2>/dev/null
    else
        echo "game $game: FAIL: no finished game from xboard (see $dir)"
        failed=1
    fi
    kill "$xboard" 2>/dev/null
    wait "$xboard" 2>/dev/null
    xboard=""
done

if [ -s "$out/games.pgn" ]; then
    dirs=()
    for game in $(seq "$games"); do
        [ -f "$out/game$game/game.pgn" ] && dirs+=(--dir "$out/game$game")
    done
    "$python" "$root/tools/gui/check_game.py" --engine "$engine" --games "$out/games.pgn" \
        "${dirs[@]}" ||
        failed=1
    echo "final line: $(grep -Ev '^\s*$' "$out/games.pgn" | tail -1)"
fi
shots=$(ls "$out"/game*/board.png 2>/dev/null | tr '\n' ' ')
echo "games: $out/games.pgn; screenshots: ${shots:-none}"
[ $failed -eq 0 ] && echo "PASS" || echo "FAIL"
exit $failed
