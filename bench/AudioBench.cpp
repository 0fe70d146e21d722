// System sound: click-to-group latency through a private sound server (a click played into the
// default output until the first group that carries it reaches the sink), and the encoder's CPU
// per second of audio beside a bare libavcodec AAC encode loop over the same samples, in the same
// run.
#include <benchmark/benchmark.h>
#include <time.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "Percentile.h"
#include "QXVell/audio/AACEncoder.h"
#include "QXVell/audio/PulseAudioCapture.h"
#include "QXVellCore/foundation/Clock.h"
#include "support/PulseServer.h"

namespace {

using namespace qxvell;

constexpr int kClicks = 40;
constexpr double kEncodeSeconds = 60;
constexpr int kRounds = 5;

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool loud(ByteView group) {
    const auto d = test::decodeAdts(Bytes(group.begin(), group.end()));
    for (float v : d.samples)
        if (std::fabs(v) > 0.05f) return true;
    return false;
}

void BM_ClickToGroup(benchmark::State& state) {
    auto server = test::PulseServer::start();
    if (!server) {
        state.SkipWithError("the sound server did not start");
        return;
    }
    std::mutex lock;
    std::condition_variable cv;
    double heardAt = 0;
    bool armed = false;
    PulseAudioCapture capture(server->address());
    const bool started = capture.start([&](ByteView group, uint32_t) {
        std::lock_guard<std::mutex> guard(lock);
        if (armed && loud(group)) {
            heardAt = nowMs();
            armed = false;
            cv.notify_all();
        }
    });
    auto player = server->player("", 20);
    if (!started || !player) {
        state.SkipWithError("no capture or no player");
        return;
    }
    auto click = test::PulseServer::tone(1000, 0.01, 0.8f);
    const auto gap = test::PulseServer::silence(0.3);
    click.resize(click.size() + test::PulseServer::silence(0.09).size(), 0.0f);
    std::vector<double> latencies;
    for (auto _ : state) {
        for (int i = 0; i < kClicks; ++i) {
            player->write(gap);
            double playedAt = 0;
            {
                std::lock_guard<std::mutex> guard(lock);
                armed = true;
                heardAt = 0;
                playedAt = nowMs();
            }
            player->write(click);
            std::unique_lock<std::mutex> guard(lock);
            if (cv.wait_for(guard, std::chrono::seconds(3), [&] { return heardAt > 0; }))
                latencies.push_back(heardAt - playedAt);
            armed = false;
        }
    }
    capture.stop();
    state.counters["clicks_heard"] = static_cast<double>(latencies.size());
    state.counters["p50_ms"] = bench::percentile(latencies, 50);
    state.counters["p95_ms"] = bench::percentile(latencies, 95);
    std::printf("click to group: %zu of %d heard, p50 %.1f ms, p95 %.1f ms\n", latencies.size(), kClicks,
                bench::percentile(latencies, 50), bench::percentile(latencies, 95));
}

std::vector<float> program() {
    // Speech-like: a few tones whose loudness moves, so the codec has real work.
    const auto frames = static_cast<size_t>(kEncodeSeconds * 48000);
    std::vector<float> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 48000;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
        const double v = env * (0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1375 * t) +
                                0.1 * std::sin(2 * M_PI * 5210 * t));
        out[2 * i] = static_cast<float>(v);
        out[2 * i + 1] = static_cast<float>(0.8 * v);
    }
    return out;
}

double bareLoopCpu(const std::vector<float>& samples, size_t& bytes) {
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    AVCodecContext* c = avcodec_alloc_context3(aac);
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = 48000;
    av_channel_layout_default(&c->ch_layout, 2);
    c->bit_rate = 128000;
    c->profile = FF_PROFILE_AAC_LOW;
    c->thread_count = 1;
    avcodec_open2(c, aac, nullptr);
    AVFrame* f = av_frame_alloc();
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = 48000;
    f->nb_samples = 1024;
    av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
    av_frame_get_buffer(f, 0);
    AVPacket* p = av_packet_alloc();
    const double start = threadCpuSeconds();
    int64_t pts = 0;
    for (size_t at = 0; at + 2048 <= samples.size(); at += 2048) {
        av_frame_make_writable(f);
        auto* l = reinterpret_cast<float*>(f->data[0]);
        auto* r = reinterpret_cast<float*>(f->data[1]);
        for (int i = 0; i < 1024; ++i) {
            l[i] = samples[at + 2 * i];
            r[i] = samples[at + 2 * i + 1];
        }
        f->pts = pts;
        pts += 1024;
        avcodec_send_frame(c, f);
        while (avcodec_receive_packet(c, p) >= 0) {
            bytes += static_cast<size_t>(p->size);
            av_packet_unref(p);
        }
    }
    const double cpu = threadCpuSeconds() - start;
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return cpu;
}

double ourEncoderCpu(const std::vector<float>& samples, size_t& bytes) {
    auto encoder = AACEncoder::create(128, [&](ByteView g, uint32_t) { bytes += g.size(); }, 48000);
    // Pushed in the 20 ms pieces the capture hands over.
    const double start = threadCpuSeconds();
    for (size_t at = 0; at < samples.size(); at += 1920) {
        const size_t n = std::min<size_t>(1920, samples.size() - at);
        encoder->push(std::span<const float>(samples.data() + at, n), static_cast<double>(at / 2) / 48.0);
    }
    return threadCpuSeconds() - start;
}

// Rounds alternate which one goes first; the medians are compared.
void BM_EncoderVsBareLoop(benchmark::State& state) {
    av_log_set_level(AV_LOG_QUIET);
    const auto samples = program();
    std::vector<double> ours, bare;
    size_t ourBytes = 0, bareBytes = 0;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            if (round % 2 == 0) {
                ours.push_back(ourEncoderCpu(samples, ourBytes));
                bare.push_back(bareLoopCpu(samples, bareBytes));
            } else {
                bare.push_back(bareLoopCpu(samples, bareBytes));
                ours.push_back(ourEncoderCpu(samples, ourBytes));
            }
        }
    }
    const double o = bench::percentile(ours, 50) * 1000 / kEncodeSeconds;
    const double b = bench::percentile(bare, 50) * 1000 / kEncodeSeconds;
    state.counters["ours_ms_per_s"] = o;
    state.counters["bare_ms_per_s"] = b;
    state.counters["ratio"] = o / b;
    std::printf("encoder CPU per second of audio (median of %d rounds): ours %.2f ms, bare loop %.2f ms, ratio %.2f "
                "(%zu / %zu bytes)\n",
                kRounds, o, b, o / b, ourBytes, bareBytes);
}

}  // namespace

BENCHMARK(BM_ClickToGroup)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_EncoderVsBareLoop)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
