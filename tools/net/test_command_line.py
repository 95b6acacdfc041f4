#!/usr/bin/python3
"""The tools' one command-line style: --help prints the usage and succeeds without torch, NumPy
or the feature library; an unknown option, a missing required option or a stray word fails
with status 2 and a line that names it. Run by `make test` (ctest) beside test_python.py.
"""
import os
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
ENGINE = os.environ.get("MARLUNE_BINARY", "build/release/marlune")

# Tool, an option its usage names, and a complete set of its required options (empty: none).
PYTHON_TOOLS = (
    ("net/book_lines.py", "--count", ["--engine", "e", "--book", "b", "--count", "1"]),
    ("net/check_network.py", "--features", ["--checkpoint", "c", "--network", "n", "--engine",
                                            "e", "--data", "d", "--features", "f"]),
    ("net/export_network.py", "--checkpoint", ["--checkpoint", "c", "--out", "o"]),
    ("net/fit_k.py", "--data", ["--data", "d"]),
    ("net/label_quality.py", "--depths", ["--engine", "e", "--data", "d"]),
    ("net/match_total.py", "--sprt", []),
    ("net/train_network.py", "--features", ["--data", "d", "--work", "w", "--features", "f"]),
    ("gui/check_game.py", "--games", ["--engine", "e", "--games", "g"]),
    ("tb/corrupt_campaign.py", "--tables", ["--engine", "e", "--tables", "t"]),
    ("bench/include_graph.py", "--max-cycle", []),
)
SHELL_TOOLS = (
    ("bench/bench_check.sh", "--engine"),
    ("bench/crosscheck.sh", "--program"),
    ("bench/match.sh", "--opponent"),
    ("net/decide_network.sh", "--network"),
    ("bench/perft_full.sh", "--epd"),
    ("bench/selfplay_speed.sh", "--program"),
    ("bench/thread_speedup.sh", "--depth"),
    ("tb/dtm_crosscheck.sh", "--fens"),
    ("tb/probe_speed.sh", "--engine"),
    ("gui/xboard_selfplay.sh", "--overhead"),
    ("setup/fresh_machine.sh", "--make"),
)


def run(tool, *args):
    path = os.path.join(TOOLS, tool)
    command = ["bash", path] if tool.endswith(".sh") else [sys.executable, path]
    # No feature library and no torch on the path: --help and a bad command line need neither.
    env = dict(os.environ, MARLUNE_FEATURES="/nonexistent/libmarlune_features.so")
    return subprocess.run(command + list(args), capture_output=True, text=True, timeout=60,
                          env=env)


class CommandLineTest(unittest.TestCase):
    def test_help(self):
        for tool, option, _ in PYTHON_TOOLS + tuple(t + (None,) for t in SHELL_TOOLS):
            with self.subTest(tool=tool):
                out = run(tool, "--help")
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertTrue(out.stdout.startswith("usage: "), out.stdout)
                self.assertIn(option, out.stdout)

    def test_bad_command_lines_fail_naming_the_fault(self):
        cases = []
        for tool, _, required in PYTHON_TOOLS + tuple(t + ([],) for t in SHELL_TOOLS):
            cases.append((tool, required + ["--no-such-option", "1"], "--no-such-option"))
            cases.append((tool, required + ["stray"], "stray"))
        for tool, _, required in PYTHON_TOOLS:
            if required:
                cases.append((tool, required[:-2], required[-2].lstrip("-")))
        cases.append(("bench/crosscheck.sh", ["--epd", "x", "--program", "p"], "--program"))
        cases.append(("net/decide_network.sh", ["--network", __file__, "--baseline", __file__,
                                                "--matches", "sprt-baseline,bogus"], "bogus"))
        for tool, args, named in cases:
            with self.subTest(tool=tool, args=args):
                out = run(tool, *args)
                self.assertEqual(out.returncode, 2, out.stdout + out.stderr)
                # One line names the fault; the rest is the usage (indented continuations).
                faults = [line for line in out.stderr.splitlines()
                          if not line.startswith(("usage:", " "))]
                self.assertEqual(len(faults), 1, out.stderr)
                self.assertIn(named, faults[0])


@unittest.skipUnless(os.access(ENGINE, os.X_OK), f"no engine {ENGINE}")
class RepeatedOptionTest(unittest.TestCase):
    """A repeated --program gives every program: the same table verdicts from two of them."""

    def test_dtm_crosscheck_takes_every_program(self):
        tests = os.path.join(TOOLS, "..", "tests")
        tables = os.path.join(tests, "data", "tablebases") + ":" + os.path.join(tests, "corpus",
                                                                               "dtm")
        with tempfile.NamedTemporaryFile("w", suffix=".fen") as fens:
            fens.write("8/8/8/8/8/2k5/8/K6Q w - - 0 1\n")
            fens.flush()
            out = run("tb/dtm_crosscheck.sh", "--tables", tables, "--fens", fens.name,
                      "--program", ENGINE, "--program", "env " + ENGINE)
        self.assertIn(f"1 DTM verdicts from {ENGINE}", out.stdout, out.stderr)
        self.assertIn(f"same: env {ENGINE}", out.stdout)
        self.assertEqual(out.returncode, 0)


if __name__ == "__main__":
    unittest.main()
