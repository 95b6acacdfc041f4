"""Training records of a data directory (layout in tools/net/training_data.h): chunk discovery,
label statistics (the sigmoid scale K fitted to the game results, the side-to-move bias of the
scores) and, for the trainer, the chunks memory-mapped through the feature library with the
batch builder on top. Needs NumPy and libmarlune_features.so (the layout's numbers).
"""
import ctypes
import os
import zlib

import numpy as np

import train_math
# The record size and the active features per row come from the engine's headers.
from network_file import MAX_ACTIVE, RECORD_SIZE as RECORD  # noqa: F401


def chunk_files(data_dir):
    """The data directory's *.bin chunks in file-name order, as (path, records) pairs; a clear
    error when the directory is missing or holds no records."""
    if not os.path.isdir(data_dir):
        raise SystemExit(f"data directory {data_dir} does not exist")
    out = []
    for name in sorted(os.listdir(data_dir)):
        if name.endswith(".bin"):
            path = os.path.join(data_dir, name)
            n = os.path.getsize(path) // RECORD
            if n:
                out.append((path, n))
    if not out:
        raise SystemExit(f"no training records (*.bin chunks) in {data_dir}")
    return out


def fingerprint(files):
    """A short hash of the chunk names and sizes: tells whether a data set changed."""
    h = 0
    for path, n in files:
        h = zlib.crc32(f"{os.path.basename(path)}:{n};".encode(), h)
    return f"{h:08x}"


def spread(files, limit):
    """At most about limit records of whole chunks taken evenly over the files (every chunk
    when limit is 0 or the files hold fewer)."""
    total = sum(n for _, n in files)
    if not limit or total <= limit:
        return files
    step = total / limit
    picked, acc, want = [], 0, 0.0
    for f in files:
        if acc >= want:
            picked.append(f)
            want += step * f[1]
        acc += f[1]
    return picked


def label_fields(files):
    """Score (int32), result for the side to move (0, 0.5, 1), whether the next record is the
    game's next ply, and a game number per record, read chunk by chunk. A game starts wherever
    the ply does not grow within a chunk (records of a game are consecutive and never span
    chunks)."""
    scores, results, paired, games = [], [], [], []
    game = 0
    for path, n in files:
        r = np.fromfile(path, dtype=np.uint8, count=n * RECORD).reshape(n, RECORD)
        ply = r[:, 28].astype(np.int32) | r[:, 29].astype(np.int32) << 8
        new = np.ones(n, dtype=bool)
        new[1:] = ply[1:] <= ply[:-1]
        g = np.cumsum(new) - 1 + game
        game = int(g[-1]) + 1
        scores.append((r[:, 24].astype(np.int32) | r[:, 25].astype(np.int32) << 8).astype(
            np.uint16).view(np.int16).astype(np.int32))
        results.append(r[:, 26].astype(np.float64) * 0.5)
        games.append(g)
        pairs = np.zeros(n, dtype=bool)
        pairs[:-1] = (ply[1:] == ply[:-1] + 1) & (r[1:, 27] != r[:-1, 27])
        paired.append(pairs)
    return (np.concatenate(scores), np.concatenate(results), np.concatenate(paired),
            np.concatenate(games))


def fit_k(score, result, game):
    """K fitted by log-loss to the game results, with a 95% interval that treats games as the
    independent units. Returns a dict: k, low, high, loss (mean log-loss), base (log-loss of
    the best constant prediction), positions, games."""
    keys, inv = np.unique(score, return_inverse=True)
    counts = np.bincount(inv)
    sums = np.bincount(inv, weights=result)
    k, hess, loss = train_math.fit_k(zip(keys.tolist(), counts.tolist(), sums.tolist()))
    p = 1.0 / (1.0 + np.exp(-score / k))
    keep = score != 0
    grad = np.bincount(game[keep], weights=(score * (p - result))[keep])
    low, high = train_math.k_interval(k, hess, float(np.sum(grad ** 2)))
    m = float(result.mean())
    base = -(m * np.log(m) + (1 - m) * np.log(1 - m)) if 0 < m < 1 else 0.0
    return {"k": k, "low": low, "high": high, "loss": loss, "base": float(base),
            "positions": int(len(score)), "games": int(game.max() + 1) if len(game) else 0}


def stm_bias(score, paired):
    """The side-to-move bias of the scores: mean and median of the sum of a score and the next
    ply's score of the same game (0 for unbiased scores), over the pairs of consecutive plies
    (paired: label_fields' third field)."""
    idx = np.flatnonzero(paired)
    if not len(idx):
        return {"pairs": 0, "mean": 0.0, "median": 0.0}
    s = score[idx] + score[idx + 1]
    return {"pairs": int(len(idx)), "mean": float(s.mean()), "median": float(np.median(s))}


def paired_scores(score, paired):
    """The scores as the batch builder pairs them: the mean of a score and the negated score of
    the game's next ply where the next record is that ply."""
    out = score.astype(np.float64)
    idx = np.flatnonzero(paired)
    out[idx] = 0.5 * (score[idx] - score[idx + 1])
    return out


def calibration(score, result, k, bins=(-800, -400, -200, -100, -30, 30, 100, 200, 400, 800)):
    """Rows (score range, positions, mean result, mean predicted result) by score range."""
    edges = [-np.inf, *bins, np.inf]
    rows = []
    p = 1.0 / (1.0 + np.exp(-score / k))
    for lo, hi in zip(edges[:-1], edges[1:]):
        m = (score >= lo) & (score < hi)
        if m.any():
            rows.append((lo, hi, int(m.sum()), float(result[m].mean()), float(p[m].mean())))
    return rows


def bind_library(lib):
    """The argument and result types of the feature library's record functions."""
    vp, i32 = ctypes.c_void_p, ctypes.c_int
    lib.mf_map.restype = vp
    lib.mf_map.argtypes = [ctypes.c_char_p, ctypes.c_int64]
    lib.mf_unmap.restype = None
    lib.mf_unmap.argtypes = [vp, ctypes.c_int64]
    lib.mf_batch.restype = i32
    lib.mf_batch.argtypes = [vp, vp, i32, vp, vp, i32, i32] + [vp] * 6
    return lib


class MappedRecords:
    """The chunks of a data directory memory-mapped through the feature library: no copy of
    the records in the trainer's memory, positions numbered 0..n-1 in file order. A batch is
    gathered by 32-bit position numbers."""

    def __init__(self, lib, data_dir, limit=0):
        files = chunk_files(data_dir)
        if limit:
            kept, total = [], 0
            for path, n in files:
                if total >= limit:
                    break
                kept.append((path, min(n, limit - total)))
                total += kept[-1][1]
            files = kept
        self.lib, self.files, self.dir = bind_library(lib), files, data_dir
        self.n = sum(n for _, n in files)
        if self.n >= 2 ** 32:
            raise SystemExit(f"{data_dir}: {self.n} positions, more than 32-bit numbers hold")
        self.start = np.zeros(len(files) + 1, dtype=np.int64)
        self.start[1:] = np.cumsum([n for _, n in files])
        self.ptrs = (ctypes.c_void_p * len(files))()
        for i, (path, n) in enumerate(files):
            p = lib.mf_map(path.encode(), n * RECORD)
            if not p:
                raise SystemExit(f"cannot map {path}")
            self.ptrs[i] = p
        self.fingerprint = fingerprint(files)

    def chunk(self, i):
        """Chunk i's records as a read-only (records, 32) uint8 view of the mapping."""
        n = self.files[i][1]
        buf = (ctypes.c_uint8 * (n * RECORD)).from_address(self.ptrs[i])
        return np.frombuffer(buf, dtype=np.uint8).reshape(n, RECORD)

    def games(self):
        """Every game as (first position, length), in position order."""
        out = []
        for i in range(len(self.files)):
            r = self.chunk(i)
            ply = r[:, 28].astype(np.int32) | r[:, 29].astype(np.int32) << 8
            starts = np.concatenate(([0], np.flatnonzero(np.diff(ply) <= 0) + 1))
            lengths = np.diff(np.append(starts, len(r)))
            out.append(np.stack([starts + self.start[i], lengths], axis=1))
        return np.concatenate(out)

    def batch(self, order, pair=False, mirror=None):
        """Features and targets of the positions numbered order (uint32): stm and nstm feature
        rows, score, result, non-pawn material, halfmove clock, number of bad records. Where
        mirror (uint8 per position, optional) is set, the features are those of the position
        reflected left to right."""
        order = np.ascontiguousarray(order, dtype=np.uint32)
        n = len(order)
        if mirror is not None:
            mirror = np.ascontiguousarray(mirror, dtype=np.uint8)
            if len(mirror) != n:
                raise ValueError("one mirror flag per position")
        stm = np.empty((n, MAX_ACTIVE), dtype=np.int32)
        nstm = np.empty((n, MAX_ACTIVE), dtype=np.int32)
        score, result, npm, rule50 = (np.empty(n, dtype=np.float32) for _ in range(4))
        bad = self.lib.mf_batch(ctypes.addressof(self.ptrs), self.start.ctypes.data,
                                len(self.files), order.ctypes.data,
                                None if mirror is None else mirror.ctypes.data, n, int(pair),
                                stm.ctypes.data,
                                nstm.ctypes.data, score.ctypes.data, result.ctypes.data,
                                npm.ctypes.data, rule50.ctypes.data)
        return stm, nstm, score, result, npm, rule50, bad

    def record(self, g):
        """The 32 bytes of position g."""
        c = int(np.searchsorted(self.start, g, side="right")) - 1
        return self.chunk(c)[g - self.start[c]]


class SampleStream:
    """The training positions in passes, each pass in its own shuffled order seeded by its
    number, so a resumed run replays the same order. ranges (first, length) lists the training
    positions when they are not all of 0..n-1; the order is one uint32 array of the training
    set's size, shuffled in place."""

    def __init__(self, n, ranges, seed):
        self.ranges, self.seed = ranges, seed
        self.size = n if ranges is None else int(ranges[:, 1].sum())
        self.order = np.empty(self.size, dtype=np.uint32)
        self.pass_no, self.pos = -1, 0

    def _fill(self, p):
        step = 1 << 24
        if self.ranges is None:
            for i in range(0, self.size, step):
                j = min(i + step, self.size)
                self.order[i:j] = np.arange(i, j, dtype=np.uint32)
        else:
            at = 0
            for first, length in self.ranges:
                self.order[at:at + length] = np.arange(first, first + length, dtype=np.uint32)
                at += length
        np.random.Generator(np.random.PCG64([self.seed, p])).shuffle(self.order)
        self.pass_no = p

    def seek(self, samples, base):
        p, self.pos = train_math.stream_position(samples, base, self.size)
        if p != self.pass_no:
            self._fill(p)

    def take(self, k):
        """The next k position numbers and, for each, whether it is seen mirrored: in every
        other pass (position g in the passes where g + pass is odd), so each position is seen
        both ways and a resumed run replays the same flags."""
        out = np.empty(k, dtype=np.uint32)
        mirror = np.empty(k, dtype=np.uint8)
        got = 0
        while got < k:
            if self.pos == self.size:
                self._fill(self.pass_no + 1)
                self.pos = 0
            m = min(k - got, self.size - self.pos)
            out[got:got + m] = self.order[self.pos:self.pos + m]
            mirror[got:got + m] = (out[got:got + m] + np.uint32(self.pass_no & 1)) & 1
            got += m
            self.pos += m
        return out, mirror
