// The cost of asking the GUI thread: 10,000 `mainWindowState` calls from a core thread, each
// hopping to the GUI thread and waiting for the document, beside the same document built 10,000
// times on the GUI thread itself in the same run (the reference). The main window is real, on a
// private desktop of two monitors.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "DesktopBench.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/MainWindow.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "support/TempDir.h"

using namespace qxvell;

namespace {

constexpr int kCalls = 10000;

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    auto session = bench::startDesktop(3840, {{"QA", 0, 0, 1920, 1080}, {"QB", 1920, 0, 1920, 1080}});
    if (!session) return 1;

    test::TempDir data;
    auto platform = LinuxHostPlatform::create(nullptr, data.path(), data / "recv");
    auto window = std::make_shared<MainWindow>("QXVell bench", nullptr, nullptr, MainWindow::Hooks{});
    platform->setWindow(window);
    window->present(true);
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!gtk_widget_get_mapped(window->widget()) && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, TRUE);

    // The reference: the document built where it lives.
    size_t sink = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) sink += platform->windowState().size();
    const double localMs = msSince(start);

    // From a core thread, while the GUI loop turns.
    std::atomic<bool> done{false};
    double hopMs = 0;
    std::thread worker([&] {
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i) sink += platform->mainWindowState().size();
        hopMs = msSince(begin);
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    worker.join();

    std::printf("%-44s %10s %12s\n", "main window state document", "total ms", "us per call");
    std::printf("%-44s %10.1f %12.2f\n", "core thread: mainWindowState (hop and wait)", hopMs, hopMs * 1000 / kCalls);
    std::printf("%-44s %10.1f %12.2f\n", "reference: built on the GUI thread", localMs, localMs * 1000 / kCalls);
    std::printf("ratio hop / local: %.1f (%zu)\n", hopMs / localMs, sink % 2);

    window.reset();
    MainThread::close();
    return 0;
}
