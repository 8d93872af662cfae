"""Two instruments in one program: two simulators on loopback, each sending from and to an
address of its own (127.0.0.1 and 127.0.0.2) with a different start time and front-end
count, a kivo.connect() each. Each Instrument reads only its own instrument, exactly, from
several threads at once, takes writes for itself alone and closes on its own."""
import threading
import time

import numpy as np
import pytest

import kivo
from conftest import connect_retrying, start_sim, stop_sim
from formula import raw_counts

SECOND_START = 50_000_000


@pytest.fixture
def two():
    sims = [start_sim(["--bind", "127.0.0.1", "--dest", "127.0.0.1", "--front-ends", "2", "--no-wireless",
                       "--time-scale", "0.2"]),
            start_sim(["--bind", "127.0.0.2", "--dest", "127.0.0.2", "--front-ends", "3", "--no-wireless",
                       "--no-analog", "--start-time", str(SECOND_START), "--time-scale", "0.2"])]
    a = connect_retrying(addr="127.0.0.1")
    b = connect_retrying(addr="127.0.0.2")
    yield a, b
    for inst in (a, b):
        inst.close()
    for proc in sims:
        stop_sim(proc)


def test_each_instrument_reads_only_its_own_exactly_from_several_threads(two):
    a, b = two
    assert len(a.electrodes()) == 2 * 32 + 16 and len(b.electrodes()) == 3 * 32
    assert a.time() < SECOND_START <= b.time()
    time.sleep(0.5)
    failures = []

    def read(inst, electrodes, after):
        try:
            for _ in range(10):
                data, t0 = inst.cont(electrodes, 10)
                assert (t0 >= SECOND_START) == after
                expected = [0.25 * raw_counts(e, t0, data.shape[1]) for e in electrodes]
                np.testing.assert_array_equal(data, np.array(expected))
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            failures.append(e)

    # Each read takes electrodes of one front end.
    threads = [threading.Thread(target=read, args=(a, [33, 64], False)),
               threading.Thread(target=read, args=(b, [65, 96], True)),
               threading.Thread(target=read, args=(b, [70, 71], True))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures


def test_closing_one_leaves_the_other(two):
    a, b = two
    a.close()
    assert a.closed and not b.closed
    with pytest.raises(kivo.NotConnected):
        a.time()
    assert b.time() >= SECOND_START
    assert b.cont([96], 5)[0].shape == (1, 150)
