// The text caret on a private desktop with its own accessibility bus and a GTK entry in front:
// 1000 caretRect calls of the agent platform (answered from the last sample), and the round trips
// of one sample taken by the caret thread's reader, beside a bare libatspi caret-offset loop on
// the same entry in the same run.
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "QXVell/input/AtspiCaret.h"
#include "QXVell/input/LinuxAgentPlatform.h"
#include "NsPerCall.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/DesktopSession.h"
#include "support/TempDir.h"

namespace {

using namespace qxvell;
using bench::nsPerCall;


template <typename Done>
bool waitFor(Done&& done, int64_t ms = 30000) {
    const int64_t deadline = Clock::ms() + ms;
    while (!done()) {
        if (Clock::ms() > deadline) return false;
        sleepMs(20);
    }
    return true;
}

// The focused text element through libatspi alone: the active window's focused descendant.
AtspiText* focusedText() {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < apps; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        const int windows = atspi_accessible_get_child_count(app, nullptr);
        for (int j = 0; j < windows; ++j) {
            AtspiAccessible* window = atspi_accessible_get_child_at_index(app, j, nullptr);
            if (!window) continue;
            AtspiStateSet* states = atspi_accessible_get_state_set(window);
            const bool active = atspi_state_set_contains(states, ATSPI_STATE_ACTIVE);
            g_object_unref(states);
            if (!active) continue;
            AtspiStateSet* focused = atspi_state_set_new(nullptr);
            atspi_state_set_add(focused, ATSPI_STATE_FOCUSED);
            AtspiMatchRule* rule =
                atspi_match_rule_new(focused, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                                     ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
            AtspiCollection* collection = atspi_accessible_get_collection_iface(window);
            GArray* found = collection ? atspi_collection_get_matches(collection, rule,
                                                                      ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, nullptr)
                                       : nullptr;
            if (found && found->len > 0) return atspi_accessible_get_text_iface(g_array_index(found, AtspiAccessible*, 0));
        }
    }
    return nullptr;
}

}  // namespace

int main() {
    test::DesktopSession::Options options;
    options.logind = false;
    auto session = test::DesktopSession::start(options);
    if (!session) {
        std::fprintf(stderr, "no private desktop\n");
        return 1;
    }
    session->exportEnvironment();
    unsetenv("NO_AT_BRIDGE");
    test::TempDir runtime;
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    std::vector<std::string> env;
    for (const auto& e : session->environment()) {
        if (e.rfind("NO_AT_BRIDGE=", 0) != 0) env.push_back(e);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtime.path().string());
    auto launcher = test::ChildProcess::start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, env);
    if (!launcher || !waitFor([] { return !AtspiCaret::busAddress().empty(); })) {
        std::fprintf(stderr, "no accessibility bus\n");
        return 1;
    }
    auto entry = test::ChildProcess::start({QXVELL_CARET_ENTRY, "caret entry", "hello world", "5"}, env, "", true);
    if (!entry || !entry->readLine(30000)) {
        std::fprintf(stderr, "no entry window\n");
        return 1;
    }
    auto platform = LinuxAgentPlatform::create(session->display());
    if (!platform) return 1;
    const MonitorInfo monitor = platform->monitors().front();
    if (!waitFor([&] {
            const auto doc = platform->caretRect(monitor);
            return doc && JSON::double_(*doc, "x", -1) >= 0;
        })) {
        std::fprintf(stderr, "no caret\n");
        return 1;
    }

    const double served = nsPerCall(1000, [&](int) { (void)platform->caretRect(monitor); });

    AtspiCaret reader;
    if (!reader.sample(false)) return 1;  // connected before the timing
    const int samples = 200;
    const int64_t before = reader.requests();
    const double sample = nsPerCall(samples, [&](int) { (void)reader.sample(false); });
    const double trips = static_cast<double>(reader.requests() - before) / samples;

    atspi_init();
    atspi_set_timeout(AtspiCaret::kCallMs, AtspiCaret::kCallMs);
    AtspiText* text = focusedText();
    if (!text) {
        std::fprintf(stderr, "libatspi finds no focused text\n");
        return 1;
    }
    const double bare = nsPerCall(samples, [&](int) { (void)atspi_text_get_caret_offset(text, nullptr); });

    std::printf("caretRect from the last sample: %.0f ns/call (1000 calls)\n", served);
    std::printf("one sample through the accessibility bus: %.0f us in %.1f round trips; bare "
                "atspi_text_get_caret_offset: %.0f us/call\n",
                sample / 1000, trips, bare / 1000);
    std::printf("ratio sample / bare round trip: %.2f; caretRect / bare round trip: %.4f\n", sample / bare,
                served / bare);
    launcher->stop();
    return 0;
}
