#!/usr/bin/env python3
"""Reliable UDP beside TCP (CUBIC and BBR) through the same network lab, cell by cell.

For every round trip x random loss x rate cell, one lab path per run, the three transports one
after another: goodput, the ratios, the retransmitted share of the sender's bytes, and for the
rated cells the round-trip inflation a UDP probe sees at the bottleneck during the transfer.
Writes a Markdown table (default bench/results/transport.md). Needs root and the lab (see
tests/lab/README.md); the machine's load changes the numbers, so the load is recorded too.
"""
import argparse
import datetime
import json
import os
import platform
import subprocess
import sys
import time

RTTS_MS = [2, 50, 150]
LOSSES = [0, 1, 3]
RATES = ["50mbit", None]
TRANSPORTS = [
    ("rudp", ["--over", "rudp"]),
    ("cubic", ["--over", "tcp", "--cc", "cubic"]),
    ("bbr", ["--over", "tcp", "--cc", "bbr"]),
]


def spec_of(rtt, loss, rate):
    parts = ["delay=%gms" % (rtt / 2)]
    if loss:
        parts.append("loss=%g%%" % loss)
    if rate:
        parts += ["rate=" + rate, "queue=1bdp"]
    return ",".join(parts)


def run_one(tool, args, spec, size, seconds):
    cmd = [tool] + args + ["--lab", spec, "--bytes", str(size), "--seconds", str(seconds)]
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 120)
    except subprocess.TimeoutExpired:
        return {"error": "overran"}
    lines = [l for l in p.stdout.splitlines() if l.startswith("{")]
    if p.returncode == 3:
        return {"error": "n/a: " + p.stderr.strip().splitlines()[-1] if p.stderr.strip() else "n/a"}
    if not lines:
        return {"error": "failed (%d): %s" % (p.returncode, p.stderr.strip()[-200:])}
    r = json.loads(lines[-1])
    if not r.get("match", False):
        r["error"] = "corrupt"
    return r


def fmt(v, digits=1):
    return "-" if v is None else ("%.*f" % (digits, v))


def ratio(a, b):
    if a is None or b is None or b <= 0:
        return None
    return a / b


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tool", required=True, help="the rudp-bench program")
    ap.add_argument("--out", default="bench/results/transport.md")
    ap.add_argument("--bytes", type=int, default=64 << 20, help="bytes per transfer at most")
    ap.add_argument("--seconds", type=float, default=8, help="goodput window per transfer")
    opts = ap.parse_args()

    started = time.time()
    load = os.getloadavg()
    cells = []
    for rate in RATES:
        for rtt in RTTS_MS:
            for loss in LOSSES:
                spec = spec_of(rtt, loss, rate)
                row = {"rtt": rtt, "loss": loss, "rate": rate, "spec": spec}
                for name, args in TRANSPORTS:
                    r = run_one(opts.tool, args, spec, opts.bytes, opts.seconds)
                    row[name] = r
                    print("%-45s %-6s %s" % (spec, name, r.get("error") or "%.1f Mbit/s" % r["goodput_mbps"]),
                          flush=True)
                cells.append(row)
    elapsed = time.time() - started
    load_after = os.getloadavg()

    def good(r):
        return None if r.get("error") else r["goodput_mbps"]

    def share(r):
        return None if r.get("error") else 100 * r["retrans_share"]

    def infl(r):
        return None if r.get("error") or "rtt_inflation_ms" not in r else r["rtt_inflation_ms"]

    out = []
    out.append("# Reliable UDP beside TCP through the network lab\n")
    out.append("Written by `make bench-transport` (bench/tools/transport_table.py) on %s UTC, in %.0f s." %
               (datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"), elapsed))
    out.append("Machine: %d cores, Linux %s, load average %.1f at the start and %.1f at the end (shared, noisy)." %
               (os.cpu_count() or 0, platform.release(), load[0], load_after[0]))
    out.append("")
    out.append("Each cell is one lab path (`qxvell-netwire` between two namespaces: half the round trip as delay "
               "each way, random loss each way, and for the rated cells a 50 Mbit/s link behind a drop-tail "
               "queue of one bandwidth-delay product); the three transports cross it one after another, each "
               "sending up to %d MiB, its goodput counted over at most %g s from the first byte. "
               "Retransmitted: share of the sender's payload bytes that were retransmissions. Inflation: median "
               "round trip of a UDP probe every 10 ms during the transfer, minus its median before it "
               "(rated cells only: without a rate there is no queue)." % (opts.bytes >> 20, opts.seconds))
    out.append("")
    out.append("Aim: reliable UDP at least 0.9x TCP BBR in every cell, at least 10x TCP CUBIC at 1 % and 3 % "
               "loss, and inflation no more than BBR's plus 10 ms. The last column lists what a cell misses.")
    out.append("")
    out.append("| RTT ms | loss % | rate | rUDP Mbit/s | CUBIC Mbit/s | BBR Mbit/s | rUDP/BBR | rUDP/CUBIC "
               "| retx % rUDP / CUBIC / BBR | inflation ms rUDP / CUBIC / BBR | short of the aim |")
    out.append("|---:|---:|---|---:|---:|---:|---:|---:|---|---|---|")
    misses = 0
    for c in cells:
        u, cu, bb = good(c["rudp"]), good(c["cubic"]), good(c["bbr"])
        rb, rc = ratio(u, bb), ratio(u, cu)
        short = []
        for name in ("rudp", "cubic", "bbr"):
            if c[name].get("error"):
                short.append("%s: %s" % (name, c[name]["error"]))
        if rb is not None and rb < 0.9:
            short.append("< 0.9x BBR")
        if c["loss"] > 0 and rc is not None and rc < 10:
            short.append("< 10x CUBIC")
        iu, ic, ib = infl(c["rudp"]), infl(c["cubic"]), infl(c["bbr"])
        if c["rate"] and iu is not None and ib is not None and iu > ib + 10:
            short.append("inflation > BBR + 10 ms")
        misses += bool(short)
        inflation = "%s / %s / %s" % (fmt(iu), fmt(ic), fmt(ib)) if c["rate"] else "-"
        out.append("| %d | %d | %s | %s | %s | %s | %s | %s | %s / %s / %s | %s | %s |" % (
            c["rtt"], c["loss"], "50 Mbit/s" if c["rate"] else "unlimited", fmt(u), fmt(cu), fmt(bb),
            fmt(rb, 2), fmt(rc, 1), fmt(share(c["rudp"]), 2), fmt(share(c["cubic"]), 2), fmt(share(c["bbr"]), 2),
            inflation, "; ".join(short) or "-"))
    out.append("")
    out.append("%d of %d cells fall short of the aim somewhere." % (misses, len(cells)))
    out.append("")
    os.makedirs(os.path.dirname(os.path.abspath(opts.out)), exist_ok=True)
    with open(opts.out, "w") as f:
        f.write("\n".join(out))
    print("\n".join(out))
    print("written to", opts.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
