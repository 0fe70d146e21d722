// The feedback recording's WebM writer on a 1280×720 region at 15 frames a second: the process's
// CPU time per second of recording (pump, conversion, VP8, muxing, file), beside a bare libavcodec
// loop in the same run that converts and encodes the same pictures with the same encoder settings
// and nothing else, as fast as it can.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "QXVell/feedback/WebmRecorder.h"
#include "tests/link/DrawScenes.h"

using namespace qxvell;

namespace {

constexpr int kW = 1280, kH = 720, kFps = 15;
constexpr int kPictures = 30;      // distinct pictures, played in a loop
constexpr int kSeconds = 8;        // of recording
constexpr int64_t kBitRate = int64_t{kW} * kH * kFps / 10;  // the recorder's rate at this size

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Scrolling text on a desktop, the region at the screen's middle, as BGRA.
std::vector<std::shared_ptr<const RegionGrabber::Frame>> pictures() {
    std::vector<std::shared_ptr<const RegionGrabber::Frame>> out;
    Bytes rgb;
    const int x0 = (drawscenes::width - kW) / 2, y0 = (drawscenes::height - kH) / 2;
    for (int i = 0; i < kPictures; ++i) {
        drawscenes::scrollingText(i * 4, rgb);
        auto f = std::make_shared<RegionGrabber::Frame>();
        f->width = kW;
        f->height = kH;
        f->bgra.resize(size_t(kW) * kH * 4);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const uint8_t* s = rgb.data() + (size_t(y0 + y) * drawscenes::width + size_t(x0 + x)) * 3;
                uint8_t* d = f->bgra.data() + (size_t(y) * kW + size_t(x)) * 4;
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
                d[3] = 255;
            }
        out.push_back(std::move(f));
    }
    return out;
}

double bareKbps = 0;

struct Recorded {
    double cpuMsPerSecond = 0;
    int64_t frames = 0, bytes = 0;
    double seconds = 0;
};

Recorded record(const std::vector<std::shared_ptr<const RegionGrabber::Frame>>& frames) {
    const auto path = std::filesystem::temp_directory_path() / ("qxvell-record-bench-" + std::to_string(getpid()) + ".webm");
    std::ofstream(path).flush();
    std::string error;
    auto recorder = WebmRecorder::create(path.string(), kW, kH, kFps, &error);
    Recorded out;
    if (!recorder) {
        std::printf("no recorder: %s\n", error.c_str());
        return out;
    }
    std::atomic<size_t> next{0};
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    recorder->start([&] { return frames[next++ % frames.size()]; });
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    if (!recorder->finish(&error)) std::printf("recording failed: %s\n", error.c_str());
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out.cpuMsPerSecond = (cpuSeconds() - cpu0) * 1e3 / out.seconds;
    out.frames = recorder->frames();
    out.bytes = recorder->bytes();
    std::filesystem::remove(path);
    return out;
}

// CPU ms per encoded picture of a bare libvpx loop: conversion and encoding only.
double bareMsPerFrame(const std::vector<std::shared_ptr<const RegionGrabber::Frame>>& frames, int64_t count) {
    const AVCodec* vp8 = avcodec_find_encoder_by_name("libvpx");
    AVCodecContext* c = vp8 ? avcodec_alloc_context3(vp8) : nullptr;
    if (!c) return 0;
    c->width = kW;
    c->height = kH;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = {1, 1000};
    c->framerate = {kFps, 1};
    c->bit_rate = kBitRate;
    c->gop_size = kFps * 2;
    c->qmin = 4;
    c->qmax = 63;
    c->rc_min_rate = c->rc_max_rate = c->bit_rate;
    c->rc_buffer_size = static_cast<int>(c->bit_rate);
    c->thread_count = 1;
    av_opt_set(c->priv_data, "deadline", "realtime", 0);
    av_opt_set_int(c->priv_data, "cpu-used", 8, 0);
    av_opt_set_int(c->priv_data, "lag-in-frames", 0, 0);
    av_opt_set_int(c->priv_data, "drop-threshold", 30, 0);
    if (avcodec_open2(c, vp8, nullptr) < 0) {
        avcodec_free_context(&c);
        return 0;
    }
    SwsContext* sws =
        sws_getContext(kW, kH, AV_PIX_FMT_BGRA, kW, kH, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    AVFrame* yuv = av_frame_alloc();
    yuv->format = AV_PIX_FMT_YUV420P;
    yuv->width = kW;
    yuv->height = kH;
    av_frame_get_buffer(yuv, 0);
    AVPacket* packet = av_packet_alloc();
    int64_t bytes = 0;
    const double cpu0 = cpuSeconds();
    for (int64_t i = 0; i < count; ++i) {
        const auto& f = *frames[size_t(i) % frames.size()];
        av_frame_make_writable(yuv);
        const uint8_t* src[4] = {f.bgra.data(), nullptr, nullptr, nullptr};
        const int stride[4] = {kW * 4, 0, 0, 0};
        sws_scale(sws, src, stride, 0, kH, yuv->data, yuv->linesize);
        yuv->pts = i * 1000 / kFps;
        avcodec_send_frame(c, yuv);
        while (avcodec_receive_packet(c, packet) == 0) {
            bytes += packet->size;
            av_packet_unref(packet);
        }
    }
    avcodec_send_frame(c, nullptr);
    while (avcodec_receive_packet(c, packet) == 0) {
        bytes += packet->size;
        av_packet_unref(packet);
    }
    const double ms = (cpuSeconds() - cpu0) * 1e3 / double(count);
    bareKbps = double(bytes) * 8 / (double(count) / kFps) / 1000;
    av_packet_free(&packet);
    av_frame_free(&yuv);
    sws_freeContext(sws);
    avcodec_free_context(&c);
    return ms;
}

}  // namespace

int main() {
    const auto frames = pictures();
    const Recorded r = record(frames);
    if (r.frames == 0) return 1;
    const double bare = bareMsPerFrame(frames, r.frames);
    const double barePerSecond = bare * kFps;
    std::printf("WebM recording of a %d×%d region at %d fps, %.1f s: %lld frames, %lld bytes (%.0f kbit/s)\n", kW, kH,
                kFps, r.seconds, static_cast<long long>(r.frames), static_cast<long long>(r.bytes),
                double(r.bytes) * 8 / r.seconds / 1000);
    std::printf("  recorder: %.1f ms CPU per second of recording (%.2f ms per frame)\n", r.cpuMsPerSecond,
                r.cpuMsPerSecond * r.seconds / double(r.frames));
    std::printf("  bare libavcodec VP8 loop, same pictures and settings: %.2f ms CPU per frame = %.1f ms per second "
                "at %d fps (%.0f kbit/s)\n",
                bare, barePerSecond, kFps, bareKbps);
    const double recorderPerFrame = r.cpuMsPerSecond * r.seconds / double(r.frames);
    std::printf("  recorder / bare, per frame: %.2f\n", bare > 0 ? recorderPerFrame / bare : 0);
    return 0;
}
