"""The simulator's data formulas (sim/README.md), for exact expected values."""
import numpy as np


def sample_value(module, stream, channel, t):
    """Integer continuous stream: ((t + 37c + 101s + 211m) mod 4096) - 2048."""
    t = np.asarray(t, dtype=np.int64)
    return ((t + 37 * channel + 101 * stream + 211 * module) % 4096) - 2048


def front_end(number):
    """Front-end module and channel of a 1-based electrode number."""
    e = number - 1
    return 2 * (e // 32) + 1, e % 32


def raw_counts(number, t0, n):
    """n raw samples (stream 1 of the front end's module, 30 kHz) from instrument time t0."""
    module, channel = front_end(number)
    return sample_value(module, 1, channel, t0 + np.arange(n))
