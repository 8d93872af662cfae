"""The instrument: kivo.connect() and the Instrument it returns."""
from __future__ import annotations

import atexit
import ctypes
import math
import numbers
import os
import re
import sys
import threading
import warnings
from collections.abc import Mapping
from ctypes import byref, c_float, c_int, c_uint, c_uint32
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import _lib
from ._errors import (KV_ERR_ARGUMENT, KV_ERR_INTERNAL, KV_ERR_NOT_FOUND, KV_ERR_NOT_OPEN, KV_ERR_STIM_NOT_OFF,
                      KV_ERR_TIMEOUT, KV_OK, EventsDroppedWarning, KivoError, NotConnected, StimulationNotOffWarning,
                      error_for)

ElectrodeList = Union[int, Sequence[int], np.ndarray]

# The newest five seconds of the 30 kHz clock are what a sample ring keeps.
_RING_TICKS = 150000
# Largest 1-based electrode number an instrument has (analog inputs are 10241..10256).
_MAX_ELECTRODE = 0xFFFFFFFF
# Records moved out per call; the cache keeps at most this many events per buffer.
_MAX_EVENTS = 1024
_NAME_BYTES = 128
# Results of `cont` the program has let go of, kept to be filled again: a new array's pages
# come from the kernel, which zeroes each on its first touch, as costly as the read itself.
# Arrays of these sizes only (a second of 512 raw channels is 123 MB), at most _KEPT_RESULTS.
_KEPT_MIN_BYTES = 1 << 20
_KEPT_MAX_BYTES = 128 << 20
_KEPT_RESULTS = 2

_open_lock = threading.Lock()
# The instrument on kivolib's default connection (the first one connected), and every open one.
_current: Optional["Instrument"] = None
_open: List["Instrument"] = []


def _raise_last(default_code: int, default_text: str, text: Optional[str] = None) -> None:
    """Raises the calling thread's last kivolib failure (read at once, before any other call).
    Without a code from kivolib, default_code and default_text; `text` replaces kivolib's
    text where it would name 0-based electrode ids."""
    lib = _lib.load()
    code = lib.kv_last_error()
    raw = lib.kv_last_error_text()
    own = raw.decode("utf-8", "replace") if raw else ""
    # The library's frame records a failure that named no reason as KV_ERR_INTERNAL with the
    # text "<function> failed"; what this call knows about it is then the better answer.
    if code == KV_OK or (code == KV_ERR_INTERNAL and own.endswith(" failed")):
        code, own = default_code, default_text
    if text is not None and code == default_code:
        own = text
    raise error_for(code, own or default_text)


# kivolib's refusal of electrodes that share one enable names front ends and electrode ids
# from 0 ("front end 0: electrode ids [0, 2, ...] ask for ..."): shown from 1, as kivo numbers them.
_ZERO_BASED_NUMBERS = re.compile(r"\[[0-9, .]*\]|front end \d+")


def _one_based(text: str) -> str:
    shift = lambda m: re.sub(r"\d+", lambda d: str(int(d.group()) + 1), m.group())
    return _ZERO_BASED_NUMBERS.sub(shift, text).replace("electrode ids", "electrodes")


def _text(value: Any, what: str) -> bytes:
    if not isinstance(value, str):
        raise TypeError("%s must be a str, not %s" % (what, type(value).__name__))
    if "\0" in value:
        raise ValueError("%s must not contain NUL characters" % what)
    return value.encode("utf-8")


def _ids(electrodes: ElectrodeList) -> np.ndarray:
    """1-based electrode numbers (an int, any sequence or numpy array) as 0-based uint32 ids."""
    if isinstance(electrodes, (str, bytes)):
        raise TypeError("electrodes must be numbers, not text")
    arr = np.asarray(electrodes)
    if arr.dtype == object or not (np.issubdtype(arr.dtype, np.integer) or np.issubdtype(arr.dtype, np.floating)
                                   or arr.dtype == np.bool_):
        raise TypeError("electrodes must be integers (1-based electrode numbers)")
    if arr.dtype == np.bool_:
        raise TypeError("electrodes must be integers, not booleans")
    if arr.ndim > 1 and sum(1 for d in arr.shape if d != 1) > 1:
        # A probe map of rows and columns is never a list of electrodes: which order would
        # it mean? The caller flattens it, saying how.
        raise ValueError("electrodes must be a 1-D list, not an array of shape %s" % (arr.shape,))
    arr = arr.reshape(-1)
    if np.issubdtype(arr.dtype, np.floating):
        if not np.all(np.isfinite(arr)) or np.any(arr != np.floor(arr)):
            raise ValueError("electrode numbers must be whole numbers")
    if arr.size and (arr.min() < 1 or arr.max() > _MAX_ELECTRODE):
        raise ValueError("electrode numbers start at 1 (got %s)" % (arr.min() if arr.min() < 1 else arr.max()))
    return np.ascontiguousarray(arr.astype(np.int64) - 1, dtype=np.uint32)


def _number(value: Any, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("%s must be a number" % what)
    v = float(value)
    if not math.isfinite(v) or v < 0:
        raise ValueError("%s must be a finite number not below 0 (got %r)" % (what, value))
    return v


def _stale_ms(value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError("stale_ms must be an int (milliseconds)")
    if not 0 <= int(value) < 2**31:
        raise ValueError("stale_ms must be milliseconds from 0 to 2**31 - 1 (got %r)" % (value,))
    return int(value)


def _int32(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError("%s must be an int" % what)
    if not -2**31 <= int(value) < 2**31:
        raise ValueError("%s must fit 32 bits" % what)
    return int(value)


def _flag(value: Any, what: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError("%s must be a bool" % what)
    return bool(value)


# Results 1 to 3 of kv_stim_train, kv_stim_string and kv_stim_trains_by_id, for a library that
# named no reason (-1: kivolib names its own, KV_ERR_STIM_NOT_OFF among them).
_STIM_FAILURES = {1: (KV_ERR_NOT_FOUND, "stim string included invalid electrode(s)"),
                  2: (KV_ERR_ARGUMENT, "invalid stim command"),
                  3: (KV_ERR_TIMEOUT, "global stimulation enable not confirmed")}


def _raise_stim(result: int) -> None:
    _raise_last(*_STIM_FAILURES.get(result, (KV_ERR_INTERNAL, "stim commands overrun max buffer length")))


# kv_stim_trains_by_id takes ids 0 to 511.
_STIM_ELECTRODES = 512
# Values a train may leave out (the stimulation string's own defaults).
_TRAIN_DEFAULTS = {"train_delay_ms": 0.0, "fast_settle_ms": 0.0, "polarity": 1}
_TRAIN_KEYS = tuple(name for name, _ in _lib.StimTrainParams._fields_)


def _train_params(train: Any, electrode: int, out: "_lib.StimTrainParams") -> None:
    """Fills kv_stim_train_params from a dict (or namedtuple) of its field names."""
    if hasattr(train, "_asdict"):
        train = train._asdict()
    if not isinstance(train, Mapping):
        raise TypeError("the train of electrode %d must be a dict of %s" % (electrode, ", ".join(_TRAIN_KEYS)))
    unknown = sorted(str(k) for k in train if k not in _TRAIN_KEYS)
    if unknown:
        raise ValueError("the train of electrode %d has unknown key(s) %s (the keys: %s)"
                         % (electrode, ", ".join(unknown), ", ".join(_TRAIN_KEYS)))
    for name in _TRAIN_KEYS:
        if name not in train and name not in _TRAIN_DEFAULTS:
            raise ValueError("the train of electrode %d has no %s" % (electrode, name))
        value = train.get(name, _TRAIN_DEFAULTS.get(name))
        what = "%s of electrode %d" % (name, electrode)
        if name == "polarity":
            if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value not in (0, 1):
                raise ValueError("%s must be 1 (cathodic phase first) or 0 (got %r)" % (what, value))
            out.polarity = int(value)
            continue
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError("%s must be a number" % what)
        if not math.isfinite(float(value)):
            raise ValueError("%s must be finite (got %r)" % (what, value))
        setattr(out, name, float(value))


class _SpikeFields(NamedTuple):
    counts: np.ndarray
    times: List[np.ndarray]
    waveforms: List[np.ndarray]
    units: List[np.ndarray]


class Spikes(_SpikeFields):
    """Waveform segments of each electrode, as read by Instrument.spikes.

    counts:    int64 (n,)  segments returned per electrode
    times:     list of n int64 (m,) arrays, instrument ticks (30 kHz)
    waveforms: list of n int16 (m, 52) arrays, instrument counts, one row per segment
    units:     list of n int64 (m,) arrays, the unit the instrument gave each segment

    It unpacks as those four. The attribute ``dropped`` (int64 (n,)) counts, per electrode,
    the segments that arrived but were not returned because more than a read hands out
    (1024) came since the previous one: the newest are returned, the older dropped.
    """

    dropped: Optional[np.ndarray] = None  # None only on copies made by _replace / _make

    def __new__(cls, counts, times, waveforms, units, dropped=None):
        self = super().__new__(cls, counts, times, waveforms, units)
        self.dropped = (np.zeros(len(counts), dtype=np.int64) if dropped is None
                        else np.asarray(dropped, dtype=np.int64))
        return self


class DigitalEvents(np.ndarray):
    """What Instrument.digin returns: a structured array of DIGIN_DTYPE records, with the
    attribute ``dropped``: events that arrived but were not returned because more than a
    read hands out (1024) came since the previous one (the newest are returned). Slices and
    views carry the same count."""

    dropped: int = 0

    def __array_finalize__(self, obj):
        self.dropped = getattr(obj, "dropped", 0)


def _written(got: int, room: int) -> Tuple[int, int]:
    """kivolib answers the events that arrived, which can exceed the records it had room for:
    (records written, events dropped)."""
    written = min(got, room)
    return written, got - written


DIGIN_DTYPE = np.dtype([("time", np.uint32), ("reason", np.uint16), ("sma1", np.uint16), ("sma2", np.uint16),
                        ("sma3", np.uint16), ("sma4", np.uint16), ("parallel", np.uint16)])

_TRIAL_STATUSES = ("recording", "stopped", "paused")


class Instrument:
    """An open connection to the Tavu instrument (or the simulator), from kivo.connect().

    Electrode numbers are 1-based, as in MATLAB ('elec'); times are ticks of the
    instrument's 30 kHz clock. Methods may be called from several threads at once; close()
    from another thread ends a call that waits with a KivoError of code KV_ERR_CLOSED.
    Use it as a context manager to close it on leaving the block.
    """

    def __init__(self, lib: ctypes.CDLL, addr: Optional[str], tcp: bool, session: Optional[int] = None) -> None:
        self._lib = lib
        # kivolib's handle of this instrument's session; None: kivolib's default connection.
        self._session = session
        self._closed = False
        self._kept: List[np.ndarray] = []
        self._kept_lock = threading.Lock()
        self.addr = addr
        self.tcp = tcp

    # ---- life

    def __enter__(self) -> "Instrument":
        return self

    def __exit__(self, *exc: Any) -> None:
        self._close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return "<kivo.Instrument %s %s %s>" % ("tcp" if self.tcp else "udp", self.addr or "(lab default)", state)

    @property
    def closed(self) -> bool:
        """True once close() ran."""
        return self._closed

    def close(self) -> None:
        """Closes the connection (stops and joins the network thread). Calling it again does
        nothing. A call waiting in another thread ends with KivoError (KV_ERR_CLOSED).

        When this connection switched the global stimulation enable on (stim(), stim_enable(True))
        or a switch-off failed earlier, the close switches it off, confirmed by the instrument's
        echo and repeated for up to 2000 ms. A switch-off that could not be confirmed is
        reported as a StimulationNotOffWarning with kivolib's text, not as an exception: the
        connection is closed all the same, so there is nothing left to retry through it, and a
        close in a `with` block or a `finally` must not hide the exception that brought the
        program there. Turn it into an error with warnings.simplefilter("error",
        kivo.StimulationNotOffWarning) where a script must stop on it.

        A connect() on another thread waits for the close to end before it opens.
        """
        self._close()

    def _close(self) -> None:
        global _current
        with _open_lock:
            if self._closed:
                return
            self._closed = True
            if _current is self:
                _current = None
            if self in _open:
                _open.remove(self)
            with self._kept_lock:
                self._kept.clear()
            # Under the open lock: a connect() on another thread then finds the close done,
            # never kivolib in the middle of it.
            lib = self._lib
            closed = lib.kv_close() if self._session is None else lib.kv_session_close(self._session)
            not_off = closed != 0 and lib.kv_last_error() == KV_ERR_STIM_NOT_OFF
            raw = lib.kv_last_error_text() if not_off else None
        if not_off:
            text = raw.decode("utf-8", "replace") if raw else "stimulation may still be on"
            # Frames: _close, close or __exit__, then the caller's.
            warnings.warn(StimulationNotOffWarning("closing the instrument (%s %s): %s" % (
                "tcp" if self.tcp else "udp", self.addr or "lab default", text)), stacklevel=3)

    def _check(self) -> ctypes.CDLL:
        if self._closed:
            raise NotConnected(KV_ERR_NOT_OPEN, "the instrument is closed")
        return self._lib

    def _kv(self, name: str) -> Any:
        """kivolib's function `name` acting on this instrument: on the default connection as
        it is, on a session its kvs_ form with the session bound."""
        if self._session is None:
            return getattr(self._lib, name)
        fn = getattr(self._lib, "kvs_" + name[3:])
        session = self._session
        return lambda *args: fn(session, *args)

    def _checked(self, name: str) -> Any:
        self._check()
        return self._kv(name)

    # ---- data

    def time(self) -> int:
        """The instrument time: ticks of its 30 kHz clock (an unsigned 32-bit count).
        Raises Stale past the stale limit and LinkLost when the TCP link is gone."""
        lib = self._check()
        t = int(self._kv("kv_time")())
        # kivolib answers a failure with 0, which is also a time the clock passes through.
        if t == 0 and lib.kv_last_error() != KV_OK:
            _raise_last(KV_ERR_INTERNAL, "the instrument time could not be read")
        return t

    def set_stale_ms(self, ms: int) -> None:
        """Sets the stale limit in milliseconds (0 turns it off, the default of a new
        connection): while the newest packet from the instrument is older than that, time(),
        cont(), spikes() and digin() raise Stale instead of answering from old data. Over UDP
        silence is the only sign that the instrument stopped; a paused instrument or
        simulator may legitimately be silent, so the limit is off unless asked for."""
        ms = _stale_ms(ms)
        if self._checked("kv_set_stale_ms")(ms) != 0:
            _raise_last(KV_ERR_NOT_OPEN, "the stale limit could not be set")

    def electrodes(self, pattern: Optional[str] = None) -> np.ndarray:
        """1-based numbers of the instrument's electrodes, as kivomex('elec', pattern).

        pattern: keep the electrodes of front ends whose label contains it; None, "" or
        "all" keeps every electrode (front ends in module order, then the analog inputs
        10241 onward). Returns an int64 array of shape (n,).
        """
        p = b"" if pattern is None else _text(pattern, "pattern")
        lib = self._check()
        ids = np.zeros(16 * 1024, dtype=np.uint32)
        n = self._kv("kv_list_elec")(ids.ctypes.data_as(ctypes.POINTER(c_uint)), ids.size, p)
        if n < 0:
            _raise_last(KV_ERR_INTERNAL, "the electrode list could not be read")
        return ids[:n].astype(np.int64) + 1

    def cont(self, electrodes: ElectrodeList, ms: float, stream: str = "raw", wanted: Optional[int] = None,
             adc: bool = False, out: Optional[np.ndarray] = None) -> Tuple[np.ndarray, int]:
        """Continuous samples of a window, as kivomex('cont', electrodes, ms, stream).

        Args:
            electrodes: 1-based electrode numbers (an int, a sequence or a numpy array).
            ms: length of the window in milliseconds; the number of samples is
                trunc(ms * 30 / period) with the stream's sample period in 30 kHz ticks
                ("raw": 1, 30 kHz; "lfp": 30, 1 kHz), at most 5 seconds' worth.
            stream: the stream's name ("raw", "lfp", "hi-res", "hifreq", "emg",
                "HW Status", "30ksps", ...; Instrument.signal(e) lists an electrode's).
            wanted: None for the newest samples; else an instrument time (ticks): the
                samples stored after it.
            adc: False for physical units (microvolts; millivolts for analog inputs),
                True for the ADC counts ('cont-adc').
            out: optional C-contiguous array of shape (len(electrodes), count) (count as
                computed from ms) to fill and return instead of a new one: float64 or
                float32, which kivolib fills directly (for loops that read the same window
                shape again and again).

        Returns:
            (x, t0): x is a float64 array of shape (len(electrodes), n), one row per
            electrode in the order given, oldest sample first (with out given: out's first
            n columns, of out's type); t0 is the instrument time (30 kHz ticks) of the first
            sample: sample k of a row was taken at t0 + period - 1 + k * period (raw:
            t0 + k). n is the count asked for unless the ring holds fewer samples. A sample that never arrived reads -32768
            counts: -32768 times the channel's float32 scale factor in physical units
            (exactly -8192.0 uV at 0.25 uV per count), -32768.0 with adc=True; never NaN.
            An empty electrode list gives a (0, 0) array and t0 0.

        Raises:
            NotFound: an electrode does not have the stream.
            Stale, LinkLost: no packet within the stale limit; the TCP link is gone.
            TypeError, ValueError: bad arguments (before anything is read).
        """
        ids = _ids(electrodes)
        duration = _number(ms, "ms")
        name = _text(stream, "stream")
        start = 0
        if wanted is not None:
            if isinstance(wanted, bool) or not isinstance(wanted, numbers.Integral):
                raise TypeError("wanted must be an int (instrument ticks) or None")
            if not 0 <= int(wanted) < 2**32:
                raise ValueError("wanted must be an instrument time, 0 to 2**32 - 1")
            start = int(wanted)
            if start >= 2**31:
                start -= 2**32  # the same 32 bits through kivolib's int
        if out is not None:
            if not isinstance(out, np.ndarray) or out.dtype not in (np.float64, np.float32) \
                    or not out.flags.c_contiguous or not out.flags.writeable or out.ndim != 2 \
                    or out.shape[0] != ids.size:
                raise ValueError("out must be a writeable C-contiguous float64 or float32 array of shape "
                                 "(len(electrodes), count)")
        lib = self._check()
        n = int(ids.size)
        if n == 0:
            return (out[:, :0] if out is not None else np.zeros((0, 0))), 0
        period = self._kv("kv_stream_period")(int(ids[0]), name)
        if period <= 0:
            _raise_last(KV_ERR_NOT_FOUND, "", "invalid stream type %r for electrode %d (Instrument.signal(e) lists "
                        "the streams)" % (stream, int(ids[0]) + 1))
        count = min(int(duration * 30.0 / period), _RING_TICKS // period)
        if out is not None and out.shape[1] != count:
            raise ValueError("out has %d columns; this window has %d samples" % (out.shape[1], count))
        # kivolib writes the array's own memory: float32 through kv_cont_stream, float64
        # through kv_cont_stream_double (the same values, widened as they are stored).
        window = out if out is not None else self._result(n, count)
        read = self._kv("kv_cont_stream" if window.dtype == np.float32 else "kv_cont_stream_double")
        t0 = c_uint(0)
        got = read(byref(t0), window.ctypes.data, count, ids.ctypes.data, n, start, name, 1 if adc else 0)
        if got < 0:
            _raise_last(KV_ERR_NOT_FOUND, "", "invalid stream type %r for one of the electrodes" % stream)
        m = min(got, count)
        if out is None:
            self._keep(window)
            if m < count:
                return np.ascontiguousarray(window[:, :m]), int(t0.value)  # a window cut short by time
        return window[:, :m], int(t0.value)

    def _result(self, n: int, count: int) -> np.ndarray:
        """A float64 (n, count) array for a result: a kept one nothing refers to any more (no
        array, view or buffer of the program's), else a new one."""
        if _KEPT_MIN_BYTES <= n * count * 8 <= _KEPT_MAX_BYTES and hasattr(sys, "getrefcount"):
            with self._kept_lock:
                kept = self._kept
                for i in range(len(kept)):
                    # Referred to by the list and the argument alone: free to fill again.
                    if kept[i].shape == (n, count) and sys.getrefcount(kept[i]) == 2:
                        return kept.pop(i)
        return np.empty((n, count), dtype=np.float64)

    def _keep(self, result: np.ndarray) -> None:
        if _KEPT_MIN_BYTES <= result.nbytes <= _KEPT_MAX_BYTES:
            with self._kept_lock:
                self._kept.append(result)
                del self._kept[:-_KEPT_RESULTS]

    def spikes(self, electrodes: ElectrodeList, stim: bool = False) -> Spikes:
        """Spike (or, with stim=True, stimulation) waveform segments since the previous read.

        Each segment is handed out once: reading empties the electrode's buffer (at most
        1024 segments are kept per electrode). Returns Spikes(counts, times, waveforms,
        units): counts int64 (n,); per electrode i, times[i] int64 (m,) in 30 kHz ticks,
        waveforms[i] int16 (m, 52) in instrument counts (52 samples at 30 kHz from the
        segment's time), units[i] int64 (m,). When more segments arrived than a read hands
        out, the newest are returned, result.dropped[i] counts the others and an
        EventsDroppedWarning says so (nothing is raised: the segments are already taken).
        """
        ids = _ids(electrodes)
        lib = self._check()
        fn = self._kv("kv_stim_data" if stim else "kv_spk_data")
        records = (_lib.SegmentRecord * _MAX_EVENTS)()
        counts, times, waves, units, dropped = [], [], [], [], []
        for e in ids:
            got = fn(records, None, _MAX_EVENTS, int(e))
            if got < 0:
                _raise_last(KV_ERR_NOT_FOUND, "", "electrode %d not found" % (int(e) + 1))
            got, lost = _written(got, _MAX_EVENTS)
            raw = np.frombuffer(records, dtype=np.uint8, count=120 * got).reshape(got, 120)
            counts.append(got)
            dropped.append(lost)
            times.append(raw[:, 4:8].copy().view("<u4").reshape(got).astype(np.int64))
            units.append(raw[:, 12:14].copy().view("<u2").reshape(got).astype(np.int64))
            waves.append(raw[:, 16:120].copy().view("<i2").reshape(got, 52).astype(np.int16))
        result = Spikes(np.asarray(counts, dtype=np.int64), times, waves, units, dropped)
        lost = [(int(e) + 1, n) for e, n in zip(ids, dropped) if n > 0]
        if lost:
            warnings.warn(EventsDroppedWarning(
                "%s: more arrived than one read hands out (%d); dropped the older %s" % (
                    "stimulation waveforms" if stim else "spikes", _MAX_EVENTS,
                    ", ".join("%d of electrode %d" % (n, e) for e, n in lost))), stacklevel=2)
        return result

    def digin(self) -> "DigitalEvents":
        """Digital input events since the previous read (each handed out once), as
        kivomex('digin'): a structured numpy array of shape (k,) with the fields time
        (uint32, 30 kHz ticks), reason (which inputs changed), sma1..sma4 and parallel
        (uint16). When more events arrived than a read hands out (1024), the newest are
        returned, the result's ``dropped`` attribute counts the others and an
        EventsDroppedWarning says so (nothing is raised: the events are already taken)."""
        lib = self._check()
        records = (_lib.DigitalEventRecord * _MAX_EVENTS)()
        got = self._kv("kv_digin")(records, None, _MAX_EVENTS)
        if got < 0:
            _raise_last(KV_ERR_INTERNAL, "the digital events could not be read")
        got, lost = _written(got, _MAX_EVENTS)
        raw = np.frombuffer(records, dtype=np.uint8, count=28 * got).reshape(got, 28)
        out = np.zeros(got, dtype=DIGIN_DTYPE).view(DigitalEvents)
        out.dropped = lost
        out["time"] = raw[:, 4:8].copy().view("<u4").reshape(got)
        out["reason"] = raw[:, 12]
        out["parallel"] = raw[:, 14:16].copy().view("<u2").reshape(got)
        for k in range(4):
            out["sma%d" % (k + 1)] = raw[:, 16 + 2 * k:18 + 2 * k].copy().view("<u2").reshape(got)
        if lost:
            warnings.warn(EventsDroppedWarning(
                "digital input events: more arrived than one read hands out (%d); dropped the older %d" % (
                    _MAX_EVENTS, lost)), stacklevel=2)
        return out

    # ---- configuration

    def signal(self, electrodes: ElectrodeList, stream: Optional[str] = None,
               on: Union[None, bool, Sequence[bool], np.ndarray] = None, confirm: bool = True) -> Any:
        """Streams and their enables, as kivomex('signal', ...).

        signal(e): the names of the streams electrode e's front end offers (list of str);
            for a sequence of electrodes a list of such lists.
        signal(e, stream): the stream's enable of each electrode, int32 array (n,)
            (1 on, 0 off).
        signal(e, stream, on): writes the enables (one value for all, or one per
            electrode) and returns once the instrument's echo confirmed each (up to 32
            writes await their echo at once), as the MATLAB command does: Timeout when an
            echo did not come within a second or carried another value (nothing more is
            sent then). confirm=False queues the writes and returns at once; the echo
            updates what signal(e, stream) reads moments later.
        Raises NotFound for an electrode without the stream, and InvalidArgument (a
        ValueError) when electrodes that share one enable are asked for different values
        (a stream enabled per front end, such as raw or lfp, has one enable for all the
        front end's electrodes): both before anything is sent. Each enable is written once.
        """
        scalar = isinstance(electrodes, numbers.Integral)
        ids = _ids(electrodes)
        name = None if stream is None else _text(stream, "stream")
        values = None
        if on is not None:
            if name is None:
                raise ValueError("on needs a stream")
            values = np.asarray(on).reshape(-1)
            if values.dtype == object or values.dtype.kind not in "biuf":
                raise TypeError("on must be booleans or numbers")
            if values.size == 1:
                values = np.repeat(values, ids.size)
            if values.size != ids.size:
                raise ValueError("size of electrodes and enables values must match")
        lib = self._check()
        if name is None:
            lists = []
            for e in ids:
                buf = ctypes.create_string_buffer(_NAME_BYTES * 32)
                got = self._kv("kv_get_fe_streams")(buf, 32, int(e))
                if got < 0:
                    _raise_last(KV_ERR_NOT_FOUND, "", "electrode %d not found" % (int(e) + 1))
                lists.append([buf.raw[_NAME_BYTES * k:_NAME_BYTES * (k + 1)].split(b"\0", 1)[0].decode()
                              for k in range(got)])
            return lists[0] if scalar else lists
        if values is None:
            out = np.zeros(ids.size, dtype=np.int32)
            for i, e in enumerate(ids):
                v = self._kv("kv_signal")(int(e), name)
                if v < 0:
                    _raise_last(KV_ERR_NOT_FOUND, "", "cannot find stream %s for electrode %d" % (stream, int(e) + 1))
                out[i] = v
            return out
        if confirm:
            for e in ids:
                if self._kv("kv_signal")(int(e), name) < 0:
                    _raise_last(KV_ERR_NOT_FOUND, "", "cannot find stream %s for electrode %d" % (stream, int(e) + 1))
            enables = np.ascontiguousarray([1 if v else 0 for v in values], dtype=np.intc)
            if self._kv("kv_signal_set_confirmed")(ids.ctypes.data, enables.ctypes.data, int(ids.size), name) != 0:
                if lib.kv_last_error() == KV_ERR_ARGUMENT:
                    raw = lib.kv_last_error_text()
                    raise error_for(KV_ERR_ARGUMENT, _one_based(raw.decode("utf-8", "replace") if raw else ""))
                _raise_last(KV_ERR_TIMEOUT, "the stream enables were not confirmed")
            return None
        for e, v in zip(ids, values):
            if self._kv("kv_signal_set")(int(e), name, 1 if v else 0) != 0:
                _raise_last(KV_ERR_NOT_FOUND, "", "cannot find stream %s for electrode %d" % (stream, int(e) + 1))
        return None

    def filter(self, electrode: int, type: Optional[str] = None, select: Optional[int] = None,
               confirm: bool = True) -> Any:
        """Filters of an electrode, as kivomex('filter', 'list'|'set', ...).

        filter(e): the names of the electrode's filter types (list of str).
        filter(e, type): (selection, labels): the current selection (1-based int) and the
            labels of the type's filters (list of str, selection k at index k - 1).
        filter(e, type, select): selects filter `select` (1-based) and returns once the
            instrument's echo confirmed it (Timeout otherwise); confirm=False: queued.
        """
        ids = _ids(electrode)
        if ids.size != 1:
            raise ValueError("filter takes one electrode")
        e = int(ids[0])
        name = None if type is None else _text(type, "type")
        if select is not None:
            if name is None:
                raise ValueError("select needs a filter type")
            if _int32(select, "select") < 1:
                raise ValueError("select counts from 1")
        lib = self._check()
        if name is None:
            buf = ctypes.create_string_buffer(_NAME_BYTES * 32)
            got = self._kv("kv_filter_list_names")(buf, 32, e)
            if got < 0:
                _raise_last(KV_ERR_NOT_FOUND, "", "electrode %d not found" % (e + 1))
            return [buf.raw[_NAME_BYTES * k:_NAME_BYTES * (k + 1)].split(b"\0", 1)[0].decode() for k in range(got)]
        if select is not None:
            write = self._kv("kv_filter_set_confirmed" if confirm else "kv_filter_set")
            if write(e, name, int(select) - 1) != 0:
                _raise_last(KV_ERR_NOT_FOUND, "invalid filter %r or selection %d" % (type, select))
            return None
        current = c_int(-1)
        count = self._kv("kv_filter_list_selection")(byref(current), e, name)
        if count < 0:
            _raise_last(KV_ERR_NOT_FOUND, "Invalid filter.")
        labels = []
        for k in range(count):
            p = self._kv("kv_filter_get_desc")(e, name, k)
            if not p:
                labels.append("")
                continue
            try:
                labels.append(_lib.FilterDescHead.from_address(p).label.decode("utf-8", "replace"))
            finally:
                self._lib.kv_free(p)
        return current.value + 1, labels

    # ---- stimulation

    def stim(self, text: str, arm: bool = True) -> None:
        """Sends the pulse trains of a stimulation string, the text of kivomex('stim', s):
        "Elect=1,2;TL=100,100;Freq=200,200;Dur=0.2,0.2;Amp=10,10;TD=0,0" (Elect 1-based,
        TL train length ms, Freq Hz, Dur phase width ms, Amp amplitude steps, TD delay ms;
        also CathDur, AnodDur, CathAmp, AnodAmp, FS, PL). Keys are case-sensitive, and each
        takes one value per electrode.

        arm=True (the default) does what MATLAB's 'stim' does (kv_stim_train): when the
        instrument's global stimulation enable is off, it is switched on first (confirmed by
        the instrument's echo), the trains are sent, and the longest train plus 100 ms later
        the train's electrodes are cleared and the enable switched off again (confirmed and
        repeated for up to 2000 ms). That default is MATLAB's behaviour and the safe one: a
        script ported from MATLAB, whose 'stim' switches the enable on and off by itself, would
        otherwise send its trains to an instrument whose enable is off and silently stimulate
        nothing; and the switch-off belongs to the library, which confirms it, instead of to a
        stim_enable(False) the script may never reach. An enable that is already on stays as
        the program left it (its owner switches it off). A re-disable that cannot be confirmed
        is written to standard error at once ("kivo: stimulation may still be on: ..."); a
        stimulation call that waited for it raises StimulationNotOff, and close() switches off
        once more (a StimulationNotOffWarning when that fails too).
        arm=False only sends the trains (kv_stim_string): the enable is the program's to
        switch with stim_enable(); with it off the instrument runs no train.

        Raises (nothing is sent then):
            NotFound: an electrode cannot stimulate.
            InvalidArgument (a ValueError and a KivoError, KV_ERR_ARGUMENT): the text is
                not valid or would stimulate nothing: no train, a key with more or fewer
                values than electrodes, no amplitude, an unknown key ("Invalid param: amp"),
                a train that cannot run ("invalid stim command"); the text says which.
            Timeout: (arm=True) the enable's write was not confirmed; it is switched off again.
            StimulationNotOff: a switch-off under way when the call came could not be
                confirmed: stimulation may still be on.
        """
        t = _text(text, "text")
        arm = _flag(arm, "arm")
        self._check()
        r = self._kv("kv_stim_train" if arm else "kv_stim_string")(t)
        if r != 0:
            _raise_stim(r)

    def stim_trains(self, electrodes: ElectrodeList, trains: Union[Mapping, Sequence[Mapping]],
                    arm: bool = True) -> None:
        """Sends biphasic pulse trains given as numbers rather than text (kv_stim_trains_by_id).

        electrodes: 1-based electrode numbers (1 to 512), as everywhere in kivo.
        trains: one dict per electrode, in the same order, or a single dict for all of them,
            with the keys (kv_stim_train_params):
              frequency_hz, train_length_ms, cathodic_duration_ms, anodic_duration_ms,
              cathodic_amplitude, anodic_amplitude   (required, amplitudes in steps)
              train_delay_ms (0), fast_settle_ms (0), polarity (1: cathodic phase first)
            A namedtuple with these fields serves as well.
        arm: as for stim(): True switches the global enable on and off again around the
            trains, False only sends them.

        Raises TypeError or ValueError for a missing, unknown or non-finite value (before
        anything is sent), and what stim() raises.
        """
        ids = _ids(electrodes)
        if isinstance(trains, Mapping) or hasattr(trains, "_asdict"):
            trains = [trains] * int(ids.size)
        elif isinstance(trains, (str, bytes)) or not isinstance(trains, Sequence):
            raise TypeError("trains must be a dict or a sequence of dicts (one per electrode)")
        if len(trains) != ids.size:
            raise ValueError("%d trains for %d electrodes: give one per electrode, or one for all"
                             % (len(trains), ids.size))
        if ids.size and int(ids.max()) >= _STIM_ELECTRODES:
            raise ValueError("electrode %d cannot stimulate: stimulation takes electrodes 1 to %d"
                             % (int(ids.max()) + 1, _STIM_ELECTRODES))
        arm = _flag(arm, "arm")
        params = (_lib.StimTrainParams * max(1, int(ids.size)))()
        for k, train in enumerate(trains):
            _train_params(train, int(ids[k]) + 1, params[k])
        self._check()
        r = self._kv("kv_stim_trains_by_id")(ids.ctypes.data_as(ctypes.POINTER(c_uint)), params, int(ids.size),
                                             1 if arm else 0)
        if r != 0:
            _raise_stim(r)

    def stim_enable(self, on: Optional[bool] = None, confirm: bool = True) -> Optional[bool]:
        """The instrument's global stimulation enable: stim_enable() reads it (bool);
        stim_enable(on) writes it and returns None once the instrument's echo confirmed it;
        confirm=False: queued.

        Switching it on makes this connection its owner: close() (also the one at the
        interpreter's exit) switches it off again. stim_enable(False) is the confirmed
        switch-off: the write of 0 is repeated every 100 ms until an echo the instrument sent
        after the first write shows 0, for at most 2000 ms, and a pending re-disable of
        stim() is cancelled. With confirm=False that switch-off runs in the background: a
        failure of it is written to standard error, raised as StimulationNotOff by a
        stimulation call that waited for it, and close() switches off once more.

        Raises Timeout when switching on was not confirmed, StimulationNotOff when switching
        off was not (stimulation may still be on), NotFound when the instrument has no
        global enable.
        """
        if on is not None and not isinstance(on, (bool, numbers.Real)):
            raise TypeError("on must be a bool")
        lib = self._check()
        if on is None:
            v = self._kv("kv_stim_enable")()
            if v < 0:
                _raise_last(KV_ERR_NOT_FOUND, "failed to retrieve global stim enable property")
            return bool(v)
        write = self._kv("kv_stim_enable_set_confirmed" if confirm else "kv_stim_enable_set")
        if write(1 if on else 0) != 0:
            _raise_last(KV_ERR_NOT_FOUND, "failed to retrieve global stim enable property")
        return None

    # ---- impedance, recording trials, link

    def impedance(self, electrodes: ElectrodeList) -> np.ndarray:
        """Measures the impedance of electrodes of one front end, as kivomex('impedance', e):
        a float64 array (n,) in ohms, in the order given; NaN where the measurement over-
        or underflowed. Blocks while the instrument measures (up to about two minutes)."""
        ids = _ids(electrodes)
        if ids.size == 0:
            raise ValueError("impedance needs at least one electrode")
        lib = self._check()
        values = np.zeros(ids.size, dtype=np.float32)
        if self._kv("kv_imp")(values.ctypes.data_as(ctypes.POINTER(c_float)), ids.ctypes.data_as(ctypes.POINTER(c_uint)),
                      int(ids.size)) != 0:
            _raise_last(KV_ERR_INTERNAL, "the impedance measurement failed (see standard error)")
        return values.astype(np.float64)

    def trial(self, status: Optional[str] = None, filebase: Optional[str] = None, stop_time: Optional[int] = None,
              auto_incr: Optional[bool] = None, incr_num: Optional[int] = None, operator: int = 0) -> Dict[str, Any]:
        """A Lorvel operator's recording trial, read and changed, as kivomex('trial', ...).

        status: "recording" starts a stopped recording, "stopped" stops a running or paused
        one, "paused" pauses a running one or resumes a paused one; None changes nothing.
        filebase: path and stem of the recording files; stop_time, incr_num: ints;
        auto_incr: automatic file numbering. operator: the operator's id (0: the first).
        Returns a dict: status (str: "stopped", "recording", "paused", or a requested
        state such as "start requested"), filebase (str), stop_time, auto_incr, incr_num
        (int), as the operator answered. Waits up to about 2 s per exchange.
        Raises NotFound (no such operator) or Timeout (the operator did not answer).
        """
        if status is not None:
            _text(status, "status")
            if status not in _TRIAL_STATUSES:
                raise ValueError('status must be "recording", "stopped", or "paused"')
        fb = None if filebase is None else _text(filebase, "filebase")
        ints = []
        for value, what in ((stop_time, "stop_time"), (auto_incr, "auto_incr"), (incr_num, "incr_num")):
            if value is None:
                ints.append(None)
            else:
                ints.append(byref(c_int(1 if (what == "auto_incr" and value) else
                                        0 if what == "auto_incr" else _int32(value, what))))
        if isinstance(operator, bool) or not isinstance(operator, numbers.Integral) or not 0 <= operator < 2**32:
            raise ValueError("operator must be an operator id (0 for the first)")
        lib = self._check()
        st = ctypes.create_string_buffer(64)
        base = ctypes.create_string_buffer(1024)
        stop, auto, incr = c_int(0), c_int(0), c_int(0)
        r = self._kv("kv_trial")(int(operator), None if status is None else status.encode(), fb, ints[0], ints[1], ints[2],
                         st, 64, base, 1024, byref(stop), byref(auto), byref(incr))
        if r != 0:
            _raise_last({1: KV_ERR_NOT_FOUND, 2: KV_ERR_TIMEOUT, -1: KV_ERR_NOT_OPEN}.get(r, KV_ERR_INTERNAL),
                        {1: "could not find operator", 2: "the operator did not answer with its trial descriptor",
                         3: "invalid status", 4: "the operator reported an invalid recording code",
                         -1: "kivolib not initialized"}.get(r, "trial failed"))
        return {"status": st.value.decode("utf-8", "replace"), "filebase": base.value.decode("utf-8", "replace"),
                "stop_time": stop.value, "auto_incr": auto.value, "incr_num": incr.value}

    def link(self) -> Dict[str, Any]:
        """Link health, the figures of kivomex('link'): a dict with link ("udp" or "tcp"),
        connected (bool), lastPacketMs (float, ms since the newest packet; -1 before the
        first), kernelDrops, gaps, missing, clockResets (int), configChanged (bool),
        failedSends (int), lastSendError (str, "" when none failed), failedReceives (int)
        and lastReceiveError (str)."""
        lib = self._check()
        info = _lib.LinkInfo()
        errors = _lib.LinkErrorInfo()
        if self._kv("kv_link_status")(byref(info)) != 0 or self._kv("kv_link_errors")(byref(errors)) != 0:
            _raise_last(KV_ERR_NOT_OPEN, "the link status could not be read")
        return {"link": "tcp" if info.tcp else "udp", "connected": bool(info.connected),
                "lastPacketMs": float(info.lastPacketMs), "kernelDrops": int(info.kernelDrops),
                "gaps": int(info.gaps), "missing": int(info.missing), "clockResets": int(info.clockResets),
                "configChanged": bool(info.configChanged), "failedSends": int(errors.failedSends),
                "lastSendError": errors.lastSendError.decode("utf-8", "replace"),
                "failedReceives": int(errors.failedReceives),
                "lastReceiveError": errors.lastReceiveError.decode("utf-8", "replace")}


def connect(addr: Optional[str] = None, tcp: bool = False, stale_ms: Optional[int] = None) -> Instrument:
    """Opens the instrument and returns an Instrument (also a context manager).

    addr: the instrument's address (UDP: where configuration packets go, e.g. "127.0.0.1"
        for the simulator on this machine) or the packet server's (tcp=True). None: the
        environment variable KIVOMEX_ADDR when set, else the lab default (UDP broadcast
        192.168.42.255; TCP 192.168.42.1, else 192.168.43.1).
    tcp: connect through the packet server and the Lorvel operators instead of UDP.
    stale_ms: the stale limit in milliseconds, as Instrument.set_stale_ms, set right after
        the open (None or 0: off).

    Runs the start-up handshake (about a second). Call it again for another instrument:
    each Instrument is its own connection (kivolib's default connection for the first one
    open, a kivolib session for each further one) and closes on its own. On one host, each
    instrument sends from and to an address of its own (two simulators: kivosim --bind
    127.0.0.1 --dest 127.0.0.1 and kivosim --bind 127.0.0.2 --dest 127.0.0.2, connected as
    "127.0.0.1" and "127.0.0.2").
    Raises NotConnected when the instrument does not answer with a complete configuration,
    and kivo.LibraryNotFound when kivolib cannot be loaded.
    """
    global _current
    if addr is not None:
        _text(addr, "addr")
    if not isinstance(tcp, (bool, int)):
        raise TypeError("tcp must be a bool")
    stale = 0 if stale_ms is None else _stale_ms(stale_ms)
    if addr is None:
        addr = os.environ.get("KIVOMEX_ADDR") or None
    lib = _lib.load()
    a = addr.encode() if addr else None
    with _open_lock:
        default = _current is None
        if default:
            r = lib.kv_open_tcp_addr(a) if tcp else lib.kv_open_addr(a)
            inst = Instrument(lib, addr, bool(tcp)) if r == 0 else None
        else:
            handle = ctypes.c_void_p()
            r = lib.kv_session_open(a, 1 if tcp else 0, byref(handle))
            inst = Instrument(lib, addr, bool(tcp), handle.value) if r == 0 else None
        if inst is None:
            _raise_last(KV_ERR_NOT_OPEN, "no instrument answered with a complete configuration (%s %s)"
                        % ("tcp" if tcp else "udp", addr or "lab default"))
        if stale and inst._kv("kv_set_stale_ms")(stale) != 0:
            code, raw = lib.kv_last_error(), lib.kv_last_error_text()
            if inst._session is None:
                lib.kv_close()
            else:
                lib.kv_session_close(inst._session)
            raise error_for(code or KV_ERR_NOT_OPEN, raw.decode("utf-8", "replace") if raw else
                            "the stale limit could not be set")
        if default:
            _current = inst
        _open.append(inst)
        return inst


@atexit.register
def _close_at_exit() -> None:
    # The network threads are stopped and joined before the interpreter goes away, and an
    # unconfirmed switch-off of stimulation is reported as close() reports it (a warning on
    # standard error). Python's exit handlers run before the C library's, so kivolib's own
    # close at exit (for C programs that end without kv_close) then finds nothing open.
    for inst in list(_open):
        inst.close()
