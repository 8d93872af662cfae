"""kivo: the Tavu instrument from Python, with numpy, over kivolib.

    import kivo
    with kivo.connect(addr="127.0.0.1") as inst:     # the simulator on this machine
        x, t0 = inst.cont([1, 2, 3, 4], 100)          # 100 ms of raw samples, uV

Electrode numbers are 1-based (as in MATLAB); times are ticks of the instrument's 30 kHz
clock. kivolib is found through KIVO_LIBRARY (a path to libkivolib), a copy beside this
package, or the system's loader. See docs/python.md.
"""
from ._errors import (KV_ERR_ARGUMENT, KV_ERR_CLOSED, KV_ERR_INTERNAL, KV_ERR_INTERRUPTED, KV_ERR_LINK_LOST,
                      KV_ERR_NOT_FOUND, KV_ERR_NOT_OPEN, KV_ERR_REFUSED, KV_ERR_STALE, KV_ERR_STIM_NOT_OFF,
                      KV_ERR_TIMEOUT, KV_OK, Interrupted, InvalidArgument, KivoError, LibraryNotFound, LinkLost,
                      NotConnected, NotFound, Refused, Stale, StimulationNotOff, StimulationNotOffWarning, Timeout,
                      EventsDroppedWarning)
from ._instrument import DIGIN_DTYPE, DigitalEvents, Instrument, Spikes, connect

__all__ = ["connect", "Instrument", "Spikes", "DigitalEvents", "DIGIN_DTYPE", "KivoError", "NotConnected",
           "Timeout", "LinkLost", "NotFound", "Refused", "Stale", "Interrupted", "InvalidArgument",
           "StimulationNotOff", "StimulationNotOffWarning", "EventsDroppedWarning", "LibraryNotFound", "KV_OK", "KV_ERR_NOT_OPEN",
           "KV_ERR_ARGUMENT", "KV_ERR_NOT_FOUND", "KV_ERR_TIMEOUT", "KV_ERR_REFUSED", "KV_ERR_LINK_LOST",
           "KV_ERR_CLOSED", "KV_ERR_INTERNAL", "KV_ERR_STALE", "KV_ERR_INTERRUPTED", "KV_ERR_STIM_NOT_OFF"]
__version__ = "0.1.0"
