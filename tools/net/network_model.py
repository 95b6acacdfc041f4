"""The network of the engine as a float model and its quantization grid (the file layout,
reader and writer are network_file.py's).

Shared by train_network.py, export_network.py and check_network.py (Python 3 with Debian's
python3-torch and python3-numpy; never needed by the engine or its tests).

Integer inference of the engine and the float model it corresponds to:
  accumulator   acc_int = 127 * acc              (feature weights and biases on a 1/127 grid)
  input         x_int = clamp(acc_int, 0, 127)   = 127 * clamp(acc, 0, 1)
  hidden layers h_int = clamp((b_int + sum w_int * x_int) >> 6, 0, 127) with w_int = 64 * w,
                b_int = 64 * 127 * b (plus 32 so that the shift rounds), h_int = 127 * h
  output        out_int / 16 with out_int = 16 * b + sum (16 * w / 127) * h_int
The model's output is in the engine's internal units (208 = one pawn), side to move's view. In
the quantization-aware phase the forward pass computes exactly these integers.
"""
import ctypes
import os
import sys

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# The network's layout comes from the engine's headers through the feature library.
from network_file import (DESCRIPTION_LENGTH, FEATURES_PER_KING, FT_INPUTS,  # noqa: E402,F401
                          FT_OUTPUTS, HIDDEN, MAX_ACTIVE, RECORD_SIZE, check_library,
                          description_bytes, read_fields, write_network)

# Feature offsets within a king block, shared by every king square (the factor features).
BLOCK = FEATURES_PER_KING
OUT_SCALE = 600.0  # the output layer's parameters are kept near 1 and scaled by this

FT_Q = 127.0
HIDDEN_Q = 64.0
OUT_Q = 16.0
FT_LIMIT = 8.0  # 31 weights of 8 * 127 stay inside the 16-bit accumulator
HIDDEN_LIMIT = 127.0 / HIDDEN_Q
OUT_LIMIT = 127.0 * FT_Q / OUT_Q / OUT_SCALE


def fake_quant(w, scale):
    """w rounded to the grid 1/scale in the forward pass; the gradient passes unchanged."""
    return w + (torch.round(w * scale) / scale - w).detach()


_lib = None  # the C++ batch builder and feature-transformer kernels (load_features_library)
THREADS = os.cpu_count() or 1


def _ptr(t):
    return ctypes.c_void_p(t.data_ptr()) if t is not None else None


class _InputLayer(torch.autograd.Function):
    """The network's input and first hidden layer: both perspectives' feature-transformer sums
    plus the bias, clamped to [0, 1], side by side (the C++ kernels), then the layer's linear
    map. The backward computes the input gradient in the kernels too (the BLAS's product with an
    inner size of 32 is about ten times slower and slows down with more threads), accumulates
    the feature rows' gradient into the network's own buffers (the kernels' Adam applies it) and
    returns the bias's. The sums and the input live in buffers kept between batches: fresh
    32 MB tensors cost a page fault per 4 kB every batch; so each forward with gradients must
    have its backward before the next forward."""

    @staticmethod
    def forward(ctx, bias, w1, b1, stm, nstm, net):
        n = stm.shape[0]
        if net.input_buffers is None or net.input_buffers[0].shape[0] < n:
            net.input_buffers = (torch.empty(n, 2 * FT_OUTPUTS), torch.empty(n, 2 * FT_OUTPUTS))
        acc, x = (t[:n] for t in net.input_buffers)
        factor = net.ft_factor if net.factorized else None
        _lib.mf_ft_input_forward(_ptr(net.ft_weight), _ptr(factor), _ptr(bias.contiguous()),
                                 _ptr(stm), _ptr(nstm), n, _ptr(acc), _ptr(x),
                                 int(net.quantized), THREADS)
        ctx.save_for_backward(w1)
        ctx.acc, ctx.x, ctx.stm, ctx.nstm, ctx.net = acc, x, stm, nstm, net
        return torch.addmm(b1, x, w1.t())

    @staticmethod
    def backward(ctx, g):
        (w1,) = ctx.saved_tensors
        net, acc = ctx.net, ctx.acc
        g = g.contiguous()
        w1 = w1.contiguous()
        gw1, gb1 = g.t() @ ctx.x, g.sum(0)
        gbias = torch.empty(FT_OUTPUTS)
        training = net.ft_grad is not None
        _lib.mf_ft_input_backward(_ptr(g), _ptr(w1), HIDDEN, _ptr(acc), _ptr(ctx.stm),
                                  _ptr(ctx.nstm), acc.shape[0], _ptr(gbias),
                                  _ptr(net.ft_grad) if training else None,
                                  _ptr(net.factor_grad if training and net.factorized else None),
                                  net.touched.ctypes.data if training else None, THREADS)
        ctx.acc = ctx.x = None
        return gbias, gw1, gb1, None, None, None


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        g = torch.Generator().manual_seed(1)
        # The king blocks start near 0 and the shared factor holds the piece-square part.
        self.register_buffer("ft_weight", torch.randn(FT_INPUTS, FT_OUTPUTS, generator=g) * 0.005)
        self.register_buffer("ft_factor", torch.randn(BLOCK, FT_OUTPUTS, generator=g) * 0.05)
        for name in ("ft_m", "ft_v"):
            self.register_buffer(name, torch.zeros(FT_INPUTS, FT_OUTPUTS))
        for name in ("factor_m", "factor_v"):
            self.register_buffer(name, torch.zeros(BLOCK, FT_OUTPUTS))
        self.register_buffer("ft_steps", torch.zeros((), dtype=torch.int64))
        self.register_buffer("factorized_flag", torch.ones((), dtype=torch.int64))
        self.register_buffer("quantized_flag", torch.zeros((), dtype=torch.int64))
        with torch.no_grad():
            self.ft_weight.view(64, BLOCK, FT_OUTPUTS)[:, 0, :] = 0
            self.ft_factor[0] = 0
        self.ft_bias = nn.Parameter(torch.full((FT_OUTPUTS,), 0.1))
        self.l1 = nn.Linear(2 * FT_OUTPUTS, HIDDEN)
        self.l2 = nn.Linear(HIDDEN, HIDDEN)
        self.out = nn.Linear(HIDDEN, 1)
        self.ft_grad = self.factor_grad = None
        self.touched = None
        self.input_buffers = None  # _InputLayer's sums and input, kept between batches

    @property
    def factorized(self):
        return bool(self.factorized_flag)

    @property
    def quantized(self):
        return bool(self.quantized_flag)

    @quantized.setter
    def quantized(self, on):
        self.quantized_flag.fill_(int(on))

    def start_training(self):
        self.ft_grad = torch.zeros(FT_INPUTS, FT_OUTPUTS)
        self.factor_grad = torch.zeros(BLOCK, FT_OUTPUTS)
        self.touched = np.zeros(FT_INPUTS, dtype=np.uint8)

    def ft_step(self, lr, beta1=0.9, beta2=0.999, eps=1e-8):
        """Adam on the feature-transformer rows that received a gradient, clipped."""
        self.ft_steps += 1
        step = int(self.ft_steps)
        _lib.mf_adam_rows(_ptr(self.ft_weight), _ptr(self.ft_grad), _ptr(self.ft_m),
                          _ptr(self.ft_v), self.touched.ctypes.data, FT_INPUTS, lr, beta1,
                          beta2, eps, step, FT_LIMIT, THREADS)
        if self.factorized:
            _lib.mf_adam_rows(_ptr(self.ft_factor), _ptr(self.factor_grad), _ptr(self.factor_m),
                              _ptr(self.factor_v), None, BLOCK, lr, beta1, beta2, eps, step,
                              FT_LIMIT / 2, THREADS)

    def merge_factor(self):
        """Folds the shared factor into every king block; training goes on without it."""
        with torch.no_grad():
            w = self.ft_weight.view(64, BLOCK, FT_OUTPUTS)
            w += self.ft_factor.unsqueeze(0)
            w.clamp_(-FT_LIMIT, FT_LIMIT)
            w[:, 0, :] = 0
            self.ft_factor.zero_()
        self.factorized_flag.fill_(0)

    def clip(self):
        with torch.no_grad():
            self.ft_bias.clamp_(-FT_LIMIT, FT_LIMIT)
            self.l1.weight.clamp_(-HIDDEN_LIMIT, HIDDEN_LIMIT)
            self.l2.weight.clamp_(-HIDDEN_LIMIT, HIDDEN_LIMIT)
            self.out.weight.clamp_(-OUT_LIMIT, OUT_LIMIT)

    def forward(self, stm, nstm):
        q = self.quantized
        b = fake_quant(self.ft_bias, FT_Q) if q else self.ft_bias
        stm, nstm = (i.to(torch.int32).contiguous() for i in (stm, nstm))
        w1 = fake_quant(self.l1.weight, HIDDEN_Q) if q else self.l1.weight
        w2 = fake_quant(self.l2.weight, HIDDEN_Q) if q else self.l2.weight
        wo = self.out.weight * OUT_SCALE
        bo = self.out.bias * OUT_SCALE
        if q:
            wo, bo = fake_quant(wo, OUT_Q / FT_Q), fake_quant(bo, OUT_Q)
        h1 = _InputLayer.apply(b, w1, self.l1.bias, stm, nstm, self).clamp(0.0, 1.0)
        if q:
            h1 = _engine_hidden(h1, self.input_buffers[1][:stm.shape[0]], w1, self.l1.bias)
        h2 = F.linear(h1, w2, self.l2.bias).clamp(0.0, 1.0)
        if q:
            h2 = _engine_hidden(h2, h1, w2, self.l2.bias)
        y = F.linear(h2, wo, bo).squeeze(1)
        if q:
            y = _engine_output(y, h2, wo, bo)
        return y


# The quantization-aware forward pass gives the engine's integer values exactly; the gradient is
# the float model's (straight through the rounding). The integer sums are exact in float32 while
# they stay below 2^24 (127 * 127 * 512 is about 2^23); larger ones are summed in float64.

def _exact_sums(xi, wi, bi):
    bound = float(xi.abs().max()) * float(wi.abs().sum(1).max()) + float(bi.abs().max())
    if bound < 2.0 ** 24:
        return xi @ wi.t() + bi
    return (xi.double() @ wi.double().t() + bi.double()).float()


def _engine_hidden(h, x, w, b):
    """h = clamp(x W^T + b, 0, 1) replaced by the engine's value: (sum of (127 x) (64 W) plus
    the file's bias 64 * 127 * b + 32) >> 6, clamped to 0..127, over 127."""
    with torch.no_grad():
        s = _exact_sums(torch.round(x * FT_Q), torch.round(w * HIDDEN_Q),
                        torch.round(b.double() * (HIDDEN_Q * FT_Q)).float() + HIDDEN_Q / 2)
        exact = torch.clamp(torch.floor(s / HIDDEN_Q), 0.0, FT_Q) / FT_Q
    return h + (exact - h).detach()


def _engine_output(y, h, wo, bo):
    """The output replaced by the engine's: (16 bo + sum of (16 wo / 127) (127 h)) / 16."""
    with torch.no_grad():
        s = _exact_sums(torch.round(h * FT_Q), torch.round(wo * (OUT_Q / FT_Q)),
                        torch.round(bo * OUT_Q))
        exact = (s / OUT_Q).squeeze(1)
    return y + (exact - y).detach()


def load_features_library(path):
    """The C++ batch builder and kernels (libmarlune_features.so); a clear error when the file
    is missing or is not that library."""
    if not os.path.exists(path):
        raise SystemExit(f"feature library {path} not found: build it with `cmake --preset "
                         f"release && cmake --build --preset release --target marlune_features`")
    try:
        lib = ctypes.CDLL(os.path.abspath(path))
        lib.mf_init.restype = None
    except (OSError, AttributeError) as e:
        raise SystemExit(f"{path} is not the feature library: {e}")
    vp, i32, f32 = ctypes.c_void_p, ctypes.c_int, ctypes.c_float
    lib.mf_max_active.restype = i32
    lib.mf_ft_input_forward.restype = None
    lib.mf_ft_input_forward.argtypes = [vp] * 5 + [i32, vp, vp, i32, i32]
    lib.mf_ft_input_backward.restype = None
    lib.mf_ft_input_backward.argtypes = [vp, vp, i32, vp, vp, vp, i32, vp, vp, vp, vp, i32]
    lib.mf_adam_rows.restype = None
    lib.mf_adam_rows.argtypes = [vp] * 5 + [i32] + [f32] * 4 + [i32, f32, i32]
    lib.mf_constant.restype = ctypes.c_int64
    lib.mf_constant.argtypes = [ctypes.c_char_p]
    check_library(lib)
    lib.mf_init()
    global _lib
    _lib = lib
    return lib


def quantized_arrays(net):
    """The integer arrays of the engine's file, from the model (factor folded in)."""
    with torch.no_grad():
        w = net.ft_weight.detach().clone().view(64, BLOCK, FT_OUTPUTS)
        if net.factorized:
            w += net.ft_factor.detach().unsqueeze(0)
        w[:, 0, :] = 0
        ft_w = np.clip(np.rint(w.reshape(FT_INPUTS, FT_OUTPUTS).numpy() * FT_Q), -32768, 32767)
        ft_b = np.clip(np.rint(net.ft_bias.detach().numpy() * FT_Q), -32768, 32767)
        h1_w = np.clip(np.rint(net.l1.weight.detach().numpy() * HIDDEN_Q), -128, 127)
        h1_b = np.rint(net.l1.bias.detach().numpy() * HIDDEN_Q * FT_Q) + HIDDEN_Q / 2
        h2_w = np.clip(np.rint(net.l2.weight.detach().numpy() * HIDDEN_Q), -128, 127)
        h2_b = np.rint(net.l2.bias.detach().numpy() * HIDDEN_Q * FT_Q) + HIDDEN_Q / 2
        o_w = np.clip(np.rint(net.out.weight.detach().numpy()[0] * OUT_SCALE * OUT_Q / FT_Q),
                      -128, 127)
        o_b = np.rint(net.out.bias.detach().numpy()[0] * OUT_SCALE * OUT_Q)
    return {
        "ft_w": ft_w.astype("<i2"), "ft_b": ft_b.astype("<i2"),
        "h1_w": h1_w.astype(np.int8), "h1_b": h1_b.astype("<i4"),
        "h2_w": h2_w.astype(np.int8), "h2_b": h2_b.astype("<i4"),
        "o_w": o_w.astype(np.int8), "o_b": int(o_b),
    }


def read_network(path):
    """A network file as a quantized model (factor folded in, weights on the engine's grid):
    the inverse of quantized_arrays and write_network, so a shipped network can be trained
    further. Returns the model and the file's description."""
    description, fields = read_fields(path)
    a = {name: np.frombuffer(raw, dtype=dtype, count=count).astype(np.float32)
         for name, (dtype, count, raw) in fields.items()}
    net = Net()
    with torch.no_grad():
        net.ft_weight.copy_(torch.from_numpy(a["ft_w"].reshape(FT_INPUTS, FT_OUTPUTS) / FT_Q))
        net.ft_factor.zero_()
        net.ft_bias.copy_(torch.from_numpy(a["ft_b"] / FT_Q))
        net.l1.weight.copy_(torch.from_numpy(a["h1_w"].reshape(HIDDEN, 2 * FT_OUTPUTS)
                                             / HIDDEN_Q))
        net.l1.bias.copy_(torch.from_numpy((a["h1_b"] - HIDDEN_Q / 2) / (HIDDEN_Q * FT_Q)))
        net.l2.weight.copy_(torch.from_numpy(a["h2_w"].reshape(HIDDEN, HIDDEN) / HIDDEN_Q))
        net.l2.bias.copy_(torch.from_numpy((a["h2_b"] - HIDDEN_Q / 2) / (HIDDEN_Q * FT_Q)))
        net.out.weight.copy_(torch.from_numpy(a["o_w"].reshape(1, HIDDEN) * FT_Q
                                              / (OUT_SCALE * OUT_Q)))
        net.out.bias.copy_(torch.from_numpy(a["o_b"] / (OUT_SCALE * OUT_Q)))
    net.factorized_flag.fill_(0)
    net.quantized = True
    return net, description
