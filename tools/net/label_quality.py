#!/usr/bin/python3
"""Measures how well the search scores of a data directory predict a deeper search.

Usage: label_quality.py --engine FILE --data DIR [--positions N] [--depths 8,10,12,14]
            [--limit CP] [--seed S] [--eval classical|hybrid|pure]

Takes N positions of the data whose recorded score lies within +-LIMIT centipawns, searches each
from a cleared table to the deepest of DEPTHS with the engine (the evaluation of --eval,
classical by default, contempt 0), and prints the correlation matrix of the scores at every
listed depth and the recorded score, and the mean absolute difference of each depth to the
deepest. A training label is only
as good as its agreement with deeper searches. Needs numpy only.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from record_fen import record_fen  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--engine", required=True, help="the engine program")
    ap.add_argument("--data", required=True, help="directory of *.bin record chunks")
    ap.add_argument("--positions", type=int, default=150)
    ap.add_argument("--depths", default="8,10,12,14")
    ap.add_argument("--limit", type=float, default=300.0, help="recorded |score| bound, cp")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--eval", choices=["classical", "hybrid", "pure"], default="classical",
                    help='"Use NNUE" of the reference searches')
    args = ap.parse_args()
    # Imported once the command line is read: --help needs neither NumPy nor the library.
    import numpy as np
    from network_file import RECORD_SIZE
    depths = sorted(int(d) for d in args.depths.split(","))

    names = sorted(n for n in os.listdir(args.data) if n.endswith(".bin"))
    if not names:
        raise SystemExit(f"no data in {args.data}")
    rng = np.random.default_rng(args.seed)
    recs = np.fromfile(os.path.join(args.data, names[rng.integers(len(names))]), dtype=np.uint8)
    recs = recs[: len(recs) // RECORD_SIZE * RECORD_SIZE].reshape(-1, RECORD_SIZE)
    score_cp = recs[:, 24:26].copy().view("<i2")[:, 0].astype(np.float64) * 100.0 / 208.0
    pool = np.nonzero(np.abs(score_cp) < args.limit)[0]
    chosen = rng.choice(pool, min(args.positions, len(pool)), replace=False)

    eng = subprocess.Popen([args.engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           text=True, bufsize=1)

    def send(line):
        eng.stdin.write(line + "\n")
        eng.stdin.flush()

    send("setoption name Contempt value 0")
    send("setoption name Use NNUE value " + args.eval.capitalize())
    rows = []
    for i in chosen:
        send("ucinewgame")
        send("position fen " + record_fen(recs[i]))
        send(f"go depth {depths[-1]}")
        got = {}
        while True:
            line = eng.stdout.readline()
            if not line:
                raise SystemExit("engine exited")
            if line.startswith("bestmove"):
                break
            t = line.split()
            if (len(t) > 3 and t[1] == "depth" and int(t[2]) in depths and "cp" in t
                    and "lowerbound" not in t and "upperbound" not in t):
                got[int(t[2])] = float(t[t.index("cp") + 1])
        if all(d in got for d in depths):
            rows.append([got[d] for d in depths] + [score_cp[i]])
    send("quit")
    eng.wait()

    m = np.array(rows)
    labels = [f"depth {d}" for d in depths] + ["recorded"]
    print(f"{len(m)} positions with |recorded score| < {args.limit:g} cp")
    corr = np.corrcoef(m.T)
    print(" " * 10 + "".join(f"{h:>10}" for h in labels))
    for h, row in zip(labels, corr):
        print(f"{h:>10}" + "".join(f"{v:10.3f}" for v in row))
    deepest = m[:, len(depths) - 1]
    print("mean |difference| to the deepest search, cp: " + ", ".join(
        f"{h} {np.abs(m[:, j] - deepest).mean():.0f}" for j, h in enumerate(labels)))


if __name__ == "__main__":
    main()
