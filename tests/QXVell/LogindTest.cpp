#include "QXVell/system/Logind.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "EnvGuard.h"
#include "Eventually.h"
#include "support/LogindMock.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

using test::EnvGuard;

// Values that callbacks deliver on other threads, waited for with a hang guard.
template <typename T>
class Inbox {
public:
    void put(T value) {
        std::lock_guard<std::mutex> guard(lock_);
        values_.push_back(std::move(value));
        cv_.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> guard(lock_);
        return cv_.wait_for(guard, std::chrono::seconds(20), [&] { return values_.size() >= n; });
    }
    std::vector<T> values() {
        std::lock_guard<std::mutex> guard(lock_);
        return values_;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<T> values_;
};

class LogindTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        mock = test::LogindMock::start(&why);
        ASSERT_TRUE(mock) << why;
    }
    std::shared_ptr<Logind> client() {
        auto c = Logind::shared();
        EXPECT_TRUE(c);
        return c;
    }

    EnvGuard noSessionId{"XDG_SESSION_ID", nullptr};
    std::unique_ptr<test::LogindMock> mock;
};

TEST_F(LogindTest, FindsTheSessionByIdThenByPidThenTheSeatsActiveOne) {
    // GetSessionByPID of the mock answers only once a session was added with it.
    mock->addSession("s1", true, false);
    mock->addSession("s2", true, false);  // the seat's active session now
    {
        EnvGuard id("XDG_SESSION_ID", "s1");
        EXPECT_EQ(client()->sessionPath(), test::LogindMock::sessionPath("s1"));
    }
    // A new bus gives a new client, which looks again.
    mock.reset();
    mock = test::LogindMock::start();
    ASSERT_TRUE(mock);
    mock->addSession("s3", true, false);
    mock->addSession("s4", true, true);  // GetSessionByPID answers s4
    ASSERT_TRUE(mock->setSeatActive("s3"));
    EXPECT_EQ(client()->sessionPath(), test::LogindMock::sessionPath("s4"));

    mock.reset();
    mock = test::LogindMock::start();
    ASSERT_TRUE(mock);
    mock->addSession("s5", true, false);
    EXPECT_EQ(client()->sessionPath(), test::LogindMock::sessionPath("s5"));
}

TEST_F(LogindTest, ReadsLockedHintAndActiveInOneRead) {
    mock->addSession("c1");
    auto logind = client();
    auto state = logind->readSession();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->locked);
    EXPECT_TRUE(state->active);
    ASSERT_TRUE(mock->setLocked("c1", true));
    ASSERT_TRUE(mock->setActive("c1", false));
    state = logind->readSession();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->locked);
    EXPECT_FALSE(state->active);
    EXPECT_EQ(mock->sessionReads("c1"), 2u);
}

TEST_F(LogindTest, WithoutASessionNothingIsRead) {
    auto logind = client();
    EXPECT_EQ(logind->sessionPath(), "");
    EXPECT_FALSE(logind->readSession());
    EXPECT_FALSE(logind->lockSession().ok);
    EXPECT_FALSE(logind->onSessionLock([] {}, nullptr));
}

TEST_F(LogindTest, LockReachesTheSessionAndItsLockSignalIsDelivered) {
    mock->addSession("c1");
    auto logind = client();
    Inbox<int> locks;
    auto sub = logind->onSessionLock([&] { locks.put(1); }, nullptr);
    ASSERT_TRUE(sub);
    EXPECT_TRUE(logind->lockSession().ok);
    EXPECT_TRUE(locks.waitFor(1));
    EXPECT_EQ(mock->count(" Lock"), 1u);
}

TEST_F(LogindTest, AnInhibitorIsHeldWhileItsDescriptorIsOpen) {
    auto logind = client();
    std::string error;
    auto held = logind->inhibit("idle", "QXVell", "testing", "block", &error);
    ASSERT_TRUE(held) << error;
    EXPECT_GE(fcntl(held->fd(), F_GETFD), 0);
    EXPECT_TRUE(fcntl(held->fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(mock->inhibitorCount(), 1u);
    EXPECT_EQ(mock->count("Inhibit \"idle\" \"QXVell\" \"testing\" \"block\""), 1u);
    const int fd = held->fd();
    held.reset();
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // The mock drops it when it sees the hang-up, in its own time.
    EXPECT_TRUE(test::eventually([&] { return mock->inhibitorCount() == 0u; }));
}

TEST_F(LogindTest, PowerCallsPassTheirFlagAndBringBackTheBussMessage) {
    QXVELL_REQUIRE_PRIVATE_SYSTEM_BUS();
    auto logind = client();
    EXPECT_TRUE(logind->powerOff(false).ok);
    EXPECT_TRUE(logind->reboot(false).ok);
    EXPECT_EQ(mock->count("PowerOff False"), 1u);
    EXPECT_EQ(mock->count("Reboot False"), 1u);
    ASSERT_TRUE(mock->failManagerMethod("Reboot", "b", "org.freedesktop.login1.BlockedByInhibitor", "held by x"));
    const auto reply = logind->reboot(false);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "held by x");
}

TEST_F(LogindTest, SignalsReachTheChosenContextAndStopWithTheirSubscription) {
    mock->addSession("c1");
    auto logind = client();
    Inbox<std::string> seen;
    auto sleep = logind->onPrepareForSleep([&](bool b) { seen.put(b ? "sleep" : "wake"); }, nullptr);
    auto shutdown = logind->onPrepareForShutdown([&](bool b) { seen.put(b ? "shutdown" : "no-shutdown"); }, nullptr);
    auto active = logind->onSessionActive([&](bool b) { seen.put(b ? "active" : "inactive"); }, nullptr);
    ASSERT_TRUE(sleep && shutdown && active);
    ASSERT_TRUE(mock->emitPrepareForSleep(true));
    ASSERT_TRUE(seen.waitFor(1));
    ASSERT_TRUE(mock->emitPrepareForSleep(false));
    ASSERT_TRUE(seen.waitFor(2));
    ASSERT_TRUE(mock->emitPrepareForShutdown(true));
    ASSERT_TRUE(seen.waitFor(3));
    ASSERT_TRUE(mock->setActive("c1", false));
    ASSERT_TRUE(seen.waitFor(4));
    EXPECT_EQ(seen.values(), (std::vector<std::string>{"sleep", "wake", "shutdown", "inactive"}));

    // On a context of the caller's: nothing runs until that context is iterated, on its thread.
    GMainContext* mine = g_main_context_new();
    bool woke = false;
    auto onMine = logind->onPrepareForSleep([&](bool b) { woke = !b; }, mine);
    sleep.reset();
    ASSERT_TRUE(mock->emitPrepareForSleep(false));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!woke && std::chrono::steady_clock::now() < deadline) {
        GSource* tick = g_timeout_source_new(100);
        g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, mine);
        g_main_context_iteration(mine, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    EXPECT_TRUE(woke);
    onMine.reset();
    while (g_main_context_iteration(mine, FALSE)) {
    }
    g_main_context_unref(mine);
    // The ended subscription on the own thread saw none of that.
    ASSERT_TRUE(mock->emitPrepareForShutdown(false));
    ASSERT_TRUE(seen.waitFor(5));
    EXPECT_EQ(seen.values().back(), "no-shutdown");
    EXPECT_EQ(seen.values().size(), 5u);
}

TEST_F(LogindTest, ACallbackMayEndItsOwnSubscription) {
    auto logind = client();
    Inbox<int> seen;
    std::unique_ptr<Logind::Subscription> sub;
    sub = logind->onPrepareForSleep(
        [&](bool) {
            sub.reset();
            seen.put(1);
        },
        nullptr);
    ASSERT_TRUE(mock->emitPrepareForSleep(true));
    EXPECT_TRUE(seen.waitFor(1));
}

// Descriptors used up (as under a connection flood with a low limit): the lock-state read fails,
// the process runs on, and reads work again once descriptors are back.
TEST_F(LogindTest, ShortOfDescriptorsALockStateReadFailsAndTheProcessRunsOn) {
    mock->addSession("c1");
    auto logind = client();
    ASSERT_TRUE(logind);
    ASSERT_TRUE(logind->readSession());

    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        held.push_back(fd);
    }
    ASSERT_FALSE(held.empty());
    // Every read while short: a failure each time, never an abort; the shared client stays.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(logind->readSession()) << i;
        auto again = Logind::shared();
        EXPECT_TRUE(again == nullptr || again == logind) << i;
    }
    for (int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

    auto state = Logind::shared()->readSession();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->active);
}

TEST(LogindNoBus, WithoutASystemBusThereIsNoClient) {
    test::TempDir dir;
    const std::string address = "unix:path=" + (dir / "nothing").string();
    EnvGuard bus("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
    EXPECT_FALSE(Logind::shared());
}

}  // namespace
}  // namespace qxvell
