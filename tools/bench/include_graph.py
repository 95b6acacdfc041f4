#!/usr/bin/python3
"""The include graph of the engine's modules: layers, includes that point up, largest cycle.

Usage: include_graph.py [--src DIR] [--max-cycle N]

A module is a source/header pair of DIR (default: the tree's src/); module a depends on b when
a.h or a.cpp includes b.h. Prints every include that points from a lower layer to a higher one
and the largest strongly connected component (the modules that all reach each other through
includes). Exit status 1 when an include points up or the largest component has more than N
modules (default 7).
"""
import argparse
import os
import re
import sys

# Lowest first; includes point down only. misc serves every layer.
LAYERS = (
    ("misc", ("misc",)),
    ("board", ("types", "bitboard", "position", "movegen", "psqt")),
    ("evaluation", ("material", "pawns", "endgame", "bitbase", "evaluate", "nnue")),
    ("search", ("movepick", "tt", "timeman", "search", "thread", "tbprobe", "polybook",
                "breadcrumbs")),
    ("control", ("uci", "ucioption", "settings", "benchmark", "main")),
)
LAYER_OF = {m: i for i, (_, mods) in enumerate(LAYERS) for m in mods}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)\.h"', re.M)


def read_graph(src):
    graph = {}
    for name in sorted(os.listdir(src)):
        base, ext = os.path.splitext(name)
        if ext not in (".h", ".cpp"):
            continue
        with open(os.path.join(src, name), encoding="utf-8") as f:
            deps = set(INCLUDE.findall(f.read()))
        graph.setdefault(base, set()).update(d for d in deps if d != base)
    for deps in list(graph.values()):
        for d in deps:
            graph.setdefault(d, set())
    return graph


def components(graph):
    """Strongly connected components (Tarjan), each a sorted list."""
    index, low, stack, on, out = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--src", default=os.path.join(here, "..", "..", "src"))
    ap.add_argument("--max-cycle", type=int, default=7)
    args = ap.parse_args()
    if not os.path.isdir(args.src):
        raise SystemExit(f"include_graph: no directory {args.src}")
    graph = read_graph(args.src)
    unknown = sorted(m for m in graph if m not in LAYER_OF)
    up = sorted((a, b) for a, deps in graph.items() for b in deps
                if a in LAYER_OF and b in LAYER_OF and LAYER_OF[b] > LAYER_OF[a])
    for a, b in up:
        print(f"up: {a} ({LAYERS[LAYER_OF[a]][0]}) includes {b}.h ({LAYERS[LAYER_OF[b]][0]})")
    for m in unknown:
        print(f"unknown module: {m} (add it to a layer)")
    largest = max(components(graph), key=len)
    print(f"largest include cycle: {len(largest)} of {len(graph)} modules: {' '.join(largest)}")
    return 1 if up or unknown or len(largest) > args.max_cycle else 0


if __name__ == "__main__":
    sys.exit(main())
