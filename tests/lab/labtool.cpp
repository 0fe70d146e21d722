// qxvell-lab: a lab from the command line.
//
//   qxvell-lab net SPEC [-- COMMAND ...]
//   qxvell-lab nat eim|symmetric eim|symmetric [-- COMMAND ...]
//   qxvell-lab sweep
//
// Builds the lab, prints its namespaces and addresses as NAME=value lines, then runs COMMAND
// with the same names in its environment (enter a node with `ip netns exec "$QXLAB_A" ...`) or,
// without a command, waits for Ctrl-C. Tears the lab down either way; exits with the command's
// status. `sweep` deletes the namespaces of lab runs that died without tearing down.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/lab/NatLab.h"
#include "tests/lab/NetLab.h"

using namespace qxvell::lab;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: qxvell-lab net SPEC [-- COMMAND ...]\n"
                 "       qxvell-lab nat eim|symmetric eim|symmetric [-- COMMAND ...]\n"
                 "       qxvell-lab sweep\n"
                 "SPEC e.g. \"delay=25ms,jitter=2ms,loss=1%%,rate=50mbit,queue=1bdp\"\n");
    return 2;
}

// Runs the command (or waits for a stop signal) with the lab's names exported.
int hold(const std::vector<std::pair<std::string, std::string>>& vars, char** command) {
    for (const auto& [k, v] : vars) {
        std::printf("%s=%s\n", k.c_str(), v.c_str());
        setenv(k.c_str(), v.c_str(), 1);
    }
    std::fflush(stdout);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    if (!command || !command[0]) {
        std::fprintf(stderr, "qxvell-lab: lab is up; Ctrl-C tears it down\n");
        int sig = 0;
        sigwait(&stop, &sig);
        return 0;
    }
    pid_t pid = fork();
    if (pid == 0) {
        sigprocmask(SIG_UNBLOCK, &stop, nullptr);
        execvp(command[0], command);
        std::fprintf(stderr, "qxvell-lab: %s: %s\n", command[0], std::strerror(errno));
        _exit(127);
    }
    if (pid < 0) return 1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool natKind(const char* text, NatLab::Nat& kind) {
    if (std::strcmp(text, "eim") == 0) kind = NatLab::Nat::eim;
    else if (std::strcmp(text, "symmetric") == 0) kind = NatLab::Nat::symmetric;
    else return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string what = argv[1];
    int fixed = what == "net" ? 3 : what == "nat" ? 4 : 2;
    if (argc < fixed) return usage();
    char** command = nullptr;
    if (argc > fixed) {
        if (std::strcmp(argv[fixed], "--") != 0) return usage();
        command = argv + fixed + 1;
    }
    std::string why;
    if (what == "sweep") {
        sweepStaleNamespaces();
        return 0;
    }
    if (auto no = what == "net" ? NetLab::unavailable() : NatLab::unavailable()) {
        std::fprintf(stderr, "qxvell-lab: %s\n", no->c_str());
        return 1;
    }
    if (what == "net") {
        auto lab = NetLab::create(argv[2], &why);
        if (!lab) {
            std::fprintf(stderr, "qxvell-lab: %s\n", why.c_str());
            return 1;
        }
        int status = hold({{"QXLAB_A", lab->ns(NetLab::End::a)},
                           {"QXLAB_B", lab->ns(NetLab::End::b)},
                           {"QXLAB_A_ADDR", NetLab::addressA},
                           {"QXLAB_B_ADDR", NetLab::addressB}},
                          command);
        if (auto s = lab->wireStats()) {
            for (auto [name, c] : {std::pair{"a2b", s->a2b}, std::pair{"b2a", s->b2a}}) {
                std::fprintf(stderr,
                             "qxvell-lab: %s in=%llu lost=%llu qdrop=%llu overflow=%llu out=%llu late avg=%lldus "
                             "max=%lldus\n",
                             name, (unsigned long long)c.in, (unsigned long long)c.lost,
                             (unsigned long long)c.queueDrops, (unsigned long long)c.overflow,
                             (unsigned long long)c.out, (long long)c.lateAvgUs, (long long)c.lateMaxUs);
            }
        }
        return status;
    }
    if (what == "nat") {
        NatLab::Config config;
        if (!natKind(argv[2], config.natA) || !natKind(argv[3], config.natB)) return usage();
        auto lab = NatLab::create(config, &why);
        if (!lab) {
            std::fprintf(stderr, "qxvell-lab: %s\n", why.c_str());
            return 1;
        }
        using N = NatLab::Node;
        return hold({{"QXLAB_HOSTA", lab->ns(N::hostA)},
                     {"QXLAB_NATA", lab->ns(N::natA)},
                     {"QXLAB_PUB", lab->ns(N::pub)},
                     {"QXLAB_NATB", lab->ns(N::natB)},
                     {"QXLAB_HOSTB", lab->ns(N::hostB)},
                     {"QXLAB_HOSTA_ADDR", NatLab::address(N::hostA)},
                     {"QXLAB_NATA_ADDR", NatLab::address(N::natA)},
                     {"QXLAB_NATB_ADDR", NatLab::address(N::natB)},
                     {"QXLAB_HOSTB_ADDR", NatLab::address(N::hostB)},
                     {"QXLAB_SERVER1", NatLab::server1},
                     {"QXLAB_SERVER2", NatLab::server2}},
                    command);
    }
    return usage();
}
