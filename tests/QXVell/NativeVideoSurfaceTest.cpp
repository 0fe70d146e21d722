// The native video surface on real libavcodec decoders with a recording display, an injected
// clock and main-thread work run by the test: what it takes and refuses, acknowledgements,
// back-pressure, key-frame requests, decoder rebuilds and failures, draw mode, pacing and the
// statistics.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "QXVell/shell/NativeVideoBridge.h"
#include "QXVell/video/NativeVideoCoordinator.h"
#include "QXVell/video/NativeVideoSurface.h"
#include "QXVellCore/foundation/Log.h"
#include "TestStreams.h"
#include "support/TempDir.h"

namespace qxvell::test {
namespace {

struct RecordingDisplay : VideoDisplay {
    void present(std::shared_ptr<const BgraPicture> picture, double due) override {
        std::lock_guard<std::mutex> guard(lock);
        last = std::move(picture);
        dues.push_back(due);
    }
    void setHidden(bool h) override { hidden = h; }
    void remove() override { removed = true; }
    std::mutex lock;
    std::shared_ptr<const BgraPicture> last;
    std::vector<double> dues;
    bool hidden = false;
    bool removed = false;
};

class NativeVideoSurfaceTest : public ::testing::Test {
protected:
    void SetUp() override { Log::setPath((dir / "log.txt").string()); }
    void TearDown() override {
        surface.reset();
        Log::resetForTesting();
    }

    std::shared_ptr<NativeVideoSurface> make(std::function<int()> fault = nullptr) {
        NativeVideoSurface::Environment env;
        env.display = display;
        env.clockMs = [this] { return nowMs.load(); };
        env.hostSeconds = [this] { return double(nowMs.load()) / 1000; };
        env.onMain = [this](std::function<void()> work) {
            std::lock_guard<std::mutex> guard(lock);
            mainWork.push_back(std::move(work));
        };
        env.creationFault = std::move(fault);
        surface = NativeVideoSurface::create(
            0,
            [this](uint32_t stamp) {
                std::lock_guard<std::mutex> guard(lock);
                ++acks[stamp];
            },
            [this] { ++keyRequests; },
            [this](bool ready) {
                std::lock_guard<std::mutex> guard(lock);
                readiness.push_back(ready);
            },
            std::move(env));
        return surface;
    }
    // Everything queued on the surface so far has run.
    void drain() { surface->waitForQueueForTesting(); }
    // The surface's queue (its decoder) is held until the function returned is called.
    std::function<void()> holdQueue() {
        struct Gate {
            std::mutex m;
            std::condition_variable cv;
            bool open = false;
        };
        auto gate = std::make_shared<Gate>();
        surface->onQueueForTesting([gate] {
            std::unique_lock<std::mutex> wait(gate->m);
            gate->cv.wait(wait, [&] { return gate->open; });
        });
        return [gate] {
            std::lock_guard<std::mutex> guard(gate->m);
            gate->open = true;
            gate->cv.notify_all();
        };
    }
    void runMain() {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard<std::mutex> guard(lock);
            work.swap(mainWork);
        }
        for (auto& w : work) w();
    }
    int64_t stat(const char* key) { return JSON::int_(surface->stats(), key, -1); }
    size_t ackCount() {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const auto& [stamp, count] : acks) n += size_t(count);
        return n;
    }

    TempDir dir;
    std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
    std::shared_ptr<NativeVideoSurface> surface;
    std::atomic<int64_t> nowMs{10000};
    std::atomic<int> keyRequests{0};
    std::mutex lock;
    std::map<uint32_t, int> acks;
    std::vector<bool> readiness;
    std::vector<std::function<void()>> mainWork;
};

TestStream h264Stream(int width, int height, int frames, int keyEvery) {
    return encodeStream(false, width, height, frames, keyEvery, [&](int n) { return patternBgra(width, height, n); });
}

TEST_F(NativeVideoSurfaceTest, A720pStreamIsDecodedWholeEachPacketAckedOnce) {
    const TestStream stream = h264Stream(1280, 720, 60, 30);
    ASSERT_EQ(stream.units.size(), 60u);
    make();
    // In real time: each packet decoded before the next comes.
    for (size_t i = 0; i < stream.units.size(); ++i) {
        const uint32_t stamp = 1000 + uint32_t(i) * 16;
        EXPECT_TRUE(surface->submit(videoBody(stream.units[i], stream.keys[i], false, 1280, 720, stamp))) << i;
        drain();
        nowMs += 16;
    }
    EXPECT_EQ(stat("decoded"), 60);
    EXPECT_EQ(stat("enqueued"), 60);
    EXPECT_EQ(stat("received"), 60);
    EXPECT_EQ(stat("pending"), 0);
    EXPECT_EQ(stat("errors"), 0);
    EXPECT_EQ(keyRequests.load(), 0);
    {
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_EQ(acks.size(), 60u);
        for (const auto& [stamp, count] : acks) EXPECT_EQ(count, 1) << stamp;
    }
    // The last picture is the last frame encoded.
    std::shared_ptr<const BgraPicture> last;
    {
        std::lock_guard<std::mutex> guard(display->lock);
        last = display->last;
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->width, 1280);
    EXPECT_EQ(last->height, 720);
    EXPECT_GT(psnr(last->pixels, stream.sourceBgra.back()), 30);
    EXPECT_LT(psnr(last->pixels, stream.sourceBgra.front()), 30) << "another frame is told apart";

    // Shown once the main thread reveals it; ready reported once.
    EXPECT_TRUE(display->hidden);
    runMain();
    EXPECT_FALSE(display->hidden);
    EXPECT_EQ(readiness, std::vector<bool>{true});
    EXPECT_TRUE(JSON::bool_(surface->stats(), "ready", false));
}

TEST_F(NativeVideoSurfaceTest, ADecoderThatFellBehindDecodesEverythingButShowsOnlyTheNewest) {
    const TestStream stream = h264Stream(320, 240, 20, 30);
    make();
    const auto release = holdQueue();
    for (size_t i = 0; i < stream.units.size(); ++i) {
        ASSERT_TRUE(surface->submit(videoBody(stream.units[i], stream.keys[i], false, 320, 240, 1000 + uint32_t(i) * 16)));
        nowMs += 16;
    }
    release();
    drain();
    EXPECT_EQ(stat("decoded"), 20);
    EXPECT_EQ(stat("pending"), 0);
    EXPECT_EQ(ackCount(), 20u);
    // The first picture reveals the surface; of the backlog only the last is converted and shown.
    EXPECT_EQ(stat("enqueued"), 2);
    std::lock_guard<std::mutex> guard(display->lock);
    ASSERT_EQ(display->dues.size(), 2u);
    ASSERT_TRUE(display->last);
    EXPECT_GT(psnr(display->last->pixels, stream.sourceBgra.back()), 30);
    // The pictures passed over kept the pacing's place: the last is due where it would have been
    // had each been shown.
    NativeVideoSurface::Pacing pacing;
    const double now = double(nowMs.load()) / 1000;
    double due = 0;
    for (uint32_t i = 0; i < 20; ++i) due = NativeVideoSurface::pace(pacing, 1000 + i * 16, now, i == 0);
    EXPECT_NEAR(display->dues[1], due, 1e-9);
}

TEST_F(NativeVideoSurfaceTest, PicturesComeAtTheSizeTheDisplayPaintsThem) {
    struct SizedDisplay : RecordingDisplay {
        std::pair<int, int> paintedSize() const override { return {160, 90}; }
    };
    display = std::make_shared<SizedDisplay>();
    const TestStream stream = h264Stream(320, 180, 2, 30);
    make();
    for (size_t i = 0; i < stream.units.size(); ++i) {
        ASSERT_TRUE(surface->submit(videoBody(stream.units[i], stream.keys[i], false, 320, 180, 1000 + uint32_t(i) * 16)));
        drain();
    }
    std::lock_guard<std::mutex> guard(display->lock);
    ASSERT_TRUE(display->last);
    EXPECT_EQ(display->last->width, 160);
    EXPECT_EQ(display->last->height, 90);
    EXPECT_EQ(display->last->stride, 160 * 4);
    EXPECT_EQ(display->last->pixels.size(), size_t(160) * 90 * 4);
}

// Pictures the view has let go of are written again; one it still holds never is, however many it
// holds and whatever size the view asks for next.
TEST_F(NativeVideoSurfaceTest, APictureIsReusedOnlyOnceTheViewLetGoOfIt) {
    struct HoldingDisplay : RecordingDisplay {
        void present(std::shared_ptr<const BgraPicture> picture, double due) override {
            {
                std::lock_guard<std::mutex> guard(lock);
                check(picture);
            }
            RecordingDisplay::present(std::move(picture), due);
        }
        void check(const std::shared_ptr<const BgraPicture>& picture) {
            for (const auto& [held, pixels] : holding) overwritten += held->pixels != pixels ? 1 : 0;
            for (const auto& weak : letGo) reused += weak.lock() == picture ? 1 : 0;
            holding.emplace_back(picture, picture->pixels);
            while (holding.size() > keep) {
                letGo.push_back(holding.front().first);
                holding.erase(holding.begin());
            }
        }
        std::pair<int, int> paintedSize() const override { return size; }
        size_t keep = 1;
        std::pair<int, int> size{0, 0};
        std::vector<std::pair<std::shared_ptr<const BgraPicture>, Bytes>> holding;
        std::vector<std::weak_ptr<const BgraPicture>> letGo;
        int overwritten = 0, reused = 0;
    };
    const TestStream stream = h264Stream(320, 240, 16, 30);
    struct Case {
        size_t keep;
        int minReused;
    };
    // Holding one, the view leaves the converter enough to reuse from the fifth picture on; holding
    // more than the converter keeps, the converter makes new ones rather than touch those held.
    for (const Case c : {Case{1, 11}, Case{3, 9}, Case{8, 0}}) {
        auto holding = std::make_shared<HoldingDisplay>();
        holding->keep = c.keep;
        display = holding;
        make();
        for (size_t i = 0; i < stream.units.size(); ++i) {
            // Halfway the view shrinks: the larger pictures it let go of serve the smaller size.
            holding->size = i < 8 ? std::pair{320, 240} : std::pair{160, 120};
            ASSERT_TRUE(surface->submit(videoBody(stream.units[i], stream.keys[i], false, 320, 240, 1000 + uint32_t(i) * 16)));
            drain();
            nowMs += 16;
        }
        std::lock_guard<std::mutex> guard(holding->lock);
        EXPECT_EQ(holding->dues.size(), 16u) << c.keep;
        EXPECT_EQ(holding->overwritten, 0) << c.keep;
        EXPECT_GE(holding->reused, c.minReused) << c.keep;
        ASSERT_TRUE(holding->last);
        EXPECT_EQ(holding->last->width, 160);
        EXPECT_EQ(holding->last->pixels.size(), size_t(160) * 120 * 4);
        surface.reset();
    }
}

TEST_F(NativeVideoSurfaceTest, RefusesWhatItCannotUseAndAsksForKeyFramesAtMostEvery400Ms) {
    const TestStream stream = h264Stream(320, 240, 2, 30);
    make();
    const Bytes key = videoBody(stream.units[0], true, false, 320, 240, 1);
    const Bytes delta = videoBody(stream.units[1], false, false, 320, 240, 2);

    EXPECT_FALSE(surface->submit(ByteView(key).first(10))) << "10 bytes";
    Bytes codec2 = key;
    codec2[1] = 2;
    EXPECT_FALSE(surface->submit(codec2));
    EXPECT_EQ(keyRequests.load(), 0) << "not even looked at";

    EXPECT_FALSE(surface->submit(delta));
    EXPECT_EQ(keyRequests.load(), 1);
    nowMs += 100;
    EXPECT_FALSE(surface->submit(delta));
    EXPECT_EQ(keyRequests.load(), 1);
    nowMs += 300;
    EXPECT_FALSE(surface->submit(delta));
    EXPECT_EQ(keyRequests.load(), 2);
    EXPECT_EQ(stat("received"), 0);

    EXPECT_TRUE(surface->submit(key));
    EXPECT_TRUE(surface->submit(delta));
    drain();
    EXPECT_EQ(stat("decoded"), 2);
    // Codec 2 is refused even while decoding.
    EXPECT_FALSE(surface->submit(codec2));
    EXPECT_EQ(ackCount(), 2u);
}

TEST_F(NativeVideoSurfaceTest, BackPressureDropsAcknowledgesAndRecoversOnce) {
    const TestStream stream = h264Stream(320, 240, 1, 30);
    make();
    const Bytes key = videoBody(stream.units[0], true, false, 320, 240, 0);
    const auto release = holdQueue();
    for (uint32_t i = 0; i < 64; ++i) {
        Bytes body = key;
        body[9] = uint8_t(i);
        ASSERT_TRUE(surface->submit(body));
    }
    EXPECT_EQ(stat("pending"), 64);
    EXPECT_EQ(ackCount(), 0u);
    Bytes late = key;
    late[9] = 200;
    EXPECT_TRUE(surface->submit(late)) << "the 65th is taken and dropped";
    EXPECT_EQ(acks[200], 1) << "acknowledged at once";
    late[9] = 201;
    EXPECT_TRUE(surface->submit(late));
    EXPECT_EQ(stat("drops"), 2);
    EXPECT_EQ(stat("received"), 66);
    release();
    drain();
    EXPECT_EQ(surface->recoveriesForTesting(), 1) << "two drops in a row, one recovery";
    EXPECT_EQ(stat("pending"), 0);
    EXPECT_EQ(ackCount(), 66u);
    EXPECT_EQ(keyRequests.load(), 1);
}

TEST_F(NativeVideoSurfaceTest, TheByteLimitTakesExactly24MiB) {
    make();
    Bytes big(size_t(NativeVideoSurface::kMaxBytes), 0);
    big[0] = 1;
    big[1] = 1;
    const auto release = holdQueue();
    EXPECT_TRUE(surface->submit(big));
    EXPECT_EQ(stat("drops"), 0);
    Bytes one(11, 0);
    one[0] = 1;
    one[1] = 1;
    EXPECT_TRUE(surface->submit(one));
    EXPECT_EQ(stat("drops"), 1) << "one byte over the limit";
    release();
    drain();
    EXPECT_EQ(stat("pending"), 0);
    EXPECT_EQ(ackCount(), 2u);
}

TEST_F(NativeVideoSurfaceTest, ACodecChangeRebuildsAndHevcNeedsAllThreeParameterSets) {
    const TestStream h264 = h264Stream(320, 240, 2, 30);
    const TestStream hevc = encodeStream(true, 320, 240, 2, 30, [](int n) { return patternBgra(320, 240, n + 5); });
    ASSERT_EQ(hevc.units.size(), 2u);
    make();
    ASSERT_TRUE(surface->submit(videoBody(h264.units[0], true, false, 320, 240, 1)));
    drain();
    EXPECT_EQ(stat("decoded"), 1);

    // The HEVC key frame without its VPS: nothing is shown, a key frame is asked for.
    Bytes noVps;
    const Bytes& unit = hevc.units[0];
    for (const auto& u : AnnexB::units(unit)) {
        if (((unit[u.begin] >> 1) & 0x3F) == 32) continue;
        noVps.insert(noVps.end(), {0, 0, 0, 1});
        noVps.insert(noVps.end(), unit.begin() + ptrdiff_t(u.begin), unit.begin() + ptrdiff_t(u.end));
    }
    ASSERT_TRUE(surface->submit(videoBody(noVps, true, true, 320, 240, 2)));
    drain();
    EXPECT_EQ(stat("decoded"), 1);
    EXPECT_EQ(keyRequests.load(), 1);
    EXPECT_EQ(stat("errors"), 0);

    ASSERT_TRUE(surface->submit(videoBody(hevc.units[0], true, true, 320, 240, 3)));
    ASSERT_TRUE(surface->submit(videoBody(hevc.units[1], false, true, 320, 240, 4)));
    drain();
    EXPECT_EQ(stat("decoded"), 3);
    std::lock_guard<std::mutex> guard(display->lock);
    EXPECT_GT(psnr(display->last->pixels, hevc.sourceBgra[1]), 30);
}

TEST_F(NativeVideoSurfaceTest, ThreeCreationFailuresInARowFailTheSurface) {
    const TestStream stream = h264Stream(320, 240, 1, 30);
    std::atomic<int> fault{-5};
    make([&] { return fault.load(); });
    const Bytes key = videoBody(stream.units[0], true, false, 320, 240, 1);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(surface->submit(key));
        drain();
    }
    // A success in between resets the count.
    fault = 0;
    ASSERT_TRUE(surface->submit(key));
    drain();
    EXPECT_EQ(stat("decoded"), 1);
    runMain();
    fault = -5;
    Bytes other = key;
    other[3] = 0x41;  // another width: the decoder is made again
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(surface->submit(other)) << i;
        nowMs += 500;
        drain();
    }
    EXPECT_TRUE(JSON::bool_(surface->stats(), "failed", false));
    EXPECT_FALSE(JSON::bool_(surface->stats(), "ready", true));
    EXPECT_EQ(stat("errors"), 5);
    EXPECT_FALSE(surface->submit(key)) << "every later packet goes to the page";
    runMain();
    EXPECT_TRUE(display->hidden);
    EXPECT_EQ(readiness, (std::vector<bool>{true, false}));
    EXPECT_EQ(ackCount(), 6u);
    EXPECT_EQ(occurrences(readFile(dir / "log.txt"), "[原生画面] slot=0 解码会话创建失败 status=-5 321×240"), 3u);
}

TEST_F(NativeVideoSurfaceTest, DrawModeHidesOnceAndWantsAKeyFrameAfterIt) {
    const TestStream stream = h264Stream(320, 240, 3, 30);
    make();
    ASSERT_TRUE(surface->submit(videoBody(stream.units[0], true, false, 320, 240, 1)));
    drain();
    runMain();
    EXPECT_FALSE(display->hidden);
    surface->enterDrawMode();
    surface->enterDrawMode();
    runMain();
    EXPECT_TRUE(display->hidden);
    EXPECT_EQ(readiness, (std::vector<bool>{true, false}));
    EXPECT_TRUE(JSON::bool_(surface->stats(), "drawMode", false));
    EXPECT_FALSE(surface->submit(videoBody(stream.units[1], false, false, 320, 240, 2)));
    EXPECT_FALSE(JSON::bool_(surface->stats(), "drawMode", true)) << "a video packet ends draw mode";
    ASSERT_TRUE(surface->submit(videoBody(stream.units[0], true, false, 320, 240, 3)));
    drain();
    runMain();
    EXPECT_FALSE(display->hidden);
    EXPECT_EQ(readiness, (std::vector<bool>{true, false, true}));

    surface->stop();
    EXPECT_TRUE(display->removed);
    EXPECT_EQ(readiness, (std::vector<bool>{true, false, true, false}));
    EXPECT_FALSE(surface->submit(videoBody(stream.units[0], true, false, 320, 240, 4)));
}

TEST(NativeVideoPacingTest, DueTimesFollowTheStampsWithinBounds) {
    struct Step {
        uint32_t stamp;
        double hostNow;
        double due;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"16 ms apart, decoded a little ahead", {{1000, 10.0, 10.0}, {1016, 10.010, 10.016}, {1032, 10.026, 10.032}}},
        {"due at now is pulled 2 ms ahead", {{1000, 10.0, 10.0}, {1016, 10.016, 10.018}, {1032, 10.032, 10.034}}},
        {"a 1000 ms gap steps 1/120 s, then is pulled ahead of now",
         {{1000, 10.0, 10.0}, {2000, 10.0, 10.0 + 1.0 / 120}, {3000, 11.0, 11.002}}},
        {"stamps wrap", {{4294967290u, 5.0, 5.0}, {6, 5.0, 5.012}}},
        {"too far ahead is pulled to 12 ms", {{0, 1.0, 1.0}, {50, 1.0, 1.05}, {100, 1.0, 1.012}}},
        {"under 2 ms apart counts as no spacing", {{0, 1.0, 1.0}, {1, 1.0, 1.0 + 1.0 / 120}}},
    };
    for (const auto& c : cases) {
        NativeVideoSurface::Pacing pacing;
        bool first = true;
        for (const auto& step : c.steps) {
            double due = NativeVideoSurface::pace(pacing, step.stamp, step.hostNow, first);
            first = false;
            if (c.what == std::string("too far ahead is pulled to 12 ms") && step.stamp == 50) {
                EXPECT_NEAR(due, 1.012, 1e-9) << c.what << " 50 ms ahead is over 22 ms";
                continue;
            }
            EXPECT_NEAR(due, step.due, 1e-9) << c.what << " stamp " << step.stamp;
        }
    }
}

TEST(NativeVideoPacingTest, GapPercentilesAndTheEmptyDocument) {
    const auto stats = NativeVideoSurface::gapStats({40, 10, 30, 20});
    EXPECT_EQ(stats.p50, 30);
    EXPECT_EQ(stats.p95, 30);
    EXPECT_EQ(stats.max, 40);
    const auto none = NativeVideoSurface::gapStats({});
    EXPECT_EQ(none.max, 0);

    auto fresh = NativeVideoSurface::create(7, nullptr, nullptr, nullptr, {});
    const JSON::Value doc = fresh->stats();
    EXPECT_EQ(JSON::text(JSON::value(doc, "decodeMs").value_or(JSON::Value())), "0");
    EXPECT_FALSE(JSON::bool_(doc, "ready", true));
    EXPECT_EQ(JSON::int_(doc, "slot", -1), 7);
    for (const char* key : {"received", "decoded", "enqueued", "drops", "errors", "pending", "decodeMaxMs",
                            "showGapP50Ms", "showGapP95Ms", "showGapMaxMs", "masked", "drawMode", "failed"})
        EXPECT_TRUE(JSON::has(doc, key)) << key;
}

TEST_F(NativeVideoSurfaceTest, OnlyGapsUnder500MsAreKept) {
    const TestStream stream = h264Stream(160, 96, 4, 30);
    make();
    const std::vector<int64_t> steps = {0, 10, 600, 20};
    for (size_t i = 0; i < 4; ++i) {
        nowMs += steps[i];
        ASSERT_TRUE(surface->submit(videoBody(stream.units[i], stream.keys[i], false, 160, 96, uint32_t(i))));
        drain();
    }
    const JSON::Value doc = surface->stats();
    EXPECT_NEAR(JSON::double_(doc, "showGapMaxMs", 0), 20, 1e-6);
    EXPECT_NEAR(JSON::double_(doc, "showGapP50Ms", 0), 20, 1e-6);
}

TEST_F(NativeVideoSurfaceTest, AResetSurfaceTakesAStreamAsAFreshOneDoes) {
    const TestStream stream = h264Stream(320, 240, 6, 3);
    std::atomic<int> fault{0};
    make([&] { return fault.load(); });
    struct Run {
        std::vector<bool> taken;
        int keyRequests = 0;
        std::map<uint32_t, int> acks;
        std::string stats;
        std::vector<bool> readiness;
        bool hiddenBefore = false, hiddenAfter = false;
        std::vector<uint8_t> lastPixels;
    };
    // A stream that begins with a delta frame, then whole, the clock moving between packets.
    const auto play = [&] {
        Run run;
        const int keysBefore = keyRequests.load();
        {
            std::lock_guard<std::mutex> guard(lock);
            acks.clear();
            readiness.clear();
        }
        run.hiddenBefore = display->hidden;
        run.taken.push_back(surface->submit(videoBody(stream.units[1], false, false, 320, 240, 7)));
        for (size_t i = 0; i < stream.units.size(); ++i) {
            nowMs += 16;
            run.taken.push_back(surface->submit(videoBody(stream.units[i], stream.keys[i], false, 320, 240, 100 + uint32_t(i) * 16)));
            drain();
        }
        runMain();
        run.hiddenAfter = display->hidden;
        run.keyRequests = keyRequests.load() - keysBefore;
        run.stats = JSON::text(surface->stats());
        std::lock_guard<std::mutex> guard(lock);
        run.acks = acks;
        run.readiness = readiness;
        std::lock_guard<std::mutex> shown(display->lock);
        if (display->last) run.lastPixels = display->last->pixels;
        return run;
    };
    const Run fresh = play();
    ASSERT_NE(fresh.stats.find("\"decoded\":6,"), std::string::npos) << fresh.stats;
    ASSERT_EQ(fresh.keyRequests, 1);

    // Then everything a stream can leave behind: a key request just made, three failed creations
    // of a decoder of another size that fail the surface, and draw mode.
    nowMs += 500;
    surface->enterDrawMode();
    EXPECT_FALSE(surface->submit(videoBody(stream.units[1], false, false, 320, 240, 1)));
    ASSERT_EQ(keyRequests.load(), 2);
    fault = -5;
    Bytes other = videoBody(stream.units[0], true, false, 320, 240, 2);
    other[3] = 0x41;
    for (int i = 0; i < 3; ++i) {
        surface->submit(other);
        drain();
    }
    runMain();
    ASSERT_TRUE(JSON::bool_(surface->stats(), "failed", false));
    surface->enterDrawMode();
    fault = 0;
    nowMs += 100;

    surface->reset();
    EXPECT_TRUE(display->hidden);
    const Run again = play();
    EXPECT_EQ(again.taken, fresh.taken);
    EXPECT_EQ(again.keyRequests, fresh.keyRequests);
    EXPECT_EQ(again.acks, fresh.acks);
    EXPECT_EQ(again.stats, fresh.stats);
    EXPECT_EQ(again.readiness, fresh.readiness);
    EXPECT_EQ(again.hiddenBefore, fresh.hiddenBefore);
    EXPECT_EQ(again.hiddenAfter, fresh.hiddenAfter);
    EXPECT_TRUE(again.lastPixels == fresh.lastPixels) << "the same last picture";
}

TEST_F(NativeVideoSurfaceTest, AResetKeepsTheDecoderForTheNextStreamWithTheSameCodecAndParameterSets) {
    const TestStream h264 = h264Stream(320, 240, 6, 3);
    const TestStream hevc = encodeStream(true, 320, 240, 4, 2, [](int n) { return patternBgra(320, 240, n + 5); });
    ASSERT_EQ(hevc.units.size(), 4u);
    const TestStream other = h264Stream(352, 288, 2, 3);
    // Every decoder opened asks the fault hook first.
    std::atomic<int> opened{0};
    make([&] {
        ++opened;
        return 0;
    });
    struct Run {
        std::map<uint32_t, int> acks;
        std::string stats;
        Bytes lastPixels;
    };
    const auto play = [&](const TestStream& stream, bool isHevc) {
        {
            std::lock_guard<std::mutex> guard(lock);
            acks.clear();
        }
        for (size_t i = 0; i < stream.units.size(); ++i) {
            nowMs += 16;
            EXPECT_TRUE(surface->submit(
                videoBody(stream.units[i], stream.keys[i], isHevc, stream.width, stream.height, 100 + uint32_t(i) * 16)));
            drain();
        }
        Run run;
        run.stats = JSON::text(surface->stats());
        std::lock_guard<std::mutex> guard(lock);
        run.acks = acks;
        std::lock_guard<std::mutex> shown(display->lock);
        if (display->last) run.lastPixels = display->last->pixels;
        surface->reset();
        return run;
    };
    const auto same = [](const Run& a, const Run& b) {
        EXPECT_EQ(a.acks, b.acks);
        EXPECT_EQ(a.stats, b.stats);
        EXPECT_TRUE(a.lastPixels == b.lastPixels) << "the same last picture";
    };
    const Run firstH264 = play(h264, false);
    ASSERT_NE(firstH264.stats.find("\"decoded\":6,"), std::string::npos) << firstH264.stats;
    ASSERT_EQ(opened.load(), 1);
    // The same stream again: the kept decoder, flushed, decodes it as the new one did.
    same(play(h264, false), firstH264);
    EXPECT_EQ(opened.load(), 1);
    // Another codec opens its own; the stream after it starts with the codec change and still
    // finds it kept; each codec keeps one.
    const Run firstHevc = play(hevc, true);
    ASSERT_NE(firstHevc.stats.find("\"decoded\":4,"), std::string::npos) << firstHevc.stats;
    EXPECT_EQ(opened.load(), 2);
    same(play(hevc, true), firstHevc);
    same(play(h264, false), firstH264);
    EXPECT_EQ(opened.load(), 2);
    // Other parameter sets open a decoder, which the reset then keeps in the old one's place.
    ASSERT_NE(play(other, false).stats.find("\"decoded\":2,"), std::string::npos);
    EXPECT_EQ(opened.load(), 3);
    same(play(h264, false), firstH264);
    EXPECT_EQ(opened.load(), 4);
    same(play(hevc, true), firstHevc);
    EXPECT_EQ(opened.load(), 4);
}

TEST(NativeVideoCoordinatorTest, DetachRemovesOnlyTheSurfaceItWasGivenAndDrawKindsEnterDrawMode) {
    NativeVideoCoordinator coordinator;
    auto first = NativeVideoSurface::create(3, nullptr, nullptr, nullptr, {});
    auto second = NativeVideoSurface::create(3, nullptr, nullptr, nullptr, {});
    coordinator.attach("screen-1", 3, first);
    coordinator.attach("screen-1", 3, second);
    EXPECT_FALSE(coordinator.detach("screen-1", 3, first.get())) << "replaced: not first's any more";
    EXPECT_EQ(coordinator.find("screen-1", 3), second);
    EXPECT_FALSE(coordinator.stats("", 3)) << "the main window has no slot 3";
    EXPECT_FALSE(coordinator.submit("", 3, Bytes(20, 1)));

    coordinator.setState("screen-1", 3, 23, {});
    EXPECT_FALSE(JSON::bool_(*coordinator.stats("screen-1", 3), "drawMode", true));
    coordinator.setState("screen-1", 3, 128, {});
    EXPECT_TRUE(JSON::bool_(*coordinator.stats("screen-1", 3), "drawMode", false));
    EXPECT_TRUE(coordinator.detach("screen-1", 3, second.get()));
    EXPECT_FALSE(coordinator.find("screen-1", 3));
}

TEST(NativeVideoBridgeAlignTest, RectanglesSnapToTheDisplaysPixels) {
    using Rect = NativeVideoBridge::Rect;
    struct Case {
        double scale;
        Rect asked, placed;
    };
    const std::vector<Case> cases = {
        {2, {10.3, 20.7, 100.2, 50.4}, {10.5, 20.5, 100, 50.5}},
        {1, {10.3, 20.7, 100.2, 50.4}, {10, 21, 100, 50}},
        {2, {0, 0, 0.1, 0.1}, {0, 0, 0.5, 0.5}},
        {1, {-2.5, 0.5, 3, 3}, {-3, 1, 3, 3}},
        {0, {10.3, 20.7, 100.2, 50.4}, {10.3, 20.7, 100.2, 50.4}},
    };
    for (const auto& c : cases) {
        const Rect got = NativeVideoBridge::align(c.asked, c.scale);
        EXPECT_EQ(got, c.placed) << c.scale << ": " << got.x << " " << got.y << " " << got.width << " " << got.height;
    }
}

}  // namespace
}  // namespace qxvell::test
