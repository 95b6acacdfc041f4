#!/usr/bin/python3
"""The total of a match played in parts: the sum of the match runner's JSON summaries.

Usage: match_total.py [--sprt ELO0,ELO1] [--alpha A] [--beta B] [--final] JSON [JSON ...]

Each JSON is the runner's --json summary of one part (its wins, draws, losses and pentanomial
counts from engine 1's side; the parts must be of the same two engines). Prints the runner's
summary lines for the whole: games, W/D/L, score with the Elo difference and its 95% margin
(logistic, trinomial variance of the game score, as the runner prints it), the pentanomial
counts and, with --sprt, the log-likelihood ratio of the runner's test on the summed pairs
(the GSPRT normal approximation with half a pair added to each outcome) and its verdict:
"H1 accepted", "H0 accepted" or "continue" ("inconclusive (max games)" with --final: no part
follows). Games outside complete pairs (a partner aborted)
count in W/D/L but not in the test. decide_network.sh plays its matches in parts with this, so
that an interrupted match loses at most its running part.
"""
import argparse
import json
import math
import sys

PAIR_SCORES = (0.0, 0.25, 0.5, 0.75, 1.0)
PRIOR = 0.5
Z95 = 1.959963984540054


def elo_from_score(p):
    if p <= 0:
        return -math.inf
    if p >= 1:
        return math.inf
    return 400 * math.log10(p / (1 - p))


def score_from_elo(elo):
    return 1 / (1 + 10 ** (-elo / 400))


def elo_stats(wins, draws, losses):
    """Score, Elo, 95% interval and margin, as the runner computes them."""
    n = wins + draws + losses
    score = (wins + draws / 2) / n
    var = (wins * (1 - score) ** 2 + draws * (0.5 - score) ** 2 + losses * score ** 2) / n
    se = math.sqrt(var / n)
    lo, hi = elo_from_score(score - Z95 * se), elo_from_score(score + Z95 * se)
    return score, elo_from_score(score), lo, hi, (hi - lo) / 2


def pentanomial_llr(ptnml, elo0, elo1):
    if not any(ptnml):
        return 0.0
    c = [k + PRIOR for k in ptnml]
    n = sum(c)
    mean = sum(k * s for k, s in zip(c, PAIR_SCORES)) / n
    var = sum(k * (s - mean) ** 2 for k, s in zip(c, PAIR_SCORES)) / n
    s0, s1 = score_from_elo(elo0), score_from_elo(elo1)
    return (s1 - s0) * (2 * mean - s0 - s1) * n / (2 * var)


def total(parts):
    """Summed counts of the parts; raises ValueError on a part that is not a runner summary."""
    sums = {"finished": 0, "wins": 0, "draws": 0, "losses": 0, "ptnml": [0] * 5}
    engines = None
    for name, part in parts:
        try:
            for key in ("finished", "wins", "draws", "losses"):
                sums[key] += int(part[key])
            ptnml = [int(k) for k in part["ptnml"]]
            names = list(part["engines"])
        except (KeyError, TypeError, ValueError) as e:
            raise ValueError(f"{name}: not a match summary ({e})") from e
        if len(ptnml) != 5:
            raise ValueError(f"{name}: ptnml has {len(ptnml)} counts, not 5")
        if engines is not None and names != engines:
            raise ValueError(f"{name}: engines {names}, the first part had {engines}")
        engines = names
        sums["ptnml"] = [a + b for a, b in zip(sums["ptnml"], ptnml)]
    sums["engines"] = engines
    return sums


def fmt_elo(x):
    if math.isinf(x):
        return "+inf" if x > 0 else "-inf"
    return f"{x:+.1f}"


def report(sums, parts, sprt=None, alpha=0.05, beta=0.05, final=False):
    lines = [f"Finished {sums['finished']} games in {parts} part{'s' if parts != 1 else ''}"]
    w, d, l = sums["wins"], sums["draws"], sums["losses"]
    first, second = sums["engines"] or ("engine 1", "engine 2")
    lines.append(f"{first} vs {second}: W {w}  D {d}  L {l}  (from {first}'s side)")
    if w + d + l:
        score, elo, lo, hi, margin = elo_stats(w, d, l)
        margin_text = f"{margin:.1f}" if math.isfinite(margin) else "inf"
        lines.append(f"Score: {100 * score:.1f}%   Elo difference: {fmt_elo(elo)} +/- "
                     f"{margin_text} (95% interval {fmt_elo(lo)} .. {fmt_elo(hi)})")
    lines.append("Ptnml(0-2): " + ", ".join(str(k) for k in sums["ptnml"]))
    verdict = None
    if sprt:
        elo0, elo1 = sprt
        lower, upper = math.log(beta / (1 - alpha)), math.log((1 - beta) / alpha)
        llr = pentanomial_llr(sums["ptnml"], elo0, elo1)
        verdict = ("H1 accepted" if llr >= upper else "H0 accepted" if llr <= lower
                   else "inconclusive (max games)" if final else "continue")
        lines.append(f"SPRT: LLR {llr:.2f} ({lower:.2f}, {upper:.2f}) [{elo0:g}, {elo1:g}] "
                     f"from {sum(sums['ptnml'])} pairs: {verdict}")
    return lines, verdict


def main(argv=None):
    ap = argparse.ArgumentParser(description="The total of a match played in parts.")
    ap.add_argument("--sprt", help="ELO0,ELO1: the runner's test on the summed pairs")
    ap.add_argument("--alpha", type=float, default=0.05)
    ap.add_argument("--beta", type=float, default=0.05)
    ap.add_argument("--final", action="store_true", help="no part follows: an open test ends")
    ap.add_argument("json", nargs="+", help="the runner's --json summary of each part")
    args = ap.parse_args(argv)
    sprt = None
    if args.sprt:
        try:
            elo0, elo1 = (float(x) for x in args.sprt.split(","))
        except ValueError:
            ap.error(f"--sprt takes ELO0,ELO1, not {args.sprt}")
        sprt = (elo0, elo1)
    parts = []
    for path in args.json:
        try:
            with open(path, encoding="utf-8") as f:
                parts.append((path, json.load(f)))
        except (OSError, ValueError) as e:
            print(f"match_total.py: cannot read {path}: {e}", file=sys.stderr)
            return 2
    try:
        sums = total(parts)
    except ValueError as e:
        print(f"match_total.py: {e}", file=sys.stderr)
        return 2
    lines, _ = report(sums, len(parts), sprt, args.alpha, args.beta, args.final)
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
