#!/usr/bin/python3
"""Trains the engine's network on self-play records (tools/net/datagen.cpp).

Usage: train_network.py --data DIR --work DIR --features LIB [options]

Loss: squared error between win probabilities, sigmoid(eval / K), of the model's evaluation as
the engine's hybrid mode scales it (x (npm / 32 + 1024) / 1024, + tempo) and a target that
blends the search score with the game result. Weights are clipped after every step so that
they fit the engine's integer ranges; the last epochs train with the shared factor folded in and
every weight rounded to the engine's grid in the forward pass (quantization-aware).
Checkpoints (WORK/checkpoint.pt) let a later run continue or train further, and --init NET
trains a shipped network file further (its weights as they are, in the quantized phase, with a
fresh optimizer); progress and the loss per epoch are printed, and WORK/loss.svg plots the loss
curve. The validation set is about 1% of the games (whole games, never split with training).
"""
import argparse
import json
import math
import os
import queue
import sys
import threading
import time

import numpy as np

# Idle OpenMP workers must not spin while the C++ kernels' threads run.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import network_model as nm  # noqa: E402

TEMPO = 28.0


def hybrid_factor(npm):
    return (np.floor(npm / 32.0) + 1024.0) / 1024.0


def batches(lib, records, order, batch_size, prefetch=6, whole=False):
    """Feature batches of records[order] built by a background thread; the last partial batch
    is left out unless whole is set."""
    q = queue.Queue(maxsize=prefetch)

    def work():
        end = len(order) if whole else len(order) - batch_size + 1
        for start in range(0, max(end, 0), batch_size):
            stm, nstm, score, result, npm, _ = nm.build_batch(
                lib, records, order[start:start + batch_size])
            q.put((torch.from_numpy(stm), torch.from_numpy(nstm),
                   torch.from_numpy(score), torch.from_numpy(result),
                   torch.from_numpy(hybrid_factor(npm).astype(np.float32))))
        q.put(None)

    t = threading.Thread(target=work, daemon=True)
    t.start()
    while True:
        item = q.get()
        if item is None:
            break
        yield item
    t.join()


def pair_scores(records):
    """Replaces each score by the mean of itself and the negated score of the next ply of the
    same game, where that position was kept. A fixed-depth search overrates the side to move
    (the root picks the best of many noisy replies), and the bias grows with the score; the
    next ply's search is biased the other way, so the mean cancels it and halves the noise.
    Returns the number of scores changed."""
    r = records.reshape(-1, 32)
    score = r[:, 24:26].copy().view("<i2")[:, 0].astype(np.int32)
    ply = r[:, 28:30].copy().view("<u2")[:, 0].astype(np.int32)
    stm = r[:, 27]
    nxt = np.zeros(len(r), dtype=bool)
    nxt[:-1] = (ply[1:] == ply[:-1] + 1) & (stm[1:] != stm[:-1])
    idx = np.nonzero(nxt)[0]
    new = score.copy()
    new[idx] = (score[idx] - score[idx + 1]) // 2
    r[:, 24:26] = new.astype("<i2").view(np.uint8).reshape(-1, 2)
    return len(idx)


def loss_fn(net, batch, k, lam):
    stm, nstm, score, result, factor = batch
    y = net(stm, nstm)
    p = torch.sigmoid((y * factor + TEMPO) / k)
    t = lam * torch.sigmoid(score / k) + (1.0 - lam) * result
    return torch.mean((p - t) ** 2)


def split_by_game(records, n_val, rng):
    """Training and validation orders with whole games on each side: positions of one game are
    close relatives, so a validation set that shares games with training overstates the fit.
    Records of a game are consecutive; a game starts wherever the ply does not increase.
    Random games go to validation until it holds at least n_val positions."""
    r = records.reshape(-1, 32)
    ply = r[:, 28:30].copy().view("<u2")[:, 0].astype(np.int32)
    starts = np.concatenate(([0], np.flatnonzero(np.diff(ply) <= 0) + 1))
    lengths = np.diff(np.append(starts, len(r)))
    games = rng.permutation(len(starts))
    taken = min(int(np.searchsorted(np.cumsum(lengths[games]), n_val)) + 1, len(games) - 1)
    in_val = np.zeros(len(r), dtype=bool)
    for g in games[:taken]:
        in_val[starts[g]:starts[g] + lengths[g]] = True
    return np.flatnonzero(in_val), np.flatnonzero(~in_val), taken


def evaluate_loss(net, lib, records, order, batch_size, k, lam):
    net.eval()
    total, n = 0.0, 0
    with torch.no_grad():
        for b in batches(lib, records, order, batch_size, whole=True):
            total += float(loss_fn(net, b, k, lam)) * len(b[0])
            n += len(b[0])
    net.train()
    return total / max(n, 1)


def write_plot(path, history):
    """The loss per epoch as a small SVG line chart (training and validation)."""
    if not history:
        return
    w, h, pad = 640, 360, 50
    vals = [e["train"] for e in history] + [e["val"] for e in history]
    lo, hi = min(vals), max(vals)
    if hi - lo < 1e-9:
        hi = lo + 1e-9
    n = len(history)

    def pt(i, v):
        x = pad + (w - 2 * pad) * (i / max(n - 1, 1))
        y = h - pad - (h - 2 * pad) * (v - lo) / (hi - lo)
        return f"{x:.1f},{y:.1f}"

    lines = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}">',
             f'<rect width="{w}" height="{h}" fill="white"/>',
             f'<text x="{pad}" y="20" font-size="14">network loss per epoch '
             f'(blue training, red validation)</text>',
             f'<text x="5" y="{pad}" font-size="11">{hi:.6f}</text>',
             f'<text x="5" y="{h - pad}" font-size="11">{lo:.6f}</text>']
    for key, colour in (("train", "blue"), ("val", "red")):
        pts = " ".join(pt(i, e[key]) for i, e in enumerate(history))
        lines.append(f'<polyline fill="none" stroke="{colour}" stroke-width="2" points="{pts}"/>')
    lines.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--data", required=True, help="directory of *.bin record chunks")
    ap.add_argument("--work", required=True, help="directory for checkpoints and the plot")
    ap.add_argument("--features", required=True, help="path of libmarlune_features.so")
    ap.add_argument("--epochs", type=int, default=6, help="epochs in total (incl. quantized)")
    ap.add_argument("--quant-epochs", type=int, default=1, help="quantization-aware epochs")
    ap.add_argument("--epoch-size", type=int, default=0,
                    help="positions per epoch (default: the whole training set)")
    ap.add_argument("--minutes", type=float, default=0,
                    help="wall time for the whole training: sizes the epochs from the speed "
                         "measured during the first minute (overrides --epoch-size)")
    ap.add_argument("--batch", type=int, default=16384)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--lr-decay", type=float, default=0.6, help="learning-rate factor per epoch")
    ap.add_argument("--k", type=float, default=800.0, help="sigmoid scale, internal units")
    ap.add_argument("--lam", type=float, default=0.75, help="weight of the score in the target")
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--limit", type=int, default=0, help="use at most this many positions")
    ap.add_argument("--fresh", action="store_true", help="ignore an existing checkpoint")
    ap.add_argument("--refine", action="store_true",
                    help="continuing a checkpoint: the learning rate starts again at --lr")
    ap.add_argument("--init", metavar="NET",
                    help="start from this network file (quantized phase) instead of a "
                         "checkpoint; the work directory must hold none")
    ap.add_argument("--pair-scores", action="store_true",
                    help="average each score with the negated score of the next ply")
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    nm.THREADS = args.threads
    torch.manual_seed(1)
    os.makedirs(args.work, exist_ok=True)
    lib = nm.load_features_library(args.features)
    t0 = time.time()
    records = nm.load_records(args.data, args.limit or None)
    n = len(records) // 32
    if args.pair_scores:
        print(f"{pair_scores(records)} scores paired with the next ply", flush=True)
    rng = np.random.default_rng(1)
    val_order, train_order, val_games = split_by_game(
        records, min(max(n // 100, 1000), 200000), rng)
    print(f"{n} positions ({len(train_order)} training, {len(val_order)} validation from "
          f"{val_games} whole games) loaded in {time.time() - t0:.1f}s", flush=True)

    net = nm.Net()
    ckpt_path = os.path.join(args.work, "checkpoint.pt")
    history, start_epoch = [], 0
    ck = None
    if args.init:
        if os.path.exists(ckpt_path) and not args.fresh:
            raise SystemExit(f"{ckpt_path} exists: --init starts a new training (or --fresh)")
        net, text = nm.read_network(args.init)
        print(f"starting from {args.init}: {text}", flush=True)
    elif os.path.exists(ckpt_path) and not args.fresh:
        ck = torch.load(ckpt_path)
        net.load_state_dict(ck["model"])
        history, start_epoch = ck["history"], ck["epoch"]
        print(f"continuing from {ckpt_path} after epoch {start_epoch}", flush=True)
    net.start_training()
    opt = torch.optim.Adam(net.parameters(), lr=args.lr)
    if ck is not None:
        opt.load_state_dict(ck["optimizer"])

    if args.init:
        val = evaluate_loss(net, lib, records, val_order, args.batch, args.k, args.lam)
        print(f"validation loss of the starting network {val:.6f}", flush=True)
    epoch_size = args.epoch_size or len(train_order)
    steps_measured = None
    t_train = time.time()
    for epoch in range(start_epoch, args.epochs):
        if epoch >= args.epochs - args.quant_epochs and not net.quantized:
            net.merge_factor()
            net.quantized = True
            print("quantization-aware phase: factor folded in, weights on the engine's grid",
                  flush=True)
        lr = args.lr * args.lr_decay ** (epoch - start_epoch if args.refine else epoch)
        for g in opt.param_groups:
            g["lr"] = lr
        # An epoch longer than the training set passes over it more than once; the first
        # epoch of a timed run is cut short once its size is known.
        size = 4 * len(train_order) if args.minutes and epoch == start_epoch else epoch_size
        copies = -(-size // len(train_order))
        order = np.concatenate([rng.permutation(train_order) for _ in range(copies)])[:size]
        t_epoch, seen, total = time.time(), 0, 0.0
        last_report = t_epoch
        steps = len(order) // args.batch
        for step, b in enumerate(batches(lib, records, order, args.batch)):
            opt.zero_grad(set_to_none=True)
            loss = loss_fn(net, b, args.k, args.lam)
            loss.backward()
            opt.step()
            net.ft_step(lr)
            net.clip()
            seen += len(b[0])
            total += float(loss) * len(b[0])
            now = time.time()
            if args.minutes and epoch == start_epoch and steps_measured is None \
                    and now - t_epoch >= 60:
                # The remaining epochs, this one included, get the same size and share the
                # time left (less a margin for validation and checkpoints).
                steps_measured = step + 1
                rate = seen / (now - t_epoch)
                left = args.minutes * 60 - (now - t_train) - 20 * (args.epochs - epoch)
                epoch_size = max(int((rate * max(left, 0) + seen) / (args.epochs - epoch)),
                                 seen)
                steps = epoch_size // args.batch
                print(f"measured {rate:.0f} positions/s: {epoch_size} positions per epoch",
                      flush=True)
            if args.minutes and steps_measured is not None and seen >= epoch_size:
                break
            if now - last_report >= 30:
                rate = seen / (now - t_epoch)
                eta = (steps - step - 1) * args.batch / rate
                print(f"epoch {epoch + 1} step {step + 1}/{steps} loss {total / seen:.6f} "
                      f"{rate:.0f} positions/s eta {eta:.0f}s", flush=True)
                last_report = now
        secs = time.time() - t_epoch
        val = evaluate_loss(net, lib, records, val_order, args.batch, args.k, args.lam)
        entry = {"epoch": epoch + 1, "train": total / max(seen, 1), "val": val, "lr": lr,
                 "positions": seen, "seconds": secs, "rate": seen / max(secs, 1e-9),
                 "quantized": net.quantized}
        history.append(entry)
        print(f"epoch {epoch + 1}/{args.epochs}: train loss {entry['train']:.6f} "
              f"validation loss {val:.6f} lr {lr:.2e} {seen} positions in {secs:.0f}s "
              f"({entry['rate']:.0f}/s)", flush=True)
        torch.save({"model": net.state_dict(), "optimizer": opt.state_dict(),
                    "history": history, "epoch": epoch + 1,
                    "positions": n, "data": os.path.abspath(args.data)}, ckpt_path + ".tmp")
        os.replace(ckpt_path + ".tmp", ckpt_path)
        with open(os.path.join(args.work, "history.json"), "w") as f:
            json.dump(history, f, indent=1)
        write_plot(os.path.join(args.work, "loss.svg"), history)
    print(f"training done in {time.time() - t0:.0f}s", flush=True)


if __name__ == "__main__":
    main()
