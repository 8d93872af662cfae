"""Stimulation that is never left on by accident, from Python: stim() switches the global
enable on and off again around its trains (arm=True) or leaves it to the program
(arm=False); texts and trains that would stimulate nothing are refused with nothing changed;
close(), also the one at the interpreter's exit, switches off what the connection switched
on, and says so when it cannot. Each test connects to this file's simulator itself."""
import os
import signal
import threading
import time
import warnings

import pytest

import kivo

from conftest import SIM_OPTIONS, connect_retrying, eventually, run_scenario, start_sim, stop_sim

TRAIN = "Elect=1;TL=300;Freq=100;Dur=0.2;Amp=10;TD=0"
TRAIN_PARAMS = {"frequency_hz": 100, "train_length_ms": 300, "cathodic_duration_ms": 0.2,
                "anodic_duration_ms": 0.2, "cathodic_amplitude": 10, "anodic_amplitude": 10}


@pytest.fixture(scope="module")
def sim():
    proc = start_sim(SIM_OPTIONS)
    yield proc
    stop_sim(proc)


@pytest.fixture
def inst(sim):
    instrument = connect_retrying()
    try:
        assert instrument.stim_enable() is False
        yield instrument
    finally:
        instrument.close()


@pytest.mark.parametrize("send", [lambda inst: inst.stim(TRAIN),
                                  lambda inst: inst.stim_trains([1, 2], TRAIN_PARAMS),
                                  lambda inst: inst.stim_trains([2], [dict(TRAIN_PARAMS, polarity=0)], arm=True)],
                         ids=["text", "one-train-for-all", "train-per-electrode"])
def test_armed_stimulation_switches_the_enable_on_and_off_again(inst, send):
    send(inst)
    # Returned once the instrument confirmed the enable on; the re-disable follows the
    # 300 ms train by 100 ms.
    assert inst.stim_enable() is True
    assert eventually(lambda: inst.stim_enable() is False, seconds=3.0)


def test_unarmed_stimulation_leaves_the_enable_to_the_program(inst):
    inst.stim(TRAIN, arm=False)
    inst.stim_trains(1, TRAIN_PARAMS, arm=False)
    assert inst.stim_enable() is False
    # On by the program's hand: neither form switches it off after the train, nor does an
    # armed one (the enable stays as its owner left it).
    inst.stim_enable(True)
    inst.stim(TRAIN, arm=False)
    inst.stim(TRAIN)
    time.sleep(0.7)
    assert inst.stim_enable() is True
    inst.stim_enable(False)
    assert inst.stim_enable() is False


REFUSED = [
    ("", "holds no train"),
    ("hello world", "holds no train"),
    ("Elect=1;TL=300;Freq=100;Dur=0.2;TD=0", "gives no amplitude"),
    ("Elect=1;TL=300;Freq=100;Dur=0.2;Amp=10,10;TD=0", "key Amp has 2 value(s) for 1 electrode(s)"),
    ("Elect=1;TL=300;Freq=100;Dur=0.2;amp=10;TD=0", "Invalid param: amp"),
]


@pytest.mark.parametrize("arm", [True, False])
@pytest.mark.parametrize("text,reason", REFUSED)
def test_texts_that_would_stimulate_nothing_are_refused(inst, text, reason, arm):
    with pytest.raises(ValueError) as e:
        inst.stim(text, arm=arm)
    assert isinstance(e.value, kivo.InvalidArgument) and isinstance(e.value, kivo.KivoError)
    assert e.value.code == kivo.KV_ERR_ARGUMENT and reason in e.value.text, e.value.text
    assert inst.stim_enable() is False


def test_trains_the_library_refuses_change_nothing(inst):
    with pytest.raises(kivo.InvalidArgument) as e:
        inst.stim_trains([], [])
    assert "no trains" in e.value.text
    with pytest.raises(kivo.NotFound):
        inst.stim_trains(200, TRAIN_PARAMS)  # no such front end: cannot stimulate
    assert inst.stim_enable() is False


def test_close_switches_off_and_a_connect_meanwhile_waits_for_it(sim):
    inst = connect_retrying()
    inst.stim_enable(True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a confirmed switch-off warns of nothing
        closer = threading.Thread(target=inst.close)
        closer.start()
        assert eventually(lambda: inst.closed, seconds=2.0)
        # The close is (or was) under way: this connect waits for its end, then opens.
        again = kivo.connect()
        closer.join(5)
    try:
        assert again.stim_enable() is False
    finally:
        again.close()


def test_exit_with_the_enable_on(sim):
    status, out = run_scenario("exit-with-stim-on", timeout=30)
    assert status == 0, out
    with connect_retrying() as inst:
        assert inst.stim_enable() is False
    # The instrument stops answering before the program ends: the close at exit cannot
    # confirm the switch-off, and says so as a warning.
    status, out = run_scenario("exit-with-stim-on", str(sim.pid), timeout=30)
    sim.send_signal(signal.SIGCONT)
    assert status == 0, out
    assert "StimulationNotOffWarning" in out and "stimulation may still be on" in out, out
    with connect_retrying() as inst:
        inst.stim_enable(False)  # whatever of the writes the stopped simulator kept
        assert inst.stim_enable() is False
