#!/usr/bin/python3
"""Writes the engine's network file from a training checkpoint.

Usage: export_network.py --checkpoint FILE --out FILE [--name NAME] [--data TEXT]
The file has the exact size and identification words the engine checks; its 177-byte
description names the network, its data, the positions actually trained on, the samples seen,
K and the last validation loss with the set it was measured on. OUT.log is the training
log: the settings (K and its fit, the side-to-move offset, the pure weight, the held-out set)
and every epoch's losses.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_math as tm  # noqa: E402


def import_model():
    """The network model (PyTorch), imported on use so that --help needs no PyTorch."""
    try:
        import torch  # noqa: F401
    except ImportError:
        raise SystemExit("export_network: needs PyTorch and NumPy (Debian: apt-get install "
                         "python3-torch python3-numpy; run with /usr/bin/python3)")
    import network_model
    return network_model


def load_checkpoint(path):
    nm = import_model()
    import torch
    if not os.path.exists(path):
        raise SystemExit(f"checkpoint {path} not found: train first (tools/net/train_network.py)")
    ck = torch.load(path)
    net = nm.Net()
    net.load_state_dict(ck["model"])
    return net, ck


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--checkpoint", required=True, help="the training checkpoint")
    ap.add_argument("--out", required=True, help="the network file to write")
    ap.add_argument("--name", default="marlune-new",
                    help="the name in the file's description (never the shipped network's by default)")
    ap.add_argument("--data", default="Marlune self-play",
                    help="the description's text on the data")
    args = ap.parse_args()
    nm = import_model()
    net, ck = load_checkpoint(args.checkpoint)
    hist = ck["history"]
    if not hist:
        raise SystemExit(f"{args.checkpoint}: no finished epoch to export")
    cfg = ck.get("config", {})
    q = sum(1 for e in hist if e["quantized"])
    samples = ck.get("samples", sum(e.get("positions", 0) for e in hist))
    text = tm.description(args.name, args.data, ck["positions"], samples, cfg.get("k", 800.0),
                          len(hist), q, hist[-1]["val"], cfg.get("heldout", "split"))
    nm.write_network(args.out, nm.quantized_arrays(net), text)
    with open(args.out + ".log", "w") as f:
        f.write(f"{text}\n")
        f.write(f"checkpoint {os.path.abspath(args.checkpoint)}: {ck['positions']} training "
                f"positions, {samples} samples\n")
        f.write("settings " + json.dumps(cfg, sort_keys=True) + "\n")
        for e in hist:
            f.write("epoch " + json.dumps(e, sort_keys=True) + "\n")
    print(f"wrote {args.out} ({os.path.getsize(args.out)} bytes) and its training log "
          f"{args.out}.log: {nm.description_bytes(text).decode().rstrip()}")


if __name__ == "__main__":
    main()
