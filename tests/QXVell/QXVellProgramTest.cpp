// The built program, run as a user runs it: it serves the bundled page and stops cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Http.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

// The UI address the program logged, once it has.
std::optional<std::string> loggedAddress(const std::filesystem::path& log) {
    const std::string text = test::readFile(log);
    const std::string marker = "[界面] 界面地址 ";
    const size_t at = text.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return text.substr(at + marker.size(), end - at - marker.size());
}

// Waits for the child to end; its exit status, or none when it did not end in time.
std::optional<int> waitForExit(pid_t pid, int64_t timeoutMs) {
    const int64_t deadline = Clock::ms() + timeoutMs;
    while (Clock::ms() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        sleepMs(20);
    }
    return std::nullopt;
}

TEST(QXVellProgram, ServesTheBundledPageAndStopsOnSigterm) {
    test::TempDir data;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("QXVELL_DATA_DIR", data.path().c_str(), 1);
        execl(QXVELL_PROGRAM, QXVELL_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto log = data / "logs" / "QXVell.log";
    std::optional<std::string> address;
    const int64_t deadline = Clock::ms() + 30000;
    while (!(address = loggedAddress(log)) && Clock::ms() < deadline) sleepMs(50);
    if (!address) kill(pid, SIGKILL);
    ASSERT_TRUE(address) << test::readFile(log);
    EXPECT_EQ(address->rfind("http://127.0.0.1:", 0), 0u) << *address;
    EXPECT_EQ(address->back(), '/');

    const HttpReply page = Http::request("GET", *address, {}, std::nullopt, 10);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.text().find("QXVell 正在运行"), std::string::npos) << page.text();

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const auto status = waitForExit(pid, 20000);
    if (!status) kill(pid, SIGKILL);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string text = test::readFile(log);
    const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_EQ(last.substr(24), "[退出] 正常退出\n");
}

}  // namespace
}  // namespace qxvell
