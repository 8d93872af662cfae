"""kivo against the simulator: values exactly as the simulator's formulas give them."""
import numpy as np
import pytest

import kivo
from conftest import eventually
from formula import front_end, raw_counts, sample_value

# Electrodes on both front ends, in an order that is not sorted.
ELECTRODES = [33, 1, 2, 64]


def test_time_and_electrodes(inst):
    t = inst.time()
    assert isinstance(t, int) and t > 0
    assert eventually(lambda: inst.time() > t)
    e = inst.electrodes()
    assert e.dtype == np.int64
    # Two front ends of 32 channels, then the 16 analog inputs 10241..10256.
    assert list(e) == list(range(1, 65)) + list(range(10241, 10257))
    assert list(inst.electrodes("all")) == list(e)
    assert inst.electrodes("no front end has this label").shape == (0,)


@pytest.mark.parametrize("electrodes", [ELECTRODES, tuple(ELECTRODES), np.array(ELECTRODES, dtype=np.uint16),
                                        np.array(ELECTRODES, dtype=float)])
def test_cont_raw_is_the_formula_in_microvolts_and_counts(inst, electrodes):
    x, t0 = inst.cont(electrodes, 100)
    assert x.dtype == np.float64 and x.shape == (4, 3000) and x.flags.c_contiguous
    assert isinstance(t0, int)
    # t0 is the time of the last electrode's front end (module 3: electrodes 33 and 64).
    np.testing.assert_array_equal(x[0], 0.25 * raw_counts(33, t0, 3000))
    np.testing.assert_array_equal(x[3], 0.25 * raw_counts(64, t0, 3000))
    # Front end 0's rows: the formula at one time of their own, near t0 (see the test below).
    shifts = [d for d in range(-60, 61) if np.array_equal(x[1], 0.25 * raw_counts(1, t0 + d, 3000))]
    assert len(shifts) == 1
    np.testing.assert_array_equal(x[2], 0.25 * raw_counts(2, t0 + shifts[0], 3000))
    # Into an array of the caller's, reused.
    out = np.full((4, 3000), np.nan)
    y, t = inst.cont(electrodes, 100, out=out)
    assert y.base is out or y is out
    np.testing.assert_array_equal(out[3], 0.25 * raw_counts(64, t, 3000))
    with pytest.raises(ValueError):
        inst.cont(electrodes, 50, out=out)
    single = np.zeros((4, 3000), dtype=np.float32)
    y, t = inst.cont(electrodes, 100, out=single)
    assert y.dtype == np.float32 and y.base is single
    np.testing.assert_array_equal(single[3], 0.25 * raw_counts(64, t, 3000))
    a, t1 = inst.cont(electrodes, 100, adc=True)
    assert a.shape == (4, 3000)
    # ADC counts: the last row by the time given.
    np.testing.assert_array_equal(a[-1], raw_counts(ELECTRODES[-1], t1, 3000))


def test_rows_of_one_window_share_their_times(inst):
    for _ in range(20):
        x, t0 = inst.cont(ELECTRODES, 100)
        for row, number in zip(x, ELECTRODES):
            np.testing.assert_array_equal(row, 0.25 * raw_counts(number, t0, 3000))


def test_cont_slow_streams_and_wanted_time(inst):
    # "lfp" of processing module 2f + 2 (stream 1, period 30): sample k at t0 + 29 + 30 k.
    x, t0 = inst.cont([33], 100, "lfp")
    assert x.shape == (1, 100)
    np.testing.assert_array_equal(x[0], 0.25 * sample_value(4, 1, 0, t0 + 29 + 30 * np.arange(100)))
    # The samples stored after an instrument time.
    _, newest = inst.cont([1], 10)
    wanted = newest - 1000
    y, t = inst.cont([1], 10, wanted=wanted)
    assert y.shape == (1, 300) and wanted <= t <= wanted + 1
    np.testing.assert_array_equal(y[0], 0.25 * raw_counts(1, wanted + 1, 300))
    # An empty list; a window longer than the ring holds is capped at five seconds.
    empty, t = inst.cont([], 100)
    assert empty.shape == (0, 0) and t == 0
    assert inst.cont([1], 60000, "lfp")[0].shape[1] <= 5000


def test_spikes_and_digital_events_by_formula(inst):
    inst.spikes([1, 34])
    inst.digin()
    assert eventually(lambda: inst.time() > 0)
    start = inst.time()
    assert eventually(lambda: inst.time() > start + 2 * 3000, seconds=10)
    s = inst.spikes([1, 34])
    assert s.counts.dtype == np.int64 and list(s.counts) == [len(t) for t in s.times]
    for number, times, waves, units in zip([1, 34], s.times, s.waveforms, s.units):
        module, channel = front_end(number)
        module += 1  # spikes come from the processing module
        assert len(times) >= 1
        assert waves.shape == (len(times), 52) and waves.dtype == np.int16
        assert all((t + (131 * module + 97 * channel) % 3000) % 3000 == 0 for t in times)
        assert all(u == channel % 5 for u in units)
    d = inst.digin()
    assert d.dtype == kivo.DIGIN_DTYPE and len(d) >= 1
    for ev in d:
        n = int(ev["time"]) // 3000
        assert int(ev["time"]) % 3000 == 0 and ev["reason"] == 1 and ev["parallel"] == n % 65536
        assert [ev["sma%d" % k] for k in (1, 2, 3, 4)] == [(n >> b) & 1 for b in range(4)]


def test_signal_filter_and_stimulation(inst):
    assert "raw" in inst.signal(1)
    lists = inst.signal([1, 33])
    assert len(lists) == 2 and "lfp" in lists[1]
    np.testing.assert_array_equal(inst.signal([1, 33], "raw"), [1, 1])
    assert inst.signal([1, 33], "raw").dtype == np.int32
    # "hifreq" (30 kHz float, off): switched on, it streams the formula plus a quarter count.
    # Writes return once the instrument's echo confirmed them: read back at once.
    inst.signal(33, "hifreq", True)
    assert inst.signal(33, "hifreq")[0] == 1
    on = inst.time()
    assert eventually(lambda: inst.time() > on + 3000)
    x, t0 = inst.cont([33], 10, "hifreq")
    np.testing.assert_array_equal(x[0], 0.25 * (sample_value(4, 3, 0, t0 + np.arange(300)) + 0.25))
    inst.signal(33, "hifreq", [False])
    assert inst.signal(33, "hifreq")[0] == 0
    # Both front ends in one window of writes in flight, one value each.
    inst.signal([1, 33], "hifreq", [False, True])
    np.testing.assert_array_equal(inst.signal([1, 33], "hifreq"), [0, 1])
    inst.signal(33, "hifreq", False, confirm=False)  # queued: the echo comes moments later
    assert eventually(lambda: inst.signal(33, "hifreq")[0] == 0)

    types = inst.filter(1)
    assert types and all(isinstance(t, str) for t in types)
    selection, labels = inst.filter(1, types[0])
    assert 1 <= selection <= len(labels)
    inst.filter(1, types[0], len(labels))
    assert inst.filter(1, types[0])[0] == len(labels)

    inst.stim_enable(True)
    assert inst.stim_enable() is True
    inst.stim("Elect=1;TL=100;Freq=100;Dur=0.2;Amp=10;TD=0")
    inst.stim_enable(False, confirm=False)
    assert eventually(lambda: inst.stim_enable() is False)



def test_electrodes_that_share_an_enable_are_refused_different_values(inst):
    # lfp is one enable per front end: electrodes 1..32 asked on and off are refused with
    # the front end and the electrodes numbered as kivo numbers them, and nothing changes.
    before = inst.signal(list(range(1, 65)), "lfp")
    with pytest.raises(ValueError) as refused:
        inst.signal(list(range(1, 65)), "lfp", [e % 2 for e in range(1, 65)])
    assert isinstance(refused.value, kivo.InvalidArgument)
    assert refused.value.code == kivo.KV_ERR_ARGUMENT
    assert str(refused.value) == ("front end 1: electrodes [1, 3, 5, 7, 9, 11, 13, 15, ...] ask for lfp on and "
                                  "[2, 4, 6, 8, 10, 12, 14, 16, ...] for off, but they share one enable: nothing sent")
    with pytest.raises(kivo.InvalidArgument, match=r"^front end 2: electrodes \[40\] ask for lfp on and \[41\]"):
        inst.signal([40, 3, 41], "lfp", [True, True, False])
    np.testing.assert_array_equal(inst.signal(list(range(1, 65)), "lfp"), before)
    # One value on part of a front end is no conflict; spk is one enable per electrode.
    inst.signal([1, 2, 3], "lfp", False)
    np.testing.assert_array_equal(inst.signal([1, 20, 40], "lfp"), [0, 0, before[39]])
    inst.signal(list(range(1, 33)), "lfp", True)
    inst.signal([1, 2, 3, 4], "spk", [True, False, True, False])
    np.testing.assert_array_equal(inst.signal([1, 2, 3, 4], "spk"), [1, 0, 1, 0])
    with pytest.raises(kivo.InvalidArgument, match=r"electrodes \[3\] ask for spk on and \[3\] for off"):
        inst.signal([3, 3], "spk", [True, False])
    inst.signal([1, 2, 3, 4], "spk", True)

def test_impedance_trial_and_link(inst):
    z = inst.impedance([1, 2])
    assert z.dtype == np.float64 and z.shape == (2,)
    assert list(z) == [100000.0 + 10 * 1, 100000.0 + 1000 + 10 * 1]
    t = inst.trial()
    assert set(t) == {"status", "filebase", "stop_time", "auto_incr", "incr_num"}
    assert t["status"] in ("stopped", "recording", "paused")
    t = inst.trial(filebase="/data/rat7/session3", stop_time=600)
    assert t["filebase"] == "/data/rat7/session3" and t["stop_time"] == 600
    link = inst.link()
    assert link["link"] == "udp" and link["connected"] is True
    assert 0 <= link["lastPacketMs"] < 1000
    assert {k: type(v) for k, v in link.items()} == {
        "link": str, "connected": bool, "lastPacketMs": float, "kernelDrops": int, "gaps": int, "missing": int,
        "clockResets": int, "configChanged": bool, "failedSends": int, "lastSendError": str, "failedReceives": int,
        "lastReceiveError": str}
    assert (link["failedSends"], link["lastSendError"], link["failedReceives"]) == (0, "", 0)
