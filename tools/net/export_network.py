#!/usr/bin/python3
"""Writes the engine's network file from a training checkpoint.

Usage: export_network.py CHECKPOINT OUTPUT [--name NAME]
The file has the exact size and identification words the engine checks; its 177-byte
description names the network, its data and its training.
"""
import argparse
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import network_model as nm  # noqa: E402


def load_checkpoint(path):
    ck = torch.load(path)
    net = nm.Net()
    net.load_state_dict(ck["model"])
    return net, ck


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("checkpoint")
    ap.add_argument("output")
    ap.add_argument("--name", default="marlune-net8")
    ap.add_argument("--depth", default="8", help="search depth of the data, for the description")
    ap.add_argument("--data", help="the description's data text (default: the checkpoint's "
                                   "positions and --depth)")
    args = ap.parse_args()
    net, ck = load_checkpoint(args.checkpoint)
    hist = ck["history"]
    q = sum(1 for e in hist if e["quantized"])
    data = args.data or (f"{ck['positions']} positions of Marlune classical self-play, "
                         f"depth {args.depth}")
    text = (f"{args.name} 256x2-32-32-1: {data}; {len(hist)} epochs ({q} quantization-aware), "
            f"validation loss {hist[-1]['val']:.5f}")
    if len(text.encode("ascii", "replace")) > nm.DESCRIPTION_LENGTH:
        print(f"export_network: description cut to {nm.DESCRIPTION_LENGTH} bytes; shorten --data",
              file=sys.stderr)
    nm.write_network(args.output, nm.quantized_arrays(net), text)
    print(f"wrote {args.output} ({os.path.getsize(args.output)} bytes): "
          f"{nm.description_bytes(text).decode().rstrip()}")


if __name__ == "__main__":
    main()
