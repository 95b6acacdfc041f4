"""Small pure functions of the network trainer and its tools (standard library only, so that
they are tested without NumPy or PyTorch): the sigmoid scale fitted to game results, the
learning-rate schedule, the position in the shuffled sample stream, and texts."""
import math

# The description field of the network file (bytes).
DESCRIPTION_LENGTH = 177


def fit_k(histogram, k0=600.0, iterations=50):
    """The sigmoid scale K that best predicts the game results from the scores: the maximum of
    the likelihood of results t under p = sigmoid(score / K) (log-loss; draws count as half a
    win). histogram: (score, positions, sum of results) triples, results 0, 0.5 or 1.
    Newton steps on u = 1 / K, where the log-loss is convex. Returns (K, Hessian in u, mean
    log-loss); the Hessian gives the confidence interval (k_interval)."""
    data = [(float(s), float(c), float(t)) for s, c, t in histogram if c > 0 and s != 0]
    if not data:
        raise ValueError("no position with a non-zero score")
    u = 1.0 / k0
    hess = 0.0
    for _ in range(iterations):
        grad = hess = 0.0
        for s, c, t in data:
            p = _sigmoid(s * u)
            grad += s * (c * p - t)
            hess += c * p * (1.0 - p) * s * s
        if hess <= 0.0:
            break
        step = grad / hess
        # Keep u positive: a step past 0 is halved instead.
        while u - step <= 0.0:
            step *= 0.5
        u -= step
        if abs(step) <= 1e-12 * u:
            break
    n = sum(c for _, c, _ in data)
    loss = 0.0
    for s, c, t in data:
        p = min(max(_sigmoid(s * u), 1e-15), 1.0 - 1e-15)
        loss -= t * math.log(p) + (c - t) * math.log(1.0 - p)
    return 1.0 / u, hess, loss / n


def k_interval(k, hess, cluster_square_sum, z=1.96):
    """A confidence interval of K from the fit's Hessian in u = 1 / K and the sum over
    independent clusters (games) of their squared log-loss gradient in u (a sandwich estimate:
    positions of one game are not independent). Returns (low, high)."""
    se_u = math.sqrt(max(cluster_square_sum, 0.0)) / hess
    u = 1.0 / k
    lo_u, hi_u = u + z * se_u, max(u - z * se_u, 1e-12)
    return 1.0 / lo_u, 1.0 / hi_u


def _sigmoid(x):
    if x >= 0:
        return 1.0 / (1.0 + math.exp(-x))
    e = math.exp(x)
    return e / (1.0 + e)


def learning_rate(epoch, lr, decay=1.0, drops=(), drop_factor=0.1, first=0):
    """The learning rate of epoch (counted from 0): lr x decay^(epoch - first) x drop_factor
    for every drop epoch at or before epoch. first is the epoch the decay counts from (a
    refinement restarts it)."""
    drops_done = sum(1 for d in drops if epoch >= d)
    return lr * decay ** max(epoch - first, 0) * drop_factor ** drops_done


def stream_position(samples, base, size):
    """Where the next sample comes from in a stream of passes over a training set of size
    positions, each pass in its own shuffled order: (pass number, offset in it). base is the
    sample count at which the stream started on this training set."""
    if size <= 0:
        raise ValueError("empty training set")
    done = samples - base
    return done // size, done % size


def duration(seconds):
    """A duration as text: 45s, 12m05s, 3h07m."""
    s = int(round(max(seconds, 0)))
    if s < 60:
        return f"{s}s"
    if s < 3600:
        return f"{s // 60}m{s % 60:02d}s"
    return f"{s // 3600}h{s // 60 % 60:02d}m"


def count_text(n):
    """A position count in short form: 812, 45.3K, 2.15M, 1.50B."""
    for limit, unit in ((1e9, "B"), (1e6, "M"), (1e3, "K")):
        if n >= limit:
            v = n / limit
            return f"{v:.2f}{unit}" if v < 10 else f"{v:.1f}{unit}" if v < 100 else \
                f"{v:.0f}{unit}"
    return str(int(n))


def description(name, data, positions, samples, k, epochs, quant_epochs, loss, heldout):
    """The network file's description: name, data, the positions actually trained on, the
    samples seen, K, the epochs and the last validation loss with the set it was measured on.
    The data text is shortened when the whole does not fit the field."""
    tail = (f"; {count_text(positions)} positions trained, {count_text(samples)} samples, "
            f"K {k:.0f}, {epochs} epochs ({quant_epochs} QAT), loss {loss:.5f} on {heldout}")
    head = f"{name} 256x2-32-32-1: "
    room = DESCRIPTION_LENGTH - len(head) - len(tail)
    if len(data) > room:
        data = data[:max(room - 3, 0)] + "..." if room >= 3 else ""
    text = head + data + tail
    return text[:DESCRIPTION_LENGTH]
