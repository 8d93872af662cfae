"""A reader thread and a control thread at once; waits release the interpreter lock."""
import threading
import time

import numpy as np

from formula import raw_counts


def test_reader_and_control_threads_at_once(inst):
    stop = threading.Event()
    errors = []
    counts = {"reads": 0, "controls": 0}

    def reader():
        try:
            while not stop.is_set():
                x, t0 = inst.cont(range(1, 65), 20)
                assert x.shape == (64, 600)
                # t0 is the time of the last electrode's front end (electrodes 33..64).
                # A sample lost on the way in reads as missing (-32768 counts), never as another value.
                for row in (32, 47, 63):
                    arrived = x[row] != -32768 * 0.25
                    np.testing.assert_array_equal(x[row][arrived], 0.25 * raw_counts(row + 1, t0, 600)[arrived])
                counts["reads"] += 1
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def control():
        try:
            on = True
            while not stop.is_set():
                inst.signal(40, "emg", on)
                inst.signal(range(1, 65), "raw")
                inst.stim_enable()
                inst.link()
                on = not on
                counts["controls"] += 1
                time.sleep(0.01)  # a control loop, not a flood of writes
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=reader), threading.Thread(target=control)]
    for t in threads:
        t.start()
    time.sleep(1.5)
    stop.set()
    for t in threads:
        t.join(10)
    assert not errors, errors
    assert counts["reads"] >= 5 and counts["controls"] >= 5, counts
    inst.signal(40, "emg", False)


def test_a_waiting_call_lets_other_threads_run(inst):
    # The impedance measurement waits (the simulator answers after 300 ms); meanwhile the
    # main thread keeps reading windows through kivolib.
    result = {}
    waiter = threading.Thread(target=lambda: result.setdefault("z", inst.impedance([1, 2, 3])))
    reads = 0
    waiter.start()
    while waiter.is_alive():
        inst.cont([1, 2], 10)
        reads += 1
    waiter.join()
    assert list(result["z"]) == [100010.0, 101010.0, 102010.0]
    assert reads >= 10
