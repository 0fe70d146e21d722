// Native video at 1080p60: a 20 s H.264 stream (libx264, a key frame every second) fed to a native
// video surface in real time in a window of a web view host on a private desktop. Measured:
// submit to acknowledgement and submit to the picture painted (p50, p95), the decoder's time per
// frame and this process's CPU time per frame. In the same run, the references: the same stream
// through a bare libavcodec decode and libswscale conversion loop (ratios printed), and the page's
// own WebCodecs decoder painting the same stream to a canvas in the same window.
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <webkit2/webkit2.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "DesktopBench.h"
#include "PageWindow.h"
#include "Percentile.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/WebHost.h"
#include "QXVell/video/AnnexB.h"
#include "QXVell/video/NativeVideoSurface.h"
#include "QXVell/video/NativeVideoView.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "PageScript.h"
#include "TestStreams.h"
#include "support/TempDir.h"

using namespace qxvell;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 1200, kFps = 60;

double cpuMs() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000 +
           double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1000;
}

double nowMs() { return double(g_get_monotonic_time()) / 1000; }

bool turnUntil(const std::function<bool()>& done, int seconds) {
    const gint64 deadline = g_get_monotonic_time() + gint64(seconds) * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return done();
}

// The reference: libavcodec and libswscale alone, as fast as they go. Wall ms and CPU ms per frame.
std::pair<double, double> bareLoop(const test::TestStream& stream) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* sws = nullptr;
    Bytes bgra(size_t(kWidth) * kHeight * 4);
    const double wall0 = nowMs(), cpu0 = cpuMs();
    for (const auto& unit : stream.units) {
        av_new_packet(packet, int(unit.size()));
        std::copy(unit.begin(), unit.end(), packet->data);
        avcodec_send_packet(ctx, packet);
        av_packet_unref(packet);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                       frame->height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
            uint8_t* planes[4] = {bgra.data(), nullptr, nullptr, nullptr};
            int strides[4] = {frame->width * 4, 0, 0, 0};
            sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
            av_frame_unref(frame);
        }
    }
    const double wall = (nowMs() - wall0) / double(stream.units.size());
    const double cpu = (cpuMs() - cpu0) / double(stream.units.size());
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return {wall, cpu};
}

// The stamp the surface acknowledged last on this thread: on the surface's queue, the frame whose
// picture it presents next (drops are acknowledged on the feeding thread).
thread_local int64_t ackedHere = -1;

// Hands pictures on to the view and notes which frame each one is.
struct CountingDisplay : VideoDisplay {
    explicit CountingDisplay(std::shared_ptr<NativeVideoView> view) : view(std::move(view)) {}
    void present(std::shared_ptr<const BgraPicture> picture, double due) override {
        if (ackedHere >= 0) {
            std::lock_guard<std::mutex> guard(lock);
            index[picture.get()] = int(ackedHere);
        }
        view->present(std::move(picture), due);
    }
    std::pair<int, int> paintedSize() const override { return view->paintedSize(); }
    void setHidden(bool hidden) override { view->setHidden(hidden); }
    void remove() override { view->remove(); }
    std::shared_ptr<NativeVideoView> view;
    std::mutex lock;
    std::map<const BgraPicture*, int> index;
};

const char* kCodecsPage = R"(<!doctype html><html><head><style>
html, body { margin: 0; background: transparent; }
canvas { position: absolute; left: 640px; top: 0; width: 640px; height: 360px; }
</style></head><body><canvas id="c" width="640" height="360"></canvas></body></html>)";

const char* kCodecsRun = R"(
const res = await fetch("/t/stream.bin");
const buf = new Uint8Array(await res.arrayBuffer());
const units = [];
for (let o = 0; o + 5 <= buf.length;) {
  const n = ((buf[o] << 24) | (buf[o + 1] << 16) | (buf[o + 2] << 8) | buf[o + 3]) >>> 0;
  units.push({ key: buf[o + 4] === 1, data: buf.subarray(o + 5, o + 5 + n) });
  o += 5 + n;
}
const ctx = document.getElementById("c").getContext("2d");
const started = new Map();
const lat = [];
let errors = 0, painted = 0;
const dec = new VideoDecoder({
  output: (frame) => {
    const t0 = started.get(frame.timestamp);
    ctx.drawImage(frame, 0, 0, 640, 360);
    frame.close();
    requestAnimationFrame(() => { lat.push(performance.now() - t0); painted++; });
  },
  error: () => { errors++; },
});
dec.configure({ codec, optimizeForLatency: true });
const t0 = performance.now();
for (let i = 0; i < units.length; i++) {
  const wait = t0 + (i * 1000) / fps - performance.now();
  if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  if (dec.state === "closed") break;
  started.set(i * 1000, performance.now());
  dec.decode(new EncodedVideoChunk({ type: units[i].key ? "key" : "delta", timestamp: i * 1000, data: units[i].data }));
}
try { await dec.flush(); } catch (e) { errors++; }
await new Promise((r) => setTimeout(r, 500));
lat.sort((a, b) => a - b);
const pct = (p) => (lat.length ? lat[Math.min(lat.length - 1, Math.ceil((p / 100) * lat.length) - 1)] : 0);
return { p50: pct(50), p95: pct(95), painted, errors, frames: units.length };
)";


}  // namespace

int main() {
    auto desktop = bench::startDesktop();
    if (!desktop) return 1;
    std::printf("encoding %d frames of %dx%d H.264...\n", kFrames, kWidth, kHeight);
    const test::TestStream stream = test::encodeStream(
        false, kWidth, kHeight, kFrames, kFps, [](int n) { return test::patternBgra(kWidth, kHeight, n); }, false);
    if (stream.units.size() != size_t(kFrames)) {
        std::fprintf(stderr, "the encoder gave %zu frames\n", stream.units.size());
        return 1;
    }

    test::TempDir data;
    std::filesystem::create_directories(data / "ui" / "t");
    test::writeFile(data / "ui" / "t" / "codecs.html", kCodecsPage);
    std::string file;
    for (size_t i = 0; i < stream.units.size(); ++i) {
        const uint32_t n = uint32_t(stream.units[i].size());
        file += {char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(stream.keys[i] ? 1 : 0)};
        file.append(reinterpret_cast<const char*>(stream.units[i].data()), stream.units[i].size());
    }
    test::writeFile(data / "ui" / "t" / "stream.bin", file);
    const auto sps = AnnexB::parameterSets(stream.units[0], false).sps;
    char codec[32];
    std::snprintf(codec, sizeof codec, "avc1.%02x%02x%02x", (*sps)[1], (*sps)[2], (*sps)[3]);

    auto opened = bench::openPageWindow(data / "data", data / "ui", 1280, 720);
    auto host = opened.host;
    auto web = opened.web;
    GtkWidget* window = opened.window;
    web->load(host->uiURL("t/codecs.html", ""));
    if (!turnUntil([&] { return web->ready(); }, 120)) return 1;

    const auto [bareWall, bareCpu] = bareLoop(stream);

    // The native surface, fed in real time from a thread of its own as a session's would be.
    auto view = NativeVideoView::create();
    gtk_layout_put(GTK_LAYOUT(web->videoHostView()), view->widget(), 0, 0);
    gtk_widget_set_size_request(view->widget(), 640, 360);
    auto display = std::make_shared<CountingDisplay>(view);
    std::vector<double> submitted(kFrames, 0), acked(kFrames, 0), shown(kFrames, 0);
    std::mutex lock;
    NativeVideoSurface::Environment env;
    env.display = display;
    env.onMain = [](std::function<void()> work) { MainThread::post(std::move(work)); };
    auto surface = NativeVideoSurface::create(
        0,
        [&](uint32_t stamp) {
            ackedHere = stamp;
            std::lock_guard<std::mutex> guard(lock);
            if (stamp < uint32_t(kFrames)) acked[stamp] = nowMs();
        },
        [] {}, [](bool) {}, std::move(env));
    struct Shown {
        CountingDisplay* display;
        NativeVideoView* view;
        std::vector<double>* shown;
        std::mutex* lock;
    } hook{display.get(), view.get(), &shown, &lock};
    g_signal_connect(view->widget(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, Shown* h) -> gboolean {
                         auto picture = h->view->shown();
                         if (!picture) return FALSE;
                         std::lock_guard<std::mutex> guard(h->display->lock);
                         const auto found = h->display->index.find(picture.get());
                         if (found == h->display->index.end()) return FALSE;
                         std::lock_guard<std::mutex> inner(*h->lock);
                         double& at = (*h->shown)[size_t(found->second)];
                         if (at == 0) at = nowMs();
                         return FALSE;
                     }),
                     &hook);
    std::vector<Bytes> bodies;
    for (int i = 0; i < kFrames; ++i)
        bodies.push_back(test::videoBody(stream.units[size_t(i)], stream.keys[size_t(i)], false, kWidth, kHeight,
                                         uint32_t(i)));
    std::atomic<bool> fed{false};
    const double cpu0 = cpuMs();
    std::thread feeder([&] {
        const double start = nowMs();
        for (int i = 0; i < kFrames; ++i) {
            const double due = start + double(i) * 1000 / kFps;
            while (nowMs() < due) sleepMs(int64_t(std::max(1.0, due - nowMs())));
            {
                std::lock_guard<std::mutex> guard(lock);
                submitted[size_t(i)] = nowMs();
            }
            surface->submit(bodies[size_t(i)]);
        }
        fed = true;
    });
    turnUntil([&] { return fed.load() && JSON::int_(surface->stats(), "pending", 1) == 0; }, 120);
    turnUntil([] { return false; }, 1);
    feeder.join();
    const double cpuPerFrame = (cpuMs() - cpu0) / kFrames;
    const JSON::Value stats = surface->stats();
    std::vector<double> toAck, toShown;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (int i = 0; i < kFrames; ++i) {
            if (acked[size_t(i)] > 0) toAck.push_back(acked[size_t(i)] - submitted[size_t(i)]);
            if (shown[size_t(i)] > 0) toShown.push_back(shown[size_t(i)] - submitted[size_t(i)]);
        }
    }
    surface->stop();

    const auto codecs = test::pageScript(
        web->webView(), "const codec = '" + std::string(codec) + "'; const fps = " + std::to_string(kFps) + ";\n" + kCodecsRun,
        [](const std::function<bool()>& done) { return turnUntil(done, 180); });
    const JSON::Value page = JSON::parseText(codecs.value_or("{}")).value_or(JSON::Value::object());

    const double decodeMs = JSON::double_(stats, "decodeMs", 0);
    std::printf("\nnative video, %dx%d H.264 at %d fps for %d s, fed in real time:\n", kWidth, kHeight, kFps,
                kFrames / kFps);
    std::printf("  decoded %lld of %d, shown %zu, drops %lld, errors %lld\n",
                (long long)JSON::int_(stats, "decoded", 0), kFrames, toShown.size(),
                (long long)JSON::int_(stats, "drops", 0), (long long)JSON::int_(stats, "errors", 0));
    std::printf("  submit -> ack    p50 %.2f ms  p95 %.2f ms\n", bench::percentile(toAck, 50),
                bench::percentile(toAck, 95));
    std::printf("  submit -> shown  p50 %.2f ms  p95 %.2f ms\n", bench::percentile(toShown, 50),
                bench::percentile(toShown, 95));
    std::printf("  decode %.2f ms/frame (max %.2f), CPU %.2f ms/frame (this process)\n", decodeMs,
                JSON::double_(stats, "decodeMaxMs", 0), cpuPerFrame);
    std::printf("reference, bare libavcodec + libswscale loop of the same stream:\n");
    std::printf("  %.2f ms/frame wall, %.2f ms/frame CPU\n", bareWall, bareCpu);
    std::printf("  ratio: native decode / bare decode+convert %.2f, native CPU / bare CPU %.2f\n",
                bareWall > 0 ? decodeMs / bareWall : 0, bareCpu > 0 ? cpuPerFrame / bareCpu : 0);
    std::printf("the page's WebCodecs decoder (%s), same stream, same window, real time:\n", codec);
    if (page.isObject() && JSON::has(page, "painted")) {
        std::printf("  decode -> paint  p50 %.2f ms  p95 %.2f ms, painted %lld of %lld, errors %lld\n",
                    JSON::double_(page, "p50", 0), JSON::double_(page, "p95", 0),
                    (long long)JSON::int_(page, "painted", 0), (long long)JSON::int_(page, "frames", 0),
                    (long long)JSON::int_(page, "errors", 0));
        const double nativeShown = bench::percentile(toShown, 50);
        std::printf("  ratio: page decode->paint p50 / native submit->shown p50 %.1f\n",
                    nativeShown > 0 ? JSON::double_(page, "p50", 0) / nativeShown : 0);
    } else {
        std::printf("  no result: %s\n", codecs.value_or("(threw or timed out)").c_str());
    }

    gtk_widget_destroy(window);
    web.reset();
    host->stop();
    MainThread::close();
    return 0;
}
