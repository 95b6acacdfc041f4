#!/usr/bin/python3
"""Opening lines for the data generator from a Polyglot book.

Usage: book_lines.py --engine FILE --book FILE --count N [--min-plies N] [--max-plies N]
            [--seed S] > FILE

Walks the book through the engine's own book code ("BookFile", "BestBookMove" false, so each
move is drawn by its weight): a walk stops at its drawn length or where the book ends (the
engine then answers with a search, which shows as "info depth" output). Walks shorter than
--min-plies and repeated lines are dropped. Prints one line of UCI moves each, the format of
the data generator's `--openings FILE`.
"""
import argparse
import random
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--engine", required=True, help="the engine program")
    ap.add_argument("--book", required=True, help="the Polyglot book")
    ap.add_argument("--count", type=int, required=True, help="lines to print")
    ap.add_argument("--min-plies", type=int, default=6)
    ap.add_argument("--max-plies", type=int, default=14)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    eng = subprocess.Popen([args.engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           text=True, bufsize=1)

    def send(text):
        eng.stdin.write(text + "\n")
        eng.stdin.flush()

    def read_until(prefix):
        seen = []
        while True:
            line = eng.stdout.readline()
            if not line:
                sys.exit("book_lines: the engine stopped")
            seen.append(line)
            if line.startswith(prefix):
                return seen

    send("uci")
    read_until("uciok")
    send(f"setoption name BookFile value {args.book}")
    send("setoption name BestBookMove value false")
    send("isready")
    read_until("readyok")
    lines, seen, walks = [], set(), 0
    while len(lines) < args.count and walks < 20 * args.count:
        walks += 1
        moves = []
        for _ in range(rng.randint(args.min_plies, args.max_plies)):
            send("position startpos moves " + " ".join(moves))
            send("go depth 1")
            out = read_until("bestmove")
            if any(line.startswith("info depth") for line in out):
                break  # out of book
            moves.append(out[-1].split()[1])
        text = " ".join(moves)
        if len(moves) >= args.min_plies and text not in seen:
            seen.add(text)
            lines.append(text)
    send("quit")
    eng.wait()
    for text in lines:
        print(text)
    print(f"book_lines: {len(lines)} lines from {walks} walks", file=sys.stderr)
    if not lines:
        sys.exit(1)


if __name__ == "__main__":
    main()
