// Captured pointer motion: a mouse moving at 1 kHz for one second (XTest relative moves from a
// client of its own) while the main window holds the capture, on a private desktop. Reports the
// calls that reach the core and their summed deltas against what was injected (no loss, at most
// one call per event), and the GUI thread's processor time per event beside a bare Xlib client
// reading the same raw events with XNextEvent in the same run (the reference).
#include <gtk/gtk.h>
// After GTK: Xlib's macros would take over its names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <thread>

#include "DesktopBench.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/MainWindow.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "support/TempDir.h"
#include "support/XTestInput.h"

using namespace qxvell;

namespace {

constexpr int kEvents = 1000;

struct Sum {
    int64_t x = 0, y = 0;
};

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// One event a millisecond from a client of its own; the sum of what it sent.
Sum inject(const std::string& display) {
    Sum sent;
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return sent;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
        const int dx = 1 + i % 3, dy = i % 5 - 1;
        XTestFakeRelativeMotionEvent(x, dx, dy, CurrentTime);
        XFlush(x);
        sent.x += dx;
        sent.y += dy;
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
    }
    XSync(x, False);
    XCloseDisplay(x);
    return sent;
}

bool turnUntil(const std::function<bool()>& done, int timeoutMs) {
    const gint64 deadline = g_get_monotonic_time() + gint64(timeoutMs) * 1000;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
    }
    return true;
}

}  // namespace

int main() {
    auto session = bench::startDesktop();
    if (!session) return 1;
    auto input = test::XTestInput::open(session->display());
    if (!input) return 1;

    test::TempDir data;
    auto platform = LinuxHostPlatform::create(nullptr, data.path(), data / "recv");
    auto window = std::make_shared<MainWindow>("QXVell bench", nullptr, nullptr, MainWindow::Hooks{});
    platform->setWindow(window);
    window->present(true);
    GtkWidget* widget = window->widget();
    if (!turnUntil([&] { return gtk_widget_get_mapped(widget) && gdk_window_is_viewable(gtk_widget_get_window(widget)); }, 30000))
        return 1;
    turnUntil([&] {
        if (!gtk_window_is_active(GTK_WINDOW(widget))) input->focus(gdk_x11_window_get_xid(gtk_widget_get_window(widget)), 200);
        return gtk_window_is_active(GTK_WINDOW(widget));
    }, 30000);
    const MainWindow::Frame content = window->content();
    input->move(content.x + 100, content.y + 100);

    int calls = 0;
    Sum got;
    platform->relative().onMove = [&](int64_t dx, int64_t dy) {
        ++calls;
        got.x += dx;
        got.y += dy;
    };
    if (!platform->setPointerCapture(true)) {
        std::fprintf(stderr, "no capture\n");
        return 1;
    }

    // Captured: the GUI loop turns while the events arrive.
    std::atomic<bool> sentAll{false};
    Sum sent;
    std::thread mouse([&] {
        sent = inject(session->display());
        sentAll = true;
        g_main_context_wakeup(nullptr);
    });
    double cpu = threadCpuMs();
    const auto start = std::chrono::steady_clock::now();
    while (!sentAll) g_main_context_iteration(nullptr, TRUE);
    turnUntil([&] { return got.x == sent.x && got.y == sent.y; }, 3000);
    const double capturedCpu = threadCpuMs() - cpu;
    const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    mouse.join();
    platform->setPointerCapture(false);

    // The reference: a bare client selecting the same raw events and reading them one by one.
    Display* bare = XOpenDisplay(session->display().c_str());
    int opcode = 0, event = 0, error = 0;
    if (!bare || !XQueryExtension(bare, "XInputExtension", &opcode, &event, &error)) return 1;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask select{XIAllMasterDevices, int(sizeof bits), bits};
    XISelectEvents(bare, DefaultRootWindow(bare), &select, 1);
    XSync(bare, False);
    std::thread mouse2([&] { inject(session->display()); });
    int seen = 0;
    double bareCpu = threadCpuMs();
    while (seen < kEvents) {
        XEvent e;
        XNextEvent(bare, &e);
        if (e.type == GenericEvent && e.xcookie.extension == opcode && XGetEventData(bare, &e.xcookie)) {
            if (e.xcookie.evtype == XI_RawMotion) ++seen;
            XFreeEventData(bare, &e.xcookie);
        }
    }
    bareCpu = threadCpuMs() - bareCpu;
    mouse2.join();
    XCloseDisplay(bare);

    std::printf("%-40s %10s %10s\n", "relative motion, 1000 events at 1 kHz", "x", "y");
    std::printf("%-40s %10lld %10lld\n", "injected sum", (long long)sent.x, (long long)sent.y);
    std::printf("%-40s %10lld %10lld\n", "sum reaching the core", (long long)got.x, (long long)got.y);
    std::printf("calls to the core: %d for %d events (%.0f ms)\n", calls, kEvents, wallMs);
    std::printf("%-40s %10s %12s\n", "GUI thread processor time", "total ms", "us per event");
    std::printf("%-40s %10.1f %12.2f\n", "captured: toolkit loop, filter, warp", capturedCpu, capturedCpu * 1000 / kEvents);
    std::printf("%-40s %10.1f %12.2f\n", "reference: bare XNextEvent loop", bareCpu, bareCpu * 1000 / kEvents);
    std::printf("ratio captured / bare: %.1f\n", capturedCpu / bareCpu);
    window.reset();
    platform.reset();
    MainThread::close();
    return got.x == sent.x && got.y == sent.y && calls <= kEvents ? 0 : 2;
}
