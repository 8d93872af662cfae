"""The simulator as the fixture: each test file runs in a private network namespace of its
own (tests/netns-run, through python/tests/run-pytest), starts kivosim there and connects
with the defaults, exactly as on the lab network.

Environment: KIVOSIM (path of kivosim), KIVO_LIBRARY (path of libkivolib), and kivo on
PYTHONPATH.
"""
import os
import subprocess
import sys
import time

import pytest

import kivo

# Front ends 0 and 1 (electrodes 1..64), a slow clock (a loaded machine keeps up, the
# formulas hold all the same), an operator on the UDP configuration port.
SIM_OPTIONS = ["--front-ends", "2", "--time-scale", "0.2", "--udp-operator", "130", "--operator-delay", "100",
               "--impedance-delay", "300"]
HERE = os.path.dirname(os.path.abspath(__file__))


def in_private_namespace():
    """Loopback alone: the namespace tests/netns-run makes, never the machine's own network."""
    with open("/proc/net/dev") as dev:
        names = [line.split(":")[0].strip() for line in dev.readlines()[2:] if ":" in line]
    return names == ["lo"]


def start_sim(options):
    # The simulator sends to the lab addresses: only inside a private network namespace.
    if not in_private_namespace():
        pytest.skip("needs a private network namespace: run it under tests/netns-run")
    path = os.environ.get("KIVOSIM")
    if not path:
        pytest.fail("KIVOSIM must name the kivosim program")
    proc = subprocess.Popen([path] + options, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    return proc


def stop_sim(proc):
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def connect_retrying(**kwargs):
    last = None
    for _ in range(5):
        try:
            return kivo.connect(**kwargs)
        except kivo.NotConnected as e:
            last = e
            time.sleep(0.2)
    raise last


@pytest.fixture(scope="module")
def inst():
    """An open instrument on a simulator of SIM_OPTIONS, for the tests of one file."""
    proc = start_sim(SIM_OPTIONS)
    try:
        instrument = connect_retrying()
        try:
            # The sample rings fill from the connection on: give them 200 ms of samples.
            start = instrument.time()
            eventually(lambda: instrument.time() > start + 6000)
            yield instrument
        finally:
            instrument.close()
    finally:
        stop_sim(proc)


def run_scenario(name, *args, timeout=60):
    """Runs python/tests/scenarios.py NAME in a process of its own (one instrument per
    process; a crash there fails the one test). Returns (exit status, output)."""
    proc = subprocess.run([sys.executable, os.path.join(HERE, "scenarios.py"), name] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, text=True)
    return proc.returncode, proc.stdout


def eventually(cond, seconds=5.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return cond()
