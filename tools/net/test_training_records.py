"""Tests of the trainer's record access (training_records.py): chunks mapped through the feature
library and gathered by global position numbers, pairing within a chunk only, label fields, and
the shuffled sample stream that resumed runs replay. Need NumPy (skipped without it) and, for
the mapped records, MARLUNE_FEATURES (the feature library, set by ctest)."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import numpy as np
    import training_records as tr
except ImportError:
    np = None

FEATURES = os.environ.get("MARLUNE_FEATURES", "")


def record(pawn_sq, score, result, stm, ply, rule50):
    """A record of white king e1, black king e8 and a white pawn (layout: training_data.h)."""
    squares = sorted([(4, 6), (60, 14), (pawn_sq, 1)])
    occ = sum(1 << sq for sq, _ in squares)
    nibbles = [code for _, code in squares] + [0] * (32 - len(squares))
    rec = bytearray(occ.to_bytes(8, "little"))
    rec += bytes(nibbles[2 * i] | nibbles[2 * i + 1] << 4 for i in range(16))
    rec += (score & 0xFFFF).to_bytes(2, "little") + bytes([result, stm])
    rec += ply.to_bytes(2, "little") + bytes([rule50, 8])
    return bytes(rec)


# Two chunks; (pawn square, score, result, side to move, ply, halfmove clock). Records 0 and 1
# are consecutive plies of a game; record 2 starts a game (its ply is lower); 2 and 3 would be
# consecutive but lie in different chunks; 3 and 4 are.
CHUNKS = [[(8, 100, 2, 0, 20, 0), (9, 40, 0, 1, 21, 1), (10, -60, 1, 0, 18, 7)],
          [(11, 300, 2, 1, 19, 50), (12, -200, 0, 0, 20, 99)]]


@unittest.skipIf(np is None, "needs NumPy")
class RecordsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        for i, chunk in enumerate(CHUNKS):
            with open(os.path.join(self.dir.name, f"c{i}.bin"), "wb") as f:
                f.write(b"".join(record(*r) for r in chunk) + b"\0" * 5)  # a torn tail
        self.flat = [r for chunk in CHUNKS for r in chunk]

    def tearDown(self):
        self.dir.cleanup()

    @unittest.skipUnless(FEATURES, "needs MARLUNE_FEATURES")
    def test_mapped_batches_by_global_number(self):
        import network_file
        lib = network_file.open_library(FEATURES)
        lib.mf_init()
        recs = tr.MappedRecords(lib, self.dir.name)
        self.assertEqual(recs.n, 5)
        order = np.array([4, 0, 3, 1, 2], dtype=np.uint32)
        for pair, want in ((False, [-200, 100, 300, 40, -60]),
                           (True, [-200, 30, 250, 40, -60])):
            stm, nstm, score, result, npm, rule50, bad = recs.batch(order, pair)
            self.assertEqual(bad, 0)
            self.assertEqual(score.tolist(), want, pair)
        self.assertEqual(result.tolist(), [self.flat[g][2] / 2 for g in order])
        self.assertEqual(rule50.tolist(), [self.flat[g][5] for g in order])
        self.assertEqual(npm.tolist(), [0.0] * 5)
        # One pawn feature per perspective, the side to move's first.
        self.assertEqual(int((stm > 0).sum()), 5)
        self.assertEqual(int((nstm > 0).sum()), 5)
        self.assertEqual(recs.games().tolist(), [[0, 2], [2, 1], [3, 2]])
        self.assertEqual(bytes(recs.record(3)), record(*self.flat[3]))

    def test_label_fields_and_bias(self):
        files = tr.chunk_files(self.dir.name)
        self.assertEqual([n for _, n in files], [3, 2])
        score, result, paired, game = tr.label_fields(files)
        self.assertEqual(score.tolist(), [100, 40, -60, 300, -200])
        self.assertEqual(result.tolist(), [1.0, 0.0, 0.5, 1.0, 0.0])
        self.assertEqual(paired.tolist(), [True, False, False, True, False])
        self.assertEqual(game.tolist(), [0, 0, 1, 2, 2])
        self.assertEqual(tr.paired_scores(score, paired).tolist(), [30, 40, -60, 250, -200])
        bias = tr.stm_bias(score, paired)
        self.assertEqual((bias["pairs"], bias["mean"]), (2, 120.0))

    def test_missing_data(self):
        with self.assertRaises(SystemExit):
            tr.chunk_files(os.path.join(self.dir.name, "none"))
        with tempfile.TemporaryDirectory() as empty:
            with open(os.path.join(empty, "a.bin"), "wb") as f:
                f.write(b"\0" * 31)
            with self.assertRaises(SystemExit):
                tr.chunk_files(empty)

    def test_stream_passes_are_permutations_replayed_after_a_seek(self):
        ranges = np.array([[0, 5], [9, 3], [20, 4]])
        stream = tr.SampleStream(30, ranges, 7)
        stream.seek(0, 0)
        first, first_mirror = stream.take(12)
        second, second_mirror = stream.take(12)
        want = list(range(5)) + [9, 10, 11] + list(range(20, 24))
        self.assertEqual(sorted(first.tolist()), want)
        self.assertEqual(sorted(second.tolist()), want)
        self.assertNotEqual(first.tolist(), second.tolist())
        # Each position is mirrored in one of two consecutive passes.
        seen = {}
        for order, mirror in ((first, first_mirror), (second, second_mirror)):
            for g, m in zip(order.tolist(), mirror.tolist()):
                seen.setdefault(g, []).append(m)
        self.assertEqual({g: sorted(m) for g, m in seen.items()}, {g: [0, 1] for g in want})
        # A new stream (a resumed run) positioned mid-pass gives the same samples and flags.
        again = tr.SampleStream(30, ranges, 7)
        again.seek(17, 0)
        order, mirror = again.take(7)
        self.assertEqual(order.tolist(), second[5:].tolist())
        self.assertEqual(mirror.tolist(), second_mirror[5:].tolist())
        # Without ranges every position is one sample of each pass.
        whole = tr.SampleStream(6, None, 1)
        whole.seek(0, 0)
        self.assertEqual(sorted(whole.take(6)[0].tolist()), list(range(6)))


if __name__ == "__main__":
    unittest.main()
