"""match_total.py, the sum of a match played in parts: the runner's own figures for one part,
the verdict of the summed pairs (which no single part reaches), and the refusal of parts that
do not belong together. Run by `make test` (ctest)."""
import json
import math
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import match_total as mt  # noqa: E402

ENGINES = ["new", "old"]


def part(wins, draws, losses, ptnml, engines=ENGINES):
    return {"engines": engines, "finished": wins + draws + losses, "wins": wins, "draws": draws,
            "losses": losses, "ptnml": ptnml}


class RunnerFiguresTest(unittest.TestCase):
    """The figures the runner prints in its README, from the same counts."""

    def test_llr_and_verdict_of_the_runners_example(self):
        sums = mt.total([("a", part(0, 0, 0, [2, 33, 97, 56, 12]))])
        lines, verdict = mt.report(sums, 1, (0, 10))
        self.assertEqual(verdict, "H1 accepted")
        self.assertIn("SPRT: LLR 3.08 (-2.94, 2.94) [0, 10] from 200 pairs: H1 accepted", lines)

    def test_elo_and_margin(self):
        # W 19 D 1 L 0: +636.4, the upper end beyond a score of 1 (infinite margin).
        score, elo, lo, hi, margin = mt.elo_stats(19, 1, 0)
        self.assertAlmostEqual(score, 0.975)
        self.assertEqual(f"{elo:+.1f}", "+636.4")
        self.assertEqual(f"{lo:+.1f}", "+442.1")
        self.assertTrue(math.isinf(hi) and math.isinf(margin))
        # A balanced match: symmetric interval around 0.
        _, elo, lo, hi, _ = mt.elo_stats(100, 200, 100)
        self.assertAlmostEqual(elo, 0)
        self.assertAlmostEqual(lo, -hi)


class PartsTest(unittest.TestCase):
    def test_parts_add_up_to_a_verdict_none_of_them_reaches(self):
        parts = [("p0", part(64, 100, 36, [2, 18, 44, 28, 8])),
                 ("p1", part(62, 100, 38, [3, 17, 45, 27, 8])),
                 ("p2", part(63, 100, 37, [2, 19, 44, 28, 7]))]
        for name, p in parts:
            _, verdict = mt.report(mt.total([(name, p)]), 1, (0, 10))
            self.assertEqual(verdict, "continue", name)
        sums = mt.total(parts)
        self.assertEqual((sums["wins"], sums["draws"], sums["losses"]), (189, 300, 111))
        self.assertEqual(sums["ptnml"], [7, 54, 133, 83, 23])
        _, verdict = mt.report(sums, 3, (0, 10))
        self.assertEqual(verdict, "H1 accepted")
        _, verdict = mt.report(mt.total(parts[:1]), 1, (0, 10), final=True)
        self.assertEqual(verdict, "inconclusive (max games)")
        # The mirror image rejects.
        flipped = [(n, part(p["losses"], p["draws"], p["wins"], p["ptnml"][::-1]))
                   for n, p in parts]
        self.assertEqual(mt.report(mt.total(flipped), 3, (0, 10))[1], "H0 accepted")

    def test_command_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            def write(name, content):
                path = os.path.join(tmp, name)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(content if isinstance(content, str) else json.dumps(content))
                return path

            a = write("a.json", part(10, 20, 10, [1, 5, 8, 5, 1]))
            b = write("b.json", part(12, 16, 12, [2, 4, 8, 4, 2]))
            other = write("other.json", part(1, 0, 1, [0, 0, 1, 0, 0], ["new", "third"]))
            broken = write("broken.json", "{")
            not_summary = write("list.json", [1, 2])

            def run(*args):
                return subprocess.run([sys.executable, os.path.join(HERE, "match_total.py")]
                                      + list(args), capture_output=True, text=True, timeout=60)

            out = run("--sprt=-3,1", a, b)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn("Finished 80 games in 2 parts", out.stdout)
            self.assertIn("W 22  D 36  L 22", out.stdout)
            # Score 0.5, variance 11/80 a game: 1.96 standard errors are 57.0 Elo either way.
            self.assertIn("Elo difference: +0.0 +/- 57.0 (95% interval -57.0 .. +57.0)",
                          out.stdout)
            self.assertIn("Ptnml(0-2): 3, 9, 16, 9, 3", out.stdout)
            self.assertIn("[-3, 1] from 40 pairs: continue", out.stdout)
            for args, named in (((a, other), "engines"), ((a, broken), "broken.json"),
                                ((not_summary,), "list.json"), ((a, "missing.json"), "missing"),
                                (("--sprt", "1", a), "ELO0,ELO1")):
                with self.subTest(args=args):
                    out = run(*args)
                    self.assertEqual(out.returncode, 2, out.stdout)
                    self.assertIn(named, out.stderr)


if __name__ == "__main__":
    unittest.main()
