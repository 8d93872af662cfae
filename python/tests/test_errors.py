"""Failures: bad Python arguments are refused before kivolib is called; kivolib's failures
arrive as KivoError and its subclasses, with kivolib's code and text."""
import math

import numpy as np
import pytest

import kivo
from kivo._instrument import Instrument

GOOD_STIM = "Elect=1;TL=100;Freq=100;Dur=0.2;Amp=10;TD=0"
TRAIN = {"frequency_hz": 100, "train_length_ms": 100, "cathodic_duration_ms": 0.2, "anodic_duration_ms": 0.2,
         "cathodic_amplitude": 10, "anodic_amplitude": 10}

BAD_ARGUMENTS = [
    ("cont", ("1", 10), TypeError),
    ("cont", ([[1, "a"]], 10), TypeError),
    ("cont", ([True], 10), TypeError),
    ("cont", ([0], 10), ValueError),
    ("cont", ([-3], 10), ValueError),
    ("cont", ([1.5], 10), ValueError),
    ("cont", ([2**32 + 1], 10), ValueError),
    ("cont", (np.arange(1, 33).reshape(4, 8), 10), ValueError),
    ("spikes", ([[1, 2], [3, 4]],), ValueError),
    ("impedance", (np.ones((2, 2, 1)),), ValueError),
    ("cont", ([1], -1), ValueError),
    ("cont", ([1], math.nan), ValueError),
    ("cont", ([1], "10"), TypeError),
    ("cont", ([1], 10, 3), TypeError),
    ("cont", ([1], 10, "raw", -1), ValueError),
    ("cont", ([1], 10, "raw", 1.5), TypeError),
    ("cont", ([1, 2], 10, "raw", None, False, np.zeros((2, 300), dtype=np.int32)), ValueError),
    ("cont", ([1, 2], 10, "raw", None, False, np.zeros((3, 300))), ValueError),
    ("cont", ([1, 2], 10, "raw", None, False, np.zeros((300, 2)).T), ValueError),
    ("electrodes", (3,), TypeError),
    ("spikes", ([0],), ValueError),
    ("signal", ([1, 2], "raw", [1, 0, 1]), ValueError),
    ("signal", (1, None, True), ValueError),
    ("signal", (1, "raw", "on"), TypeError),
    ("filter", ([1, 2],), ValueError),
    ("filter", (1, None, 2), ValueError),
    ("filter", (1, "Spike Filter", 0), ValueError),
    ("stim", (5,), TypeError),
    ("stim", ("Elect=1\0",), ValueError),
    ("stim", ("Elect=1", "yes"), TypeError),
    ("stim_trains", (1, "TL=100"), TypeError),
    ("stim_trains", ([1, 2], [TRAIN]), ValueError),
    ("stim_trains", (513, TRAIN), ValueError),
    ("stim_trains", (1, {k: v for k, v in TRAIN.items() if k != "anodic_amplitude"}), ValueError),
    ("stim_trains", (1, dict(TRAIN, amp=10)), ValueError),
    ("stim_trains", (1, dict(TRAIN, frequency_hz=math.inf)), ValueError),
    ("stim_trains", (1, dict(TRAIN, frequency_hz="100")), TypeError),
    ("stim_trains", (1, dict(TRAIN, polarity=2)), ValueError),
    ("stim_trains", (1, [5]), TypeError),
    ("stim_trains", (1, TRAIN, 1), TypeError),
    ("stim_enable", ("yes",), TypeError),
    ("impedance", ([],), ValueError),
    ("trial", ("pause",), ValueError),
    ("trial", (None, None, 2**40), ValueError),
    ("trial", (None, None, None, None, None, -1), ValueError),
]


@pytest.mark.parametrize("method,args,error", BAD_ARGUMENTS)
def test_bad_arguments_are_refused_before_the_library(method, args, error):
    # A closed instrument would raise NotConnected at its first library call: the argument
    # error shows that none was made.
    closed = Instrument(None, None, False)
    closed._closed = True
    with pytest.raises(error):
        getattr(closed, method)(*args)


def test_a_closed_instrument_is_not_connected():
    closed = Instrument(None, None, False)
    closed._closed = True
    with pytest.raises(kivo.NotConnected) as e:
        closed.cont([1], 10)
    assert e.value.code == kivo.KV_ERR_NOT_OPEN and isinstance(e.value, kivo.KivoError)


LIBRARY_FAILURES = [
    ("cont", ([1], 10, "no such stream"), kivo.NotFound, kivo.KV_ERR_NOT_FOUND, "no such stream"),
    ("cont", ([1, 9999], 10), kivo.NotFound, kivo.KV_ERR_NOT_FOUND, ""),
    ("signal", (9999,), kivo.NotFound, kivo.KV_ERR_NOT_FOUND, "9999"),
    ("signal", (1, "no such stream"), kivo.NotFound, kivo.KV_ERR_NOT_FOUND, "no such stream"),
    ("spikes", ([9999],), kivo.NotFound, kivo.KV_ERR_NOT_FOUND, "9999"),
    ("filter", (1, "no such filter"), kivo.NotFound, kivo.KV_ERR_NOT_FOUND, ""),
    ("stim", ("Elect=200;TL=100;Freq=100;Dur=0.2;Amp=10;TD=0",), kivo.NotFound, kivo.KV_ERR_NOT_FOUND,
     "invalid electrode"),
    ("stim", ("Elect=200;TL=100;Freq=100;Dur=0.2;Amp=10;TD=0", False), kivo.NotFound, kivo.KV_ERR_NOT_FOUND,
     "invalid electrode"),
    ("stim", ("Elect=1;TL=100;Freq=0;Dur=0.2;Amp=10;TD=0",), kivo.InvalidArgument, kivo.KV_ERR_ARGUMENT,
     "invalid stim command"),
    ("stim", ("Elect=1;TL=100;Freq=0;Dur=0.2;Amp=10;TD=0", False), kivo.InvalidArgument, kivo.KV_ERR_ARGUMENT,
     "invalid stim command"),
    ("stim_trains", (1, dict(TRAIN, frequency_hz=0)), kivo.InvalidArgument, kivo.KV_ERR_ARGUMENT,
     "invalid stim command"),
    ("trial", (None, None, None, None, None, 200), kivo.NotFound, kivo.KV_ERR_NOT_FOUND, ""),
]


@pytest.mark.parametrize("method,args,error,code,text", LIBRARY_FAILURES)
def test_library_failures_raise_typed_errors(inst, method, args, error, code, text):
    with pytest.raises(error) as e:
        getattr(inst, method)(*args)
    assert e.value.code == code
    assert text in e.value.text and str(e.value) == e.value.text
    # The instrument stays usable.
    assert inst.cont([1], 1)[0].shape == (1, 30)


def test_a_second_connect_with_no_instrument_there_leaves_the_first(inst):
    # Nothing answers at 127.0.0.9: the connect fails after its handshake budget and the
    # open instrument goes on.
    with pytest.raises(kivo.Timeout):
        kivo.connect(addr="127.0.0.9")
    assert not inst.closed and inst.time() > 0


def test_error_classes():
    for cls, code in [(kivo.NotConnected, 1), (kivo.InvalidArgument, 2), (kivo.NotFound, 3), (kivo.Timeout, 4),
                      (kivo.Refused, 5), (kivo.LinkLost, 6), (kivo.StimulationNotOff, 11)]:
        assert issubclass(cls, kivo.KivoError)
        assert type(kivo._errors.error_for(code, "x")) is cls
    # kivolib's refusal of an argument is what Python's own checks raise as well.
    assert issubclass(kivo.InvalidArgument, ValueError)
    assert issubclass(kivo.StimulationNotOffWarning, UserWarning)
    closed = kivo._errors.error_for(kivo.KV_ERR_CLOSED, "closed during the call")
    assert type(closed) is kivo.KivoError and closed.code == 7
    assert np.all([kivo.KV_OK, kivo.KV_ERR_INTERNAL] == [0, 8])
