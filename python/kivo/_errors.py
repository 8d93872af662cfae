"""Exceptions of the kivo package: every failure of the instrument or of kivolib."""
from __future__ import annotations

# kivolib's failure codes (kivolib.h).
KV_OK = 0
KV_ERR_NOT_OPEN = 1
KV_ERR_ARGUMENT = 2
KV_ERR_NOT_FOUND = 3
KV_ERR_TIMEOUT = 4
KV_ERR_REFUSED = 5
KV_ERR_LINK_LOST = 6
KV_ERR_CLOSED = 7
KV_ERR_INTERNAL = 8
KV_ERR_STALE = 9
KV_ERR_INTERRUPTED = 10
KV_ERR_STIM_NOT_OFF = 11


class KivoError(Exception):
    """A failure reported by kivolib or the instrument.

    Attributes:
        code: kivolib's failure code (``kivo.KV_ERR_*``; 7, ``KV_ERR_CLOSED``, when the
            instrument was closed during the call).
        text: kivolib's text for it (may be empty).
    """

    def __init__(self, code: int, text: str) -> None:
        super().__init__(code, text)
        self.code = int(code)
        self.text = str(text)

    def __str__(self) -> str:
        return self.text if self.text else "kivolib failure code %d" % self.code


class NotConnected(KivoError):
    """No open instrument (never opened, closed, or its configuration incomplete)."""


class Timeout(KivoError):
    """The instrument or an operator did not answer in time."""


class LinkLost(KivoError):
    """The link to the instrument or the packet server is gone."""


class NotFound(KivoError):
    """An electrode, stream, property, module or operator the instrument does not have."""


class Refused(KivoError):
    """The instrument or an operator said no."""


class Stale(KivoError):
    """No packet from the instrument for longer than the stale limit (connect(stale_ms=...),
    Instrument.set_stale_ms): the data are not live. Calls succeed again once packets flow."""


class Interrupted(KivoError):
    """A wait that the host interrupted. kivolib reports it only when a host asks it to (the
    MATLAB plug-in on Ctrl-C); plain Python programs do not see it."""


class InvalidArgument(KivoError, ValueError):
    """kivolib refused an argument (KV_ERR_ARGUMENT): a stimulation string that is not valid or
    would stimulate nothing, a filter selection the type does not have, ... Also a ValueError,
    as Python's own argument checks raise; existing ``except KivoError`` clauses still catch it.
    (connect() while an instrument is open raises plain KivoError with KV_ERR_ARGUMENT: that is
    the state of the process, not a bad value.)"""


class StimulationNotOff(KivoError):
    """A switch-off of stimulation could not be confirmed (KV_ERR_STIM_NOT_OFF): the instrument
    did not echo its global stimulation enable as 0 within 2000 ms of repeated writes, so
    stimulation may still be on. Raised by stim_enable(False) and by a stimulation call that
    waited for a switch-off under way which failed (nothing was sent then)."""


class StimulationNotOffWarning(UserWarning):
    """close() (also the one at the interpreter's exit) could not confirm that stimulation is
    off. The connection is closed all the same, so this is a warning: there is nothing left
    for the program to retry on, but the experimenter must know and check the instrument."""


class EventsDroppedWarning(UserWarning):
    """spikes() or digin() got fewer records than events arrived: more came since the previous
    read than one read hands out (1024 per buffer), and kivolib kept the newest and dropped
    the older ones. The records read are returned all the same (those events are already
    taken out of the buffer, a second read cannot bring them back); the result's ``dropped``
    attribute holds the count. Read more often to lose none."""


class LibraryNotFound(OSError):
    """kivolib could not be loaded; the message lists every place tried."""


_BY_CODE = {
    KV_ERR_NOT_OPEN: NotConnected,
    KV_ERR_ARGUMENT: InvalidArgument,
    KV_ERR_TIMEOUT: Timeout,
    KV_ERR_LINK_LOST: LinkLost,
    KV_ERR_NOT_FOUND: NotFound,
    KV_ERR_REFUSED: Refused,
    KV_ERR_STALE: Stale,
    KV_ERR_INTERRUPTED: Interrupted,
    KV_ERR_STIM_NOT_OFF: StimulationNotOff,
}


def error_for(code: int, text: str) -> KivoError:
    """The exception for a kivolib failure code (KivoError itself for the others)."""
    return _BY_CODE.get(code, KivoError)(code, text)
