#!/usr/bin/python3
"""kivo's window read against its floor, on a full-rate instrument.

Measures inst.cont(1..512, 1000) (one second of raw samples of 512 electrodes: a float64
array of 512 x 30000, in microvolts) against the same kivolib call (kv_cont_stream, the
batched read kivo makes) into a preallocated float32 array, interleaved in one run against
kivosim --front-ends 16 at the real rate, and prints the medians and their ratio (goal: at
most 1.5; the copies and conversions of the Python layer must not dominate). Runs only inside
a private network namespace, with the lab addresses, and ends within --seconds:

  tests/netns-run bench/python_cont_bench.py --sim build/default/sim/kivosim \\
      --library build/default/lib/libkivolib.so [--rounds 15] [--seconds 60]
"""
import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import time


def in_private_namespace():
    with open("/proc/self/net/dev") as dev:
        names = [line.split(":")[0].strip() for line in dev.readlines()[2:] if ":" in line]
    return names == ["lo"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sim", required=True, help="path of kivosim")
    parser.add_argument("--library", required=True, help="path of libkivolib")
    parser.add_argument("--rounds", type=int, default=15, help="measured rounds of each (default 15)")
    parser.add_argument("--seconds", type=float, default=60, help="end the run after this long (default 60)")
    parser.add_argument("--electrodes", type=int, default=512)
    parser.add_argument("--ms", type=float, default=1000)
    args = parser.parse_args()
    if not in_private_namespace():
        print("python_cont_bench: run it inside a private network namespace (tests/netns-run)", file=sys.stderr)
        return 2
    os.environ["KIVO_LIBRARY"] = os.path.abspath(args.library)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import numpy as np

    import kivo
    from kivo import _lib

    deadline = time.monotonic() + args.seconds
    sim = subprocess.Popen([args.sim, "--front-ends", "16"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.3)
        inst = None
        for _ in range(10):
            try:
                inst = kivo.connect()
                break
            except kivo.NotConnected:
                time.sleep(0.3)
        if inst is None:
            print("python_cont_bench: the simulator did not answer", file=sys.stderr)
            return 1
        with inst:
            electrodes = list(range(1, args.electrodes + 1))
            start = inst.time()
            while inst.time() < start + int(args.ms * 30) + 3000 and time.monotonic() < deadline:
                time.sleep(0.05)  # the rings hold the whole window
            lib = _lib.load()
            count = int(args.ms * 30)
            ids = np.arange(args.electrodes, dtype=np.uint32)
            floor_out = np.empty((args.electrodes, count), dtype=np.float32)
            t0 = ctypes.c_uint(0)

            def floor():
                got = lib.kv_cont_stream(ctypes.byref(t0), floor_out.ctypes.data, count, ids.ctypes.data,
                                         args.electrodes, 0, b"raw", 0)
                assert got == count, got

            def kivo_call():
                x, _ = inst.cont(electrodes, args.ms)
                assert x.shape == (args.electrodes, count), x.shape

            reused = np.empty((args.electrodes, count))
            reused32 = np.empty((args.electrodes, count), dtype=np.float32)

            def kivo_out32():
                x, _ = inst.cont(electrodes, args.ms, out=reused32)
                assert x.shape == (args.electrodes, count), x.shape

            def kivo_out():
                x, _ = inst.cont(electrodes, args.ms, out=reused)
                assert x.shape == (args.electrodes, count), x.shape

            floor()
            kivo_call()
            kivo_out()
            kivo_out32()  # warm every path
            times = {"floor": [], "kivo": [], "out": [], "out32": []}
            done = 0
            while done < args.rounds and time.monotonic() < deadline:
                for name, fn in (("floor", floor), ("kivo", kivo_call), ("out", kivo_out), ("out32", kivo_out32)):
                    t = time.perf_counter()
                    fn()
                    times[name].append(time.perf_counter() - t)
                done += 1
            link = inst.link()
        if done == 0:
            print("python_cont_bench: no round finished within --seconds", file=sys.stderr)
            return 1
        f = statistics.median(times["floor"])
        k = statistics.median(times["kivo"])
        o = statistics.median(times["out"])
        print("inst.cont(1..%d, %g): %d rounds against kivosim --front-ends 16" % (args.electrodes, args.ms, done))
        print("  floor      kv_cont_stream into a preallocated float32 array   median %8.2f ms" % (f * 1e3))
        print("  new array  inst.cont -> a new float64 (%d, %d)          median %8.2f ms  ratio %.2f (goal <= 1.5)"
              % (args.electrodes, count, k * 1e3, k / f))
        o32 = statistics.median(times["out32"])
        print("  out=f64    inst.cont into a reused float64 array           median %8.2f ms  ratio %.2f"
              % (o * 1e3, o / f))
        print("  out=f32    inst.cont into a reused float32 array           median %8.2f ms  ratio %.2f"
              % (o32 * 1e3, o32 / f))
        print("  link during the run: kernelDrops %d, gaps %d, missing %d" % (link["kernelDrops"], link["gaps"],
                                                                           link["missing"]))
        return 0
    finally:
        sim.terminate()
        try:
            sim.wait(5)
        except subprocess.TimeoutExpired:
            sim.kill()


if __name__ == "__main__":
    sys.exit(main())
