#!/usr/bin/python3
"""Corruption campaign against the tablebase reader.

Damages small table files in many ways (a byte or a bit changed at a seeded offset, the file
cut to a shorter valid size, another table's file under the name), runs the engine on
positions of that material with the damaged file in place of the intact one (all other tables
present) and classifies each run:

  ok     every probe answered the intact value or "no value" (success 0)
  wrong  some probe answered a value that differs from the intact table's
  crash  the engine died on a signal, or a sanitizer reported an error
  hang   the run did not end within the time limit

Usage: corrupt_campaign.py --engine FILE --tables DIR [--runs N] [--seed S] [--jobs J] [--timeout T]
                           [--files F1,F2,...]
"""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

TABLES = [
    "KQvK.rtbw", "KRvK.rtbw", "KPvK.rtbw", "KBNvK.rtbw", "KRRvK.rtbw", "KBvKB.rtbw",
    "KNvKN.rtbw", "KRvKR.rtbw", "KPPvK.rtbw", "KRPvK.rtbw",
    "KQvK.rtbz", "KRvK.rtbz", "KPvK.rtbz", "KRvKR.rtbz", "KBvKP.rtbz", "KPPvK.rtbz",
]
POSITIONS_PER_TABLE = 6
SEARCH_DEPTH = 5

PROBE = re.compile(r"Tablebases (WDL|DTZ|DTM):\s+((?:mate |cp )?-?\d+) \((-?\d+)\)")
SANITIZER = re.compile(r"ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer")


def material(name):
    white, black = name.split(".")[0].split("v")
    return white, black


def random_fen(rng, name):
    """A random placement of the table's pieces; the engine rejects the illegal ones."""
    white, black = material(name)
    flip = rng.random() < 0.5
    if flip:
        white, black = black, white
    board = [None] * 64
    for side, letters in ((0, white), (1, black)):
        for letter in letters:
            while True:
                sq = rng.randrange(64)
                if board[sq] is None and not (letter == "P" and sq // 8 in (0, 7)):
                    break
            board[sq] = letter if side == 0 else letter.lower()
    rows = []
    for rank in range(7, -1, -1):
        row, empty = "", 0
        for file in range(8):
            pc = board[8 * rank + file]
            if pc is None:
                empty += 1
            else:
                row += (str(empty) if empty else "") + pc
                empty = 0
        rows.append(row + (str(empty) if empty else ""))
    return "/".join(rows) + (" w" if rng.random() < 0.5 else " b") + " - - 0 1"


def run_engine(engine, tbdir, fens, timeout):
    cmds = ["setoption name VantorPath value " + tbdir]
    for fen in fens:
        cmds += ["position fen " + fen, "d"]
    cmds += ["position fen " + fens[0], "go depth %d" % SEARCH_DEPTH]
    try:
        p = subprocess.run([engine], input="\n".join(cmds) + "\n", capture_output=True,
                           text=True, timeout=timeout, errors="replace")
    except subprocess.TimeoutExpired:
        return "hang", None
    if p.returncode < 0 or SANITIZER.search(p.stderr) or "bestmove" not in p.stdout:
        return "crash", None
    values, current = [], []
    for line in p.stdout.splitlines():
        m = PROBE.search(line)
        if m:
            current.append((m.group(1), m.group(2), int(m.group(3))))
        elif line.startswith("Fen:") and current:
            values.append(current)
            current = []
    if current:
        values.append(current)
    return "done", values


def legal_fens(engine, tbdir, rng, name, timeout):
    fens = []
    while len(fens) < POSITIONS_PER_TABLE:
        candidates = [random_fen(rng, name) for _ in range(4 * POSITIONS_PER_TABLE)]
        cmds = ["setoption name VantorPath value " + tbdir]
        for fen in candidates:
            cmds += ["position fen " + fen, "d"]
        out = subprocess.run([engine], input="\n".join(cmds) + "\nquit\n", capture_output=True,
                             text=True, timeout=timeout).stdout
        # Each accepted position prints one board; a rejected one an "Invalid FEN" line and
        # the previous board again, so match the printed FEN lines.
        shown = set(re.findall(r"^Fen: (.*)$", out, re.M))
        fens += [f for f in candidates if f in shown and f not in fens]
    return fens[:POSITIONS_PER_TABLE]


def mutations(rng, data, runs, donors):
    size = len(data)
    out = []
    for i in range(runs):
        kind = i % 8
        d = bytearray(data)
        # Half of the offsets fall in the first 256 bytes, where the headers are.
        off = rng.randrange(min(size, 256)) if rng.random() < 0.5 else rng.randrange(size)
        if kind in (0, 1, 2, 3):
            d[off] = rng.randrange(256)
            what = "byte %d = 0x%02x" % (off, d[off])
        elif kind in (4, 5):
            bit = rng.randrange(8)
            d[off] ^= 1 << bit
            what = "bit %d of byte %d" % (bit, off)
        elif kind == 6:
            n = rng.randrange(size // 64) * 64 + 16 if size > 80 else 16
            d = d[:n]
            what = "cut to %d bytes" % n
        else:
            donor = rng.choice(donors)
            d = bytearray(open(donor, "rb").read())
            what = "file of " + os.path.basename(donor)
        out.append((what, bytes(d)))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True, help="the engine program")
    ap.add_argument("--tables", required=True, help="directory of the intact table files")
    ap.add_argument("--runs", type=int, default=80, help="runs per table")
    ap.add_argument("--seed", type=int, default=14)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--timeout", type=float, default=20)
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--files", help="comma-separated table files to damage (default: 16 "
                    "small WDL and DTZ files)")
    args = ap.parse_args()
    engine = os.path.abspath(args.engine)
    tables = os.path.abspath(args.tables)
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="tbcampaign-")
    jobs = []
    for name in args.files.split(",") if args.files else TABLES:
        fens = legal_fens(engine, tables, rng, name, args.timeout)
        status, intact = run_engine(engine, tables, fens, args.timeout)
        if status != "done":
            sys.exit("intact run failed for %s: %s" % (name, status))
        suffix = name[name.index("."):]
        donors = [os.path.join(tables, f) for f in sorted(os.listdir(tables))
                  if f.endswith(suffix) and f != name
                  and os.path.getsize(os.path.join(tables, f)) < 200000]
        data = open(os.path.join(tables, name), "rb").read()
        for i, (what, damaged) in enumerate(mutations(rng, data, args.runs, donors)):
            jobs.append((name, i, what, damaged, fens, intact))

    def one(job):
        name, i, what, damaged, fens, intact = job
        d = os.path.join(work, "%s-%d" % (name, i))
        os.mkdir(d)
        for f in os.listdir(tables):
            if f == name or not f.startswith("K"):
                continue
            os.symlink(os.path.join(tables, f), os.path.join(d, f))
        with open(os.path.join(d, name), "wb") as fh:
            fh.write(damaged)
        status, values = run_engine(engine, d, fens, args.timeout)
        shutil.rmtree(d)
        if status == "done":
            status = "ok"
            if len(values) != len(intact):
                status = "crash"
            for got, want in zip(values, intact):
                if len(got) != len(want):
                    status = "wrong" if any(s for _, _, s in got) else status
                    continue
                for (kind, v, s), (_, v0, s0) in zip(got, want):
                    if s != 0 and (s0 == 0 or v != v0):
                        status = "wrong"
        return name, what, status

    counts = {"ok": 0, "wrong": 0, "crash": 0, "hang": 0}
    with ThreadPoolExecutor(args.jobs) as pool:
        for name, what, status in pool.map(one, jobs):
            counts[status] += 1
            if args.verbose and status != "ok":
                print("%-6s %s: %s" % (status, name, what), flush=True)
    shutil.rmtree(work)
    print("runs %d, crashes %d, hangs %d, wrong values %d, ok %d"
          % (len(jobs), counts["crash"], counts["hang"], counts["wrong"], counts["ok"]))


if __name__ == "__main__":
    main()
