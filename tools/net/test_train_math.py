"""Tests of the trainer's pure functions (train_math.py); standard library only:
python3 -m unittest discover -s tools/net -p 'test_*.py'"""
import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_math as tm  # noqa: E402


def sigmoid(x):
    return 1.0 / (1.0 + math.exp(-x))


class FitK(unittest.TestCase):
    def test_recovers_the_scale_of_exact_results(self):
        # Results that are exactly sigmoid(score / K) in expectation give back K, from any start.
        for k in (300.0, 800.0, 1500.0):
            for k0 in (100.0, 600.0, 5000.0):
                hist = [(s, 1000, 1000 * sigmoid(s / k)) for s in range(-2000, 2001, 50)]
                got, hess, loss = tm.fit_k(hist, k0=k0)
                self.assertAlmostEqual(got / k, 1.0, places=6, msg=(k, k0))
                self.assertGreater(hess, 0)
                self.assertGreater(loss, 0)

    def test_noisier_results_fit_a_larger_scale(self):
        # Results pulled towards a draw mean the scores predict less: K grows.
        exact = [(s, 100, 100 * sigmoid(s / 500)) for s in range(-1500, 1501, 100)]
        damped = [(s, c, 0.5 * t + 0.25 * c) for s, c, t in exact]
        self.assertGreater(tm.fit_k(damped)[0], 1.5 * tm.fit_k(exact)[0])

    def test_no_informative_position(self):
        with self.assertRaises(ValueError):
            tm.fit_k([(0, 10, 5)])

    def test_interval(self):
        k, hess, _ = tm.fit_k([(s, 100, 100 * sigmoid(s / 700)) for s in range(-900, 901, 30)])
        lo, hi = tm.k_interval(k, hess, 4.0)
        lo2, hi2 = tm.k_interval(k, hess, 16.0)
        self.assertTrue(lo2 < lo < k < hi < hi2)
        for bound in tm.k_interval(k, hess, 0.0):
            self.assertAlmostEqual(bound, k)


class Schedule(unittest.TestCase):
    def test_learning_rate(self):
        cases = [  # epoch, decay, drops, first, expected factor of lr
            (0, 1.0, (), 0, 1.0),
            (3, 0.5, (), 0, 0.125),
            (3, 0.5, (), 2, 0.5),
            (5, 1.0, (4, 8), 0, 0.1),
            (8, 1.0, (4, 8), 0, 0.01),
            (4, 0.5, (4,), 0, 0.0625 * 0.1),
        ]
        for epoch, decay, drops, first, want in cases:
            got = tm.learning_rate(epoch, 2e-3, decay, drops, 0.1, first)
            self.assertAlmostEqual(got, 2e-3 * want, msg=(epoch, decay, drops, first))

    def test_stream_position(self):
        for samples, base, size, want in [(0, 0, 10, (0, 0)), (25, 0, 10, (2, 5)),
                                          (25, 20, 10, (0, 5)), (30, 0, 10, (3, 0))]:
            self.assertEqual(tm.stream_position(samples, base, size), want)
        with self.assertRaises(ValueError):
            tm.stream_position(5, 0, 0)


class Texts(unittest.TestCase):
    def test_description_fits_and_states_the_data_size(self):
        for data in ("self-play depth 10", "x" * 300):
            text = tm.description("marlune-net9", data, 2_150_000, 1_500_000_000, 471.6, 16, 2,
                                  0.061234, "heldout-d10")
            self.assertLessEqual(len(text), tm.DESCRIPTION_LENGTH)
            self.assertTrue(text.startswith("marlune-net9 256x2-32-32-1: "))
            self.assertIn("2.15M positions trained, 1.50B samples, K 472, 16 epochs (2 QAT)",
                          text)
            self.assertTrue(text.endswith("loss 0.06123 on heldout-d10"))

    def test_counts_and_durations(self):
        for n, want in [(812, "812"), (45300, "45.3K"), (2_150_000, "2.15M"),
                        (400_000_000, "400M"), (1_500_000_000, "1.50B")]:
            self.assertEqual(tm.count_text(n), want)
        for s, want in [(45, "45s"), (725, "12m05s"), (11220, "3h07m")]:
            self.assertEqual(tm.duration(s), want)


if __name__ == "__main__":
    unittest.main()
