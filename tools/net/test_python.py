#!/usr/bin/python3
"""Torch-free tests of the network pipeline's Python code against the engine.

Run by `make test` (ctest) with MARLUNE_BINARY (the engine), MARLUNE_MAKE_TEST_NET (the test
network writer) and MARLUNE_FEATURES (the feature library) set; by hand:
    MARLUNE_BINARY=build/release/marlune \\
    MARLUNE_MAKE_TEST_NET=build/release/marlune_make_test_net \\
    MARLUNE_FEATURES=build/release/libmarlune_features.so /usr/bin/python3 tools/net/test_python.py
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import network_file as nf  # noqa: E402
from record_fen import record_fen  # noqa: E402

ENGINE = os.environ.get("MARLUNE_BINARY", "build/release/marlune")
MAKE_TEST_NET = os.environ.get("MARLUNE_MAKE_TEST_NET", "build/release/marlune_make_test_net")
PAWN = 208  # internal units of one pawn in the engine's centipawn texts


def engine_network_eval(net, fen):
    """The engine's "eval network" value (centipawns, White's view) of fen with net loaded."""
    script = (f"setoption name EvalFile value {net}\nsetoption name Use NNUE value Pure\n"
              f"isready\nposition fen {fen}\neval\nquit\n")
    out = subprocess.run([ENGINE], input=script, capture_output=True, text=True, timeout=120)
    for line in out.stdout.splitlines():
        if line.startswith("info string eval network "):
            return int(line.split()[-1])
    raise AssertionError(f"no network evaluation from {ENGINE}: {out.stdout}{out.stderr}")


def zero_arrays():
    return {name: [0] * count for name, _, count in
            (f for f in nf.LAYOUT if not isinstance(f, int))}


def cp(internal):
    """Centipawns of an internal value as the engine writes them (truncated toward zero)."""
    return int(internal * 100 / PAWN)


class NetworkFileTest(unittest.TestCase):
    """The writer's file, read by the engine; the reader and writer against the C++ writer."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_layout_fills_the_engines_file(self):
        self.assertEqual(nf.layout_size(), nf.NET_FILE_SIZE)
        self.assertEqual(nf.FT_INPUTS, 64 * nf.FEATURES_PER_KING)

    def test_reader_and_writer_reproduce_the_engines_writer(self):
        # A network with seeded random weights from the C++ writer (the engine's own layout),
        # read field by field and written again: the same bytes.
        original = self.path("random.nnue")
        subprocess.run([MAKE_TEST_NET, "--out", original, "--seed", "7"], check=True,
                       timeout=60)
        description, fields = nf.read_fields(original)
        arrays = {name: nf.field_values(dtype, raw) for name, (dtype, _, raw) in fields.items()}
        copy = self.path("copy.nnue")
        nf.write_network(copy, arrays, description)
        with open(original, "rb") as a, open(copy, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_engine_evaluates_the_written_network_exactly(self):
        # Cases: output bias alone; the last hidden layer's biases through signed output
        # weights. Every other weight is zero, so the value is known exactly.
        hidden_out = [j - 16 for j in range(nf.HIDDEN)]
        cases = [
            ("output bias", {"o_b": 16 * PAWN * 3}, 16 * PAWN * 3 // 16),
            ("hidden biases", {"h2_b": [64 * 100] * nf.HIDDEN, "o_w": hidden_out},
             int(sum(100 * w for w in hidden_out) / 16)),
        ]
        fens = ["4k3/8/8/8/8/8/8/4K2R w K - 0 1", "4k3/8/8/8/8/8/8/4K2R b K - 0 1"]
        for what, fields, internal in cases:
            arrays = zero_arrays()
            arrays.update(fields)
            net = self.path("case.nnue")
            nf.write_network(net, arrays, f"test network: {what}")
            for fen in fens:
                white = internal if " w " in fen else -internal
                with self.subTest(what=what, fen=fen):
                    self.assertEqual(engine_network_eval(net, fen), cp(white))

    def test_reader_rejects_damaged_files(self):
        good = nf.network_bytes(zero_arrays(), "test")
        cases = [("short", good[:-1]), ("version", b"\0" + good[1:]),
                 ("layer hash", good[:nf.HEADER_SIZE + nf.DESCRIPTION_LENGTH] + b"\0\0\0\0"
                  + good[nf.HEADER_SIZE + nf.DESCRIPTION_LENGTH + 4:])]
        for what, data in cases:
            path = self.path("bad.nnue")
            with open(path, "wb") as f:
                f.write(data)
            with self.subTest(what=what), self.assertRaises(SystemExit):
                nf.read_fields(path)


class RecordDecoderTest(unittest.TestCase):
    """record_fen reads the records the engine's encoder writes."""

    def test_fen_of_engine_records(self):
        # Castling and en passant are not recorded; the rest of the FEN comes back.
        cases = [
            ("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
             "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 0 1"),
            ("r3k2r/pPppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBP1p/R3K2R b KQkq - 3 17",
             "r3k2r/pPppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBP1p/R3K2R b - - 3 17"),
            ("8/8/8/3pP3/8/8/k7/7K w - d6 0 60", "8/8/8/3pP3/8/8/k7/7K w - - 0 60"),
            ("K7/8/8/8/8/8/8/7k b - - 99 200", "K7/8/8/8/8/8/8/7k b - - 99 200"),
            ("qqqqkqqq/qqqqqqqq/8/8/8/8/QQQQQQQQ/QQQQKQQQ w - - 0 1",
             "qqqqkqqq/qqqqqqqq/8/8/8/8/QQQQQQQQ/QQQQKQQQ w - - 0 1"),
        ]
        for fen, want in cases:
            with self.subTest(fen=fen):
                record = nf.record_of_fen(fen)
                self.assertEqual(len(record), nf.RECORD_SIZE)
                self.assertEqual(record_fen(record), want)


if __name__ == "__main__":
    unittest.main()
