// The built program under the limits of a crowded machine: out of descriptors, out of threads.
// Each runs in a child process with its own limits, so the test runner keeps its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <memory>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Http.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/Thread.h"
#include "ProgramRun.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

int portOf(const std::string& address) {
    const size_t colon = address.rfind(':');
    return std::stoi(address.substr(colon + 1));
}

// Many connections that never send a byte.
std::vector<std::shared_ptr<TcpSocket>> holdConnections(int port, int count) {
    std::vector<std::shared_ptr<TcpSocket>> held;
    for (int i = 0; i < count; ++i) {
        if (auto s = TcpSocket::connect("127.0.0.1", port, 5000)) held.push_back(s);
    }
    return held;
}

// The page answers within the time.
bool pageAnswers(const std::string& address, int64_t timeoutMs) {
    const int64_t deadline = Clock::ms() + timeoutMs;
    while (Clock::ms() < deadline) {
        if (Http::request("GET", address, {}, std::nullopt, 5).status == 200) return true;
        sleepMs(200);
    }
    return false;
}

// Threads of the process with this name.
size_t threadsNamed(pid_t pid, const std::string& name) {
    size_t count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm = test::readFile(task.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) ++count;
    }
    return count;
}

TEST(QXVellLimits, OutOfDescriptorsTheProgramWaitsQuietlyAndAnswersAfterwards) {
    test::TempDir data;
    test::Program program({data.path(), data / "err", {{RLIMIT_NOFILE, 64}}, std::nullopt});
    const auto log = data / "logs" / "QXVell.log";
    const auto address = test::waitForLine(log, "[界面] 界面地址 ", 30000);
    ASSERT_TRUE(address) << test::readFile(data / "err");
    // One whole connection first. The sanitizers' type check of a virtual call asks the system for a
    // pipe the first time it meets a type, which fails without descriptors; by then it has met them.
    ASSERT_TRUE(pageAnswers(*address, 30000));
    const int64_t quiet = Clock::ms() + 20000;
    while (threadsNamed(program.pid(), "ui-conn") > 0 && Clock::ms() < quiet) sleepMs(20);
    auto held = holdConnections(portOf(*address), 120);
    ASSERT_TRUE(test::waitForLine(log, "[界面] 文件描述符用完了", 20000)) << test::readFile(log);
    // While the descriptors stay used up, the accept loop must not spin. Only its own thread counts:
    // the whole process's share on a loaded machine says nothing about it. While descriptors come
    // and go, connection threads are born and carry its name until they name themselves; the
    // moment of their life that counts with it is not worth a wait.
    ASSERT_GE(threadsNamed(program.pid(), "ui-server"), 1u);
    const int64_t cpuBefore = program.cpuMs("ui-server");
    const int64_t wallBefore = Clock::ms();
    sleepMs(2000);
    const int64_t cpu = program.cpuMs("ui-server") - cpuBefore;
    const int64_t wall = Clock::ms() - wallBefore;
    EXPECT_LT(cpu, wall / 4) << "CPU " << cpu << " ms in " << wall << " ms";
    held.clear();
    EXPECT_TRUE(pageAnswers(*address, 30000));
    EXPECT_TRUE(program.running());
}

TEST(QXVellLimits, OutOfThreadsTheProgramLivesAndAnswersAfterwards) {
    // A process limit counts every task of one user, so the program runs as a user of its own.
    if (geteuid() != 0) GTEST_SKIP() << "a user of its own for the process limit needs root";
    test::TempDir data;
    const uid_t user = 61000 + uid_t(getpid() % 1000);
    ASSERT_EQ(::chown(data.path().c_str(), user, user), 0);
    test::Program program({data.path(), data / "err", {{RLIMIT_NPROC, 60}}, user});
    const auto log = data / "logs" / "QXVell.log";
    const auto address = test::waitForLine(log, "[界面] 界面地址 ", 30000);
    ASSERT_TRUE(address) << test::readFile(data / "err");
    auto held = holdConnections(portOf(*address), 100);
    ASSERT_TRUE(test::waitForLine(log, "[界面] 开不了新线程", 20000)) << test::readFile(log);
    EXPECT_TRUE(program.running()) << test::readFile(data / "err");
    held.clear();
    EXPECT_TRUE(pageAnswers(*address, 30000));
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace qxvell
