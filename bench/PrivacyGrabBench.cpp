// The picture a screen stream takes under the privacy cover (composed without the cover's windows
// with RENDER in a pixmap, then XShmGetImage of it) beside the plain XShmGetImage of the root, in
// the same run and alternating frame by frame: a 1920×1080 Xvfb with ten overlapping windows and
// the cover mapped over them. Milliseconds per picture p50/p95, and the CPU of this process and of
// the X server (where the composing happens) for each kind.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <numeric>
#include <sstream>
#include <vector>

#include "Percentile.h"
#include "QXVell/capture/X11ComposedGrab.h"
#include "QXVell/capture/X11Connection.h"
#include "support/XvfbServer.h"

namespace {

using namespace qxvell;
using Steady = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080, kWindows = 10, kFrames = 300;

double nowMs() {
    return std::chrono::duration<double, std::milli>(Steady::now().time_since_epoch()).count();
}

double selfCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
            static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3);
}

// User and system time of another process, from /proc.
double processCpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_ComposedVsPlainGrab(benchmark::State& state) {
    auto server = test::XvfbServer::start(kWidth, kHeight);
    if (!server) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    // The desktop: ten windows of different colours, overlapping.
    Display* app = XOpenDisplay(server->display().c_str());
    for (int i = 0; i < kWindows; ++i) {
        XSetWindowAttributes a{};
        a.background_pixel = 0x101010ul * static_cast<unsigned long>(i + 3);
        const Window w = XCreateWindow(app, DefaultRootWindow(app), 60 + i * 150, 40 + i * 80, 800, 600, 0,
                                       CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &a);
        XMapWindow(app, w);
    }
    XSync(app, False);
    // The cover, over everything.
    XSetWindowAttributes cover{};
    cover.override_redirect = True;
    cover.background_pixel = 0;
    const Window shield = XCreateWindow(app, DefaultRootWindow(app), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &cover);

    auto conn = X11Connection::open(server->display());
    Display* d = conn->display();
    std::string error;
    auto composed = X11ComposedGrab::start(*conn, error);
    if (!composed) {
        state.SkipWithError(error.c_str());
        return;
    }
    composed->setExcluded({static_cast<uint32_t>(shield)});
    XMapRaised(app, shield);
    XSync(app, False);

    XShmSegmentInfo info{};
    XImage* image = XShmCreateImage(d, DefaultVisual(d, DefaultScreen(d)), static_cast<unsigned>(DefaultDepth(d, 0)),
                                    ZPixmap, nullptr, &info, kWidth, kHeight);
    info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * kHeight, IPC_CREAT | 0600);
    info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = False;
    XShmAttach(d, &info);
    XSync(d, False);
    shmctl(info.shmid, IPC_RMID, nullptr);

    std::vector<double> plain, composedMs;
    double plainSelf = 0, plainServer = 0, composedSelf = 0, composedServer = 0;
    const pid_t xvfb = server->pid();
    for (auto _ : state) {
        for (int n = 0; n < kFrames + 20; ++n) {
            const bool measured = n >= 20;  // a warm-up first
            for (int kind = 0; kind < 2; ++kind) {
                const double cpu0 = selfCpuMs(), server0 = processCpuMs(xvfb), t0 = nowMs();
                if (kind == 0) {
                    XShmGetImage(d, DefaultRootWindow(d), image, 0, 0, AllPlanes);
                } else {
                    const unsigned long pixmap = composed->compose(0, 0, kWidth, kHeight);
                    XShmGetImage(d, pixmap, image, 0, 0, AllPlanes);
                }
                const double took = nowMs() - t0;
                if (!measured) continue;
                (kind == 0 ? plain : composedMs).push_back(took);
                (kind == 0 ? plainSelf : composedSelf) += selfCpuMs() - cpu0;
                (kind == 0 ? plainServer : composedServer) += processCpuMs(xvfb) - server0;
            }
        }
    }
    const double plainTotal = std::accumulate(plain.begin(), plain.end(), 0.0);
    const double composedTotal = std::accumulate(composedMs.begin(), composedMs.end(), 0.0);
    state.counters["plain_p50_ms"] = bench::percentile(plain, 50);
    state.counters["plain_p95_ms"] = bench::percentile(plain, 95);
    state.counters["composed_p50_ms"] = bench::percentile(composedMs, 50);
    state.counters["composed_p95_ms"] = bench::percentile(composedMs, 95);
    // CPU while taking pictures, in per cent of one core over the time spent taking them.
    state.counters["plain_cpu_self_pct"] = plainTotal > 0 ? 100 * plainSelf / plainTotal : 0;
    state.counters["plain_cpu_xvfb_pct"] = plainTotal > 0 ? 100 * plainServer / plainTotal : 0;
    state.counters["composed_cpu_self_pct"] = composedTotal > 0 ? 100 * composedSelf / composedTotal : 0;
    state.counters["composed_cpu_xvfb_pct"] = composedTotal > 0 ? 100 * composedServer / composedTotal : 0;
    state.counters["p50_ratio"] = bench::percentile(plain, 50) > 0 ? bench::percentile(composedMs, 50) / bench::percentile(plain, 50) : 0;

    XShmDetach(d, &info);
    XSync(d, False);
    shmdt(info.shmaddr);
    image->data = nullptr;
    XDestroyImage(image);
    composed.reset();
    XCloseDisplay(app);
}

BENCHMARK(BM_ComposedVsPlainGrab)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
