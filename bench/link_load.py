#!/usr/bin/env python3
"""Load run of the receive path: kivostat builds side by side against one full-rate simulator.

For every kivostat binary given (for instance an earlier build and the current one) and each
scenario it measures, from one run: the CPU of the whole receiving process per million
channel-samples received, packets into the cache against nominal, sequence gaps, missing
samples and kernel drops; and whether the start-up handshake completes. Scenarios: the
machine as it is; one core kept busy by another process; both cores busy (handshakes, and a
shorter watch). Runs only inside a private network namespace, with the lab addresses:

  tests/netns-run bench/link_load.py [--isolate --nice -15] --sim build/default/sim/kivosim \\
      --kivostat old=/path/to/old/kivostat --kivostat new=build/default/tools/kivostat [--seconds 30]

Add --tcp to measure the TCP link through the simulator's packet server instead. --time-scale N
runs the simulator's clock N times faster (every stream at N times its rate: the multiple the
receiver holds with no loss), and --busy 0 (or 0,1) keeps to those scenarios.
"""
import argparse
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time


def in_private_namespace():
    with open("/proc/self/net/dev") as dev:
        names = [line.split(":")[0].strip() for line in dev.readlines()[2:] if ":" in line]
    return names == ["lo"]


CONTROL_PORT = 7311


def sim_stats():
    """The simulator's own counters: ticks it skipped because it was starved of CPU (gaps the
    receiver is not to blame for) and its send errors."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.sendto(b"stats", ("127.0.0.1", CONTROL_PORT))
        try:
            line = s.recv(4096).decode()
        except OSError:
            return {}
    found = dict((k, int(v)) for k, v in re.findall(r"(skipped ticks|skip stalls|send errors) (\d+)", line))
    return found


NICE = 0


def at_nice():
    os.nice(NICE)


def busy(n):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"], preexec_fn=at_nice) for _ in range(n)]


def stop(processes):
    for p in processes:
        p.kill()
        p.wait()


def run_kivostat(binary, seconds, tcp):
    args = [binary, "--json"] + (["--tcp"] if tcp else []) + (["--watch", str(seconds)] if seconds else [])
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t:
        start = time.monotonic()
        done = subprocess.run(["/usr/bin/time", "-o", t.name, "-f", "%U %S"] + args, preexec_fn=at_nice,
                              capture_output=True, text=True, timeout=seconds + 60)
        wall = time.monotonic() - start
        user, system = (float(v) for v in t.read().split()[-2:])
    try:
        report = json.loads(done.stdout)
    except ValueError:
        report = {}
    return report, user + system, wall, done.returncode


def figures(report, cpu, wall, seconds):
    streams = report.get("streams") or []
    continuous = [s for s in streams if s.get("nominal")]
    samples = sum(s["rate"] * s["channels"] for s in continuous) * seconds
    rate = sum(s["rate"] for s in continuous)
    nominal = sum(s["nominal"] for s in continuous)
    out = {
        "initialised": report.get("initialised", False),
        "process_cpu_s": round(cpu, 2),
        "wall_s": round(wall, 1),
        "mchannel_samples": round(samples / 1e6, 1),
        "cpu_ms_per_mchannel_samples": round(cpu * 1e3 / (samples / 1e6), 2) if samples else None,
        "continuous_rate_ratio": round(rate / nominal, 4) if nominal else None,
        "gaps": sum(s["gaps"] for s in streams),
        "missing": sum(s["missing"] for s in streams),
        "kernel_drops": report.get("kernel_drops"),
    }
    if "cpu_ms_per_million_channel_samples" in report:
        out["watch_window_cpu_ms_per_mchannel_samples"] = report["cpu_ms_per_million_channel_samples"]
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--kivostat", action="append", required=True, help="NAME=PATH")
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--handshakes", type=int, default=3)
    parser.add_argument("--tcp", action="store_true")
    parser.add_argument("--time-scale", type=float, default=1.0,
                        help="the simulator's clock against real time (every stream's rate multiplied)")
    parser.add_argument("--busy", default="0,1,2",
                        help="the scenarios to run: numbers of cores kept busy, comma-separated")
    parser.add_argument("--isolate", action="store_true",
                        help="run in a session of its own whose scheduling group gets the --nice priority")
    parser.add_argument("--nice", type=int, default=0,
                        help="niceness of everything the run starts (below 0 as root: isolates it from other work)")
    args = parser.parse_args()
    if not in_private_namespace():
        sys.exit("link_load.py: needs a private network namespace: run it under tests/netns-run")
    builds = [k.split("=", 1) for k in args.kivostat]
    # On a machine shared with other work, everything this run starts (simulator, receiver,
    # the processes that keep cores busy) runs at one raised priority, so that the scenarios
    # compete among themselves as on a machine of their own; the load average is reported.
    global NICE
    NICE = args.nice
    if args.isolate:
        # A session of its own is a scheduling group of its own (where the kernel groups tasks
        # by session); giving that group the same priority keeps other sessions' work from
        # starving the run. The group ends with the run.
        os.setsid()
        try:
            with open("/proc/self/autogroup", "w") as group:
                group.write(str(args.nice))
        except OSError:
            pass
    scenarios = sorted({int(b) for b in args.busy.split(",") if b.strip()} & {0, 1, 2})
    sim = subprocess.Popen([args.sim, "--front-ends", "16", "--control-port", str(CONTROL_PORT),
                            "--time-scale", repr(args.time_scale)] + (["--tcp"] if args.tcp else []),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           preexec_fn=at_nice)
    time.sleep(0.5)
    results = {"load_average_at_start": os.getloadavg(), "link": "tcp" if args.tcp else "udp", "nice": args.nice,
               "time_scale": args.time_scale}
    try:
        for busy_cores in scenarios:
            seconds = args.seconds if busy_cores < 2 else max(5, args.seconds / 3)
            for name, binary in builds:
                hogs = busy(busy_cores)
                try:
                    time.sleep(0.2)
                    load = os.getloadavg()[0]
                    before = sim_stats()
                    report, cpu, wall, _ = run_kivostat(binary, seconds, args.tcp)
                    after = sim_stats()
                    entry = figures(report, cpu, wall, seconds)
                    entry["load_average"] = load
                    for k in ("skipped ticks", "skip stalls", "send errors"):
                        if k in before and k in after:
                            entry["sim_" + k.replace(" ", "_")] = after[k] - before[k]
                    # Each time the simulator skips ahead, every continuous stream shows at most
                    # one gap; with no kernel drop, gaps beyond that would be the receiver's own.
                    if "sim_skip_stalls" in entry:
                        streams = len([s for s in report.get("streams") or [] if s.get("nominal")])
                        entry["gaps_beyond_sim_skips"] = max(0, entry["gaps"] - entry["sim_skip_stalls"] * streams)
                    if busy_cores == 2:
                        ok = 0
                        for _ in range(args.handshakes):
                            r, _, _, code = run_kivostat(binary, 0, args.tcp)
                            ok += 1 if r.get("initialised") and code == 0 else 0
                        entry["handshakes_completed"] = f"{ok}/{args.handshakes}"
                finally:
                    stop(hogs)
                key = f"{name}, {busy_cores} core(s) kept busy"
                results[key] = entry
                print(key, json.dumps(entry), flush=True)
        results["load_average_at_end"] = os.getloadavg()
    finally:
        sim.kill()
        sim.wait()
    print(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
