#!/usr/bin/python3
"""Checks an exported network: the file, the engine's inference and the float model.

Usage: check_network.py --checkpoint FILE --network FILE --engine FILE --data DIR
            --features LIB [--positions N] [--tolerance CP]
Three comparisons on N positions spread over the data, all in centipawns from White's point of
view as the engine's "eval" gives them (Pure mode, which loads the network file):
- the file's integer fields against those the checkpoint quantizes to (exact);
- the engine against an integer inference of the file's fields written here in NumPy, with the
  engine's rounding (exact: any difference is a fault of the reader or the inference);
- the checkpoint's model against that inference: a checkpoint of the quantization-aware phase
  computes the engine's integers exactly (0 cp), one of the float phase only approximately; the
  mean difference must stay within the tolerance.
Exit status 1 when a check fails.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from record_fen import record_fen  # noqa: E402

try:
    import numpy as np
except ImportError:
    np = None  # main() says so; --help needs no NumPy


def engine_network_cp(engine, netfile, fens):
    cmds = [f"setoption name EvalFile value {netfile}", "setoption name Use NNUE value Pure"]
    for fen in fens:
        cmds += [f"position fen {fen}", "eval"]
    cmds.append("quit")
    out = subprocess.run([engine], input="\n".join(cmds) + "\n", capture_output=True,
                         text=True, check=True).stdout
    if "info string Invalid FEN" in out:
        raise SystemExit("the engine refused a position:\n" + out[-2000:])
    vals = [int(line.split()[-1]) for line in out.splitlines()
            if line.startswith("info string eval network ")]
    if len(vals) != len(fens):
        raise SystemExit("engine did not evaluate every position:\n" + out[-2000:])
    return np.array(vals)


def trunc_div(a, b):
    """a / b truncated towards zero, as C++ integer division."""
    q = np.abs(a) // b
    return np.where(a < 0, -q, q)


def integer_values(fields, stm, nstm):
    """The engine's network value (internal units, side to move's view) of each position from
    the file's integer fields (feature 0 is padding): 16-bit accumulators, activations clamped
    to 0..127, hidden sums shifted right by 6 (floor; the biases hold the rounding), output
    divided by 16. The layer sizes are those of the fields; needs NumPy only."""
    a = {name: np.frombuffer(raw, dtype=dtype, count=count).astype(np.int64)
         for name, (dtype, count, raw) in fields.items()}
    ft_w = a["ft_w"].reshape(-1, len(a["ft_b"]))
    acc = [a["ft_b"] + (ft_w[idx] * (idx != 0)[:, :, None]).sum(axis=1) for idx in (stm, nstm)]
    if any(np.abs(x).max() > 32767 for x in acc):
        raise SystemExit("an accumulator leaves the 16-bit range")
    x = np.clip(np.concatenate(acc, axis=1), 0, 127)
    h1 = np.clip((a["h1_b"] + x @ a["h1_w"].reshape(len(a["h1_b"]), -1).T) >> 6, 0, 127)
    h2 = np.clip((a["h2_b"] + h1 @ a["h2_w"].reshape(len(a["h2_b"]), -1).T) >> 6, 0, 127)
    return trunc_div(a["o_b"][0] + h2 @ a["o_w"], 16)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--checkpoint", required=True, help="the training checkpoint")
    ap.add_argument("--network", required=True, help="the network file exported from it")
    ap.add_argument("--engine", required=True, help="the engine program")
    ap.add_argument("--data", required=True, help="directory of *.bin record chunks")
    ap.add_argument("--features", required=True, help="path of libmarlune_features.so")
    ap.add_argument("--positions", type=int, default=1000)
    ap.add_argument("--tolerance", type=float, default=1.0,
                    help="largest mean difference of the float model passed, cp")
    args = ap.parse_args()
    # Imported once the command line is read, so --help needs neither.
    try:
        if np is None:
            raise ImportError("numpy")
        import torch
    except ImportError:
        raise SystemExit("check_network: needs PyTorch and NumPy (Debian: apt-get install "
                         "python3-torch python3-numpy; run with /usr/bin/python3)")
    import network_file as nf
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
    failed = False

    _, fields = nf.read_fields(args.network)
    want = nm.quantized_arrays(net)
    differ = [name for name, (dtype, count, raw) in fields.items()
              if not np.array_equal(np.frombuffer(raw, dtype=dtype, count=count),
                                    np.asarray(want[name]).reshape(-1))]
    print(f"file against the checkpoint's integers: "
          f"{'fields ' + ', '.join(differ) + ' differ' if differ else 'identical'}")
    failed |= bool(differ)

    # The engine truncates towards zero at both steps: value / 16 and cp = value * 100 / 208.
    int_cp = trunc_div(integer_values(fields, stm.astype(np.int64), nstm.astype(np.int64))
                       * white * 100, 208)
    fens = [record_fen(r) for r in recs]
    engine_cp = engine_network_cp(os.path.abspath(args.engine), os.path.abspath(args.network),
                                  fens)
    wrong = np.flatnonzero(engine_cp != int_cp)
    print(f"engine against the integer inference over {len(order)} positions: "
          f"{len(wrong)} differ (|eval| mean {np.abs(engine_cp).mean():.0f} cp)")
    if len(wrong):
        i = int(wrong[0])
        print(f"first: {fens[i]} engine {engine_cp[i]} integer {int_cp[i]}")
        failed = True

    float_cp = np.trunc(np.trunc(y) * white * 100.0 / 208.0)
    err = np.abs(int_cp - float_cp)
    worst = int(np.argmax(err))
    print(f"float model against the integer inference: mean difference {err.mean():.2f} cp, "
          f"max {int(err.max())} cp (tolerance: mean {args.tolerance:g} cp); worst "
          f"{fens[worst]} integer {int_cp[worst]} float {float_cp[worst]:.0f}")
    failed |= bool(err.mean() > args.tolerance)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
