// 100 reads of a 1 MB text that xclip holds, on a private Xvfb: through the clipboard's
// readText (its own thread, the target list first, the text in pieces) beside a bare loop of
// XConvertSelection and the same incremental reading on a second connection, in the same run.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "QXVell/clipboard/X11Clipboard.h"
#include "support/Xclip.h"
#include "support/XvfbServer.h"

namespace {

using namespace qxvell;
using Steady = std::chrono::steady_clock;

constexpr int kReads = 100;
constexpr size_t kTextBytes = 1 << 20;

// One conversion the plain way: ask, wait for the answer, read the pieces as they come.
size_t bareRead(Display* d, Window w, Atom clipboard, Atom target, Atom property, Atom incr) {
    XConvertSelection(d, clipboard, target, property, w, CurrentTime);
    XEvent event;
    do {
        XNextEvent(d, &event);
    } while (event.type != SelectionNotify);
    if (event.xselection.property == None) return 0;
    const auto take = [&](Atom& type) {
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, w, property, 0, long(kTextBytes), True, AnyPropertyType, &type, &format, &items, &after,
                           &data);
        if (data) XFree(data);
        return size_t(items);
    };
    Atom type = None;
    size_t size = take(type);
    if (type != incr) return size;
    size = 0;
    for (;;) {
        do {
            XNextEvent(d, &event);
        } while (event.type != PropertyNotify || event.xproperty.state != PropertyNewValue ||
                 event.xproperty.atom != property);
        const size_t piece = take(type);
        if (piece == 0) return size;
        size += piece;
    }
}

void BM_ClipboardReadVsBareConvert(benchmark::State& state) {
    auto x = test::XvfbServer::start(640, 480);
    if (!x) return state.SkipWithError("no Xvfb");
    const std::string text(kTextBytes, 't');
    auto copy = test::XclipCopy::start(x->display(), {"-selection", "clipboard", "-t", "UTF8_STRING"}, text);
    auto clip = X11Clipboard::open(x->display());
    Display* d = XOpenDisplay(x->display().c_str());
    if (!copy || !clip || !d) return state.SkipWithError("no clipboard");
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False),
               property = XInternAtom(d, "BENCH_SEL", False), incr = XInternAtom(d, "INCR", False);
    // Waits until xclip holds the text.
    for (int i = 0; i < 2000 && clip->readText().value_or("").size() != kTextBytes; ++i) {
    }
    for (auto _ : state) {
        size_t oursBytes = 0, bareBytes = 0;
        const auto t0 = Steady::now();
        for (int i = 0; i < kReads; ++i) oursBytes += clip->readText().value_or("").size();
        const auto t1 = Steady::now();
        for (int i = 0; i < kReads; ++i) bareBytes += bareRead(d, w, clipboard, utf8, property, incr);
        const auto t2 = Steady::now();
        const double ours = std::chrono::duration<double, std::milli>(t1 - t0).count() / kReads;
        const double bare = std::chrono::duration<double, std::milli>(t2 - t1).count() / kReads;
        state.counters["ours_ms_per_read"] = ours;
        state.counters["bare_ms_per_read"] = bare;
        state.counters["ratio"] = ours / bare;
        std::printf("clipboard: 1 MB read %.2f ms through readText, %.2f ms bare, ratio %.2f (%zu and %zu bytes)\n",
                    ours, bare, ours / bare, oursBytes / kReads, bareBytes / kReads);
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
}

}  // namespace

BENCHMARK(BM_ClipboardReadVsBareConvert)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
