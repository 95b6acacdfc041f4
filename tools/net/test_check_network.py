"""The network checker's integer inference (check_network.integer_values) against the engine:
the checker calls any difference a fault of the engine, so its own arithmetic must give the
engine's values exactly. Needs NumPy (skipped without it) and MARLUNE_FEATURES, MARLUNE_BINARY
and MARLUNE_MAKE_TEST_NET (set by ctest)."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import numpy as np
    import check_network as cn
    import network_file as nf
    import training_records as tr
except ImportError:
    np = None

FEATURES = os.environ.get("MARLUNE_FEATURES", "")
ENGINE = os.environ.get("MARLUNE_BINARY", "build/release/marlune")
MAKE_TEST_NET = os.environ.get("MARLUNE_MAKE_TEST_NET", "build/release/marlune_make_test_net")

# Both sides to move, few and many pieces, a promotion-ready pawn and a high halfmove clock
# (the network value ignores it).
FENS = [
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R b KQkq - 3 17",
    "8/8/8/3pP3/8/8/k7/7K w - - 0 60",
    "K7/8/8/8/8/8/8/7k b - - 99 200",
    "qqqqkqqq/8/8/8/8/8/8/QQQQKQQQ w - - 0 1",
    "8/2k5/8/8/8/8/1p3K2/8 b - - 0 70",
]


@unittest.skipIf(np is None or not FEATURES, "needs NumPy and MARLUNE_FEATURES")
class IntegerInferenceTest(unittest.TestCase):
    def test_matches_the_engine_on_random_networks(self):
        lib = nf.open_library(FEATURES)
        lib.mf_init()
        with tempfile.TemporaryDirectory() as d:
            data = os.path.join(d, "data")
            os.mkdir(data)
            with open(os.path.join(data, "c.bin"), "wb") as f:
                f.write(b"".join(nf.record_of_fen(fen) for fen in FENS))
            recs = tr.MappedRecords(lib, data)
            stm, nstm, *_, bad = recs.batch(np.arange(len(FENS), dtype=np.uint32))
            self.assertEqual(bad, 0)
            white = np.array([1 if " w " in fen else -1 for fen in FENS])
            for seed in (1, 7, 12):
                net = os.path.join(d, f"random{seed}.nnue")
                subprocess.run([MAKE_TEST_NET, "--out", net, "--seed", str(seed)], check=True,
                               timeout=60)
                _, fields = nf.read_fields(net)
                values = cn.integer_values(fields, stm.astype(np.int64), nstm.astype(np.int64))
                want = cn.trunc_div(values * white * 100, 208)
                got = cn.engine_network_cp(ENGINE, net, FENS)
                with self.subTest(seed=seed):
                    self.assertEqual(got.tolist(), want.tolist())
                    self.assertGreater(len(set(got.tolist())), 1)  # not all clamped alike


if __name__ == "__main__":
    unittest.main()
