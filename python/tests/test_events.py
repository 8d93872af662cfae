"""Event reads when more events arrived than one read hands out (1024 per buffer): the newest
are returned, the older ones are reported as dropped (a warning and the result's `dropped`),
and nothing is raised: the events were taken out of the buffer by the read."""
import time
import warnings

import numpy as np
import pytest

import kivo
from conftest import connect_retrying, eventually, start_sim, stop_sim

PERIOD = 10  # ticks between events of one channel, and between digital events
# Real time, one front end: 1024 events of a channel take 10240 ticks, about 0.34 s.
OPTIONS = ["--front-ends", "1", "--no-wireless", "--no-analog", "--time-scale", "1", "--spike-period", str(PERIOD),
           "--digital-period", str(PERIOD), "--no-operators"]


@pytest.fixture(scope="module")
def busy():
    proc = start_sim(OPTIONS)
    try:
        instrument = connect_retrying()
        try:
            yield instrument
        finally:
            instrument.close()
    finally:
        stop_sim(proc)


def spike_times(result):
    return result.times[0]


def digin_times(result):
    return result["time"].astype(np.int64)


READS = [
    # name, read, times of the records, records returned, dropped count
    ("spikes", lambda inst: inst.spikes([1]), spike_times, lambda r: int(r.counts[0]), lambda r: int(r.dropped[0])),
    ("digin", lambda inst: inst.digin(), digin_times, lambda r: len(r), lambda r: int(r.dropped)),
]


@pytest.mark.parametrize("name,read,times,returned,dropped", READS, ids=[r[0] for r in READS])
def test_a_full_read_returns_the_newest_and_reports_the_rest(busy, name, read, times, returned, dropped):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kivo.EventsDroppedWarning)
        read(busy)  # empty the buffer
    start = busy.time()
    assert eventually(lambda: busy.time() > start + 3 * 1024 * PERIOD, seconds=10)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = read(busy)
    now = busy.time()
    t = times(r)
    assert returned(r) == len(t) == 1024, name
    assert dropped(r) >= 1024, name  # three buffers' worth arrived: at least two dropped
    # The newest, oldest first and without a hole; the newest read less than a second ago.
    assert np.all(np.diff(t) == PERIOD), name
    assert abs(now - int(t[-1])) < 30000, name  # the clock packets and the events are not in step
    lost = [w for w in caught if issubclass(w.category, kivo.EventsDroppedWarning)]
    assert len(lost) == 1 and str(dropped(r)) in str(lost[0].message), name
    # Taken: the next read has only what arrived since.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kivo.EventsDroppedWarning)
        again = read(busy)
    assert len(times(again)) == 0 or int(times(again)[0]) > int(t[-1]), name


@pytest.mark.parametrize("name,read,times,returned,dropped", READS, ids=[r[0] for r in READS])
def test_a_read_within_room_drops_nothing(busy, name, read, times, returned, dropped):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kivo.EventsDroppedWarning)
        read(busy)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        time.sleep(0.05)  # about 150 events
        r = read(busy)
    assert 0 < returned(r) < 1024 and dropped(r) == 0, name
    assert not [w for w in caught if issubclass(w.category, kivo.EventsDroppedWarning)], name


def test_results_keep_their_shapes():
    # Spikes still unpacks as four; a slice of the digital events keeps its count.
    s = kivo.Spikes(np.array([2]), [np.array([1, 2])], [np.zeros((2, 52), np.int16)], [np.array([0, 0])], [5])
    counts, times, waveforms, units = s
    assert list(counts) == [2] and list(s.dropped) == [5]
    assert list(kivo.Spikes(np.array([0]), [], [], []).dropped) == [0]
    d = np.zeros(3, dtype=kivo.DIGIN_DTYPE).view(kivo.DigitalEvents)
    d.dropped = 7
    assert d[1:].dropped == 7 and d["time"].dropped == 7
