// Time to a live session between two program instances behind NAT routers, through our own
// qxvell-services on the lab's public side (network namespaces, so it needs root). 20 sessions
// per run, one after another, in one process per device as on two machines:
//   - each pairing of routers with the punch-assist probes running: how many went direct;
//   - each pairing with the relay alone ("net = relay"): the relay's own connect time;
//   - the pairings that need the probes with the probes off: the relay as their fallback.
// All of it once on delay-free links and once with a one-way delay on each host's link to its
// router (both directions), where every round trip costs what it would between two homes.
// Per run: the direct share, failures, median and 90th percentile over all sessions, the median
// of the direct and of the relayed ones, and where the median session spent its time (to the
// service's answer, to the end of the direct attempt). Then, per delay, the goal: port-keeping
// against symmetric direct in at least 19 of 20, with a median below the relay's, read against
// both relay figures of the same pairing.
//
//   bench_ServicesConnectBench [DELAY_MS ...]   default: 0 20
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/Percentile.h"
#include "tests/lab/LabServices.h"

using qxvell::bench::percentile;
using qxvell::lab::LabServices;
using qxvell::lab::NatLab;
using Nat = NatLab::Nat;

namespace {

constexpr int kSessions = 20;

struct Figures {
    int direct = 0;
    int failed = 0;
    std::optional<double> median, p90, directMedian, relayMedian, answerMedian, punchMedian;
};

std::string ms(const std::optional<double>& v) {
    if (!v) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.0f ms", *v);
    return text;
}

std::optional<double> median(const std::vector<double>& values) {
    if (values.empty()) return std::nullopt;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A failure text with its counts left out, so that the same reason is counted once.
std::string reason(const std::string& why) {
    std::string out;
    for (size_t i = 0; i < why.size(); ++i) {
        if (why[i] >= '0' && why[i] <= '9') {
            if (out.empty() || out.back() != 'N') out += 'N';
        } else {
            out += why[i];
        }
    }
    return out;
}

const char* natName(Nat n) { return n == Nat::eim ? "cone" : "symmetric"; }

struct Run {
    Nat a, b;
    const char* road;  // what the run measures
    const char* config;
    const char* name = "";  // the services known by this name instead of their address
};

Figures measure(const Run& run, int delayMs) {
    Figures f;
    std::string error;
    NatLab::Config nat{run.a, run.b, delayMs};
    auto lab = LabServices::start(nat, run.config, QXVELL_SERVICES_EXE, QXVELL_LAB_DEVICE, error, run.name);
    if (!lab) {
        std::printf("| %s-%s | %s | lab failed: %s |\n", natName(run.a), natName(run.b), run.road, error.c_str());
        f.failed = kSessions;
        return f;
    }
    const auto roads = lab->connect(kSessions, error);
    std::vector<double> all, direct, relayed, answer, punch;
    std::map<std::string, int> whys;
    for (const auto& road : roads) {
        if (road.path == "fail") {
            ++f.failed;
            ++whys["failed: " + reason(road.why)];
            continue;
        }
        all.push_back(double(road.ms));
        (road.path == "p2p" ? direct : relayed).push_back(double(road.ms));
        answer.push_back(double(road.answerMs));
        if (road.punchMs >= 0) punch.push_back(double(road.punchMs));
        if (road.path != "p2p" && !road.why.empty()) ++whys[reason(road.why)];
    }
    f.failed += kSessions - int(roads.size());
    f.direct = int(direct.size());
    f.median = median(all);
    if (!all.empty()) f.p90 = percentile(all, 90);
    f.directMedian = median(direct);
    f.relayMedian = median(relayed);
    f.answerMedian = median(answer);
    f.punchMedian = median(punch);
    std::printf("| %s-%s | %s | %d/%d | %d | %s | %s | %s | %s | %s | %s |\n", natName(run.a), natName(run.b), run.road, f.direct,
                kSessions, f.failed, ms(f.median).c_str(), ms(f.p90).c_str(), ms(f.directMedian).c_str(),
                ms(f.relayMedian).c_str(), ms(f.answerMedian).c_str(), ms(f.punchMedian).c_str());
    for (const auto& [why, count] : whys) std::printf("|  | %dx: %s |\n", count, why.c_str());
    std::fflush(stdout);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto why = NatLab::unavailable()) {
        std::printf("skipped: no NAT lab here: %s\n", why->c_str());
        return 0;
    }
    std::vector<int> delays;
    for (int i = 1; i < argc; ++i) delays.push_back(std::atoi(argv[i]));
    if (delays.empty()) delays = {0, 20};
    const Run runs[] = {
        {Nat::eim, Nat::eim, "probes on", ""},
        {Nat::eim, Nat::eim, "probes on, services by name", "", "vell.lab.test"},
        {Nat::eim, Nat::symmetric, "probes on", ""},
        {Nat::symmetric, Nat::symmetric, "probes on", ""},
        {Nat::eim, Nat::eim, "relay only (net = relay)", "net = relay"},
        {Nat::eim, Nat::symmetric, "relay only (net = relay)", "net = relay"},
        {Nat::symmetric, Nat::symmetric, "relay only (net = relay)", "net = relay"},
        {Nat::eim, Nat::symmetric, "probes off (relay fallback)", "punch_ports = off"},
        {Nat::symmetric, Nat::symmetric, "probes off (relay fallback)", "punch_ports = off"},
    };
    for (const int delay : delays) {
        std::printf("\n%d sessions per run; one-way delay on each host's link to its router: %d ms\n\n", kSessions, delay);
        std::printf("| routers | road | direct | failed | median | p90 | median direct | median relayed | "
                    "median to answer | median to punch end |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
        std::vector<Figures> figures;
        for (const auto& run : runs) figures.push_back(measure(run, delay));
        // The goal, read against each relay figure of the same pairing.
        const Figures& punched = figures[1];
        const Figures& forced = figures[4];
        const Figures& fallback = figures[6];
        const bool share = punched.direct >= 19;
        auto below = [&](const Figures& relay) {
            return punched.median && relay.median && *punched.median < *relay.median ? "yes" : "no";
        };
        std::printf("\ngoal, cone-symmetric: direct %d/%d (at least 19: %s); median %s below the forced relay's %s: %s; "
                    "below the fallback relay's %s: %s\n",
                    punched.direct, kSessions, share ? "yes" : "no", ms(punched.median).c_str(), ms(forced.median).c_str(),
                    below(forced), ms(fallback.median).c_str(), below(fallback));
        std::fflush(stdout);
    }
    return 0;
}
