"""F0 (pitch) analysis of mono voice signals: numpy arrays in, numpy arrays out.

``Analysis(samples, fs).f0()`` gives the F0 contour of an int16 or float32 signal at a 5 ms frame
period (Hz, 0 for unvoiced frames); ``f0`` does the same with every setting exposed and also returns
the frame times. ``cheaptrick`` and ``d4c`` estimate a spectral envelope and a band aperiodicity for
each frame of such a contour. Every analysis releases the GIL, so threads analysing different
signals run in parallel.
"""

from ._korvel import Analysis, __version__, cheaptrick, cheaptrick_fft_size, d4c, f0

__all__ = ["Analysis", "f0", "cheaptrick", "cheaptrick_fft_size", "d4c", "__version__"]
