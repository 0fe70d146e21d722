// One cover refresh of the display mask's tracker (the windows above ours, their process, type,
// state, opacity and place, filtered) beside a bare XQueryTree and the same property reads over
// the same windows, in the same run: a 1920×1080 Xvfb without a window manager, our window below
// 50 overlapping windows of another process. Microseconds per refresh and the ratio.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <vector>

#include "BenchReport.h"
#include "QXVell/shell/platform/X11MaskTracker.h"
#include "support/XvfbServer.h"

namespace {

using namespace qxvell;

constexpr int kWindows = 50;

struct Desk {
    std::unique_ptr<test::XvfbServer> x;
    Display* d = nullptr;
    Window ours = 0;
    std::vector<Window> above;
};

Desk& desk() {
    static Desk* made = [] {
        auto* k = new Desk;
        k->x = test::XvfbServer::start(1920, 1080);
        if (!k->x) return k;
        k->d = XOpenDisplay(k->x->display().c_str());
        const Window root = DefaultRootWindow(k->d);
        k->ours = XCreateSimpleWindow(k->d, root, 100, 100, 1200, 800, 0, 0, 0);
        XMapWindow(k->d, k->ours);
        const unsigned long pid = static_cast<unsigned long>(getpid()) + 1, opaque = 0xffffffffUL;
        for (int i = 0; i < kWindows; ++i) {
            const Window w = XCreateSimpleWindow(k->d, root, 120 + 15 * i, 110 + 10 * i, 300, 200, 0, 0, 0);
            XChangeProperty(k->d, w, XInternAtom(k->d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&pid), 1);
            XChangeProperty(k->d, w, XInternAtom(k->d, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&opaque), 1);
            XMapWindow(k->d, w);
            k->above.push_back(w);
        }
        XSync(k->d, False);
        return k;
    }();
    return *made;
}

void readProperty(Display* d, Window w, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, property, 0, 1024, False, type, &actual, &format, &count, &after, &data);
    if (data) XFree(data);
}

void BM_TrackerCoverRefresh(benchmark::State& state) {
    Desk& k = desk();
    if (!k.d) return state.SkipWithError("no X server");
    auto covers = X11MaskTracker::stackCovers(k.x->display());
    X11MaskTracker::Seen seen;
    seen.number = uint32_t(k.ours);
    seen.visible = true;
    size_t found = 0;
    for (auto _ : state) found = covers(seen).size();
    state.counters["covers"] = double(found);
}

// What any reader of the stacking pays: the tree, then each window above ours and its properties.
void BM_BareTreeAndProperties(benchmark::State& state) {
    Desk& k = desk();
    if (!k.d) return state.SkipWithError("no X server");
    Display* d = XOpenDisplay(k.x->display().c_str());
    const Atom pid = XInternAtom(d, "_NET_WM_PID", False), type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False),
               wmState = XInternAtom(d, "_NET_WM_STATE", False),
               opacity = XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False);
    for (auto _ : state) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n);
        bool seenOurs = false;
        for (unsigned int i = 0; i < n; ++i) {
            if (children[i] == k.ours) seenOurs = true;
            if (!seenOurs || children[i] == k.ours) continue;
            XWindowAttributes a{};
            XGetWindowAttributes(d, children[i], &a);
            int x = 0, y = 0;
            Window child = 0;
            XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
            readProperty(d, children[i], pid, XA_CARDINAL);
            readProperty(d, children[i], type, XA_ATOM);
            readProperty(d, children[i], wmState, XA_ATOM);
            readProperty(d, children[i], opacity, XA_CARDINAL);
        }
        if (children) XFree(children);
    }
    XCloseDisplay(d);
}

BENCHMARK(BM_TrackerCoverRefresh)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK(BM_BareTreeAndProperties)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(false);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double tracker = reporter.nsPerIteration["BM_TrackerCoverRefresh"];
    const double bare = reporter.nsPerIteration["BM_BareTreeAndProperties"];
    std::printf("\ncover refresh, %d windows above: tracker %.1f us, bare tree and properties %.1f us, ratio %.2f\n",
                kWindows, tracker / 1000, bare / 1000, bare > 0 ? tracker / bare : 0.0);
    benchmark::Shutdown();
    return 0;
}
