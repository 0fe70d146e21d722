// The feedback recording's WebM writer: pictures in at its own pace, a file out that libavformat
// and libavcodec read back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <atomic>
#include <filesystem>
#include <fstream>

#include "QXVell/feedback/WebmRecorder.h"
#include "QXVellCore/foundation/Clock.h"
#include "support/TempDir.h"
#include "support/ThreadNames.h"
#include "support/WaitFor.h"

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

// What libavformat and libavcodec make of a file.
struct ReadBack {
    bool opened = false;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0, height = 0;
    int64_t durationMs = 0;
    int packets = 0;
    bool rising = true;  // every packet's time after the one before
    int firstPts = -1;
    int leftLuma = -1, rightLuma = -1;  // of the last decoded picture, mid-height
};

ReadBack readBack(const std::string& path) {
    ReadBack out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return out;
    out.opened = avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams == 1;
    if (!out.opened) {
        avformat_close_input(&format);
        return out;
    }
    AVStream* stream = format->streams[0];
    out.codec = stream->codecpar->codec_id;
    out.width = stream->codecpar->width;
    out.height = stream->codecpar->height;
    out.durationMs = format->duration == AV_NOPTS_VALUE ? -1 : format->duration / 1000;
    const AVCodec* decoder = avcodec_find_decoder(out.codec);
    AVCodecContext* ctx = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    if (ctx) {
        avcodec_parameters_to_context(ctx, stream->codecpar);
        if (avcodec_open2(ctx, decoder, nullptr) < 0) avcodec_free_context(&ctx);
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int64_t last = -1;
    auto take = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            const int y = frame->height / 2;
            out.leftLuma = frame->data[0][y * frame->linesize[0] + frame->width / 4];
            out.rightLuma = frame->data[0][y * frame->linesize[0] + frame->width * 3 / 4];
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        if (out.packets == 0) out.firstPts = static_cast<int>(packet->pts);
        if (packet->pts <= last) out.rising = false;
        last = packet->pts;
        ++out.packets;
        if (ctx && avcodec_send_packet(ctx, packet) == 0) take();
        av_packet_unref(packet);
    }
    if (ctx && avcodec_send_packet(ctx, nullptr) == 0) take();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    avformat_close_input(&format);
    return out;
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
        const ReadBack back = readBack(path);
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
        EXPECT_GT(back.leftLuma, 200);
        EXPECT_LT(back.rightLuma, 40);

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
    EXPECT_EQ(readBack(path).packets, 0);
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
