// The built program on an X display: it takes the display's agent platform and says what the
// machine has; without a display it says why it cannot be watched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

namespace qxvell {
namespace {

// Runs the program with that DISPLAY (none: unset) until its output holds `until` or the UI
// address, then stops it; its standard error.
std::string runProgram(const std::optional<std::string>& display, const std::string& until) {
    test::TempDir data;
    const auto errPath = data / "stderr.txt";
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        setenv("QXVELL_DATA_DIR", data.path().c_str(), 1);
        // Nothing registers the machine's own start at login.
        setenv("QXVELL_NO_AUTOSTART", "1", 1);
        if (display) {
            setenv("DISPLAY", display->c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
        const int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) dup2(fd, 2);
        execl(QXVELL_PROGRAM, QXVELL_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string text;
    const int64_t deadline = Clock::ms() + 30000;
    while (Clock::ms() < deadline) {
        text = test::readFile(errPath);
        if (text.find(until) != std::string::npos) break;
        sleepMs(50);
    }
    kill(pid, SIGTERM);
    int status = 0;
    const int64_t end = Clock::ms() + 20000;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (Clock::ms() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        sleepMs(20);
    }
    return test::readFile(errPath);
}

TEST(QXVellDisplay, OnAnXDisplayTheProgramReportsThisMachine) {
    auto server = test::XvfbServer::start(1280, 720);
    ASSERT_TRUE(server);
    const std::string out = runProgram(server->display(), "[被控] 这台机器：");
    EXPECT_NE(out.find("[被控] 这台机器：显卡 "), std::string::npos) << out;
    EXPECT_EQ(out.find("打不开 X 显示"), std::string::npos) << out;
}

TEST(QXVellDisplay, WithoutADisplayTheProgramRunsUnwatchable) {
    const std::string out = runProgram(std::nullopt, "[界面] 界面地址");
    EXPECT_NE(out.find("[被控] 打不开 X 显示（），这台设备的画面不能给别人看"), std::string::npos) << out;
    EXPECT_NE(out.find("[界面] 界面地址"), std::string::npos) << out;
    EXPECT_EQ(out.find("[被控] 这台机器："), std::string::npos) << out;
}

}  // namespace
}  // namespace qxvell
