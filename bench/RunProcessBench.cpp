// Running /bin/true 1000 times through runProcess (pipe, process descriptor, poll, group and
// signal set-up, output decoding) beside a bare posix_spawn and waitpid of the same program, in
// the same run, alternating in rounds so that a busy neighbour weighs on both alike.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "QXVellCore/foundation/RunProcess.h"

extern char** environ;

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kRuns = 1000;
constexpr int kRounds = 10;

bool bareRun() {
    char path[] = "/bin/true";
    char* argv[] = {path, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid;
}

template <typename Body>
double usPerRun(int runs, Body&& body) {
    const auto start = Steady::now();
    for (int i = 0; i < runs; ++i) {
        if (!body()) return -1;
    }
    return std::chrono::duration<double, std::micro>(Steady::now() - start).count() / runs;
}

}  // namespace

int main() {
    std::vector<double> ours;
    std::vector<double> bare;
    for (int round = 0; round < kRounds; ++round) {
        ours.push_back(usPerRun(kRuns / kRounds, [] { return qxvell::runProcess("/bin/true", {}, 10).has_value(); }));
        bare.push_back(usPerRun(kRuns / kRounds, bareRun));
    }
    if (std::any_of(ours.begin(), ours.end(), [](double v) { return v < 0; }) ||
        std::any_of(bare.begin(), bare.end(), [](double v) { return v < 0; })) {
        std::fprintf(stderr, "a run of /bin/true failed\n");
        return 1;
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    const double a = median(ours);
    const double b = median(bare);
    std::printf("%d runs of /bin/true, median of %d rounds: runProcess %.1f us/run; posix_spawn + waitpid %.1f us/run; "
                "ratio %.2f\n",
                kRuns, kRounds, a, b, a / b);
    return 0;
}
