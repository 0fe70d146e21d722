// The feedback recording's WebM writer: pictures in at its own pace, a file out that libavformat
// and libavcodec read back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "QXVell/feedback/WebmRecorder.h"
#include "QXVellCore/foundation/Clock.h"
#include "support/TempDir.h"
#include "support/ThreadNames.h"
#include "support/WaitFor.h"
#include "tests/QXVell/feedback/WebmReadBack.h"

namespace qxvell {
namespace {

// Left half white, right half black.
std::shared_ptr<const RegionGrabber::Frame> halves(int width, int height) {
    auto f = std::make_shared<RegionGrabber::Frame>();
    f->width = width;
    f->height = height;
    f->bgra.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = f->bgra.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
            const uint8_t v = x < width / 2 ? 255 : 0;
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    return f;
}

std::string firstBytes(const std::string& path, size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    s.resize(static_cast<size_t>(in.gcount()));
    return s;
}

class WebmRecorderFile : public ::testing::Test {
protected:
    std::string make(const std::string& name) {
        const std::string path = (dir.path() / name).string();
        std::ofstream(path).flush();
        return path;
    }
    test::TempDir dir;
};

TEST_F(WebmRecorderFile, PicturesBecomeAVp8WebmOfTheirLengthAtTheOutputSize) {
    struct Case {
        const char* what;
        int frameW, frameH, outW, outH;
    };
    const Case cases[] = {
        {"pictures at the output size", 320, 180, 320, 180},
        {"pictures of another size are scaled", 200, 120, 64, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = make("out.webm");
        std::string error;
        auto recorder = WebmRecorder::create(path, c.outW, c.outH, 15, &error);
        ASSERT_TRUE(recorder) << error;
        // Nothing for the first asks: the film starts with the first picture.
        std::atomic<int> asks{0};
        auto picture = halves(c.frameW, c.frameH);
        recorder->start([&asks, picture]() -> std::shared_ptr<const RegionGrabber::Frame> {
            return ++asks <= 5 ? nullptr : picture;
        });
        ASSERT_TRUE(test::waitFor([&] { return recorder->frames() >= 1; }));
        const int64_t first = Clock::ms();
        ASSERT_TRUE(test::waitFor([&] { return recorder->frames() >= 20; }));
        const int64_t span = Clock::ms() - first;
        EXPECT_EQ(test::threadsNamed("feedback-webm"), 1u);
        ASSERT_TRUE(recorder->finish(&error)) << error;
        EXPECT_EQ(test::threadsNamed("feedback-webm"), 0u);
        const int64_t frames = recorder->frames();

        EXPECT_EQ(firstBytes(path, 4), std::string("\x1A\x45\xDF\xA3"));
        EXPECT_EQ(recorder->bytes(), static_cast<int64_t>(std::filesystem::file_size(path)));
        const test::WebmReadBack back = test::readWebm(path);
        ASSERT_TRUE(back.opened);
        EXPECT_EQ(back.codec, AV_CODEC_ID_VP8);
        EXPECT_EQ(back.width, c.outW);
        EXPECT_EQ(back.height, c.outH);
        EXPECT_EQ(back.packets, frames);
        EXPECT_EQ(back.firstPts, 0);
        EXPECT_TRUE(back.rising);
        // The pump's clock gives the length: ticks never come closer than 1/15 s (late ones on a
        // loaded machine only make it longer), and it is about the time the frames took.
        EXPECT_GE(back.durationMs, (frames - 1) * 60) << "span " << span;
        EXPECT_LE(back.durationMs, span + 5000) << "span " << span;
        ASSERT_EQ(back.pictureWidth, c.outW);
        EXPECT_GT(back.lumaAt(c.outW / 4, c.outH / 2), 200);
        EXPECT_LT(back.lumaAt(c.outW * 3 / 4, c.outH / 2), 40);

        // Finishing again answers the same.
        EXPECT_TRUE(recorder->finish(&error));
        EXPECT_EQ(recorder->bytes(), static_cast<int64_t>(std::filesystem::file_size(path)));
    }
}

TEST_F(WebmRecorderFile, WithoutPicturesTheFileIsAnEmptyWebm) {
    const std::string path = make("empty.webm");
    std::string error;
    auto recorder = WebmRecorder::create(path, 64, 48, 15, &error);
    ASSERT_TRUE(recorder) << error;
    recorder->start([] { return std::shared_ptr<const RegionGrabber::Frame>(); });
    ASSERT_TRUE(recorder->finish(&error)) << error;
    EXPECT_EQ(recorder->frames(), 0);
    EXPECT_EQ(firstBytes(path, 4), std::string("\x1A\x45\xDF\xA3"));
    EXPECT_EQ(recorder->bytes(), static_cast<int64_t>(std::filesystem::file_size(path)));
    EXPECT_EQ(test::readWebm(path).packets, 0);
}

TEST_F(WebmRecorderFile, ARecorderDroppedWhileRecordingLeavesNoThread) {
    const std::string path = make("dropped.webm");
    std::string error;
    auto recorder = WebmRecorder::create(path, 64, 48, 15, &error);
    ASSERT_TRUE(recorder) << error;
    auto picture = halves(64, 48);
    recorder->start([picture] { return picture; });
    ASSERT_TRUE(test::waitFor([&] { return recorder->frames() >= 2; }));
    recorder.reset();
    EXPECT_EQ(test::threadsNamed("feedback-webm"), 0u);
    EXPECT_EQ(firstBytes(path, 4), std::string("\x1A\x45\xDF\xA3"));
}

TEST_F(WebmRecorderFile, AfterAStopNoPictureIsTakenAndTheFileStillCompletes) {
    const std::string path = make("stopped.webm");
    std::string error;
    auto recorder = WebmRecorder::create(path, 64, 48, 15, &error);
    ASSERT_TRUE(recorder) << error;
    std::atomic<int> asks{0};
    auto picture = halves(64, 48);
    recorder->start([&asks, picture] {
        ++asks;
        return picture;
    });
    ASSERT_TRUE(test::waitFor([&] { return recorder->frames() >= 3; }));
    recorder->stop();
    // The pump ends by itself, with the picture in hand at most.
    ASSERT_TRUE(test::waitFor([] { return test::threadsNamed("feedback-webm") == 0u; }));
    const int asked = asks.load();
    const int64_t frames = recorder->frames();
    ASSERT_TRUE(recorder->finish(&error)) << error;
    EXPECT_EQ(asks.load(), asked);
    EXPECT_EQ(test::readWebm(path).packets, frames);
    // A pump never starts after a stop.
    auto later = WebmRecorder::create(make("later.webm"), 64, 48, 15, &error);
    ASSERT_TRUE(later) << error;
    later->stop();
    later->start([&asks, picture] {
        ++asks;
        return picture;
    });
    EXPECT_EQ(test::threadsNamed("feedback-webm"), 0u);
    EXPECT_TRUE(later->finish(&error)) << error;
    EXPECT_EQ(asks.load(), asked);
}

TEST_F(WebmRecorderFile, FilesAndSizesItCannotWriteAreRefused) {
    const std::string target = make("target.webm");
    const std::string link = (dir.path() / "link.webm").string();
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string fifo = (dir.path() / "fifo.webm").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string path;
        int width, height;
    };
    const Case cases[] = {
        {"a link", link, 64, 48},
        {"a FIFO", fifo, 64, 48},
        {"a folder", dir.path().string(), 64, 48},
        {"a missing file", (dir.path() / "missing.webm").string(), 64, 48},
        {"an odd width", target, 63, 48},
        {"a side under 2", target, 64, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(WebmRecorder::create(c.path, c.width, c.height, 15, &error));
        EXPECT_FALSE(error.empty());
    }
    // The link's target was never written through it.
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

}  // namespace
}  // namespace qxvell
