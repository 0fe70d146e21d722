// Running a system program: what comes back for programs that end in time, what the child gets
// (arguments as they are, /dev/null around its output, no descriptor and no signal state of ours).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/RunProcess.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

using Args = std::vector<std::string>;

TEST(RunProcessTest, ProgramsThatEndInTimeGiveTheirWholeOutput) {
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string path;
        Args args;
        std::optional<std::string> output;
    };
    const std::vector<Case> cases = {
        {"silent program: empty text, not none", "/bin/true", {}, ""},
        {"failure status still gives the output", "/bin/sh", {"-c", "echo x; exit 3"}, "x\n"},
        {"arguments reach the program untouched, never a shell",
         "/usr/bin/printf",
         {"%s|", "a b", "$(echo x)", "", ";rm -rf /", "`id`"},
         "a b|$(echo x)||;rm -rf /|`id`|"},
        {"invalid UTF-8 is repaired", "/usr/bin/printf", {"\\377\\376ok"}, replacement + replacement + "ok"},
        {"standard input is the null device", "/bin/cat", {}, ""},
        {"standard error is not the output", "/bin/sh", {"-c", "echo out; echo err >&2"}, "out\n"},
        {"no search of PATH", "true", {}, std::nullopt},
        {"an argument with a NUL is refused", "/bin/echo", {std::string("a\0b", 3)}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(runProcess(c.path, c.args, 20), c.output) << c.what;
}

TEST(RunProcessTest, ALargeOutputCompletesWhole) {
    const auto out = runProcess("/bin/sh", {"-c", "yes 0123456789abcdefghi | head -c 5000000"}, 120);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 5000000u);
    EXPECT_EQ(out->substr(0, 20), "0123456789abcdefghi\n");
    EXPECT_EQ(out->find_first_not_of("0123456789abcdefghi\n"), std::string::npos);
}

TEST(RunProcessTest, AMissingOrUnrunnableProgramGivesNoneAtOnce) {
    test::TempDir dir;
    test::writeFile(dir / "plain", "#!/bin/sh\necho hi\n");  // not executable
    for (const std::string& path : {std::string("/nonexistent/qxvell-tool"), (dir / "plain").string(), dir.path().string()}) {
        const int64_t start = Clock::ms();
        EXPECT_EQ(runProcess(path, {}, 60), std::nullopt) << path;
        // A hang guard far below the limit: the start failure is not waited out.
        EXPECT_LT(Clock::ms() - start, 20000) << path;
    }
}

// What /proc/self/fd of the child shows: descriptor number to link target.
std::map<int, std::string> childDescriptors(const std::string& listing) {
    std::map<int, std::string> fds;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        const std::string line = listing.substr(at, end - at);
        at = end + 1;
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const size_t nameStart = line.rfind(' ', arrow - 1) + 1;
        fds[std::stoi(line.substr(nameStart, arrow - nameStart))] = line.substr(arrow + 4);
    }
    return fds;
}

TEST(RunProcessTest, TheChildHoldsNoDescriptorOfOurs) {
    test::TempDir dir;
    test::writeFile(dir / "secret", "x");
    // Opened the careless way, without close-on-exec, as a library might.
    const int leaky = ::open((dir / "secret").c_str(), O_RDONLY);
    ASSERT_GE(leaky, 0);
    const int leakyHigh = ::fcntl(leaky, F_DUPFD, 200);
    ASSERT_GE(leakyHigh, 200);
    const auto listing = runProcess("/bin/ls", {"-l", "/proc/self/fd/"}, 20);
    ::close(leaky);
    ::close(leakyHigh);
    ASSERT_TRUE(listing);
    const auto fds = childDescriptors(*listing);
    ASSERT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2)) << *listing;
    EXPECT_EQ(fds.at(0), "/dev/null");
    EXPECT_EQ(fds.at(1).rfind("pipe:", 0), 0u) << fds.at(1);
    EXPECT_EQ(fds.at(2), "/dev/null");
    // Besides 0 to 2 only the listing's own directory.
    EXPECT_LE(fds.size(), 4u) << *listing;
    for (const auto& [fd, target] : fds) {
        EXPECT_EQ(target.find("secret"), std::string::npos) << fd << " -> " << target;
        if (fd > 2) {
            EXPECT_EQ(target.rfind("/proc/", 0), 0u) << fd << " -> " << target;
        }
    }
}

TEST(RunProcessTest, TheChildStartsWithDefaultSignalsWhateverTheCallerBlocksOrIgnores) {
    // The windowless program blocks its stop signals on every thread, and the host ignores SIGPIPE.
    std::optional<std::string> status;
    std::thread([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        struct sigaction ignore {};
        struct sigaction before {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &before);
        status = runProcess("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, 20);
        sigaction(SIGPIPE, &before, nullptr);
    }).join();
    ASSERT_TRUE(status);
    const size_t blocked = status->find("SigBlk:\t");
    const size_t ignored = status->find("SigIgn:\t");
    ASSERT_TRUE(blocked != std::string::npos && ignored != std::string::npos) << *status;
    EXPECT_EQ(std::stoull(status->substr(blocked + 8, 16), nullptr, 16), 0u) << *status;
    // Signals 1 to 31 only: the C library keeps the first real-time signals for itself.
    EXPECT_EQ(std::stoull(status->substr(ignored + 8, 16), nullptr, 16) & 0x7FFFFFFFu, 0u) << *status;
}

TEST(RunProcessTest, CallsFromSeveralThreadsGetTheirOwnOutput) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 10; ++i) {
                const std::string word = std::to_string(t) + "-" + std::to_string(i);
                if (runProcess("/bin/echo", {word}, 60) != word + "\n") ++wrong[size_t(t)];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace qxvell
