// The lock-screen fallback of a screen stream, with an injected lock state and clock, a primary
// source the test feeds (or stops), and a fallback source the test feeds.
#include <gtest/gtest.h>

#include <atomic>

#include "QXVell/capture/X11Grabber.h"
#include "QXVellCore/foundation/Log.h"
#include "support/TempDir.h"
#include "tests/QXVell/StreamFakes.h"

namespace qxvell {
namespace {

class StreamLock : public FedStreamTest {
protected:
    void SetUp() override {
        Log::setPath((dir / "log.txt").string());
        hooks.locked = [this] { return locked.load(); };
        hooks.clock = [this] { return clock.load(); };
        hooks.fallback = [this](const X11ScreenStream::Setup& setup, std::string& error) -> std::unique_ptr<X11ScreenStream::Source> {
            if (fallbackFails) {
                error = "打不开 X 显示（:99）";
                return nullptr;
            }
            return FedSource::maker(fb)(setup, error);
        };
    }
    void TearDown() override { Log::resetForTesting(); }

    std::shared_ptr<X11ScreenStream> openStream(int64_t fps = 60) {
        StreamOptions options;
        options.fps = fps;
        return openWith(options, 1280, 720, hooks);
    }

    // Locks a stream whose grab gave nothing since it opened, up to the check that switches.
    void lockUntilTheFallback(X11ScreenStream& s) {
        locked = true;
        checkAt(s, 11100);
        ASSERT_EQ(fallbacks(&FedSource::State::started), 1);
    }
    // Moves the clock and runs the stream's check; everything it scheduled has run on return.
    void checkAt(X11ScreenStream& s, int64_t at) {
        clock = at;
        s.nextFrame(0);
        settle(s);
    }
    // Runs what the capture queue holds now, and what that queued in turn.
    void settle(X11ScreenStream&) {
        queue()->sync([] {});
        queue()->sync([] {});
    }
    std::shared_ptr<SerialQueue> queue() {
        for (auto* state : {fed.get(), fb.get()}) {
            std::lock_guard<std::mutex> guard(state->lock);
            if (state->setup.queue) return state->setup.queue;
        }
        return nullptr;
    }
    // One picture from the primary (or the fallback) at `at`; true when the stream took it.
    bool picture(X11ScreenStream& s, bool fallback, int64_t at) {
        clock = at;
        const int64_t before = JSON::int_(s.stats(), "captured", 0);
        pushFrom(fallback ? *fb : *fed, fallback);
        settle(s);
        return JSON::int_(s.stats(), "captured", 0) > before;
    }
    int fallbacks(int FedSource::State::*field) {
        std::lock_guard<std::mutex> guard(fb->lock);
        return (*fb).*field;
    }
    std::string log() { return test::readFile(dir / "log.txt"); }
    // The reason the stream now reports, empty while it is not broken.
    static std::string broken(ScreenStream& s) {
        const StreamRead r = s.nextFrame(0);
        return r.isBroken() ? r.reason : "";
    }

    test::TempDir dir;
    X11ScreenStream::Hooks hooks;
    std::atomic<bool> locked{false};
    std::atomic<int64_t> clock{10000};
    bool fallbackFails = false;
    std::shared_ptr<FedSource::State> fb = std::make_shared<FedSource::State>();
};

TEST_F(StreamLock, ALockedStillScreenSwitchesToTheFallbackAndBackWhenTheGrabResumes) {
    auto s = openStream();
    ASSERT_TRUE(s);
    EXPECT_TRUE(picture(*s, false, 10000));
    locked = true;
    checkAt(*s, 10800);
    EXPECT_EQ(fallbacks(&FedSource::State::started), 0) << "the grab's picture is younger than 1000 ms";
    checkAt(*s, 11100);
    ASSERT_EQ(fallbacks(&FedSource::State::started), 1);
    EXPECT_NE(log().find("：锁屏了、画面停了，换备用采集"), std::string::npos);
    {
        std::lock_guard<std::mutex> guard(fb->lock);
        EXPECT_EQ(fb->target, (X11ScreenStream::Target{1280, 720, 60}));
        EXPECT_FALSE(fb->setup.bgrx);
    }
    EXPECT_FALSE(picture(*s, false, 11150)) << "locked on the fallback, the grab's pictures are dropped";
    EXPECT_TRUE(picture(*s, true, 11200));

    // Unlocked: both sources count until the grab's first picture after the unlock.
    locked = false;
    checkAt(*s, 11500);
    EXPECT_TRUE(picture(*s, true, 11600));
    EXPECT_EQ(fallbacks(&FedSource::State::stopped), 0);
    EXPECT_TRUE(picture(*s, false, 12000));
    EXPECT_TRUE(picture(*s, true, 12100));
    checkAt(*s, 12250);
    EXPECT_EQ(fallbacks(&FedSource::State::stopped), 1);
    EXPECT_NE(log().find("：解锁了，换回主采集"), std::string::npos);
    EXPECT_FALSE(picture(*s, true, 12300)) << "back on the grab, the fallback's pictures are dropped";
    EXPECT_TRUE(picture(*s, false, 12350));
    EXPECT_EQ(broken(*s), "");
}

TEST_F(StreamLock, AfterAnUnlockASilentGrabGetsThreeSecondsAndALockAgainWaitsAnew) {
    auto s = openStream();
    ASSERT_TRUE(s);
    lockUntilTheFallback(*s);
    locked = false;
    checkAt(*s, 12000);  // the unlock is seen here
    locked = true;
    checkAt(*s, 12300);
    EXPECT_FALSE(picture(*s, false, 12350)) << "locked again: the grab's pictures are dropped again";
    locked = false;
    checkAt(*s, 13000);  // a new unlock
    checkAt(*s, 15800);
    EXPECT_EQ(fallbacks(&FedSource::State::stopped), 0);
    checkAt(*s, 16100);  // 3100 ms after the unlock
    EXPECT_EQ(fallbacks(&FedSource::State::stopped), 1);
    EXPECT_EQ(broken(*s), "");
}

TEST_F(StreamLock, AGrabThatDiesWhileLockedIsReplacedThenReopenedAtTheUnlock) {
    auto s = openStream();
    ASSERT_TRUE(s);
    EXPECT_TRUE(picture(*s, false, 10000));
    locked = true;
    queue()->sync([&] { s->captureStopped("X 给的图像格式和屏幕的不一样"); });
    EXPECT_EQ(fallbacks(&FedSource::State::started), 1) << "no waiting for the second without pictures";
    EXPECT_NE(log().find("：主采集停了（X 给的图像格式和屏幕的不一样），锁屏中，换备用采集"), std::string::npos);
    EXPECT_TRUE(picture(*s, true, 10100));
    checkAt(*s, 10500);
    EXPECT_EQ(broken(*s), "") << "locked, the fallback carries the stream";
    locked = false;
    checkAt(*s, 10800);
    EXPECT_EQ(broken(*s), "解锁了，屏幕采集重开");
    EXPECT_EQ(fallbacks(&FedSource::State::stopped), 1);
}

TEST_F(StreamLock, AGrabThatStopsWhileUnlockedBreaksTheStream) {
    auto s = openStream();
    ASSERT_TRUE(s);
    queue()->sync([&] { s->captureStopped("原因"); });
    EXPECT_EQ(broken(*s), "屏幕采集停了：原因");
    EXPECT_EQ(fallbacks(&FedSource::State::started), 0);
}

TEST_F(StreamLock, AResizeOnTheFallbackRestartsItAtTheNewSize) {
    auto s = openStream();
    ASSERT_TRUE(s);
    lockUntilTheFallback(*s);
    queue()->sync([&] { s->displayResized(1024, 768); });
    EXPECT_EQ(fallbacks(&FedSource::State::stopped), 1);
    ASSERT_EQ(fallbacks(&FedSource::State::started), 2);
    std::lock_guard<std::mutex> guard(fb->lock);
    EXPECT_EQ(fb->target.width, 1024);
    EXPECT_EQ(fb->target.height, 768);
    EXPECT_EQ(fb->setup.display.w, 1024);
}

TEST_F(StreamLock, AFallbackThatCannotOpenKeepsTheLastPictureAndIsTriedAgainAfterTheUnlock) {
    fallbackFails = true;
    auto s = openStream();
    ASSERT_TRUE(s);
    push();
    ASSERT_TRUE(next(*s)) << "the last picture the viewers keep";
    locked = true;
    checkAt(*s, 11100);
    EXPECT_NE(log().find("：备用采集开不了，锁屏时看到的是锁屏前的最后一帧"), std::string::npos);
    checkAt(*s, 11400);
    checkAt(*s, 11700);
    EXPECT_EQ(log().find("备用采集开不了"), log().rfind("备用采集开不了")) << "not tried again during this lock";
    EXPECT_TRUE(picture(*s, false, 11800)) << "the grab's pictures still count";
    EXPECT_EQ(broken(*s), "");
    locked = false;
    checkAt(*s, 12000);
    fallbackFails = false;
    locked = true;
    checkAt(*s, 13000);
    EXPECT_EQ(fallbacks(&FedSource::State::started), 1) << "tried again in the next lock";
}

TEST_F(StreamLock, AStreamOpenedLockedWithoutItsGrabRunsOnTheFallbackUntilTheUnlock) {
    locked = true;
    hooks.source = [](const X11ScreenStream::Setup&, std::string& error) -> std::unique_ptr<X11ScreenStream::Source> {
        error = "开屏幕采集超时";
        return nullptr;
    };
    auto s = openStream();
    ASSERT_TRUE(s);
    EXPECT_NE(log().find("[画面] 锁屏中主采集开不了（开屏幕采集超时），先用备用采集"), std::string::npos);
    ASSERT_EQ(fallbacks(&FedSource::State::started), 1);
    EXPECT_TRUE(picture(*s, true, 10100));
    EXPECT_TRUE(next(*s));
    const auto live = X11ScreenStream::allLive();
    EXPECT_EQ(std::find(live.begin(), live.end(), s), live.end()) << "a stream on the fallback alone is not registered";
    locked = false;
    checkAt(*s, 10500);
    EXPECT_EQ(broken(*s), "解锁了，屏幕采集重开");

    // Without a fallback either, the open fails with the grab's reason.
    locked = true;
    fallbackFails = true;
    std::string error;
    StreamOptions options;
    X11Displays::Info display{7, 0, 0, 1280, 720, 60, "显示器 1", true};
    hooks.backend = &backend;
    EXPECT_FALSE(X11ScreenStream::openOn(options, "", display, hooks, error));
    EXPECT_EQ(error, "开屏幕采集超时");
}

TEST(FallbackRate, TheFallbackPollsAtTheStreamRateUpToFifteen) {
    for (const auto& [fps, rate] : std::vector<std::pair<int64_t, int64_t>>{{60, 15}, {15, 15}, {10, 10}, {0, 1}, {-3, 1}})
        EXPECT_EQ(X11Grabber::fallbackRate(fps), rate) << fps;
}

}  // namespace
}  // namespace qxvell
