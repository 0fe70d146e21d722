// Time to a live session between two program instances behind NAT routers, through our own
// qxvell-services on the lab's public side (network namespaces, so it needs root): 20 sessions per
// pairing of routers with the punch-assist probes running, and in the same run the relay's
// figures for the port-keeping against symmetric pairing, once as the fallback with the probes off
// (what that pairing took before the probes) and once with the relay alone ("net = relay").
// For each: the direct share, failures, and the median time from the connect request to the
// host's welcome over all sessions, over the direct ones and over the relayed ones.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/lab/LabServices.h"

using qxvell::lab::LabServices;
using qxvell::lab::NatLab;
using Nat = NatLab::Nat;

namespace {

constexpr int kSessions = 20;

std::string median(std::vector<long> values) {
    if (values.empty()) return "-";
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const long m = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return std::to_string(m) + " ms";
}

}  // namespace

int main() {
    if (auto why = NatLab::unavailable()) {
        std::printf("skipped: no NAT lab here: %s\n", why->c_str());
        return 0;
    }
    const struct {
        const char* name;
        Nat a, b;
        const char* config;
    } runs[] = {
        {"cone-cone, probes on", Nat::eim, Nat::eim, ""},
        {"cone-symmetric, probes on", Nat::eim, Nat::symmetric, ""},
        {"symmetric-symmetric, probes on", Nat::symmetric, Nat::symmetric, ""},
        {"cone-symmetric, probes off (relay fallback)", Nat::eim, Nat::symmetric, "punch_ports = off"},
        {"cone-symmetric, relay only (net = relay)", Nat::eim, Nat::symmetric, "net = relay"},
    };
    std::printf("| pairing | direct | failed | median, all | median, direct | median, relayed |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const auto& run : runs) {
        std::string error;
        auto lab = LabServices::start({run.a, run.b}, run.config, QXVELL_SERVICES_EXE, QXVELL_LAB_DEVICE, error);
        if (!lab) {
            std::printf("| %s | lab failed: %s |\n", run.name, error.c_str());
            continue;
        }
        const auto roads = lab->connect(kSessions, error);
        std::vector<long> all, direct, relayed;
        int failed = 0;
        for (const auto& road : roads) {
            if (road.path == "fail") {
                ++failed;
                continue;
            }
            all.push_back(road.ms);
            (road.path == "p2p" ? direct : relayed).push_back(road.ms);
        }
        failed += kSessions - int(roads.size());
        std::printf("| %s | %zu/%d | %d | %s | %s | %s |\n", run.name, direct.size(), kSessions, failed, median(all).c_str(),
                    median(direct).c_str(), median(relayed).c_str());
        std::fflush(stdout);
    }
    return 0;
}
