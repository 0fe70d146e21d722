// Running a system program past its limit, on the real clock: none comes back, and nothing the
// program started is left running or unreaped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/RunProcess.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

// The state letter of /proc/<pid>/stat and its parent, or none when there is no such process.
struct ProcState {
    char state;
    pid_t parent;
};
std::optional<ProcState> procState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) return std::nullopt;
    char state = line[close + 2];
    pid_t parent = pid_t(std::stol(line.substr(close + 4)));
    return ProcState{state, parent};
}

// Every process, zombies too, whose parent is this test.
std::vector<pid_t> ourChildren() {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = pid_t(std::stol(name));
        if (auto s = procState(pid); s && s->parent == ::getpid()) children.push_back(pid);
    }
    return children;
}

pid_t pidFrom(const std::filesystem::path& file) {
    const std::string text = test::readFile(file);
    return text.empty() ? -1 : pid_t(std::stol(text));
}

// A process that got SIGKILL ends at once but may wait a moment for whoever reaps it now.
bool goneOrDead(pid_t pid) {
    const int64_t deadline = Clock::ms() + 20000;
    while (Clock::ms() < deadline) {
        const auto s = procState(pid);
        if (!s || s->state == 'Z' || s->state == 'X') return true;
        sleepMs(10);
    }
    return false;
}

void expectNoChildLeft() {
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(ourChildren().empty());
}

struct Overrun {
    const char* what;
    std::vector<std::string> args;  // for /bin/sh; $1 is a file for the pids to watch
};

TEST(RunProcessSlowTest, AProgramPastItsLimitGivesNoneAndLeavesNothingBehind) {
    const std::vector<Overrun> cases = {
        {"sleeps past the limit", {"-c", "echo $$ > \"$1\"; exec sleep 10", "sh"}},
        {"ignores SIGTERM, and so does its child",
         {"-c", "trap '' TERM; sleep 10 & echo $! > \"$1\"; echo partial; wait; sleep 10", "sh"}},
        {"closes its output early and keeps running", {"-c", "echo $$ > \"$1\"; exec >&-; exec sleep 10", "sh"}},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto args = c.args;
        args.push_back((dir / "pid").string());
        const int64_t start = Clock::ms();
        EXPECT_EQ(runProcess("/bin/sh", args, 1.0), std::nullopt) << c.what;
        const int64_t took = Clock::ms() - start;
        EXPECT_GE(took, 1000) << c.what;
        // The limit, the half second for SIGTERM, and room for a loaded machine: a hang guard.
        EXPECT_LT(took, 10000) << c.what;
        std::cout << c.what << ": " << took << " ms\n";
        expectNoChildLeft();
        const pid_t watched = pidFrom(dir / "pid");
        ASSERT_GT(watched, 0) << c.what;
        EXPECT_TRUE(goneOrDead(watched)) << c.what;
    }
}

TEST(RunProcessSlowTest, AProgramThatEndsGivesItsOutputThoughWhatItStartedHoldsTheOutputOpen) {
    const std::vector<Overrun> cases = {
        {"a subshell leaves a sleep behind", {"-c", "echo parent; (sleep 5 & echo $! > \"$1\")", "sh"}},
        {"a background sleep, then more output", {"-c", "sleep 5 & echo $! > \"$1\"; echo parent", "sh"}},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto args = c.args;
        args.push_back((dir / "pid").string());
        const int64_t start = Clock::ms();
        EXPECT_EQ(runProcess("/bin/sh", args, 3.0), "parent\n") << c.what;
        const int64_t took = Clock::ms() - start;
        std::cout << c.what << ": " << took << " ms\n";
        // The program itself is reaped; what it left running is no child of ours and runs on.
        expectNoChildLeft();
        const pid_t left = pidFrom(dir / "pid");
        ASSERT_GT(left, 0) << c.what;
        ::kill(left, SIGKILL);
    }
}

TEST(RunProcessSlowTest, ARunWithinItsLimitStillReadsEverything) {
    // Output that trickles in over most of the limit.
    const auto out = runProcess("/bin/sh", {"-c", "for i in 1 2 3 4 5; do echo $i; sleep 0.1; done"}, 30);
    EXPECT_EQ(out, "1\n2\n3\n4\n5\n");
    expectNoChildLeft();
}

}  // namespace
}  // namespace qxvell
