#!/usr/bin/python3
"""Checks games a GUI saved: complete, legal, and ended for a reason the final position bears
out; given the directories of the games (xboard.debug, first.log and second.log of the two
Polyglot adapters), also summarises the clocks.

Usage: check_game.py --engine FILE --games GAMES.pgn [--dir GAME_DIRECTORY]...

The engine (a Marlune program) is the judge of legality: for every position it lists the legal
moves ("go perft 1") and reports the FEN and the checking pieces ("d"). Each move must be the
exact standard algebraic text of one legal move, check and mate signs included. A game fails
on a loss on time, an illegal move, a missing or inconsistent result, or an end that the final
position does not explain. Exit status 1 when any game fails.
"""
import argparse
import os
import re
import subprocess
import sys

SEVEN_TAGS = ("Event", "Site", "Date", "Round", "White", "Black", "Result")
RESULTS = ("1-0", "0-1", "1/2-1/2", "*")
TOKEN = re.compile(r"""
      \[\s*(?P<tag>\w+)\s+"(?P<value>(?:[^"\\]|\\.)*)"\s*\]
    | \{(?P<comment>[^}]*)\}
    | ;[^\n]*
    | \$\d+
    | (?P<result>1-0|0-1|1/2-1/2|\*)
    | (?P<number>\d+)\.(?P<dots>(?:\.\.)?)
    | (?P<san>[^\s{}()\[\];]+)
    | (?P<paren>[()])
    | \s+
""", re.VERBOSE)
BAD_ENDS = ("on time", "time forfeit", "flag", "illegal", "disconnect", "crash", "false")


class Engine:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)

    def position(self, start, moves, chess960=False):
        """FEN, whether the side to move is in check, and the legal moves, after the moves."""
        setup = "startpos" if start is None else "fen " + start
        cmd = ("setoption name UCI_Chess960 value %s\nposition %s%s\nd\ngo perft 1\nisready\n"
               % ("true" if chess960 else "false", setup,
                  " moves " + " ".join(moves) if moves else ""))
        self.proc.stdin.write(cmd)
        self.proc.stdin.flush()
        fen, in_check, legal = None, False, []
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if line == "readyok":
                break
            if line.startswith("Fen: "):
                fen = line[5:]
            elif line.startswith("Checkers:"):
                in_check = bool(line[9:].strip())
            elif re.fullmatch(r"[a-h][1-8][a-h][1-8][nbrq]?: \d+", line):
                legal.append(line.split(":")[0])
        return fen, in_check, legal

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        self.proc.wait()


def board_of(fen):
    board = {}
    for r, row in enumerate(fen.split()[0].split("/")):
        f = 0
        for c in row:
            if c.isdigit():
                f += int(c)
            else:
                board["abcdefgh"[f] + "87654321"[r]] = c
                f += 1
    return board


def san_of(move, board, legal):
    """Standard algebraic text of a legal move in coordinates, without check signs."""
    frm, to, promo = move[:2], move[2:4], move[4:]
    piece = board[frm].upper()
    # Castling: the king's two-square step, or in Chess960 the king taking its own rook.
    if piece == "K" and abs(ord(frm[0]) - ord(to[0])) == 2 and board.get(to) is None:
        return "O-O" if to[0] == "g" else "O-O-O"
    if piece == "K" and board.get(to) == ("R" if board[frm] == "K" else "r"):
        return "O-O" if to[0] > frm[0] else "O-O-O"
    capture = to in board or (piece == "P" and frm[0] != to[0])
    if piece == "P":
        text = (frm[0] + "x" if capture else "") + to
        return text + ("=" + promo.upper() if promo else "")
    rivals = [m[:2] for m in legal
              if m[2:4] == to and m[:2] != frm and board[m[:2]].upper() == piece]
    if not rivals:
        hint = ""
    elif all(r[0] != frm[0] for r in rivals):
        hint = frm[0]
    elif all(r[1] != frm[1] for r in rivals):
        hint = frm[1]
    else:
        hint = frm
    return piece + hint + ("x" if capture else "") + to


def insufficient(board):
    men = [p for p in board.values() if p.upper() != "K"]
    if any(p.upper() in "PRQ" for p in men):
        return False
    if len(men) <= 1 or men in (["N", "N"], ["n", "n"]):
        return True
    colours = {(ord(sq[0]) + int(sq[1])) % 2 for sq, p in board.items() if p.upper() == "B"}
    return all(p.upper() == "B" for p in men) and len(colours) == 1


def parse_games(text):
    games, game = [], None
    for m in TOKEN.finditer(text):
        if m.group("tag"):
            if game is None or game["tokens"]:
                game = {"tags": {}, "tokens": [], "result": None}
                games.append(game)
            game["tags"][m.group("tag")] = m.group("value")
        elif game is None or game["result"] is not None:
            if m.group(0).strip():
                raise ValueError("text outside a game: %r" % m.group(0)[:40])
        elif m.group("result"):
            game["result"] = m.group("result")
        elif m.group("comment") is not None:
            game["tokens"].append(("comment", m.group("comment").strip()))
        elif m.group("number"):
            game["tokens"].append(("number", int(m.group("number")), bool(m.group("dots"))))
        elif m.group("san"):
            game["tokens"].append(("san", m.group("san")))
        elif m.group("paren"):
            game["tokens"].append(("paren", m.group("paren")))
    return games


def check_game(engine, game):
    """(problems, summary, moves)."""
    tags, problems = game["tags"], []
    for t in SEVEN_TAGS:
        if t not in tags:
            problems.append("tag %s missing" % t)
    result = game["result"]
    if result is None:
        return problems + ["no result at the end of the moves"], "", []
    if result != tags.get("Result"):
        problems.append("result %s differs from the Result tag %s" % (result, tags.get("Result")))
    if result == "*":
        problems.append("game unfinished")
    start = tags.get("FEN") if tags.get("SetUp") == "1" else None
    chess960 = tags.get("Variant", "").lower() in ("fischerandom", "chess960", "chess 960")

    moves, seen, last_comment = [], {}, ""
    fen, in_check, legal = engine.position(start, moves, chess960)
    expect_number = True
    for tok in game["tokens"]:
        if tok[0] == "comment":
            last_comment = tok[1]
            continue
        if tok[0] == "paren":
            return problems + ["variations are not expected"], "", moves
        side, fullmove = fen.split()[1], int(fen.split()[5])
        if tok[0] == "number":
            if tok[1] != fullmove or tok[2] != (side == "b"):
                problems.append("move number %d%s before %s's move %d"
                                % (tok[1], "..." if tok[2] else ".", side, fullmove))
            expect_number = False
            continue
        if side == "w" and expect_number:
            problems.append("move number missing before move %d" % fullmove)
        last_comment = ""
        text = tok[1].rstrip("!?")
        board = board_of(fen)
        found = [m for m in legal if san_of(m, board, legal) == text.rstrip("+#")]
        if len(found) != 1:
            return problems + ["move %d (%s) %s: not a legal move here"
                               % (fullmove, side, tok[1])], "", moves
        moves.append(found[0])
        key = " ".join(fen.split()[:4])
        seen[key] = seen.get(key, 0) + 1
        fen, in_check, legal = engine.position(start, moves, chess960)
        sign = ("#" if not legal else "+") if in_check else ""
        if text != text.rstrip("+#") + sign:
            problems.append("move %d (%s) %s should read %s"
                            % (fullmove, side, tok[1], text.rstrip("+#") + sign))
        expect_number = side == "b"
    key = " ".join(fen.split()[:4])
    seen[key] = seen.get(key, 0) + 1

    # The reason given for the end, and what the final position says.
    why = last_comment.lower()
    mover = fen.split()[1]
    if any(bad in why for bad in BAD_ENDS):
        problems.append("game ended badly: {%s}" % last_comment)
    elif re.search(r"\bmates\b|checkmate", why):
        winner = "0-1" if mover == "w" else "1-0"
        if not (in_check and not legal) or result != winner:
            problems.append("{%s} but the final position is no mate for %s" % (last_comment,
                                                                               result))
    elif "stalemate" in why:
        if in_check or legal or result != "1/2-1/2":
            problems.append("{%s} but the final position is no stalemate" % last_comment)
    elif "insufficient" in why:
        if not insufficient(board_of(fen)) or result != "1/2-1/2":
            problems.append("{%s} but mating material is left" % last_comment)
    elif "repetition" in why:
        if seen[key] < 3 or result != "1/2-1/2":
            problems.append("{%s} but the final position occurred %d times"
                            % (last_comment, seen[key]))
    elif "50" in why or "fifty" in why:
        if int(fen.split()[4]) < 100 or result != "1/2-1/2":
            problems.append("{%s} but the fifty-move count is %s" % (last_comment,
                                                                     fen.split()[4]))
    else:
        problems.append("the game ends without a reason the position explains: {%s}"
                        % last_comment)
    summary = "%d moves, %s {%s}" % ((len(moves) + 1) // 2, result, last_comment)
    return problems, summary, moves


def clock_summary(directory):
    """Per engine, from the xboard debug file and the two Polyglot logs of one game: the lowest
    clock when asked to move, the engine's own time from "go" to "bestmove", and how much more
    xboard billed per move (games without increment)."""
    line_re = re.compile(r"^(\d+) >(first|second)\s*: time (\d+)$")
    clocks = {"first": [], "second": []}
    try:
        with open(os.path.join(directory, "xboard.debug"), errors="replace") as f:
            for line in f:
                m = line_re.match(line.rstrip("\n"))
                if m:
                    clocks[m.group(2)].append(int(m.group(3)) * 10)
    except OSError:
        return []
    out = []
    for who in ("first", "second"):
        think, go = [], None
        try:
            with open(os.path.join(directory, who + ".log"), errors="replace") as f:
                for line in f:
                    stamp, _, what = line.partition(" ")
                    if what.startswith("Adapter->Engine: go"):
                        go = float(stamp)
                    elif what.startswith("Engine->Adapter: bestmove") and go is not None:
                        think.append(round((float(stamp) - go) * 1000))
                        go = None
        except (OSError, ValueError):
            pass
        c = clocks[who]
        # Without increment the drop of an engine's clock between two of its turns is what
        # xboard billed for the move in between; the excess over the engine's own time is the
        # GUI's and the adapter's.
        billed = [x - y for x, y in zip(c, c[1:])]
        extra = sorted(b - t for b, t in zip(billed, think))
        if not c or not extra:
            continue
        out.append("%s: lowest clock %.2f s; %d moves thought %d-%d ms (median %d); billed "
                   "beyond that: median %d ms, max %d ms"
                   % (who, min(c) / 1000, len(think), min(think), max(think),
                      sorted(think)[len(think) // 2], extra[len(extra) // 2], extra[-1]))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--engine", required=True, help="the Marlune program that judges legality")
    ap.add_argument("--games", required=True, help="the PGN file of the games")
    ap.add_argument("--dir", action="append", default=[],
                    help="the directory of game N (given once per game, in order)")
    args = ap.parse_args()
    engine = Engine(args.engine)
    with open(args.games, errors="replace") as f:
        text = f.read()
    failed = 0
    try:
        games = parse_games(text)
    except ValueError as e:
        print("FAIL: %s" % e)
        return 1
    if not games:
        print("FAIL: no game in %s" % args.games)
        failed += 1
    for n, game in enumerate(games, 1):
        problems, summary, _ = check_game(engine, game)
        if problems:
            failed += 1
            print("game %d: FAIL: %s" % (n, "; ".join(problems)))
        else:
            print("game %d: ok, %s" % (n, summary))
    engine.close()
    for n, path in enumerate(args.dir, 1):
        for line in clock_summary(path):
            print("game %d clocks, %s" % (n, line))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
