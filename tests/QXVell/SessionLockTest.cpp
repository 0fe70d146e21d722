#include "QXVell/system/SessionLock.h"

#include <gtest/gtest.h>

#include "EnvGuard.h"
#include "QXVellCore/foundation/Log.h"
#include "support/LogindMock.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

const char* const kLockLine = "[被控] 这台机器锁屏了（或者回到了登录窗口）";
const char* const kUnlockLine = "[被控] 这台机器解锁了";
const char* const kNoLogindLine = "[被控] 没有 logind：按未锁屏处理";

class SessionLockTest : public ::testing::Test {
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
    SessionLock::State state() { return SessionLock::state().get(); }

    test::TempDir dir;
    test::EnvGuard noSessionId{"XDG_SESSION_ID", nullptr};
    std::unique_ptr<test::LogindMock> mock;
};

TEST_F(SessionLockTest, LockingAndUnlockingAreLoggedOnceEachAndSetLockedSince) {
    EXPECT_FALSE(SessionLock::sample(1000));  // the first sample reads at once
    EXPECT_EQ(mock->sessionReads("c1"), 1u);
    ASSERT_TRUE(mock->setLocked("c1", true));
    EXPECT_TRUE(SessionLock::sample(1300));
    EXPECT_TRUE(SessionLock::sample(1600));
    EXPECT_EQ(logCount(kLockLine), 1u);
    EXPECT_EQ(state().lockedSince, 1300);
    EXPECT_EQ(SessionLock::lockState(1900), (SecureState{true, true}));  // no stream open

    // Still secure for another reason: nothing new is logged and the lock keeps its start.
    ASSERT_TRUE(mock->setLocked("c1", false));
    ASSERT_TRUE(mock->setActive("c1", false));
    EXPECT_TRUE(SessionLock::sample(2200));
    EXPECT_EQ(logCount(kLockLine), 1u);
    EXPECT_EQ(state().lockedSince, 1300);

    ASSERT_TRUE(mock->setActive("c1", true));
    EXPECT_FALSE(SessionLock::sample(2500));
    EXPECT_EQ(logCount(kUnlockLine), 1u);
    EXPECT_EQ(state().lockedSince, 0);
    EXPECT_EQ(logCount(kNoLogindLine), 0u);
}

TEST_F(SessionLockTest, SamplesWithin200MsShareOneRead) {
    SessionLock::sample(10000);
    SessionLock::sample(10150);
    EXPECT_EQ(mock->sessionReads("c1"), 1u);
    SessionLock::sample(10250);
    EXPECT_EQ(mock->sessionReads("c1"), 2u);
    // A reset makes the next sample read however recent the last one was.
    SessionLock::resetState();
    SessionLock::sample(10260);
    EXPECT_EQ(mock->sessionReads("c1"), 3u);
}

TEST_F(SessionLockTest, AnotherSessionOnTheSeatIsSecureAndNotViewable) {
    ASSERT_TRUE(mock->setActive("c1", false));
    EXPECT_EQ(SessionLock::lockState(5000), (SecureState{true, false}));
    EXPECT_EQ(logCount(kLockLine), 1u);
}

TEST_F(SessionLockTest, ALockedScreenWithAStreamIsViewableOnlyAfterAFrameSinceTheLock) {
    SessionLock::streamOpened();
    SessionLock::setLastFrame(900);  // before the lock
    ASSERT_TRUE(mock->setLocked("c1", true));
    EXPECT_EQ(SessionLock::lockState(1000), (SecureState{true, false}));
    SessionLock::setLastFrame(1100);
    EXPECT_EQ(SessionLock::lockState(1100), (SecureState{true, true}));
    // After a wake the next frame is awaited again.
    SessionLock::resetState();
    EXPECT_EQ(SessionLock::lockState(1150), (SecureState{true, false}));
    SessionLock::setLastFrame(1200);
    EXPECT_EQ(SessionLock::lockState(1200), (SecureState{true, true}));
    SessionLock::streamClosed();
    EXPECT_EQ(SessionLock::lockState(1200), (SecureState{true, true}));
}

TEST_F(SessionLockTest, ClosingAtNoOpenStreamStaysAtZero) {
    SessionLock::streamClosed();
    EXPECT_EQ(state().openStreams, 0);
    SessionLock::streamOpened();
    SessionLock::streamClosed();
    SessionLock::streamClosed();
    EXPECT_EQ(state().openStreams, 0);
}

TEST_F(SessionLockTest, TheLockFunctionAsksTheSessionToLock) {
    auto lock = SessionLock::lockFunction();
    ASSERT_TRUE(lock);
    lock();
    EXPECT_EQ(mock->count(" Lock"), 1u);
}

TEST(SessionLockNoBus, WithoutALoginManagerTheScreenIsUnlockedAndViewable) {
    test::TempDir dir;
    Log::setPath((dir / "log.txt").string());
    SessionLock::resetForTesting();
    const std::string address = "unix:path=" + (dir / "nothing").string();
    test::EnvGuard bus("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
    SessionLock::streamOpened();
    EXPECT_EQ(SessionLock::lockState(1000), (SecureState{false, true}));
    EXPECT_EQ(SessionLock::lockState(2000), (SecureState{false, true}));
    EXPECT_FALSE(SessionLock::lockFunction());
    EXPECT_EQ(test::occurrences(test::readFile(dir / "log.txt"), "[被控] 没有 logind：按未锁屏处理"), 1u);
    SessionLock::resetForTesting();
    Log::resetForTesting();
}

}  // namespace
}  // namespace qxvell
