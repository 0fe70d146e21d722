// Whether the desktop lets the program see the screen and drive the input: the probe through a
// fresh copy of the program, the look at a real X server with and without XTEST, and the guide
// window that says what is missing and goes away once both are fine.
#include <gtest/gtest.h>
#include <signal.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "ProgramRun.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/PermissionGuide.h"
#include "QXVellCore/foundation/Clock.h"
#include "support/DesktopSession.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"
#include "tests/QXVell/GtkDesktop.h"
#include "tests/QXVell/TurnUntil.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using test::turnUntil;
using Row = PermissionGuide::Row;
using State = PermissionGuide::State;

std::function<std::optional<std::string>(const char*)> environment(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// The sanitizer build of the program takes seconds to start on a loaded machine: where the real
// program answers, its time-out is a hang guard.
constexpr int kSlowStart = 60000;

// A display number where no server is and none can start while this lives (its socket name is held,
// never listening): what a client meets where its server went away. A killed test server's number
// can be taken by another test's server starting in the moment before the name is held again.
class VacantDisplay {
public:
    VacantDisplay() {
        for (int n = 1000; n < 2000 && display_.empty(); ++n) {
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
            if (fs::exists(name)) continue;
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            memcpy(addr.sun_path + 1, name.data(), name.size());
            const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
                display_ = ":" + std::to_string(n);
            } else if (fd_ >= 0) {
                close(fd_);
                fd_ = -1;
            }
        }
    }
    ~VacantDisplay() {
        if (fd_ >= 0) close(fd_);
    }
    VacantDisplay(const VacantDisplay&) = delete;
    VacantDisplay& operator=(const VacantDisplay&) = delete;
    const std::string& display() const { return display_; }

private:
    int fd_ = -1;
    std::string display_;
};

TEST(ScreenAccessProbe, AFreshCopyAnswersForTheDisplayItIsGiven) {
    auto server = test::XvfbServer::start(640, 480);
    ASSERT_TRUE(server);
    setenv("DISPLAY", server->display().c_str(), 1);
    EXPECT_EQ(probeScreenCaptureAccess(QXVELL_PROGRAM, kSlowStart), ScreenAccess::granted);
    // A server that takes the connection and says nothing is no answer, not a missing right.
    server->closeClient();
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    EXPECT_EQ(probeScreenCaptureAccess(QXVELL_PROGRAM, kSlowStart), ScreenAccess::noAnswer);
    server->kill();
    VacantDisplay gone;
    ASSERT_FALSE(gone.display().empty());
    setenv("DISPLAY", gone.display().c_str(), 1);
    EXPECT_EQ(probeScreenCaptureAccess(QXVELL_PROGRAM, kSlowStart), ScreenAccess::denied);
    EXPECT_EQ(probeScreenCaptureAccess("relative/qxvell", kSlowStart), ScreenAccess::denied);
    EXPECT_EQ(probeScreenCaptureAccess("/nonexistent/qxvell", kSlowStart), ScreenAccess::denied);
}

TEST(ScreenAccessProbe, ACopyThatHangsIsKilledAndReapedAtTheDeadline) {
    test::TempDir dir;
    const fs::path fake = dir / "hangs";
    // It starts a child of its own too: the whole group goes.
    test::writeFile(fake, "#!/bin/sh\nsleep 60 &\nexec sleep 60\n");
    fs::permissions(fake, fs::perms(0755));
    const int64_t start = Clock::ms();
    EXPECT_EQ(probeScreenCaptureAccess(fake.string(), PermissionGuide::kProbeMs), ScreenAccess::noAnswer);
    const int64_t took = Clock::ms() - start;
    EXPECT_GE(took, 3000);
    EXPECT_LT(took, 30000);  // a hang guard, not a budget
    // Nothing is left to reap: the copy was waited for before the answer.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // A copy that ends in time answers with its status.
    test::writeFile(fake, "#!/bin/sh\n[ \"$1\" = --check-screen-access ] && exit 0\nexit 1\n");
    EXPECT_EQ(probeScreenCaptureAccess(fake.string(), 20000), ScreenAccess::granted);
    test::writeFile(fake, "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(probeScreenCaptureAccess(fake.string(), 20000), ScreenAccess::denied);
    test::writeFile(fake, "#!/bin/sh\nexit 2\n");
    EXPECT_EQ(probeScreenCaptureAccess(fake.string(), 20000), ScreenAccess::noAnswer);
}

TEST(PermissionLook, AnXServerWithoutXtestCannotBeDriven) {
    auto full = test::XvfbServer::start(640, 480);
    auto bare = test::XvfbServer::start(640, 480, 24, {"-extension", "XTEST"});
    ASSERT_TRUE(full && bare);
    setenv("DISPLAY", full->display().c_str(), 1);  // the probe's copy inherits it
    const State fine = PermissionGuide::look(QXVELL_PROGRAM, environment({{"DISPLAY", full->display()}}), kSlowStart);
    EXPECT_TRUE(fine.screen) << fine.screenWhy;
    EXPECT_TRUE(fine.input) << fine.inputWhy;

    setenv("DISPLAY", bare->display().c_str(), 1);
    const State noInput =
        PermissionGuide::look(QXVELL_PROGRAM, environment({{"DISPLAY", bare->display()}}), kSlowStart);
    EXPECT_TRUE(noInput.screen) << noInput.screenWhy;
    EXPECT_FALSE(noInput.input);
    EXPECT_NE(noInput.inputWhy.find("XTEST"), std::string::npos) << noInput.inputWhy;

    // A Wayland session's X server shows only its own windows.
    const State wayland = PermissionGuide::look(
        QXVELL_PROGRAM, environment({{"DISPLAY", full->display()}, {"XDG_SESSION_TYPE", "wayland"}}), kSlowStart);
    EXPECT_FALSE(wayland.screen);
    EXPECT_FALSE(wayland.input);
    EXPECT_NE(wayland.screenWhy.find("Wayland"), std::string::npos) << wayland.screenWhy;
    const State none = PermissionGuide::look(QXVELL_PROGRAM, environment({}), kSlowStart);
    EXPECT_FALSE(none.screen || none.input);
}

// A desktop whose answers the test sets.
class FakeDesktop {
public:
    State get() {
        std::lock_guard<std::mutex> guard(lock_);
        ++looks_;
        if (state_.fine() && !firstFine_) firstFine_ = Clock::ms();
        return state_;
    }
    void set(State state) {
        std::lock_guard<std::mutex> guard(lock_);
        state_ = std::move(state);
    }
    std::optional<int64_t> firstFine() {
        std::lock_guard<std::mutex> guard(lock_);
        return firstFine_;
    }

private:
    std::mutex lock_;
    State state_;
    int looks_ = 0;
    std::optional<int64_t> firstFine_;
};

class Guide : public ::testing::Test {
protected:
    void SetUp() override {
        test::DesktopSession::Options options;
        options.logind = false;
        session = test::startGtkDesktop(options);
        ASSERT_TRUE(session);
    }
    std::shared_ptr<PermissionGuide> make() {
        return PermissionGuide::create([desktop = desktop] { return desktop->get(); });
    }
    bool shown() {
        for (const auto& w : session->windowsTitled(PermissionGuide::kTitle))
            if (w.mapped) return true;
        return false;
    }

    std::unique_ptr<test::DesktopSession> session;
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
};

TEST_F(Guide, SaysWhatIsMissingAndClosesShortlyAfterBothAreFine) {
    const std::string why = "X 服务器没有 XTEST 扩展";
    desktop->set({true, false, "", why});
    auto guide = make();
    guide->showIfNeeded();
    ASSERT_TRUE(turnUntil([&] { return guide->visible() && shown(); }));
    EXPECT_TRUE(turnUntil([&] { return guide->rowText(Row::Input) == why; }));
    EXPECT_EQ(guide->rowText(Row::Screen), PermissionGuide::kGranted);

    // It keeps looking while open: XTEST switched on is noticed, and the window goes after a pause.
    desktop->set({true, true, "", ""});
    EXPECT_TRUE(turnUntil([&] { return guide->rowText(Row::Input) == PermissionGuide::kGranted; }));
    ASSERT_TRUE(turnUntil([&] { return !guide->visible(); }));
    const auto fine = desktop->firstFine();
    ASSERT_TRUE(fine);
    EXPECT_GE(Clock::ms() - *fine, 1500);  // never before its pause
    EXPECT_TRUE(turnUntil([&] { return !shown(); }));

    // Shown again, it looks again.
    desktop->set({false, true, "读不到画面", ""});
    guide->show();
    EXPECT_TRUE(turnUntil([&] { return guide->rowText(Row::Screen) == "读不到画面"; }));
    EXPECT_TRUE(guide->visible());
}

TEST_F(Guide, NothingIsShownWhenTheDesktopAllowsEverythingOrItsServerDoesNotAnswer) {
    for (const State& state : {State{true, true, "", ""}, State{false, false, "读不到画面", "连不上", true}}) {
        auto guide = make();
        desktop->set(state);
        guide->showIfNeeded();
        ASSERT_TRUE(turnUntil([&] { return guide->looks() == 1; }));
        EXPECT_FALSE(guide->built()) << state.noAnswer;
        EXPECT_FALSE(shown()) << state.noAnswer;
    }
}

TEST(GuideAtLaunch, TheProgramChecksTheDesktopAfterItsStart) {
    auto session = test::DesktopSession::start();
    ASSERT_TRUE(session);
    test::TempDir root;
    test::ProgramOptions options;
    options.data = root / "data";
    options.stderrFile = root / "stderr";
    options.env = session->environment();
    options.env.push_back("QXVELL_NO_AUTOSTART=1");
    test::Program program(options);
    const auto said = test::waitForLine(root / "data" / "logs" / "QXVell.log", "[授权] ", kSlowStart);
    ASSERT_TRUE(said) << test::readFile(options.stderrFile);
    if (said->find("屏幕画面和键盘鼠标控制都能用") != std::string::npos) {
        EXPECT_TRUE(session->windowsTitled(PermissionGuide::kTitle).empty());
    } else {
        // The sanitizer build's own copy may start too slowly for the probe's 3 s on a loaded
        // machine: nothing is known then, and nobody is sent to grant what may be there.
        EXPECT_EQ(*said, "X 显示不回话，查不了权限，这次不打开授权引导");
        EXPECT_TRUE(session->windowsTitled(PermissionGuide::kTitle).empty());
    }
}

}  // namespace
}  // namespace qxvell
