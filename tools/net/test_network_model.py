"""Tests of the trainer's model (network_model.py) against plain PyTorch: the C++ feature
transformer kernels and the hand-written layer gradients must give the outputs and every
gradient that dense autograd gives on the same weights. Need PyTorch and NumPy (skipped
without them) and MARLUNE_FEATURES (the feature library, set by ctest)."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import numpy as np
    import torch
    import network_model as nm
except ImportError:
    torch = None

FEATURES = os.environ.get("MARLUNE_FEATURES", "")


def dense_forward(p, stm, nstm, quantized):
    """The model's forward pass in plain PyTorch on the tensors of p."""
    q = nm.fake_quant

    def transform(idx):
        idx = idx.long()
        w = q(p["ft_weight"], nm.FT_Q) if quantized else p["ft_weight"] + 0.0
        if not quantized:
            w = w + p["ft_factor"].repeat(64, 1)
        rows = w[idx] * (idx != 0).unsqueeze(2)
        return rows.sum(1) + (q(p["ft_bias"], nm.FT_Q) if quantized else p["ft_bias"])

    x = torch.cat([transform(stm), transform(nstm)], dim=1).clamp(0.0, 1.0)
    w1 = q(p["l1_w"], nm.HIDDEN_Q) if quantized else p["l1_w"]
    w2 = q(p["l2_w"], nm.HIDDEN_Q) if quantized else p["l2_w"]
    wo, bo = p["out_w"] * nm.OUT_SCALE, p["out_b"] * nm.OUT_SCALE
    if quantized:
        wo, bo = q(wo, nm.OUT_Q / nm.FT_Q), q(bo, nm.OUT_Q)
    # The engine's rounding of the layers (tested against the integer inference below).
    h1 = torch.nn.functional.linear(x, w1, p["l1_b"]).clamp(0.0, 1.0)
    if quantized:
        h1 = nm._engine_hidden(h1, x, w1, p["l1_b"])
    h2 = torch.nn.functional.linear(h1, w2, p["l2_b"]).clamp(0.0, 1.0)
    if quantized:
        h2 = nm._engine_hidden(h2, h1, w2, p["l2_b"])
    y = torch.nn.functional.linear(h2, wo, bo).squeeze(1)
    return nm._engine_output(y, h2, wo, bo) if quantized else y


def random_rows(rng, n):
    """Feature rows of n positions for both perspectives: up to 30 features each, repeats and
    padding included, several in the same factor row of different king blocks."""
    idx = np.zeros((2, n, nm.MAX_ACTIVE), dtype=np.int32)
    for p in range(2):
        for b in range(n):
            count = rng.integers(1, 31)
            feats = rng.integers(1, nm.FT_INPUTS, size=count)
            feats[: count // 3] = feats[: count // 3] % nm.BLOCK + nm.BLOCK * rng.integers(
                0, 64, size=count // 3)
            feats[feats % nm.BLOCK == 0] += 1
            idx[p, b, :count] = feats
    return torch.from_numpy(idx[0]), torch.from_numpy(idx[1])


@unittest.skipIf(torch is None or not FEATURES, "needs PyTorch, NumPy and MARLUNE_FEATURES")
class ModelGradientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        nm.load_features_library(FEATURES)

    def test_outputs_and_gradients_match_dense_autograd(self):
        rng = np.random.default_rng(3)
        for quantized in (False, True):
            for threads in (1, 5):
                with self.subTest(quantized=quantized, threads=threads):
                    nm.THREADS = threads
                    torch.manual_seed(7)
                    net = nm.Net()
                    with torch.no_grad():
                        net.ft_weight.normal_(0.0, 0.05)
                        net.ft_factor.normal_(0.0, 0.05)
                        for lin in (net.l1, net.l2, net.out):
                            lin.weight.normal_(0.0, 0.3)
                            lin.bias.normal_(0.0, 0.1)
                    if quantized:
                        net.merge_factor()
                        net.quantized = True
                        # Accumulators on the grid, inside (0, 1): float sums in another order
                        # must not fall on different sides of the clamp's ends.
                        with torch.no_grad():
                            net.ft_weight.uniform_(0.6 / nm.FT_Q, 3.4 / nm.FT_Q)
                            net.ft_bias.fill_(0.1)
                    net.start_training()
                    ref = {"ft_weight": net.ft_weight.clone(), "ft_factor": net.ft_factor.clone(),
                           "ft_bias": net.ft_bias.detach().clone(),
                           "l1_w": net.l1.weight.detach().clone(),
                           "l1_b": net.l1.bias.detach().clone(),
                           "l2_w": net.l2.weight.detach().clone(),
                           "l2_b": net.l2.bias.detach().clone(),
                           "out_w": net.out.weight.detach().clone(),
                           "out_b": net.out.bias.detach().clone()}
                    for t in ref.values():
                        t.requires_grad_(True)
                    stm, nstm = random_rows(rng, 37)
                    target = torch.rand(37) * 400 - 200

                    y = net(stm, nstm)
                    ((y - target) ** 2).mean().backward()
                    y_ref = dense_forward(ref, stm, nstm, quantized)
                    ((y_ref - target) ** 2).mean().backward()

                    torch.testing.assert_close(y, y_ref, rtol=1e-4, atol=1e-3)
                    pairs = [(net.ft_grad, ref["ft_weight"].grad),
                             (net.ft_bias.grad, ref["ft_bias"].grad),
                             (net.l1.weight.grad, ref["l1_w"].grad),
                             (net.l1.bias.grad, ref["l1_b"].grad),
                             (net.l2.weight.grad, ref["l2_w"].grad),
                             (net.out.weight.grad, ref["out_w"].grad)]
                    if not quantized:
                        pairs.append((net.factor_grad, ref["ft_factor"].grad))
                    for got, want in pairs:
                        scale = float(want.abs().max()) + 1e-12
                        torch.testing.assert_close(got / scale, want / scale, rtol=0,
                                                   atol=1e-4)
                    used = set(stm.flatten().tolist()) | set(nstm.flatten().tolist())
                    used.discard(0)
                    self.assertEqual(set(np.flatnonzero(net.touched).tolist()), used)


@unittest.skipIf(torch is None or not FEATURES, "needs PyTorch, NumPy and MARLUNE_FEATURES")
class QuantizedModelTest(unittest.TestCase):
    def test_quantized_model_gives_the_engines_integer_values(self):
        # The quantization-aware model against the integer inference of its exported file
        # (check_network.integer_values, itself held to the engine by test_check_network.py):
        # every value exactly, ties of the hidden layers' rounding included.
        import check_network as cn
        import network_file as nf
        nm.load_features_library(FEATURES)
        nm.THREADS = 3
        torch.manual_seed(11)
        net = nm.Net()
        with torch.no_grad():
            net.ft_weight.normal_(0.0, 0.06)
            net.ft_factor.normal_(0.0, 0.03)
            for lin, spread in ((net.l1, 0.4), (net.l2, 0.4), (net.out, 0.5)):
                lin.weight.normal_(0.0, spread)
                lin.bias.normal_(0.1, 0.1)
        net.clip()
        net.merge_factor()
        net.quantized = True
        stm, nstm = random_rows(np.random.default_rng(5), 2000)
        with torch.no_grad():
            y = net(stm, nstm).numpy()
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "q.nnue")
            nf.write_network(path, nm.quantized_arrays(net), "test")
            _, fields = nf.read_fields(path)
        want = cn.integer_values(fields, stm.numpy().astype(np.int64),
                                 nstm.numpy().astype(np.int64))
        self.assertGreater(len(set(want.tolist())), 1000)
        self.assertEqual(np.trunc(y).astype(np.int64).tolist(), want.tolist())


if __name__ == "__main__":
    unittest.main()
