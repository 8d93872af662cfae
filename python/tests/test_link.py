"""Link health from Python: the records and codes kivo mirrors match kivolib.h as the C
compiler lays them out, and the stale limit turns a silent instrument (a simulator paused,
then gone) into kivo.Stale on every data call while the configuration calls still answer."""
import ctypes
import os
import signal
import subprocess

import pytest

import kivo
from kivo import _errors, _lib

from conftest import SIM_OPTIONS, connect_retrying, eventually, start_sim, stop_sim


def test_records_and_codes_match_the_c_header():
    path = os.environ.get("KIVO_LAYOUT")
    if not path:
        pytest.skip("KIVO_LAYOUT names the layout program the build makes (kivo_python_layout); CTest sets it")
    c = {}
    for line in subprocess.run([path], stdout=subprocess.PIPE, text=True, check=True).stdout.splitlines():
        name, *numbers = line.split()
        c[name] = tuple(int(n) for n in numbers)
    mirror = {"kv_link_info": (ctypes.sizeof(_lib.LinkInfo),),
              "kv_link_error_info": (ctypes.sizeof(_lib.LinkErrorInfo),),
              "KivoSegmentDataPacketFixed": (ctypes.sizeof(_lib.SegmentRecord),),
              "KivoDigitalEventPacket": (ctypes.sizeof(_lib.DigitalEventRecord),),
              "kv_filter_desc": (ctypes.sizeof(_lib.FilterDescHead),)}
    mirror["kv_stim_train_params"] = (ctypes.sizeof(_lib.StimTrainParams),)
    for record, name in ((_lib.LinkInfo, "kv_link_info"), (_lib.LinkErrorInfo, "kv_link_error_info"),
                         (_lib.StimTrainParams, "kv_stim_train_params")):
        for field, _ in record._fields_:
            d = getattr(record, field)
            mirror[name + "." + field] = (d.offset, d.size)
    for name in dir(_errors):
        if name.startswith("KV_"):
            mirror[name] = (getattr(_errors, name),)
            assert getattr(kivo, name) == getattr(_errors, name)
    assert mirror == c
    assert type(_errors.error_for(kivo.KV_ERR_STALE, "")) is kivo.Stale
    assert type(_errors.error_for(kivo.KV_ERR_INTERRUPTED, "")) is kivo.Interrupted
    assert type(_errors.error_for(kivo.KV_ERR_STIM_NOT_OFF, "")) is kivo.StimulationNotOff


def _live(inst):
    try:
        return inst.time() > 0
    except kivo.Stale:
        return False


def test_stale_when_the_simulator_is_paused_and_when_it_is_gone():
    for bad, kind in ((-1, ValueError), (1.5, TypeError), (True, TypeError)):
        with pytest.raises(kind):
            kivo.connect(stale_ms=bad)  # refused before anything opens
    proc = start_sim(SIM_OPTIONS)
    try:
        inst = connect_retrying(stale_ms=300)
        try:
            assert eventually(lambda: inst.time() > 0)
            x, _ = inst.cont([1, 2], 10)
            assert x.shape == (2, 300)
            proc.send_signal(signal.SIGSTOP)
            assert eventually(lambda: inst.link()["lastPacketMs"] > 400)
            data = (inst.time, lambda: inst.cont([1, 2], 10), lambda: inst.cont(1, 10, adc=True),
                    lambda: inst.cont(1, 10, stream="lfp"), lambda: inst.spikes([1]),
                    lambda: inst.spikes([1], stim=True), inst.digin)
            for call in data:
                with pytest.raises(kivo.Stale) as e:
                    call()
                assert e.value.code == kivo.KV_ERR_STALE
                assert "no packet from the instrument for " in e.value.text, e.value.text
            # What the configuration holds still answers, and the link itself is up.
            assert list(inst.electrodes("all")[:2]) == [1, 2]
            assert "raw" in inst.signal(1)
            assert inst.link()["connected"]
            # Confirmed writes find no echo; queued ones return at once. The switch-off of
            # stimulation is repeated until its deadline, then said aloud.
            with pytest.raises(kivo.Timeout) as e:
                inst.signal([1, 2], "raw", True)
            assert "not confirmed" in e.value.text, e.value.text
            with pytest.raises(kivo.StimulationNotOff) as e:
                inst.stim_enable(False)
            assert e.value.code == kivo.KV_ERR_STIM_NOT_OFF and "not confirmed off" in e.value.text, e.value.text
            assert inst.signal(1, "raw", True, confirm=False) is None
            # Off: the old data answer again; on again, live once packets flow.
            inst.set_stale_ms(0)
            assert inst.time() > 0 and inst.cont(1, 10)[0].shape == (1, 300)
            with pytest.raises(ValueError):
                inst.set_stale_ms(-5)
            inst.set_stale_ms(300)
            proc.send_signal(signal.SIGCONT)
            assert eventually(lambda: _live(inst))
            inst.cont([1, 2], 10)
            inst.stim_enable(True)  # confirmed again; this connection owns it
            # Gone for good (UDP: silence again, no connection to lose).
            proc.kill()
            proc.wait()
            assert eventually(lambda: not _live(inst))
            with pytest.raises(kivo.Stale):
                inst.cont([1], 10)
            # The close's switch-off finds no answer: closed all the same, with a warning.
            with pytest.warns(kivo.StimulationNotOffWarning, match="stimulation may still be on"):
                inst.close()
            assert inst.closed
        finally:
            inst.close()
        with pytest.raises(kivo.NotConnected):
            inst.set_stale_ms(100)
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGCONT)
        stop_sim(proc)
