#!/usr/bin/python3
"""Fits the sigmoid scale K of a data directory's scores to its game results.

Usage: fit_k.py --data DIR [--limit N]

Maximises the likelihood of the game results (draws as half a win) under
p = sigmoid(score / K), prints K with a 95% interval (games as the independent units), the
log-loss against that of the best constant, a calibration table, K of the scores paired with
the next ply as the trainer pairs them by default, and the side-to-move bias of the scores (the
mean sum of the scores of consecutive plies, 0 when unbiased). The trainer (--k auto) fits K
the same way. Needs NumPy and the feature library (for the record layout).
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--data", required=True, help="directory of *.bin record chunks")
    ap.add_argument("--limit", type=int, default=0,
                    help="use about this many positions (whole chunks spread over the data)")
    args = ap.parse_args()
    # Imported once the command line is read: --help needs neither NumPy nor the library.
    try:
        import numpy  # noqa: F401 (training_records needs it)
    except ImportError:
        raise SystemExit("fit_k: needs NumPy (Debian: apt-get install python3-numpy; run with "
                         "/usr/bin/python3)")
    import training_records as tr
    files = tr.spread(tr.chunk_files(args.data), args.limit)
    score, result, paired, game = tr.label_fields(files)
    f = tr.fit_k(score, result, game)
    print(f"{args.data}: {f['positions']} positions, {f['games']} games")
    print(f"K {f['k']:.0f} (95% interval {f['low']:.0f}-{f['high']:.0f}); log-loss "
          f"{f['loss']:.4f} against {f['base']:.4f} for a constant")
    print("score range          positions  result  sigmoid(score/K)")
    for lo, hi, n, res, pred in tr.calibration(score, result, f["k"]):
        print(f"{lo:>7.0f} .. {hi:<7.0f} {n:>12}  {res:.3f}   {pred:.3f}")
    p = tr.fit_k(tr.paired_scores(score, paired), result, game)
    print(f"scores paired with the next ply (the trainer's default): K {p['k']:.0f} (95% "
          f"interval {p['low']:.0f}-{p['high']:.0f}); log-loss {p['loss']:.4f}")
    b = tr.stm_bias(score, paired)
    print(f"side to move: consecutive-ply scores sum to {b['mean']:+.1f} on average (median "
          f"{b['median']:+.0f}) over {b['pairs']} pairs; a constant offset of "
          f"{b['mean'] / 2:+.1f} per score")
    return 0


if __name__ == "__main__":
    sys.exit(main())
