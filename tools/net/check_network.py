#!/usr/bin/python3
"""Compares the engine's integer network output with the float model on saved positions.

Usage: check_network.py --checkpoint FILE --network FILE --engine FILE --data DIR
            --features LIB [--positions N] [--tolerance CP]
Takes N positions spread over the data, evaluates each with the float model of the checkpoint
and with the engine ("eval" in Pure mode, which loads the network file), both in centipawns from
White's point of view, and reports the mean and maximum difference. Exit status 1 when the
maximum exceeds the tolerance.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from record_fen import record_fen  # noqa: E402


def engine_network_cp(engine, netfile, fens):
    cmds = [f"setoption name EvalFile value {netfile}", "setoption name Use NNUE value Pure"]
    for fen in fens:
        cmds += [f"position fen {fen}", "eval"]
    cmds.append("quit")
    out = subprocess.run([engine], input="\n".join(cmds) + "\n", capture_output=True,
                         text=True, check=True).stdout
    vals = [int(line.split()[-1]) for line in out.splitlines()
            if line.startswith("info string eval network ")]
    if len(vals) != len(fens):
        raise SystemExit("engine did not evaluate every position:\n" + out[-2000:])
    return np.array(vals)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--checkpoint", required=True, help="the training checkpoint")
    ap.add_argument("--network", required=True, help="the network file exported from it")
    ap.add_argument("--engine", required=True, help="the engine program")
    ap.add_argument("--data", required=True, help="directory of *.bin record chunks")
    ap.add_argument("--features", required=True, help="path of libmarlune_features.so")
    ap.add_argument("--positions", type=int, default=1000)
    ap.add_argument("--tolerance", type=int, default=6, help="largest difference passed, cp")
    args = ap.parse_args()
    # Imported once the command line is read, so --help needs neither.
    global np
    try:
        import numpy as np
        import torch
    except ImportError:
        raise SystemExit("check_network: needs PyTorch and NumPy (Debian: apt-get install "
                         "python3-torch python3-numpy; run with /usr/bin/python3)")
    import network_model as nm
    import training_records as tr
    from export_network import load_checkpoint

    lib = nm.load_features_library(args.features)
    net, _ = load_checkpoint(args.checkpoint)
    net.eval()
    if not os.path.exists(args.engine):
        raise SystemExit(f"engine {args.engine} not found")
    records = tr.MappedRecords(lib, args.data)
    n = records.n
    order = np.linspace(0, n - 1, min(args.positions, n)).astype(np.uint32)
    stm, nstm, _, _, _, _, bad = records.batch(order)
    if bad:
        raise SystemExit(f"{bad} records out of range")
    with torch.no_grad():
        y = net(torch.from_numpy(stm), torch.from_numpy(nstm)).numpy()
    recs = [records.record(int(i)) for i in order]
    white = np.array([1 if r[27] == 0 else -1 for r in recs])
    # The engine truncates towards zero at both steps: value / 16 and cp = value * 100 / 208.
    float_cp = np.trunc(np.trunc(y) * white * 100.0 / 208.0)
    fens = [record_fen(r) for r in recs]
    engine_cp = engine_network_cp(os.path.abspath(args.engine), os.path.abspath(args.network),
                                  fens)
    err = np.abs(engine_cp - float_cp)
    print(f"float model vs engine over {len(order)} positions: mean error {err.mean():.2f} cp, "
          f"max {int(err.max())} cp (|eval| mean {np.abs(engine_cp).mean():.0f} cp)")
    worst = int(np.argmax(err))
    print(f"worst: {fens[worst]} engine {engine_cp[worst]} float {float_cp[worst]:.0f}")
    return 1 if err.max() > args.tolerance else 0


if __name__ == "__main__":
    sys.exit(main())
