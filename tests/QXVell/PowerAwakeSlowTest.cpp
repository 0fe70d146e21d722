// Keep-awake holds and the lock rows of the agent platform on a private X server and a mocked
// login manager.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "EnvGuard.h"
#include "Eventually.h"
#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVell/input/PowerAwake.h"
#include "QXVell/system/SessionLock.h"
#include "QXVellCore/foundation/Log.h"
#include "support/LogindMock.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

// Last: the X headers define macros that clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace qxvell {
namespace {

using test::eventually;

// A second client that watches the screen saver, as the desktop's own idle machinery sees it.
class SaverWatch {
public:
    explicit SaverWatch(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~SaverWatch() {
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    void setTimeoutSeconds(int seconds) {
        XSetScreenSaver(d_, seconds, 0, DontPreferBlanking, AllowExposures);
        XSync(d_, False);
    }
    XScreenSaverInfo info() {
        XScreenSaverInfo out{};
        XScreenSaverInfo* i = XScreenSaverAllocInfo();
        XScreenSaverQueryInfo(d_, DefaultRootWindow(d_), i);
        out = *i;
        XFree(i);
        return out;
    }

private:
    Display* d_;
};

bool fdOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

class PowerAwakeSlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log::setPath((dir / "log.txt").string());
        SessionLock::resetForTesting();
        std::string why;
        mock = test::LogindMock::start(&why);
        ASSERT_TRUE(mock) << why;
        ASSERT_FALSE(mock->addSession("c1").empty());
    }
    void TearDown() override {
        SessionLock::resetForTesting();
        Log::resetForTesting();
    }
    size_t logCount(const std::string& text) { return test::occurrences(test::readFile(dir / "log.txt"), text); }

    test::TempDir dir;
    test::EnvGuard noSessionId{"XDG_SESSION_ID", nullptr};
    std::unique_ptr<test::LogindMock> mock;
};

TEST_F(PowerAwakeSlowTest, HoldsFollowConnectedAndWatchingEachOnItsOwn) {
    auto server = test::XvfbServer::start(640, 480);
    ASSERT_TRUE(server);
    SaverWatch watch(server->display());
    ASSERT_TRUE(watch.ok());
    watch.setTimeoutSeconds(1);
    PowerAwake awake(server->display());

    awake.setSessionAwake(true, true);
    awake.setSessionAwake(true, true);
    EXPECT_EQ(mock->count("Inhibit \"idle\" \"QXVell\" \"QXVell: remote session connected\" \"block\""), 1u);
    const int fd = awake.systemFd();
    EXPECT_TRUE(fdOpen(fd));
    EXPECT_EQ(mock->inhibitorCount(), 1u);
    EXPECT_TRUE(awake.displayHeld());
    // Idle past the saver's timeout, and it stays off while suspended.
    ASSERT_TRUE(eventually([&] { return watch.info().idle >= 1500; }));
    EXPECT_NE(watch.info().state, ScreenSaverOn);

    for (int i = 0; i < 3; ++i) {
        awake.declareUserActivity();
        EXPECT_EQ(awake.activityId(), 1u);
    }
    EXPECT_LT(watch.info().idle, 1500u);  // the activity restarted the idle time

    awake.setSessionAwake(false, true);
    EXPECT_EQ(awake.systemFd(), -1);
    EXPECT_FALSE(fdOpen(fd));
    EXPECT_TRUE(awake.displayHeld());
    EXPECT_EQ(awake.activityId(), 0u);

    awake.setSessionAwake(false, false);
    EXPECT_FALSE(awake.displayHeld());
    EXPECT_TRUE(eventually([&] { return watch.info().state == ScreenSaverOn; }));
    EXPECT_EQ(logCount("[电源]"), 0u);
}

TEST_F(PowerAwakeSlowTest, WithoutTheScreenSaverExtensionTheSystemHoldStillWorks) {
    auto server = test::XvfbServer::start(640, 480, {"-extension", "MIT-SCREEN-SAVER"});
    ASSERT_TRUE(server);
    PowerAwake awake(server->display());
    awake.setSessionAwake(true, true);
    EXPECT_TRUE(fdOpen(awake.systemFd()));
    EXPECT_FALSE(awake.displayHeld());
    EXPECT_EQ(logCount("[电源] 挂不上 PreventUserIdleDisplaySleep（没有 MIT-SCREEN-SAVER 扩展）"), 1u);
    awake.setSessionAwake(true, true);  // tried again
    EXPECT_EQ(logCount("[电源] 挂不上 PreventUserIdleDisplaySleep"), 2u);
    EXPECT_EQ(logCount("PreventUserIdleSystemSleep"), 0u);
}

TEST_F(PowerAwakeSlowTest, TheAgentPlatformLocksAndKeepsAwakeThroughTheLoginManager) {
    auto server = test::XvfbServer::start(640, 480);
    ASSERT_TRUE(server);
    auto platform = LinuxAgentPlatform::create(server->display());
    ASSERT_TRUE(platform);
    EXPECT_EQ(platform->lockState(), (SecureState{false, true}));
    ASSERT_TRUE(mock->setLocked("c1", true));
    SessionLock::resetState();
    EXPECT_EQ(platform->lockState(), (SecureState{true, true}));

    EXPECT_TRUE(platform->canLockScreen());
    EXPECT_TRUE(platform->lockScreen());  // at once; the call follows on its own thread
    EXPECT_TRUE(eventually([&] { return mock->count(" Lock") == 1; }));

    EXPECT_TRUE(platform->supportsKeepAwake());
    platform->setSessionAwake(true, false);
    EXPECT_EQ(mock->inhibitorCount(), 1u);
    platform->setSessionAwake(false, false);
    EXPECT_TRUE(eventually([&] { return mock->inhibitorCount() == 0u; }));
}

}  // namespace
}  // namespace qxvell
