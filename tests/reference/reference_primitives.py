"""Primitives shared by the independent reference computations: rounding, the Nuttall window, and the
interval search that the interpolation of both builds on, a single merge walk exactly as the library
defines it."""

import math

import numpy as np


def matlab_round(x):
    """Nearest integer, halves away from zero; the sum is rounded to double before truncation."""
    x = float(x)
    if x > 0.0:
        return int(x + 0.5)
    return int(x - 0.5)


def nuttall_window(length, cos=math.cos):
    y = np.zeros(max(length, 0))
    for i in range(length):
        t = i / (length - 1)
        y[i] = ((0.355768 - cos(t * 6.283185307179586) * 0.487396)
                + cos(t * 12.566370614359172) * 0.144232) - cos(t * 18.84955592153876) * 0.012604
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
