// System sound: click-to-group latency through a private sound server (a click played into the
// default output until the first group that carries it reaches the sink), the encoder's CPU
// per second of audio beside a bare libavcodec AAC encode loop over the same samples, and the
// viewer's native sound path (a packet that carries a click handed to the player until the click
// is heard on the output's monitor) beside the same decoded sound written straight into a bare
// playback stream with the same buffer, in the same run.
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
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <pulse/simple.h>

#include "Percentile.h"
#include "QXVell/audio/AACDecoder.h"
#include "QXVell/audio/AACEncoder.h"
#include "QXVell/audio/NativeAudioPlayer.h"
#include "QXVell/audio/PulseAudioCapture.h"
#include "QXVell/audio/PulseAudioOutput.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Thread.h"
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

// Clicks as the viewer receives them: packets of the program's own encoder, each with its decoded
// sound and where in it a click begins (-1 for none).
struct ClickPackets {
    std::vector<Bytes> packets;
    std::vector<std::vector<float>> pcm;
    std::vector<int> clickAt;
};

constexpr int kPlayClicks = 20;
constexpr int kPlayRounds = 2;
constexpr double kPacketMs = 2048.0 / 48.0;
constexpr float kClickPeak = 0.2f;

ClickPackets clickPackets() {
    ClickPackets out;
    auto encoder = AACEncoder::create(
        128,
        [&](ByteView group, uint32_t stamp) {
            Bytes body{1};
            Data::appendU32BE(body, stamp);
            body.insert(body.end(), group.begin(), group.end());
            out.packets.push_back(std::move(body));
        },
        48000);
    // Each click: 10 ms of 1 kHz at 0.8 after 390 ms of silence (a little noise keeps the encoder
    // sending through the silence).
    std::vector<float> program;
    for (int i = 0; i < kPlayClicks + 2; ++i) {
        for (int f = 0; f < 18720; ++f) program.insert(program.end(), 2, (f % 2 ? 1 : -1) * 0.0001f);
        const auto click = test::PulseServer::tone(1000, 0.01, 0.8f);
        program.insert(program.end(), click.begin(), click.end());
    }
    for (size_t at = 0; at < program.size(); at += 1920) {
        const size_t n = std::min<size_t>(1920, program.size() - at);
        encoder->push(std::span<const float>(program.data() + at, n), double(at / 2) / 48.0);
    }
    auto decoder = AACDecoder::create();
    bool wasLoud = false;
    for (const Bytes& packet : out.packets) {
        std::vector<float> pcm;
        decoder->decodePacket(packet, [&](const AACDecoder::Format&, std::span<const float> s) {
            pcm.insert(pcm.end(), s.begin(), s.end());
        });
        int at = -1;
        for (size_t i = 0; i < pcm.size(); ++i) {
            if (std::fabs(pcm[i]) > kClickPeak) {
                at = int(i / 2);
                break;
            }
        }
        // A click's first packet only: its ringing in the next one is no new click.
        out.clickAt.push_back(at >= 0 && !wasLoud ? at : -1);
        wasLoud = at >= 0;
        out.pcm.push_back(std::move(pcm));
    }
    return out;
}

// Hands each packet over at the pace the host sends them and times each click from the moment its
// first loud sample was handed over (as if played at once) until the monitor hears it.
std::vector<double> clickLatencies(const ClickPackets& clicks, test::PulseServer::Recorder& monitor,
                                   const std::function<void(size_t)>& handOver) {
    std::mutex lock;
    double armedAt = 0;
    std::vector<double> latencies;
    std::atomic<bool> stop{false};
    NamedThread listener("bench-listen", [&] {
        std::vector<float> piece;
        constexpr size_t kPiece = 240;
        while (!stop.load() && monitor.read(piece, kPiece)) {
            const double now = nowMs();
            for (size_t i = 0; i < kPiece; ++i) {
                if (std::fabs(piece[2 * i]) <= kClickPeak) continue;
                std::lock_guard<std::mutex> guard(lock);
                if (armedAt > 0) {
                    latencies.push_back(now - double(kPiece - i) / 48.0 - armedAt);
                    armedAt = 0;
                }
                break;
            }
        }
    });
    const double start = nowMs();
    for (size_t i = 0; i < clicks.packets.size(); ++i) {
        const double due = start + double(i) * kPacketMs;
        const double wait = due - nowMs();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(int64_t(wait * 1000)));
        if (clicks.clickAt[i] >= 0) {
            std::lock_guard<std::mutex> guard(lock);
            armedAt = nowMs() + double(clicks.clickAt[i]) / 48.0;
        }
        handOver(i);
    }
    // The last click's sound, if it is still on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    listener.join();
    return latencies;
}

// The player's own path: the packet into the native player, decoded, into its playback stream.
std::vector<double> nativeRound(const test::PulseServer& server, const ClickPackets& clicks) {
    auto monitor = server.recorder("qxt_a.monitor", 5);
    NativeAudioPlayer::Environment env;
    env.output = [address = server.address()] { return std::make_unique<PulseAudioOutput>(address); };
    auto player = NativeAudioPlayer::start(std::move(env));
    if (!monitor || !player) return {};
    auto latencies = clickLatencies(clicks, *monitor, [&](size_t i) { player->submit(clicks.packets[i]); });
    const auto c = player->counters();
    std::printf("native round: %lld packets, %lld played, %lld dropped behind, %lld dropped waiting, %lld without output\n",
                (long long)c.taken, (long long)c.written, (long long)c.behindDrops, (long long)c.queueDrops,
                (long long)c.outputDrops);
    return latencies;
}

// The reference: the same decoded sound written into a bare playback stream with the same buffer.
std::vector<double> bareRound(const test::PulseServer& server, const ClickPackets& clicks) {
    auto monitor = server.recorder("qxt_a.monitor", 5);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
    const auto bytes = [&](int64_t ms) { return uint32_t(pa_usec_to_bytes(pa_usec_t(ms) * 1000, &spec)); };
    pa_buffer_attr attr{};
    attr.maxlength = bytes(PulseAudioOutput::kMaxMs);
    attr.tlength = bytes(PulseAudioOutput::kTargetMs);
    attr.prebuf = bytes(PulseAudioOutput::kStartMs);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    int error = 0;
    pa_simple* s = pa_simple_new(server.address().c_str(), "qxvell-bench", PA_STREAM_PLAYBACK, nullptr, "bare", &spec,
                                 nullptr, &attr, &error);
    if (!monitor || !s) {
        if (s) pa_simple_free(s);
        return {};
    }
    auto latencies = clickLatencies(clicks, *monitor, [&](size_t i) {
        const auto& pcm = clicks.pcm[i];
        pa_simple_write(s, pcm.data(), pcm.size() * sizeof(float), &error);
    });
    pa_simple_free(s);
    return latencies;
}

// Rounds alternate which one goes first; every click of every round counts.
void BM_NativeSoundVsBareStream(benchmark::State& state) {
    av_log_set_level(AV_LOG_QUIET);
    auto server = test::PulseServer::start();
    if (!server) {
        state.SkipWithError("the sound server did not start");
        return;
    }
    const ClickPackets clicks = clickPackets();
    std::vector<double> native, bare;
    for (auto _ : state) {
        for (int round = 0; round < kPlayRounds; ++round) {
            if (round % 2 == 0) {
                const auto n = nativeRound(*server, clicks);
                native.insert(native.end(), n.begin(), n.end());
                const auto b = bareRound(*server, clicks);
                bare.insert(bare.end(), b.begin(), b.end());
            } else {
                const auto b = bareRound(*server, clicks);
                bare.insert(bare.end(), b.begin(), b.end());
                const auto n = nativeRound(*server, clicks);
                native.insert(native.end(), n.begin(), n.end());
            }
        }
    }
    const int sent = int(std::count_if(clicks.clickAt.begin(), clicks.clickAt.end(), [](int at) { return at >= 0; })) *
                     kPlayRounds;
    // Nearest rank over the sorted figures, in place (a copy of each trips a false warning of GCC 12).
    std::sort(native.begin(), native.end());
    std::sort(bare.begin(), bare.end());
    const auto rank = [](const std::vector<double>& sorted, double p) {
        if (sorted.empty()) return 0.0;
        const double at = std::ceil(p / 100.0 * double(sorted.size()));
        return sorted[size_t(std::clamp(at, 1.0, double(sorted.size()))) - 1];
    };
    const double n50 = rank(native, 50), n95 = rank(native, 95);
    const double b50 = rank(bare, 50), b95 = rank(bare, 95);
    state.counters["native_p50_ms"] = n50;
    state.counters["native_p95_ms"] = n95;
    state.counters["bare_p50_ms"] = b50;
    state.counters["bare_p95_ms"] = b95;
    state.counters["ratio_p50"] = b50 > 0 ? n50 / b50 : 0;
    std::printf("packet to speaker: native %zu of %d heard, p50 %.1f ms, p95 %.1f ms; bare stream %zu of %d heard, "
                "p50 %.1f ms, p95 %.1f ms; ratio of p50 %.2f\n",
                native.size(), sent, n50, n95, bare.size(), sent, b50, b95,
                b50 > 0 ? n50 / b50 : 0);
}

}  // namespace

BENCHMARK(BM_ClickToGroup)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_EncoderVsBareLoop)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_NativeSoundVsBareStream)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
