#!/usr/bin/python3
"""Trains the engine's network on self-play records (tools/net/datagen.cpp).

Usage: train_network.py --data DIR --work DIR --features LIB [--heldout DIR] [options]

Loss: squared error between win probabilities sigmoid(v / K) of the model's evaluation v and a
target that blends the search score with the game result. v is the model's output scaled as the
engine scales it, plus the tempo bonus, then damped by the fifty-move counter as the engine
damps its evaluation (x (100 - halfmove clock) / 100); the recorded search scores already hold
that damping, so it is applied once on each side. With --pure-weight w the loss is
(1 - w) x the loss of the hybrid mode's scaling (x (npm / 32 + 1024) / 1024) + w x that of the
pure mode's flat 5/4. K is fitted to the game results of the data (--k auto) or given.

The records stay in their chunk files, memory-mapped; the training order is a shuffled array of
32-bit position numbers per pass over the data (36 bytes per position in all). Validation is on
the fixed held-out set of --heldout; without one, whole games split from the training data.
Weights are clipped after every step to fit the engine's integer ranges; the last epochs train
with the shared factor folded in and every weight rounded to the engine's grid in the forward
pass (quantization-aware). WORK/checkpoint.pt is written every --checkpoint-minutes and after
every epoch, and on an interruption (Ctrl-C, SIGTERM): running the same command again resumes
at the sample it stopped at. --init NET trains a shipped network file further. Progress with
ETA every 30 seconds; WORK/history.json holds every epoch and WORK/loss.svg plots the losses.
"""
import argparse
import json
import os
import queue
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_math as tm  # noqa: E402

np = torch = nm = tr = None  # imported by load_modules() once the command line is parsed


def load_modules():
    """NumPy, PyTorch and the model modules: after parsing, so --help and a bad command line
    need none of them."""
    global np, torch, nm, tr
    try:
        import numpy
        # Idle OpenMP workers must not spin while the C++ kernels' threads run.
        os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
        import torch as torch_module
    except ImportError as e:
        raise SystemExit(f"train_network: Python module {e.name} is missing: the trainer "
                         f"needs PyTorch and NumPy (Debian: apt-get install python3-torch "
                         f"python3-numpy) and runs with /usr/bin/python3")
    import network_model
    import training_records
    np, torch, nm, tr = numpy, torch_module, network_model, training_records


TEMPO = 28.0
PURE_SCALE = 5.0 / 4.0
RULE50 = 100.0
K_SAMPLE = 4_000_000  # positions the K fit and the bias measurement read


def to_tensors(records, idx, pair, offset, mirror=None):
    stm, nstm, score, result, npm, rule50, bad = records.batch(idx, pair, mirror)
    if bad:
        raise SystemExit(f"{records.dir}: {bad} records out of range: not training data?")
    factor = (np.floor(npm / 32.0) + 1024.0) / 1024.0
    damp = (RULE50 - np.minimum(rule50, RULE50)) / RULE50
    return (torch.from_numpy(stm), torch.from_numpy(nstm),
            torch.from_numpy(score - np.float32(offset)), torch.from_numpy(result),
            torch.from_numpy(factor.astype(np.float32)), torch.from_numpy(damp))


class Producer:
    """Training batches from the stream, built ahead by a background thread (the C++ builder
    runs without the interpreter lock) until close()."""

    def __init__(self, records, stream, samples, base, batch, pair, offset, mirror,
                 prefetch=6):
        self.q = queue.Queue(maxsize=prefetch)
        self.stop = threading.Event()
        stream.seek(samples, base)

        def work():
            while not self.stop.is_set():
                idx, flags = stream.take(batch)
                b = to_tensors(records, idx, pair, offset, flags if mirror else None)
                while not self.stop.is_set():
                    try:
                        self.q.put(b, timeout=0.2)
                        break
                    except queue.Full:
                        pass

        self.t = threading.Thread(target=work, daemon=True)
        self.t.start()

    def get(self):
        return self.q.get()

    def close(self):
        self.stop.set()
        while self.t.is_alive():
            try:
                self.q.get(timeout=0.1)
            except queue.Empty:
                pass
        self.t.join()


def scaled(net, b):
    """The model's evaluation as the hybrid and the pure mode give it, damped."""
    stm, nstm, _, _, factor, damp = b
    y = net(stm, nstm)
    return (y * factor + TEMPO) * damp, (y * PURE_SCALE + TEMPO) * damp, y


def loss_fn(net, b, k, lam, pure_weight):
    hybrid, pure, _ = scaled(net, b)
    t = lam * torch.sigmoid(b[2] / k) + (1.0 - lam) * b[3]
    lh = torch.mean((torch.sigmoid(hybrid / k) - t) ** 2)
    if pure_weight == 0.0:
        return lh
    lp = torch.mean((torch.sigmoid(pure / k) - t) ** 2)
    return (1.0 - pure_weight) * lh + pure_weight * lp


def evaluate(net, records, order, batch, k, lam, pure_weight, pair, offset):
    """Validation losses on records[order]: the training objective ("val"), the loss of each
    scaling against the training target ("hybrid", "pure") and against the game results only
    ("hybrid_result", "pure_result": comparable whatever the labels), and the network's own
    bonus for the side to move (mean of v(position) and v(same position, other side to move),
    internal units, before the engine's tempo)."""
    net.eval()
    sums = dict.fromkeys(("hybrid", "pure", "hybrid_result", "pure_result", "stm_bonus"), 0.0)
    with torch.no_grad():
        for i in range(0, len(order), batch):
            b = to_tensors(records, order[i:i + batch], pair, offset)
            hybrid, pure, y = scaled(net, b)
            t = lam * torch.sigmoid(b[2] / k) + (1.0 - lam) * b[3]
            ph, pp = torch.sigmoid(hybrid / k), torch.sigmoid(pure / k)
            sums["hybrid"] += float(torch.sum((ph - t) ** 2))
            sums["pure"] += float(torch.sum((pp - t) ** 2))
            sums["hybrid_result"] += float(torch.sum((ph - b[3]) ** 2))
            sums["pure_result"] += float(torch.sum((pp - b[3]) ** 2))
            sums["stm_bonus"] += float(torch.sum(y + net(b[1], b[0]))) / 2
    net.train()
    out = {key: v / max(len(order), 1) for key, v in sums.items()}
    out["val"] = (1.0 - pure_weight) * out["hybrid"] + pure_weight * out["pure"]
    return out


def whole_game_split(records, rng):
    """Fallback validation without a held-out set: about 1% of the positions (1,000 to 200,000)
    as whole games, so that no game is split between validation and training. Returns the
    validation positions, the training ranges and the number of validation games."""
    games = records.games()
    want = min(max(records.n // 100, 1000), 200000)
    pick = rng.permutation(len(games))
    taken = min(int(np.searchsorted(np.cumsum(games[pick, 1]), want)) + 1, len(games) - 1)
    in_val = np.zeros(len(games), dtype=bool)
    in_val[pick[:taken]] = True
    val = np.concatenate([np.arange(f, f + n, dtype=np.uint32) for f, n in games[in_val]])
    # Training ranges: runs of consecutive training games merged.
    first = np.flatnonzero(~in_val & np.concatenate(([True], in_val[:-1])))
    last = np.flatnonzero(~in_val & np.concatenate((in_val[1:], [True])))
    ends = games[last, 0] + games[last, 1]
    return val, np.stack([games[first, 0], ends - games[first, 0]], axis=1), taken


def rss():
    """Resident memory of this process in bytes: (anonymous, file-backed)."""
    vals = {}
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(("RssAnon:", "RssFile:")):
                key, v = line.split(":")
                vals[key] = int(v.split()[0]) * 1024
    return vals.get("RssAnon", 0), vals.get("RssFile", 0)


def write_plot(path, history, points):
    """The losses as an SVG line chart over the samples trained: the training loss as
    reported during the epochs (blue), the validation loss of the hybrid (red) and the pure
    (orange) scaling after every epoch."""
    series = [("training", "blue", [(s, v) for s, v in points]),
              ("validation hybrid", "red", [(e["total_samples"], e["hybrid"]) for e in history
                                            if "hybrid" in e]),
              ("validation pure", "orange", [(e["total_samples"], e["pure"]) for e in history
                                             if "pure" in e])]
    pts = [p for _, _, s in series for p in s]
    if not pts:
        return
    w, h, pad = 720, 400, 60
    xs, ys = [p[0] for p in pts], [p[1] for p in pts]
    x0, x1, lo, hi = min(xs), max(xs), min(ys), max(ys)
    x1, hi = max(x1, x0 + 1), max(hi, lo + 1e-9)

    def at(s, v):
        return (f"{pad + (w - 2 * pad) * (s - x0) / (x1 - x0):.1f},"
                f"{h - pad - (h - 2 * pad) * (v - lo) / (hi - lo):.1f}")

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}">',
           f'<rect width="{w}" height="{h}" fill="white"/>',
           f'<text x="{pad}" y="20" font-size="14">network loss over samples trained '
           f'(blue training, red hybrid and orange pure validation)</text>',
           f'<text x="5" y="{pad}" font-size="11">{hi:.6f}</text>',
           f'<text x="5" y="{h - pad}" font-size="11">{lo:.6f}</text>',
           f'<text x="{pad}" y="{h - 20}" font-size="11">{tm.count_text(x0)}</text>',
           f'<text x="{w - pad - 40}" y="{h - 20}" font-size="11">{tm.count_text(x1)}</text>']
    for _, colour, s in series:
        if s:
            line = " ".join(at(a, b) for a, b in s)
            out.append(f'<polyline fill="none" stroke="{colour}" stroke-width="2" '
                       f'points="{line}"/>')
            for a, b in s if colour != "blue" else []:
                x, y = at(a, b).split(",")
                out.append(f'<circle cx="{x}" cy="{y}" r="3" fill="{colour}"/>')
    out.append("</svg>")
    with open(path + ".tmp", "w") as f:
        f.write("\n".join(out))
    os.replace(path + ".tmp", path)


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--data", required=True, help="directory of *.bin record chunks")
    ap.add_argument("--work", required=True, help="directory for checkpoints and the plot")
    ap.add_argument("--features", required=True, help="path of libmarlune_features.so")
    ap.add_argument("--heldout", metavar="DIR",
                    help="fixed held-out data set for every validation loss (default: whole "
                         "games split from --data)")
    ap.add_argument("--heldout-limit", type=int, default=1_000_000,
                    help="validate on at most this many held-out positions (spread evenly)")
    ap.add_argument("--epochs", type=int, default=6, help="epochs in total (incl. quantized)")
    ap.add_argument("--quant-epochs", type=int, default=1, help="quantization-aware epochs")
    ap.add_argument("--epoch-size", type=int, default=0,
                    help="samples per epoch (default: the training set's size); an epoch may "
                         "pass over the data several times, each pass in a new order")
    ap.add_argument("--minutes", type=float, default=0,
                    help="wall time for the rest of the training: sizes the epochs from the "
                         "speed measured during the first minute (overrides --epoch-size)")
    ap.add_argument("--batch", type=int, default=16384)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--lr-decay", type=float, default=0.6, help="learning-rate factor per epoch")
    ap.add_argument("--lr-drops", default="",
                    help="comma-separated epochs (from 0) at which the rate drops by "
                         "--lr-drop-factor, on top of --lr-decay")
    ap.add_argument("--lr-drop-factor", type=float, default=0.1)
    ap.add_argument("--k", default="auto",
                    help="sigmoid scale in internal units, or auto: fitted to the data's game "
                         "results")
    ap.add_argument("--lam", type=float, default=0.75, help="weight of the score in the target")
    ap.add_argument("--pure-weight", type=float, default=0.0,
                    help="weight of the pure mode's 5/4 scaling in the loss (the hybrid "
                         "factor's weight is 1 - this)")
    ap.add_argument("--stm-offset", default="0",
                    help="internal units subtracted from every score (side to move's view), or "
                         "auto: half the mean sum of consecutive-ply scores as the targets use "
                         "them (after any pairing)")
    ap.add_argument("--pair-scores", action=argparse.BooleanOptionalAction, default=True,
                    help="average each score with the negated score of the game's next ply "
                         "where that ply was kept (cancels most of the side-to-move bias)")
    ap.add_argument("--mirror", action=argparse.BooleanOptionalAction, default=False,
                    help="train on every position reflected left to right in every other pass "
                         "(the same value: records hold no castling rights); validation is "
                         "never mirrored")
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--limit", type=int, default=0,
                    help="use at most this many positions, the first in chunk-name order (in "
                         "a growing directory not always the same ones)")
    ap.add_argument("--checkpoint-minutes", type=float, default=10.0,
                    help="write the checkpoint at least this often during an epoch")
    ap.add_argument("--max-samples", type=int, default=0,
                    help="stop (with a checkpoint) after this many samples in this run")
    ap.add_argument("--fresh", action="store_true", help="ignore an existing checkpoint")
    ap.add_argument("--refine", action="store_true",
                    help="continuing a checkpoint: the learning rate starts again at --lr")
    ap.add_argument("--init", metavar="NET",
                    help="start from this network file (quantized phase) instead of a "
                         "checkpoint; the work directory must hold none")
    args = ap.parse_args()
    try:
        args.drops = [int(x) for x in args.lr_drops.split(",") if x.strip()]
    except ValueError:
        ap.error("--lr-drops takes comma-separated epoch numbers")
    if not 0.0 <= args.pure_weight <= 1.0:
        ap.error("--pure-weight lies between 0 and 1")
    if args.batch < 1 or args.epochs < 1:
        ap.error("--batch and --epochs must be positive")
    for name in ("k", "stm_offset"):
        v = getattr(args, name)
        if v != "auto":
            try:
                setattr(args, name, float(v))
            except ValueError:
                ap.error(f"--{name.replace('_', '-')} takes a number or auto")
    if args.k != "auto" and args.k <= 0:
        ap.error("--k must be positive")
    return args


def main():
    args = parse_args()
    # Both directories are checked before anything slow (the K fit reads millions of labels).
    for d in (args.data, args.heldout):
        if d and not os.path.isdir(d):
            raise SystemExit(f"data directory {d} does not exist")
    load_modules()
    torch.set_num_threads(args.threads)
    nm.THREADS = args.threads
    torch.manual_seed(1)
    os.makedirs(args.work, exist_ok=True)
    lib = nm.load_features_library(args.features)
    t0 = time.time()
    mem0 = rss()
    records = tr.MappedRecords(lib, args.data, args.limit)

    def memory():
        anon, mapped = rss()
        return (f"resident {(anon - mem0[0]) / 1e6:.0f} MB anonymous since the start "
                f"(model, optimizer, orders) + {mapped / 1e6:.0f} MB mapped files")

    # Labels: K fitted to the game results, the side-to-move bias of the scores.
    label_files = tr.spread(records.files, K_SAMPLE)
    score, result, paired, game = tr.label_fields(label_files)
    raw_bias = tr.stm_bias(score, paired)
    if args.pair_scores:
        score = tr.paired_scores(score, paired)
    # K and the bias of the scores as the targets use them.
    fit = tr.fit_k(score, result, game)
    bias = tr.stm_bias(score, paired)
    del score, result, paired, game
    k = fit["k"] if args.k == "auto" else args.k
    offset = bias["mean"] / 2 if args.stm_offset == "auto" else args.stm_offset
    print(f"labels: consecutive-ply scores sum to {raw_bias['mean']:+.1f} on average over "
          f"{raw_bias['pairs']} pairs (side-to-move bias {raw_bias['mean'] / 2:+.1f} per "
          f"score){'; paired with the next ply: ' if args.pair_scores else ''}"
          f"{format(bias['mean'], '+.1f') if args.pair_scores else ''}; offset subtracted "
          f"{offset:+.1f}", flush=True)
    print(f"labels: K fitted to the game results {fit['k']:.0f} (95% interval "
          f"{fit['low']:.0f}-{fit['high']:.0f}, {fit['positions']} positions of "
          f"{fit['games']} games); training with K {k:.0f}", flush=True)

    rng = np.random.default_rng(1)
    if args.heldout:
        val_records = tr.MappedRecords(lib, args.heldout)
        m = min(val_records.n, args.heldout_limit)
        val_order = np.linspace(0, val_records.n - 1, m).astype(np.uint32)
        heldout = os.path.basename(os.path.normpath(args.heldout))
        stream = tr.SampleStream(records.n, None, 1)
        print(f"{records.n} training positions in {len(records.files)} chunks; validation on "
              f"held-out set {heldout} ({m} of its {val_records.n} positions, data "
              f"{val_records.fingerprint})", flush=True)
    else:
        val_records = records
        val_order, ranges, val_games = whole_game_split(records, rng)
        heldout = "split"
        stream = tr.SampleStream(records.n, ranges, 1)
        print(f"{records.n} positions in {len(records.files)} chunks; no held-out set "
              f"(--heldout): validation on {len(val_order)} positions of {val_games} whole "
              f"games split from the training data, which a growing data directory reshuffles, "
              f"so losses of different runs are not comparable", flush=True)
    n_train = stream.size
    if n_train < args.batch:
        raise SystemExit(f"train_network: {n_train} training positions, fewer than one batch "
                         f"of {args.batch}: generate more data or give a smaller --batch")

    net = nm.Net()
    ckpt_path = os.path.join(args.work, "checkpoint.pt")
    history, points, ck = [], [], None
    start_epoch, epoch_done, samples, base, lr_first = 0, 0, 0, 0, 0
    if args.init:
        if os.path.exists(ckpt_path) and not args.fresh:
            raise SystemExit(f"{ckpt_path} exists: --init starts a new training (or --fresh)")
        net, text = nm.read_network(args.init)
        print(f"starting from {args.init}: {text}", flush=True)
    elif os.path.exists(ckpt_path) and not args.fresh:
        ck = torch.load(ckpt_path)
        net.load_state_dict(ck["model"])
        history, start_epoch = ck["history"], ck["epoch"]
        epoch_done = ck.get("epoch_samples", 0)
        samples = ck.get("samples", sum(e.get("positions", 0) for e in history))
        points = ck.get("points", [])
        lr_first = ck.get("lr_first", 0)
        base = ck.get("stream_base", 0)
        if ck.get("data_fingerprint") != (records.fingerprint, n_train):
            base = samples  # another data set: its passes start now
        print(f"continuing from {ckpt_path}: epoch {start_epoch + 1}, "
              f"{epoch_done} samples into it, {samples} samples trained", flush=True)
    if args.refine and epoch_done == 0:
        lr_first = start_epoch
    net.start_training()
    opt = torch.optim.Adam(net.parameters(), lr=args.lr)
    carried = (0.0, 0)  # loss sum and samples of an epoch begun by an earlier run
    if ck is not None:
        opt.load_state_dict(ck["optimizer"])
        if epoch_done:
            carried = tuple(ck.get("epoch_loss", carried))
        ck = None
    config = {"k": k, "k_fit": fit, "lam": args.lam, "pure_weight": args.pure_weight,
              "stm_offset": offset, "stm_bias": raw_bias, "stm_bias_used": bias,
              "pair_scores": args.pair_scores, "mirror": args.mirror,
              "data": os.path.abspath(args.data), "heldout": heldout,
              "heldout_path": os.path.abspath(args.heldout) if args.heldout else None,
              "batch": args.batch}

    def validate():
        return evaluate(net, val_records, val_order, args.batch, k, args.lam, args.pure_weight,
                        args.pair_scores, offset)

    if args.init:
        v = validate()
        print(f"starting network on {heldout}: loss {v['val']:.6f} (hybrid {v['hybrid']:.6f}, "
              f"pure {v['pure']:.6f}), stm bonus {v['stm_bonus']:+.1f}", flush=True)

    stop = {"signal": None}

    def on_signal(sig, _frame):
        stop["signal"] = sig

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    def save(epoch, done):
        ck_out = {"model": net.state_dict(), "optimizer": opt.state_dict(),
                  "history": history, "points": points, "epoch": epoch,
                  "epoch_samples": done, "epoch_loss": epoch_loss, "samples": samples,
                  "stream_base": base, "lr_first": lr_first, "positions": n_train, "config": config,
                  "data_fingerprint": (records.fingerprint, n_train),
                  "data": os.path.abspath(args.data)}
        torch.save(ck_out, ckpt_path + ".tmp")
        os.replace(ckpt_path + ".tmp", ckpt_path)
        with open(os.path.join(args.work, "history.json"), "w") as f:
            json.dump({"config": config, "epochs": history}, f, indent=1)
        write_plot(os.path.join(args.work, "loss.svg"), history, points)

    epoch_size = args.epoch_size or n_train
    epoch_loss = [0.0, 0]
    run_samples, t_run = 0, time.time()
    sized = not args.minutes
    last_save = time.time()
    for epoch in range(start_epoch, args.epochs):
        if epoch >= args.epochs - args.quant_epochs and not net.quantized:
            net.merge_factor()
            net.quantized = True
            print("quantization-aware phase: factor folded in, weights on the engine's grid",
                  flush=True)
        lr = tm.learning_rate(epoch, args.lr, args.lr_decay, args.drops, args.lr_drop_factor,
                              lr_first)
        for g in opt.param_groups:
            g["lr"] = lr
        prod = Producer(records, stream, samples, base, args.batch, args.pair_scores, offset,
                        args.mirror)
        t_epoch, seen = time.time(), 0
        loss_sum, loss_n = carried
        carried = (0.0, 0)
        last_report, rep_loss, rep_n = t_epoch, 0.0, 0
        while epoch_done < epoch_size:
            b = prod.get()
            rest = epoch_size - epoch_done
            if rest < len(b[0]):
                b = tuple(x[:rest] for x in b)
            opt.zero_grad(set_to_none=True)
            loss = loss_fn(net, b, k, args.lam, args.pure_weight)
            loss.backward()
            opt.step()
            net.ft_step(lr)
            net.clip()
            n = len(b[0])
            seen += n
            epoch_done += n
            samples += n
            run_samples += n
            loss_sum += float(loss) * n
            loss_n += n
            epoch_loss[:] = [loss_sum, loss_n]
            rep_loss += float(loss) * n
            rep_n += n
            now = time.time()
            if not sized and now - t_run >= 60:
                # The remaining epochs, this one included, share the time left (less a margin
                # for validation and checkpoints).
                sized = True
                rate = run_samples / (now - t_run)
                left = args.minutes * 60 - (now - t0) - 20 * (args.epochs - epoch)
                epoch_size = max(int((rate * max(left, 0) + epoch_done) / (args.epochs - epoch)),
                                 epoch_done + 1)
                print(f"measured {rate:.0f} positions/s: {epoch_size} samples per epoch",
                      flush=True)
            if now - last_report >= 30 or epoch_done >= epoch_size:
                rate = run_samples / (now - t_run)
                left = epoch_size - epoch_done + (args.epochs - epoch - 1) * epoch_size
                points.append((samples, rep_loss / rep_n))
                print(f"epoch {epoch + 1}/{args.epochs} {epoch_done}/{epoch_size} loss "
                      f"{rep_loss / rep_n:.6f} {rate:.0f} positions/s, epoch eta "
                      f"{tm.duration((epoch_size - epoch_done) / rate)}, training eta "
                      f"{tm.duration(left / rate)}", flush=True)
                last_report, rep_loss, rep_n = now, 0.0, 0
            out_of_budget = args.max_samples and run_samples >= args.max_samples
            if stop["signal"] is not None or out_of_budget or \
                    now - last_save >= args.checkpoint_minutes * 60:
                if epoch_done < epoch_size:
                    save(epoch, epoch_done)
                    last_save = now
                    if stop["signal"] is not None or out_of_budget:
                        prod.close()
                        why = "interrupted" if stop["signal"] is not None else "sample budget"
                        print(f"{why}: checkpoint saved in epoch {epoch + 1} after {samples} "
                              f"samples; the same command resumes there; {memory()}",
                              flush=True)
                        return 130 if stop["signal"] is not None else 0
        prod.close()
        secs = time.time() - t_epoch
        v = validate()
        entry = {"epoch": epoch + 1, "train": loss_sum / max(loss_n, 1), **v, "lr": lr,
                 "positions": seen, "total_samples": samples, "seconds": secs,
                 "rate": seen / max(secs, 1e-9), "quantized": net.quantized, "k": k,
                 "heldout": heldout}
        history.append(entry)
        epoch_done = 0
        print(f"epoch {epoch + 1}/{args.epochs}: train loss {entry['train']:.6f}, validation "
              f"({heldout}) {v['val']:.6f}: hybrid {v['hybrid']:.6f} pure {v['pure']:.6f}, "
              f"against results hybrid {v['hybrid_result']:.6f} pure {v['pure_result']:.6f}; "
              f"network stm bonus {v['stm_bonus']:+.1f}; lr {lr:.2e}, {seen} samples in "
              f"{tm.duration(secs)} ({entry['rate']:.0f}/s); {memory()}", flush=True)
        epoch_loss[:] = [0.0, 0]
        save(epoch + 1, 0)
        last_save = time.time()
        if stop["signal"] is not None:
            print("interrupted after the epoch: the same command resumes there", flush=True)
            return 130
    print(f"training done in {tm.duration(time.time() - t0)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
