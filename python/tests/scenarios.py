"""Scenarios that need a process of their own (one instrument per process, a fresh library
load, or a call that may bring the process down). Run by test_process.py:
    scenarios.py NAME
Prints what happened; exits 0 when the scenario behaved, 1 when not.
"""
import os
import signal
import sys
import threading
import time

import kivo


def library_missing():
    try:
        kivo.connect()
    except kivo.LibraryNotFound as e:
        print(e)
        return 0 if "/nonexistent/libkivolib.so" in str(e) and "Tried, in order" in str(e) else 1
    print("found elsewhere")
    return 0


def close_and_reconnect():
    inst = kivo.connect()
    assert inst.addr == "127.0.0.1", inst.addr  # from KIVOMEX_ADDR
    inst.close()
    inst.close()
    try:
        inst.time()
        return 1
    except kivo.NotConnected as e:
        assert e.code == kivo.KV_ERR_NOT_OPEN
    with kivo.connect(addr="127.0.0.1") as again:
        assert again.time() > 0
    assert again.closed
    print("closed and reconnected")
    return 0


def tcp():
    with kivo.connect(tcp=True) as inst:
        link = inst.link()
        assert link["link"] == "tcp" and link["connected"], link
        t = inst.trial()
        assert t["status"] in ("stopped", "recording", "paused"), t
        x, t0 = inst.cont([1, 2], 10)
        assert x.shape == (2, 300), x.shape
    print("tcp link", link["link"], "trial", t["status"])
    return 0


def close_during_wait():
    inst = kivo.connect()
    outcome = {}

    def wait():
        started = time.monotonic()
        try:
            inst.impedance([1, 2])
            outcome["result"] = "returned"
        except kivo.KivoError as e:
            outcome["result"] = "%s %d" % (type(e).__name__, e.code)
        outcome["seconds"] = time.monotonic() - started

    t = threading.Thread(target=wait, daemon=True)
    t.start()
    time.sleep(0.5)
    inst.close()
    t.join(5)
    print(outcome if outcome else "the waiting call did not end within 5 s of the close", flush=True)
    # A call still waiting must not hold the interpreter's exit.
    os._exit(0 if outcome.get("result") == "KivoError 7" and outcome["seconds"] < 3 else 1)


def exit_with_stim_on(sim_pid=None):
    """Ends without close() while this connection owns the switched-on enable; with the
    simulator's process id, stops the simulator first (the switch-off at exit then finds no
    answer)."""
    inst = kivo.connect()
    inst.stim_enable(True)
    if sim_pid is not None:
        os.kill(int(sim_pid), signal.SIGSTOP)
    print("leaving with the enable on", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit({"library-missing": library_missing, "close-and-reconnect": close_and_reconnect, "tcp": tcp,
              "close-during-wait": close_during_wait,
              "exit-with-stim-on": exit_with_stim_on}[sys.argv[1]](*sys.argv[2:]))
