"""Primitives shared by the independent reference computations: the interval search that the
interpolation of both builds on, a single merge walk exactly as the library defines it."""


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
