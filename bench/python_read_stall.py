#!/usr/bin/python3
"""Large reads from Python against the receiving: 512 electrodes x 1 s of the raw stream read
back to back through kivo while the simulator streams 16 front ends at the real rate: float64
results (new arrays, the default) and float32 `out=` reads in turn. Prints the slowest read and
what the link lost meanwhile: datagrams the kernel dropped, sequence gaps, missing samples
(all 0 when no read holds the network thread up; the C form, bench/read_stall_bench.cpp, also
prints the longest time the network thread waited for the cache lock). Runs only inside a
private network namespace:

  tests/netns-run /usr/bin/python3 bench/python_read_stall.py --sim build/default/sim/kivosim \\
      --library build/default/lib/libkivolib.so [--rounds 8]
"""
import argparse
import os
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
    parser.add_argument("--rounds", type=int, default=8, help="reads of each form (default 8)")
    args = parser.parse_args()
    if not in_private_namespace():
        print("python_read_stall: run it inside a private network namespace (tests/netns-run)", file=sys.stderr)
        return 2
    os.environ["KIVO_LIBRARY"] = os.path.abspath(args.library)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import numpy as np

    import kivo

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
            print("python_read_stall: the simulator did not answer", file=sys.stderr)
            return 1
        with inst:
            electrodes = list(range(1, 513))
            start = inst.time()
            while inst.time() < start + 30000 + 3000:
                time.sleep(0.05)  # the rings hold the whole window
            buf = np.empty((512, 30000), dtype=np.float32)
            before = inst.link()
            slowest = {"float64": 0.0, "out=float32": 0.0}
            for _ in range(args.rounds):
                t = time.monotonic()
                x, _ = inst.cont(electrodes, 1000)
                slowest["float64"] = max(slowest["float64"], time.monotonic() - t)
                del x
                t = time.monotonic()
                inst.cont(electrodes, 1000, out=buf)
                slowest["out=float32"] = max(slowest["out=float32"], time.monotonic() - t)
            after = inst.link()

            def delta(k):
                return int(after[k] - before[k])
            load = os.getloadavg()[0]
            print(f"reads {2 * args.rounds} (512 x 1 s each), slowest float64 {slowest['float64'] * 1e3:.0f} ms, "
                  f"slowest out=float32 {slowest['out=float32'] * 1e3:.0f} ms; kernel drops {delta('kernelDrops')}, "
                  f"gaps {delta('gaps')}, missing {delta('missing')}; load {load:.2f}")
    finally:
        sim.kill()
        sim.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
