// Waking from sleep as the mocked login manager announces it: every live screen stream is told to
// open its capture again and the online rendezvous link is probed at once.
#include <gtest/gtest.h>

#include "QXVell/capture/X11ScreenStream.h"
#include "QXVell/shell/WakeWatch.h"
#include "QXVell/system/Logind.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "support/LogindMock.h"
#include "support/TempDir.h"
#include "support/TwoInstances.h"

namespace qxvell {
namespace {

struct IdleSource : X11ScreenStream::Source {
    void setTarget(int64_t, int64_t, int64_t) override {}
    void stop() override {}
};

std::shared_ptr<X11ScreenStream> openTestStream() {
    StreamOptions options;
    options.fps = 30;
    X11Displays::Info display{7, 0, 0, 640, 480, 60, "显示器 1", true};
    X11ScreenStream::Hooks hooks;
    hooks.source = [](const X11ScreenStream::Setup&, std::string&) { return std::make_unique<IdleSource>(); };
    std::string error;
    auto stream = X11ScreenStream::openOn(options, "", display, hooks, error);
    EXPECT_TRUE(stream) << error;
    return stream;
}

constexpr const char* kProbeLine = "[会合] 唤醒 / 返回登录会话：探一下控制连接还活着没有";

TEST(WakeWatch, AWakeBreaksLiveStreamsAndProbesTheRendezvousOnce) {
    auto mock = test::LogindMock::start();
    ASSERT_TRUE(mock);
    ASSERT_FALSE(mock->addSession("c1").empty());
    test::TwoInstances instances;
    ASSERT_TRUE(instances.startSignedIn()) << instances.error();
    ASSERT_TRUE(instances.waitReady()) << instances.error();
    auto host = instances.a().host;

    auto stream = openTestStream();
    ASSERT_TRUE(stream);
    auto closed = openTestStream();
    ASSERT_TRUE(closed);
    closed->close();
    EXPECT_EQ(X11ScreenStream::allLive().size(), 2u);

    std::atomic<int> wakes{0};
    WakeWatch::Hooks hooks;
    hooks.wake = [&] {
        WakeWatch::wakeUp(host);
        ++wakes;
    };
    std::atomic<int> shutdowns{0};
    hooks.shutdown = [&] { ++shutdowns; };
    WakeWatch watch(Logind::shared(), hooks, nullptr);

    // Going to sleep changes nothing.
    ASSERT_TRUE(mock->emitPrepareForSleep(true));
    ASSERT_TRUE(mock->emitPrepareForShutdown(false));
    ASSERT_TRUE(mock->emitPrepareForSleep(false));
    const auto read = stream->nextFrame(60000);
    ASSERT_TRUE(read.isBroken());
    EXPECT_EQ(read.reason, "系统唤醒，重新打开屏幕采集");
    // The handler has gone through every stream once it counts itself done.
    const int64_t deadline = Clock::ms() + 30000;
    while (wakes.load() == 0 && Clock::ms() < deadline) sleepMs(20);
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_EQ(shutdowns.load(), 0);
    // A closed stream is not given the reason; a gone one drops out of the list.
    EXPECT_NE(closed->nextFrame(0).reason, "系统唤醒，重新打开屏幕采集");
    closed.reset();
    EXPECT_EQ(X11ScreenStream::allLive().size(), 1u);

    while (test::occurrences(test::readFile(Log::path()), kProbeLine) == 0 && Clock::ms() < deadline) sleepMs(50);
    EXPECT_EQ(test::occurrences(test::readFile(Log::path()), kProbeLine), 1u) << Log::path();

    ASSERT_TRUE(mock->emitPrepareForShutdown(true));
    while (shutdowns.load() == 0 && Clock::ms() < deadline) sleepMs(20);
    EXPECT_EQ(shutdowns.load(), 1);
    stream->close();
}

}  // namespace
}  // namespace qxvell
