// One 1080p60 screen stream of an animated X screen (2 encoder threads) beside a bare loop of
// XShmGetImage, libswscale to NV12 and libavcodec's libx264 with the same options, in the same
// run: frames per second, picture-to-encoded latency p50/p95, CPU and resident memory; and for the
// stream's slowest 5 % of frames, how their time splits between grab and conversion, the hand-off
// to the capture queue, the wait for the encoder and the encoding.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "QXVell/capture/X11ScreenStream.h"
#include "support/XvfbServer.h"

namespace {

using namespace qxvell;
using Steady = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080, kFps = 60;
constexpr int kSeconds = 5;

int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Steady::now().time_since_epoch()).count();
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double rssMb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Keeps the screen moving faster than the frame rate: a bar sweeping across, a changing block.
class Animator {
public:
    explicit Animator(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        thread_ = std::thread([this] { run(); });
    }
    ~Animator() {
        running_ = false;
        thread_.join();
        if (d_) XCloseDisplay(d_);
    }

private:
    void run() {
        if (!d_) return;
        const Window root = DefaultRootWindow(d_);
        GC gc = XCreateGC(d_, root, 0, nullptr);
        int n = 0;
        while (running_) {
            XSetForeground(d_, gc, 0x102030);
            XFillRectangle(d_, root, gc, 0, 0, kWidth, kHeight);
            for (int i = 0; i < 32; ++i) {
                XSetForeground(d_, gc, static_cast<unsigned long>((n * 2654435761u + i * 40503u) & 0xFFFFFF));
                XFillRectangle(d_, root, gc, (n * 13 + i * 60) % kWidth, (i * 33) % kHeight, 200, 120);
            }
            XSync(d_, False);
            ++n;
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
        XFreeGC(d_, gc);
    }

    Display* d_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

struct Figures {
    double fps = 0, p50 = 0, p95 = 0, cpu = 0, rss = 0;
    // Mean ms of each stage over the frames at or above p95 (stream only).
    double tailConvert = 0, tailHandOff = 0, tailWait = 0, tailEncode = 0;
};

Figures streamRun(const std::string& display) {
    Figures fig;
    std::mutex lock;
    std::vector<double> latencies;
    std::vector<X11ScreenStream::QueuedTimes> stages;
    X11ScreenStream::Hooks hooks;
    hooks.onQueued = [&](const X11ScreenStream::QueuedTimes& t) {
        std::lock_guard<std::mutex> guard(lock);
        latencies.push_back(static_cast<double>(t.total) / 1000.0);
        stages.push_back(t);
    };
    StreamOptions options;
    options.fps = kFps;
    const double rssBefore = rssMb();
    std::string error;
    auto s = X11ScreenStream::open(options, display, error, hooks);
    if (!s) return fig;
    // Warm-up: encoder created, pools filled.
    for (auto end = Steady::now() + std::chrono::seconds(1); Steady::now() < end;) s->nextFrame(100);
    {
        std::lock_guard<std::mutex> guard(lock);
        latencies.clear();
        stages.clear();
    }
    const double cpu0 = cpuSeconds();
    const auto start = Steady::now();
    int frames = 0;
    while (Steady::now() - start < std::chrono::seconds(kSeconds))
        if (s->nextFrame(100).isFrame()) ++frames;
    const double wall = std::chrono::duration<double>(Steady::now() - start).count();
    fig.cpu = (cpuSeconds() - cpu0) / wall * 100;
    fig.rss = rssMb() - rssBefore;
    fig.fps = frames / wall;
    s->close();
    std::lock_guard<std::mutex> guard(lock);
    fig.p50 = percentile(latencies, 0.5);
    fig.p95 = percentile(latencies, 0.95);
    int tail = 0;
    for (const auto& t : stages) {
        if (static_cast<double>(t.total) / 1000.0 < fig.p95) continue;
        ++tail;
        fig.tailConvert += static_cast<double>(t.grab + t.convert) / 1000.0;
        fig.tailHandOff += static_cast<double>(t.handOff) / 1000.0;
        fig.tailWait += static_cast<double>(t.wait) / 1000.0;
        fig.tailEncode += static_cast<double>(t.encode) / 1000.0;
    }
    if (tail > 0) {
        fig.tailConvert /= tail;
        fig.tailHandOff /= tail;
        fig.tailWait /= tail;
        fig.tailEncode /= tail;
    }
    return fig;
}

// The same work without any of the stream's machinery, paced at the frame rate.
Figures bareRun(const std::string& display) {
    Figures fig;
    av_log_set_level(AV_LOG_QUIET);
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return fig;
    const double rssBefore = rssMb();
    XShmSegmentInfo info{};
    XImage* image = XShmCreateImage(d, DefaultVisual(d, 0), static_cast<unsigned>(DefaultDepth(d, 0)), ZPixmap, nullptr,
                                    &info, kWidth, kHeight);
    info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line * image->height), IPC_CREAT | 0600);
    info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    XShmAttach(d, &info);
    XSync(d, False);
    shmctl(info.shmid, IPC_RMID, nullptr);
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGR0, kWidth, kHeight, AV_PIX_FMT_NV12, SWS_POINT,
                                     nullptr, nullptr, nullptr);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = kWidth;
    ctx->height = kHeight;
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    ctx->time_base = {1, 1000};
    ctx->framerate = {kFps, 1};
    ctx->bit_rate = 7000000;
    ctx->rc_max_rate = 7000000;
    ctx->rc_buffer_size = 192500 * 8;
    ctx->max_b_frames = 0;
    ctx->gop_size = 3600;
    ctx->thread_count = 2;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "preset", "superfast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "x264-params", "scenecut=0:sliced-threads=1", 0);
    av_dict_set(&opts, "profile", "main", 0);
    avcodec_open2(ctx, codec, &opts);
    av_dict_free(&opts);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_NV12;
    frame->width = kWidth;
    frame->height = kHeight;
    av_frame_get_buffer(frame, 0);
    AVPacket* pkt = av_packet_alloc();

    std::vector<double> latencies;
    int frames = 0;
    double cpu0 = 0;
    auto start = Steady::now();
    const auto period = std::chrono::microseconds(1000000 / kFps);
    for (int round = 0; round < 2; ++round) {  // a warm-up second, then the measured run
        const int seconds = round == 0 ? 1 : kSeconds;
        latencies.clear();
        frames = 0;
        cpu0 = cpuSeconds();
        start = Steady::now();
        auto tick = start;
        int64_t pts = 0;
        while (Steady::now() - start < std::chrono::seconds(seconds)) {
            const int64_t t0 = nowUs();
            XShmGetImage(d, DefaultRootWindow(d), image, 0, 0, AllPlanes);
            av_frame_make_writable(frame);
            const uint8_t* src[4] = {reinterpret_cast<uint8_t*>(image->data), nullptr, nullptr, nullptr};
            const int srcStride[4] = {image->bytes_per_line, 0, 0, 0};
            sws_scale(sws, src, srcStride, 0, kHeight, frame->data, frame->linesize);
            frame->pts = pts;
            pts += 1000 / kFps;
            avcodec_send_frame(ctx, frame);
            while (avcodec_receive_packet(ctx, pkt) == 0) {
                latencies.push_back(static_cast<double>(nowUs() - t0) / 1000.0);
                ++frames;
                av_packet_unref(pkt);
            }
            tick += period;
            std::this_thread::sleep_until(tick);
        }
    }
    const double wall = std::chrono::duration<double>(Steady::now() - start).count();
    fig.cpu = (cpuSeconds() - cpu0) / wall * 100;
    fig.rss = rssMb() - rssBefore;
    fig.fps = frames / wall;
    fig.p50 = percentile(latencies, 0.5);
    fig.p95 = percentile(latencies, 0.95);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    sws_freeContext(sws);
    XShmDetach(d, &info);
    XSync(d, False);
    shmdt(info.shmaddr);
    image->data = nullptr;
    XDestroyImage(image);
    XCloseDisplay(d);
    return fig;
}

void BM_ScreenStreamVsBareLoop(benchmark::State& state) {
    auto server = test::XvfbServer::start(kWidth, kHeight);
    if (!server) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    Animator animator(server->display());
    Figures stream, bare;
    for (auto _ : state) {
        bare = bareRun(server->display());
        stream = streamRun(server->display());
    }
    state.counters["stream_fps"] = stream.fps;
    state.counters["stream_p50_ms"] = stream.p50;
    state.counters["stream_p95_ms"] = stream.p95;
    state.counters["stream_cpu_pct"] = stream.cpu;
    state.counters["stream_rss_mb"] = stream.rss;
    state.counters["tail_convert_ms"] = stream.tailConvert;
    state.counters["tail_handoff_ms"] = stream.tailHandOff;
    state.counters["tail_wait_ms"] = stream.tailWait;
    state.counters["tail_encode_ms"] = stream.tailEncode;
    state.counters["bare_fps"] = bare.fps;
    state.counters["bare_p50_ms"] = bare.p50;
    state.counters["bare_p95_ms"] = bare.p95;
    state.counters["bare_cpu_pct"] = bare.cpu;
    state.counters["bare_rss_mb"] = bare.rss;
    state.counters["p95_ratio"] = bare.p95 > 0 ? stream.p95 / bare.p95 : 0;  // goal: at most 1.25
    if (stream.fps == 0) state.SkipWithError("the stream gave no frames");
}

BENCHMARK(BM_ScreenStreamVsBareLoop)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
