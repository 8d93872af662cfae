#!/usr/bin/python3
"""kivo demo: connects to the instrument (or the simulator), shows what it offers, reads 100 ms
of raw data of four electrodes and one second of spikes and digital events, and draws them
into a PNG file whose path it prints (the figure of the Octave demo, kivomex_demo.m).

    /usr/bin/python3 python/examples/demo.py [FILE.png]     (default: kivo-demo.png here)

Connects with the defaults (UDP broadcast 192.168.42.255), or to KIVOMEX_ADDR when set: on a
desk with the simulator on loopback, KIVOMEX_ADDR=127.0.0.1.
"""
import os
import sys
import time

import matplotlib

matplotlib.use("Agg")  # draws without a display
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import kivo  # noqa: E402


def main(png: str) -> str:
    with kivo.connect() as inst:
        # The instrument: its electrodes (1-based numbers), front ends and streams.
        elecs = inst.electrodes()
        front_ends = np.unique((elecs[elecs <= 10240] - 1) // 32)
        now = inst.time()
        print("instrument time %d ticks (%.1f s since its clock started)" % (now, now / 30000))
        print("%d electrodes on %d front ends (electrodes %d to %d)" % (len(elecs), len(front_ends), elecs[0],
                                                                      elecs[-1]))
        print("streams of electrode %d: %s" % (elecs[0], ", ".join(inst.signal(int(elecs[0])))))

        # 100 ms of raw samples of four electrodes, in microvolts; a row per electrode. The
        # sample rings start filling when the connection opens: give them those 100 ms first.
        time.sleep(0.15)
        show = elecs[:min(4, len(elecs))]
        uv, t0 = inst.cont(show, 100, "raw")
        print("read %d x %d raw samples, the first at instrument time %d" % (uv.shape[0], uv.shape[1], t0))
        ms = np.arange(uv.shape[1]) / 30.0  # raw streams run at 30 kHz

        # One second of spike waveforms and digital input events: empty the buffers, wait, read.
        inst.spikes(show)
        inst.digin()
        start = inst.time()
        time.sleep(1)
        spikes = inst.spikes(show)
        digin = inst.digin()
        print("in one second: %s spikes on electrodes %s; %d digital input events"
              % (list(spikes.counts), list(show), len(digin)))

    # The figure: traces, a raster, the waveforms of the busiest electrode.
    fig, (ax1, ax2, ax3) = plt.subplots(3, 1, figsize=(14, 11))
    spread = 4 * float(np.max(np.std(uv, axis=1))) if uv.size else 0.0
    if not spread > 0:
        spread = 1.0
    ax1.plot(ms, (uv + spread * np.arange(uv.shape[0])[:, None]).T)
    ax1.set_xlabel("time (ms)")
    ax1.set_ylabel("\u00b5V (offset)")
    ax1.set_title("raw samples of electrodes %s from instrument time %d" % (list(show), t0))

    for i, times in enumerate(spikes.times):
        t = (times.astype(np.float64) - start) / 30.0
        ax2.plot(t, np.full(t.shape, i + 1), "k.")
    if len(digin):
        ax2.plot((digin["time"].astype(np.float64) - start) / 30.0, np.zeros(len(digin)), "r+")
    ax2.set_ylim(-0.5, len(show) + 0.5)
    ax2.set_yticks(range(len(show) + 1))
    ax2.set_yticklabels([str(v) for v in [0] + list(show)])
    ax2.set_xlabel("time (ms)")
    ax2.set_ylabel("electrode (0: digin)")
    ax2.set_title("spikes and digital input events in one second")

    busiest = int(np.argmax(spikes.counts)) if len(spikes.counts) else 0
    w = spikes.waveforms[busiest] if spikes.waveforms else np.zeros((0, 52))
    if len(w) == 0:
        ax3.text(0.5, 0.5, "no spikes", ha="center", transform=ax3.transAxes)
    else:
        ax3.plot(np.arange(w.shape[1]) / 30.0, w.T)
    ax3.set_xlabel("time (ms)")
    ax3.set_ylabel("instrument counts")
    ax3.set_title("%d spike waveforms of electrode %d" % (len(w), show[busiest]))

    fig.tight_layout()
    fig.savefig(png, dpi=100)
    plt.close(fig)
    return png


if __name__ == "__main__":
    path = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "kivo-demo.png")
    print("figure written to %s" % main(path))
