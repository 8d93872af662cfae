"""kivo's float64 windows against its float32 ones: the same values, widened, whether kivolib
writes the doubles itself or into the caller's array. This file has a simulator of its own,
so that its windows reach back before the connection, where samples never arrived."""
import numpy as np
import pytest

# (electrodes, stream, ms, missing value): both front ends' raw samples at 0.25 uV per count
# (a read far larger than the caches, written past them); the analog inputs at 1 kHz,
# 0.15259 mV per count, whose products float rounding changes.
CASES = [
    (list(range(1, 65)), "raw", 2500, -8192.0),
    (list(range(10241, 10257)), "1ksps", 2500, float(np.float32(-32768) * np.float32(0.15259))),
]


@pytest.mark.parametrize("electrodes, stream, ms, missing", CASES)
def test_float64_windows_are_the_float32_ones_widened(inst, electrodes, stream, ms, missing):
    # The samples after a fixed time, so that every read gives the same window; it reaches
    # back before the connection (a few thousand ticks ago) and ends 5000 ticks ago.
    wanted = (inst.time() - int(ms * 30) - 5000) % 2**32
    x, t0 = inst.cont(electrodes, ms, stream, wanted=wanted)
    assert x.dtype == np.float64 and x.flags.c_contiguous
    single = np.full(x.shape, np.nan, dtype=np.float32)
    _, t32 = inst.cont(electrodes, ms, stream, wanted=wanted, out=single)
    double = np.full(x.shape, np.nan)
    _, t64 = inst.cont(electrodes, ms, stream, wanted=wanted, out=double)
    assert t0 == t32 == t64
    np.testing.assert_array_equal(x, single.astype(np.float64))
    np.testing.assert_array_equal(double, x)
    # Both kinds of sample are there: never arrived (the older part), and stored.
    assert (x == missing).any(axis=1).all()
    assert (x != missing).any(axis=1).all()


def test_results_let_go_of_are_refilled_and_kept_ones_never(inst):
    # Results of a megabyte and more are refilled once nothing refers to them; an array or a
    # view the program keeps is never written again.
    electrodes = list(range(1, 65))
    first, _ = inst.cont(electrodes, 100)
    kept = first.copy()
    view = first[3]
    del first
    for _ in range(4):
        x, _ = inst.cont(electrodes, 100)
        assert not np.shares_memory(x, view)
    np.testing.assert_array_equal(view, kept[3])
    addresses = set()
    for _ in range(4):
        x, _ = inst.cont(electrodes, 100)
        addresses.add(x.ctypes.data)
        del x
    assert len(addresses) < 4
