"""Finding kivolib and declaring its functions for ctypes.

The library is looked for, in this order, at the path in the environment variable
KIVO_LIBRARY, beside this package (a copy installed with it), and
through the system's loader. ctypes releases the interpreter lock for the whole of every call, so a call that
waits in kivolib lets other Python threads run.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import glob
import os
import sys
import threading
from ctypes import POINTER, Structure, c_char_p, c_double, c_float, c_int, c_uint, c_uint16, c_uint32, c_void_p
from typing import List, Optional

from ._errors import LibraryNotFound

_NAMES = {
    "win32": ["kivolib.dll", "libkivolib.dll"],
    "darwin": ["libkivolib.dylib", "libkivolib.0.dylib"],
}.get(sys.platform, ["libkivolib.so", "libkivolib.so.0"])


class LinkInfo(Structure):
    """kv_link_info (kivolib.h)."""

    _fields_ = [
        ("tcp", c_int),
        ("connected", c_int),
        ("lastPacketMs", c_double),
        ("kernelDrops", c_double),
        ("gaps", c_double),
        ("missing", c_double),
        ("clockResets", c_double),
        ("configChanged", c_int),
    ]


class LinkErrorInfo(Structure):
    """kv_link_error_info (kivolib.h)."""

    _fields_ = [
        ("failedSends", c_double),
        ("lastSendErrorMsAgo", c_double),
        ("sendsFailingMs", c_double),
        ("failedReceives", c_double),
        ("lastReceiveErrorMsAgo", c_double),
        ("lastSendErrorCode", c_int),
        ("lastReceiveErrorCode", c_int),
        ("lastSendError", ctypes.c_char * 128),
        ("lastReceiveError", ctypes.c_char * 128),
    ]


class SegmentRecord(Structure):
    """KivoSegmentDataPacketFixed: a 120-byte waveform packet."""

    _pack_ = 1
    _fields_ = [
        ("size", ctypes.c_uint8), ("processor", ctypes.c_uint8), ("module", ctypes.c_uint8),
        ("stream", ctypes.c_uint8), ("time", c_uint32), ("streamType", ctypes.c_uint8),
        ("reserved1", ctypes.c_uint8), ("sequence", c_uint16), ("unit", c_uint16),
        ("reserved2", c_uint16), ("waveform", ctypes.c_int16 * 52),
    ]


class DigitalEventRecord(Structure):
    """KivoDigitalEventPacket: a 28-byte digital input event."""

    _pack_ = 1
    _fields_ = [
        ("size", ctypes.c_uint8), ("processor", ctypes.c_uint8), ("module", ctypes.c_uint8),
        ("stream", ctypes.c_uint8), ("time", c_uint32), ("streamType", ctypes.c_uint8),
        ("reserved1", ctypes.c_uint8), ("sequence", c_uint16), ("reason", ctypes.c_uint8),
        ("reserved2", ctypes.c_uint8), ("parallel", c_uint16), ("sma1", c_uint16), ("sma2", c_uint16),
        ("sma3", c_uint16), ("sma4", c_uint16), ("reserved3", ctypes.c_uint8 * 4),
    ]


class FilterDescHead(Structure):
    """The fixed 148 bytes of kv_filter_desc (the sections follow)."""

    _fields_ = [
        ("label", ctypes.c_char * 128), ("centerFrequency", c_float), ("lowCutoff", c_float),
        ("highCutoff", c_float), ("centerOrder", ctypes.c_uint8), ("centerFlags", ctypes.c_uint8),
        ("lowOrder", ctypes.c_uint8), ("lowFlags", ctypes.c_uint8), ("highOrder", ctypes.c_uint8),
        ("highFlags", ctypes.c_uint8), ("maxSections", ctypes.c_uint8), ("numSections", ctypes.c_uint8),
    ]


class StimTrainParams(Structure):
    """kv_stim_train_params (kivolib.h): one biphasic pulse train of kv_stim_trains_by_id."""

    _fields_ = [
        ("frequency_hz", c_double), ("train_length_ms", c_double), ("cathodic_duration_ms", c_double),
        ("anodic_duration_ms", c_double), ("cathodic_amplitude", c_double), ("anodic_amplitude", c_double),
        ("train_delay_ms", c_double), ("fast_settle_ms", c_double), ("polarity", c_int),
    ]


assert ctypes.sizeof(LinkInfo) == 56
assert ctypes.sizeof(SegmentRecord) == 120
assert ctypes.sizeof(DigitalEventRecord) == 28
assert ctypes.sizeof(FilterDescHead) == 148
assert ctypes.sizeof(StimTrainParams) == 72

_u = POINTER(c_uint)
_f = POINTER(c_float)
_i = POINTER(c_int)

# name: (result, argument types)
_PROTOTYPES = {
    "kv_last_error": (c_int, []),
    "kv_last_error_text": (c_char_p, []),
    "kv_open_addr": (c_int, [c_char_p]),
    "kv_open_tcp_addr": (c_int, [c_char_p]),
    "kv_close": (c_int, []),
    "kv_time": (c_uint32, []),
    "kv_list_elec": (c_int, [_u, c_int, c_char_p]),
    "kv_get_fe_streams": (c_int, [c_char_p, c_int, c_int]),
    "kv_stream_period": (c_int, [c_uint, c_char_p]),
    "kv_cont_stream": (c_int, [_u, c_void_p, c_int, c_void_p, c_int, c_int, c_char_p, c_int]),
    "kv_cont_stream_double": (c_int, [_u, c_void_p, c_int, c_void_p, c_int, c_int, c_char_p, c_int]),
    "kv_spk_data": (c_int, [POINTER(SegmentRecord), _i, c_int, c_int]),
    "kv_stim_data": (c_int, [POINTER(SegmentRecord), _i, c_int, c_int]),
    "kv_digin": (c_int, [POINTER(DigitalEventRecord), _i, c_int]),
    "kv_signal": (c_int, [c_uint, c_char_p]),
    "kv_signal_set": (c_int, [c_uint, c_char_p, c_int]),
    "kv_signal_set_confirmed": (c_int, [c_void_p, c_void_p, c_int, c_char_p]),
    "kv_filter_list_names": (c_int, [c_char_p, c_int, c_int]),
    "kv_filter_list_selection": (c_int, [_i, c_int, c_char_p]),
    "kv_filter_set": (c_int, [c_int, c_char_p, c_int]),
    "kv_filter_set_confirmed": (c_int, [c_int, c_char_p, c_int]),
    "kv_filter_get_desc": (c_void_p, [c_int, c_char_p, c_int]),
    "kv_free": (None, [c_void_p]),
    "kv_stim_string": (c_int, [c_char_p]),
    "kv_stim_train": (c_int, [c_char_p]),
    "kv_stim_trains_by_id": (c_int, [_u, POINTER(StimTrainParams), c_int, c_int]),
    "kv_stim_enable": (c_int, []),
    "kv_stim_enable_set": (c_int, [c_int]),
    "kv_stim_enable_set_confirmed": (c_int, [c_int]),
    "kv_imp": (c_int, [_f, _u, c_int]),
    "kv_trial": (c_int, [c_uint, c_char_p, c_char_p, _i, _i, _i, c_char_p, c_int, c_char_p, c_int, _i, _i, _i]),
    "kv_link_status": (c_int, [POINTER(LinkInfo)]),
    "kv_link_errors": (c_int, [POINTER(LinkErrorInfo)]),
    "kv_set_stale_ms": (c_int, [c_int]),
    "kv_session_open": (c_int, [c_char_p, c_int, POINTER(c_void_p)]),
    "kv_session_close": (c_int, [c_void_p]),
}

# Functions that act on the default connection and have no session form.
_NO_SESSION_FORM = {"kv_last_error", "kv_last_error_text", "kv_open_addr", "kv_open_tcp_addr", "kv_close",
                    "kv_session_open", "kv_session_close", "kv_free"}
# Each connection function's session form: kvs_<name>(session, <the same arguments>).
_PROTOTYPES.update({"kvs_" + name[3:]: (restype, [c_void_p] + argtypes)
                    for name, (restype, argtypes) in list(_PROTOTYPES.items()) if name not in _NO_SESSION_FORM})

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None


def _candidates() -> List[str]:
    """The places tried after KIVO_LIBRARY, in order: beside the package, then the loader."""
    tried = []
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _NAMES:
        tried.extend(sorted(glob.glob(os.path.join(here, name + "*"))) or [os.path.join(here, name)])
    found = ctypes.util.find_library("kivolib")
    if found:
        tried.append(found)
    tried.extend(_NAMES)  # the loader's own search (LD_LIBRARY_PATH, ld.so.cache, ...)
    return tried


def load() -> ctypes.CDLL:
    """kivolib, loaded once per process; raises LibraryNotFound listing what was tried."""
    global _lib
    with _lock:
        if _lib is not None:
            return _lib
        tried = []
        env = os.environ.get("KIVO_LIBRARY")
        order = ([env] if env else []) + _candidates()
        for path in order:
            try:
                lib = ctypes.CDLL(path)
            except OSError as e:
                tried.append("%s (%s)" % (path, e))
                continue
            missing = [n for n in _PROTOTYPES if not hasattr(lib, n)]
            if missing:
                tried.append("%s (lacks %s)" % (path, ", ".join(missing)))
                continue
            for name, (restype, argtypes) in _PROTOTYPES.items():
                fn = getattr(lib, name)
                fn.restype = restype
                fn.argtypes = argtypes
            _lib = lib
            return lib
        raise LibraryNotFound(
            "kivolib was not found. Tried, in order:\n  " + "\n  ".join(tried) +
            "\nSet KIVO_LIBRARY to the path of libkivolib (for example "
            "KIVO_LIBRARY=build/default/lib/libkivolib.so after the README's build).")
