// The script bridge's cost per local API call: 1000 sequential "bridge" calls of "/api/app/state"
// timed inside the page of a web view host, beside 1000 sequential calls of the router itself in
// the same run (the reference). The ratio is the bridge's overhead: the page's JSON, the relay,
// the message, and the reply script back into the page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "DesktopBench.h"
#include "PageWindow.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/WebHost.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"
#include "support/DesktopSession.h"
#include "support/TempDir.h"

using namespace qxvell;

namespace {

constexpr int kCalls = 1000;

bool turnUntil(const std::function<bool()>& done, int seconds) {
    const gint64 deadline = g_get_monotonic_time() + gint64(seconds) * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    return done();
}

}  // namespace

int main() {
    auto session = bench::startDesktop();
    if (!session) return 1;

    test::TempDir data;
    auto page = bench::openPageWindow(data / "data", QXVELL_UI_DIR, 800, 600);
    auto host = page.host;
    auto web = page.web;
    GtkWidget* window = page.window;
    web->load(host->uiURL("index.html", "qxWindow=main"));
    if (!turnUntil([&] { return web->ready(); }, 120)) return 1;

    // In the page: sequential calls, each waiting for its answer.
    double pageMs = -1;
    bool done = false;
    webkit_web_view_call_async_javascript_function(
        web->webView(),
        "const start = performance.now();"
        "for (let i = 0; i < n; i++) {"
        "  const r = await RuelGUI.call('bridge', {method: 'GET', path: '/api/app/state'});"
        "  if (!r || r.status !== 200) return -1;"
        "}"
        "return performance.now() - start;",
        -1, g_variant_new_parsed("{'n': <%i>}", kCalls), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<std::pair<double*, bool*>*>(data);
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            if (value) {
                *out->first = jsc_value_to_double(value);
                g_object_unref(value);
            }
            *out->second = true;
        },
        new std::pair<double*, bool*>(&pageMs, &done));
    if (!turnUntil([&] { return done; }, 600) || pageMs < 0) {
        std::fprintf(stderr, "the page's calls did not finish\n");
        return 1;
    }

    // The router alone, from this thread, each call waiting for its reply.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
        std::promise<JSON::Value> reply;
        auto answer = reply.get_future();
        host->router()->handle(JSON::Value::object({{"method", "GET"}, {"path", "/api/app/state"}}),
                               [&reply](JSON::Value value) { reply.set_value(std::move(value)); });
        if (JSON::int_(answer.get(), "status", 0) != 200) return 1;
    }
    const double routerMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    std::printf("%-40s %10s %12s\n", "bridge call of /api/app/state", "total ms", "us per call");
    std::printf("%-40s %10.1f %12.1f\n", "page: RuelGUI.call (bridge)", pageMs, pageMs * 1000 / kCalls);
    std::printf("%-40s %10.1f %12.1f\n", "reference: Router::handle", routerMs, routerMs * 1000 / kCalls);
    std::printf("ratio page / router: %.2f\n", pageMs / routerMs);

    web->detach();
    gtk_widget_destroy(window);
    web.reset();
    host->stop();
    MainThread::close();
    return 0;
}
