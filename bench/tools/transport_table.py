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
import re
import statistics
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


def previous_table(path):
    """The rUDP figures of the table a previous run wrote to `path`, by (rtt, loss, rated), and its date."""
    rows, when = {}, None
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return rows, when
    m = re.search(r"on (\d{4}-\d\d-\d\d \d\d:\d\d) UTC", text)
    if m:
        when = m.group(1)
    for line in text.splitlines():
        cols = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cols) < 7 or not cols[0].isdigit():
            continue
        try:
            key = (int(cols[0]), int(cols[1]), cols[2] != "unlimited")
            rows[key] = {"rudp": float(cols[3]), "rb": float(cols[6]) if cols[6] != "-" else None}
        except ValueError:
            continue
    return rows, when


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
    ap.add_argument("--repeat-cells", type=int, default=0,
                    help="run the 50 and 150 ms, 0 %% loss, 50 Mbit/s cells this many more times (reliable UDP "
                         "and BBR) and add a table of the ratios and timeouts")
    opts = ap.parse_args()
    before, before_when = previous_table(opts.out)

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
    repeats = []
    for rtt in (50, 150):
        spec = spec_of(rtt, 0, "50mbit")
        for i in range(opts.repeat_cells):
            u = run_one(opts.tool, TRANSPORTS[0][1], spec, opts.bytes, opts.seconds)
            b = run_one(opts.tool, TRANSPORTS[2][1], spec, opts.bytes, opts.seconds)
            repeats.append({"rtt": rtt, "rudp": u, "bbr": b})
            print("%-45s run %d: rudp %s, bbr %s" % (spec, i + 1, u.get("error") or "%.1f" % u["goodput_mbps"],
                                                     b.get("error") or "%.1f" % b["goodput_mbps"]), flush=True)
    elapsed = time.time() - started
    load_after = os.getloadavg()

    def good(r):
        return None if r.get("error") else r["goodput_mbps"]

    def share(r):
        return None if r.get("error") else 100 * r["retrans_share"]

    def infl(r):
        return None if r.get("error") or "rtt_inflation_ms" not in r else r["rtt_inflation_ms"]

    def cpu(r):
        return None if r.get("error") or "cpu_s_per_gib" not in r else r["cpu_s_per_gib"]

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
               "(rated cells only: without a rate there is no queue). CPU: user plus system seconds of the "
               "bench process, which runs both ends (not the lab's wire), per GiB delivered. Before: the "
               "reliable-UDP figures of the table this one replaced%s." % (
                   opts.bytes >> 20, opts.seconds, " (%s UTC)" % before_when if before_when else ""))
    out.append("")
    out.append("Aim: reliable UDP at least 0.9x TCP BBR in every cell, at least 10x TCP CUBIC at 1 % and 3 % "
               "loss, and inflation no more than BBR's plus 10 ms. The last column lists what a cell misses.")
    out.append("")
    out.append("| RTT ms | loss % | rate | rUDP Mbit/s | CUBIC Mbit/s | BBR Mbit/s | rUDP/BBR | rUDP/CUBIC "
               "| before: rUDP Mbit/s, rUDP/BBR | CPU s/GiB rUDP / CUBIC / BBR "
               "| retx % rUDP / CUBIC / BBR | inflation ms rUDP / CUBIC / BBR | short of the aim |")
    out.append("|---:|---:|---|---:|---:|---:|---:|---:|---|---|---|---|---|")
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
        old = before.get((c["rtt"], c["loss"], bool(c["rate"])))
        was = "%s, %s" % (fmt(old["rudp"]), fmt(old["rb"], 2)) if old else "-"
        cpus = "%s / %s / %s" % (fmt(cpu(c["rudp"]), 2), fmt(cpu(c["cubic"]), 2), fmt(cpu(c["bbr"]), 2))
        out.append("| %d | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s / %s / %s | %s | %s |" % (
            c["rtt"], c["loss"], "50 Mbit/s" if c["rate"] else "unlimited", fmt(u), fmt(cu), fmt(bb),
            fmt(rb, 2), fmt(rc, 1), was, cpus, fmt(share(c["rudp"]), 2), fmt(share(c["cubic"]), 2),
            fmt(share(c["bbr"]), 2), inflation, "; ".join(short) or "-"))
    out.append("")
    out.append("%d of %d cells fall short of the aim somewhere." % (misses, len(cells)))
    out.append("")
    if repeats:
        out.append("## Repeated runs without loss at 50 Mbit/s")
        out.append("")
        out.append("Slow start overshoots into the one-BDP queue here; the cells ran %d more times each, reliable "
                   "UDP then BBR on a fresh lab path per run. Timeouts: the reliable-UDP sender's retransmission "
                   "timeouts, summed over the runs." % opts.repeat_cells)
        out.append("")
        out.append("| RTT ms | runs | rUDP/BBR min | median | max | runs >= 0.95x BBR | timeouts |")
        out.append("|---:|---:|---:|---:|---:|---:|---:|")
        for rtt in (50, 150):
            ratios, rtos = [], 0
            for r in repeats:
                if r["rtt"] != rtt:
                    continue
                x = ratio(good(r["rudp"]), good(r["bbr"]))
                if x is not None:
                    ratios.append(x)
                rtos += 0 if r["rudp"].get("error") else int(r["rudp"].get("rtos", 0))
            if ratios:
                out.append("| %d | %d | %.2f | %.2f | %.2f | %d | %d |" % (
                    rtt, len(ratios), min(ratios), statistics.median(ratios), max(ratios),
                    sum(1 for x in ratios if x >= 0.95), rtos))
        out.append("")
    os.makedirs(os.path.dirname(os.path.abspath(opts.out)), exist_ok=True)
    with open(opts.out, "w") as f:
        f.write("\n".join(out))
    print("\n".join(out))
    print("written to", opts.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
