// Draw-mode capture on a 1080p BGRX screen. A still screen costs one compare pass a frame: its CPU
// time per frame is set beside a bare memcmp of the same 8 MiB in the same run. A scrolling pattern
// played at 30 frames a second gives the draw batches' bytes per second beside the H.264 stream of
// the same pictures at the stream's default rate.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "QXVell/capture/DrawCapture.h"
#include "QXVell/capture/H264Encoder.h"
#include "QXVell/capture/Nv12Frame.h"
#include "QXVellCore/link/DrawEncoder.h"
#include "tests/link/DrawScenes.h"

using namespace qxvell;

namespace {

constexpr int kW = drawscenes::width, kH = drawscenes::height;
constexpr int kFps = 30;
constexpr int kScrollFrames = 150;  // five seconds

std::shared_ptr<Nv12Frame> bgrx(const Bytes& rgb) {
    auto f = std::make_shared<Nv12Frame>();
    f->format = Nv12Frame::Format::bgrx;
    f->width = kW;
    f->height = kH;
    f->stride = kW * 4;
    f->data.resize(size_t(kW) * kH * 4);
    for (size_t i = 0, n = size_t(kW) * kH; i < n; ++i) {
        f->data[4 * i] = rgb[3 * i + 2];
        f->data[4 * i + 1] = rgb[3 * i + 1];
        f->data[4 * i + 2] = rgb[3 * i];
        f->data[4 * i + 3] = 0;
    }
    return f;
}

std::shared_ptr<Nv12Frame> nv12(const Bytes& rgb) {
    auto f = std::make_shared<Nv12Frame>();
    f->width = kW;
    f->height = kH;
    f->data.resize(Nv12Frame::bytesFor(kW, kH));
    SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_RGB24, kW, kH, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
    const uint8_t* in[4] = {rgb.data(), nullptr, nullptr, nullptr};
    const int inStride[4] = {kW * 3, 0, 0, 0};
    uint8_t* out[4] = {f->luma(), f->chroma(), nullptr, nullptr};
    const int outStride[4] = {kW, kW, 0, 0};
    sws_scale(sws, in, inStride, 0, kH, out, outStride);
    sws_freeContext(sws);
    return f;
}

void stillScreen(benchmark::State& state) {
    Bytes rgb;
    drawscenes::scrollingText(0, rgb);
    const auto frame = bgrx(rgb);
    auto capture = DrawCapture::make(1024, false, "off");
    uint32_t stamp = 0;
    capture->encodeFrame(*frame, {}, false, stamp, kFps, 0);  // the first frame sends everything
    for (auto _ : state) {
        auto r = capture->encodeFrame(*frame, {}, false, stamp += 33, kFps, 0);
        if (r.batch || capture->changedCells() != 0) state.SkipWithError("a still screen changed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame->data.size()));
}

// The draw encoder's own pass over a still frame with no changed cells: part of the figure above.
void encoderStill(benchmark::State& state) {
    Bytes rgb;
    drawscenes::scrollingText(0, rgb);
    DrawEncoder encoder(1024);
    const std::vector<int> none;
    DrawEncoder::Frame f;
    f.pixels = rgb;
    f.width = kW;
    f.height = kH;
    f.fps = kFps;
    encoder.encode(f);
    f.dirty = std::span<const int>(none);
    for (auto _ : state) {
        f.timestamp += 33;
        if (encoder.encode(f).batch) state.SkipWithError("a still screen changed");
    }
}

void memcmpFrame(benchmark::State& state) {
    Bytes rgb;
    drawscenes::scrollingText(0, rgb);
    const auto a = bgrx(rgb), b = bgrx(rgb);
    for (auto _ : state) benchmark::DoNotOptimize(std::memcmp(a->data.data(), b->data.data(), a->data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a->data.size()));
}

double cpuMsPerFrame = 0, encoderMs = 0, memcmpMs = 0;

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // The median of the repetitions when there are some, else the one run.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && run.run_type != Run::RT_Iteration) continue;
            const double ms = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
            const std::string& name = run.run_name.function_name;
            double& figure = name == "DrawCaptureStill1080p" ? cpuMsPerFrame : name == "DrawEncoderStill1080p" ? encoderMs : memcmpMs;
            if (median || figure == 0) figure = ms;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Bytes per second of the scrolling pattern at 30 frames a second, paced on the real clock (the
// draw encoder's idea of "moving" is a time).
struct Scroll {
    double drawBudgeted = 0, drawFree = 0, drawVideo = 0, h264 = 0;
};

Scroll scroll() {
    std::vector<Bytes> rgb(kScrollFrames);
    for (int i = 0; i < kScrollFrames; ++i) drawscenes::scrollingText(i, rgb[size_t(i)]);
    const int64_t kbps = H264Encoder::suggestedKbps(kW, kH, kFps);
    Scroll out;
    const double seconds = double(kScrollFrames) / kFps;
    auto drawRun = [&](int64_t drawKbps, bool video) {
        auto capture = DrawCapture::make(1024, video, "off");
        uint64_t bytes = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kScrollFrames; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(i * 1000 / kFps));
            const auto frame = bgrx(rgb[size_t(i)]);
            auto r = capture->encodeFrame(*frame, {}, i == 0, uint32_t(i * 1000 / kFps), kFps, drawKbps);
            if (r.batch) bytes += r.batch->size();
        }
        return double(bytes) / seconds;
    };
    out.drawBudgeted = drawRun(kbps * 85 / 100, false);
    out.drawFree = drawRun(0, false);
    out.drawVideo = drawRun(kbps * 85 / 100, true);
    std::string error;
    auto encoder = H264Encoder::make(kW, kH, kFps, kbps, "off", false, false, error);
    if (!encoder) {
        std::printf("no H.264 encoder: %s\n", error.c_str());
        return out;
    }
    uint64_t bytes = 0;
    for (int i = 0; i < kScrollFrames; ++i) {
        encoder->send(nv12(rgb[size_t(i)]), int64_t(i) * 1000 / kFps, i == 0);
        for (EncoderOutput o = encoder->receive(); o.kind != EncoderOutput::Kind::nothing; o = encoder->receive())
            bytes += o.data.size();
    }
    // What the encoder still holds comes out with later looks.
    for (int tries = 0; tries < 200; ++tries) {
        EncoderOutput o = encoder->receive();
        if (o.kind == EncoderOutput::Kind::nothing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        bytes += o.data.size();
    }
    out.h264 = double(bytes) / seconds;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("DrawCaptureStill1080p", stillScreen)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("DrawEncoderStill1080p", encoderStill)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("MemcmpBgrx1080p", memcmpFrame)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double compareMs = cpuMsPerFrame - encoderMs;
    std::printf("\nstill 1080p screen: %.3f ms CPU a frame, of which the draw encoder's pass %.3f ms and the cell "
                "compare %.3f ms;\nmemcmp of the same 8 MiB %.3f ms; compare / memcmp %.2f, whole frame / memcmp %.2f\n",
                cpuMsPerFrame, encoderMs, compareMs, memcmpMs, memcmpMs > 0 ? compareMs / memcmpMs : 0,
                memcmpMs > 0 ? cpuMsPerFrame / memcmpMs : 0);
    const Scroll s = scroll();
    std::printf("scrolling text at %d fps, %d frames (stream rate %lld kbps):\n", kFps, kScrollFrames,
                static_cast<long long>(H264Encoder::suggestedKbps(kW, kH, kFps)));
    std::printf("  draw batches at 85 %% of the rate   %10.0f bytes/s  (%.2f of H.264)\n", s.drawBudgeted,
                s.h264 > 0 ? s.drawBudgeted / s.h264 : 0);
    std::printf("  draw batches with video regions    %10.0f bytes/s  (%.2f of H.264)\n", s.drawVideo,
                s.h264 > 0 ? s.drawVideo / s.h264 : 0);
    std::printf("  draw batches without a budget      %10.0f bytes/s  (%.2f of H.264)\n", s.drawFree,
                s.h264 > 0 ? s.drawFree / s.h264 : 0);
    std::printf("  H.264 (libx264) at the stream rate %10.0f bytes/s\n", s.h264);
    return 0;
}
