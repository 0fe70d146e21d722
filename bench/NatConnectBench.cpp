// Time to connect between two hosts behind NAT routers (network namespaces, so it needs root):
// endpoint-independent on both sides with the hello rounds alone, and endpoint-independent
// against symmetric through the punch-assist exchange and spraying. 20 connections per pairing;
// the "median" line is the figure to compare. A failed connection is counted in "failed" and
// left out of the times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "tests/lab/NatLab.h"
#include "tests/transport/RudpPunchLab.h"

using namespace qxvell;
using qxvell::lab::NatLab;
using qxvell::test::PunchProbeStandIn;
using Node = NatLab::Node;

namespace {

// One lab per pairing for all of its runs.
struct Pairing {
    std::optional<NatLab> lab;
    std::unique_ptr<PunchProbeStandIn> probes;
    std::string error;
    int runs = 0;
};

Pairing& pairing(NatLab::Nat b) {
    static Pairing eimEim, eimSym;
    Pairing& p = b == NatLab::Nat::eim ? eimEim : eimSym;
    if (p.lab || !p.error.empty()) return p;
    if (auto why = NatLab::unavailable()) {
        p.error = "no NAT lab here: " + *why;
        return p;
    }
    p.lab = NatLab::create({NatLab::Nat::eim, b}, &p.error);
    if (!p.lab) return p;
    p.lab->callIn(Node::pub, [&] { p.probes = std::make_unique<PunchProbeStandIn>(NatLab::server1); });
    if (!p.probes) {
        p.error = "no probe servers";
        return p;
    }
    p.probes->setModeFor(NatLab::address(Node::natA), 2);
    p.probes->setModeFor(NatLab::address(Node::natB), 1);
    p.probes->step = 1;
    p.probes->fanCount = 384;
    return p;
}

std::string nextConv(Pairing& p, char tag) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%c%015x", tag, ++p.runs);
    return buf;
}

void run(benchmark::State& state, NatLab::Nat b) {
    Pairing& p = pairing(b);
    if (!p.lab) {
        state.SkipWithError(p.error.c_str());
        return;
    }
    int failed = 0;
    for (auto _ : state) {
        const test::LabConnect r = b == NatLab::Nat::eim
                                       ? test::connectByHellos(*p.lab, nextConv(p, 'e'))
                                       : test::connectThroughProbes(*p.lab, *p.probes, QXVELL_PUNCH_PEER,
                                                                    nextConv(p, 'f'));
        if (!r.ok) ++failed;
        state.SetIterationTime(double(r.ms) / 1000.0);
    }
    state.counters["failed"] = failed;
}

void BM_ConnectEimEimHellos(benchmark::State& state) { run(state, NatLab::Nat::eim); }
void BM_ConnectEimSymmetricSpray(benchmark::State& state) { run(state, NatLab::Nat::symmetric); }

}  // namespace

BENCHMARK(BM_ConnectEimEimHellos)
    ->Iterations(1)
    ->Repetitions(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ConnectEimSymmetricSpray)
    ->Iterations(1)
    ->Repetitions(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
