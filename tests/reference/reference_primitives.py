"""Primitives shared by the independent reference computations: rounding, the Nuttall window, and the
interval search that the interpolation of both builds on, a single merge walk exactly as the library
defines it."""

import contextlib
import math

import numpy as np


def matlab_round(x):
    """Nearest integer, halves away from zero; the sum is rounded to double before truncation."""
    x = float(x)
    if x > 0.0:
        return int(x + 0.5)
    return int(x - 0.5)


def nuttall_window(length):
    y = np.zeros(max(length, 0))
    for i in range(length):
        t = i / (length - 1)
        y[i] = ((0.355768 - math.cos(t * 6.283185307179586) * 0.487396)
                + math.cos(t * 12.566370614359172) * 0.144232) - math.cos(t * 18.84955592153876) * 0.012604
    return y


def histc(x, edges):
    """1-based interval numbers of the ascending values `edges` among the breakpoints `x`."""
    x_length = len(x)
    edges_length = len(edges)
    index = [0] * edges_length
    c = 1
    i = 0
    while i < edges_length:
        index[i] = 1
        if edges[i] >= x[0]:
            break
        i += 1
    reached_end = False
    while i < edges_length:
        if edges[i] < x[c]:
            index[i] = c
            i += 1
        else:
            index[i] = c
            c += 1
            if c == x_length:
                reached_end = True
                break
    if reached_end:
        for j in range(i, edges_length):
            index[j] = x_length - 1
    return index


# ---------------------------------------------------------------------------------------------
# Sensitivity to the last bits of elementary functions

# numpy dispatches these to code chosen for the processor at run time (AVX-512 where present), whose
# results may differ from the baseline code's in the last bits. A reference computed again with
# their results moved by a few units in the last place shows how far the computation itself moves
# under such a difference: where a bin moves, it is ill-conditioned, and a library value differing
# from the reference by a multiple of that movement is as right as the reference.
ELEMENTARY_FUNCTIONS = ("cos", "sin", "exp", "log", "power")

# Each perturbation moves every result of the functions by this many units in the last place: all
# up, all down, or by a fixed pseudo-random pattern of -2 .. 2.
PERTURBATIONS = ("up", "down", "mixed")


def _moved_by_ulps(values, steps):
    out = values
    for k in (1, 2):
        out = np.where(steps >= k, np.nextafter(out, np.inf), out)
        out = np.where(steps <= -k, np.nextafter(out, -np.inf), out)
    return out


@contextlib.contextmanager
def perturbed_elementary_functions(kind):
    """Within the block, numpy's elementary functions return results moved by up to two units in
    the last place, as chosen by `kind` (one of PERTURBATIONS). Not thread-safe."""
    rng = np.random.default_rng(20261225)
    originals = {name: getattr(np, name) for name in ELEMENTARY_FUNCTIONS}

    def wrap(function):
        def moved(*args, **kwargs):
            result = function(*args, **kwargs)
            values = np.asarray(result, dtype=np.float64)
            if kind == "mixed":
                steps = rng.integers(-2, 3, size=values.shape)
            else:
                steps = np.full(values.shape, 2 if kind == "up" else -2)
            out = _moved_by_ulps(values, steps)
            return out if np.ndim(result) else float(out)
        return moved

    try:
        for name in ELEMENTARY_FUNCTIONS:
            setattr(np, name, wrap(originals[name]))
        yield
    finally:
        for name, function in originals.items():
            setattr(np, name, function)
