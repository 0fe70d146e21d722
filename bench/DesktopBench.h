#pragma once
// For the benchmarks that need a window: a private desktop without a login manager, with this
// process's toolkit on it and this thread as its GUI thread.
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "QXVell/shell/MainThread.h"
#include "support/DesktopSession.h"

namespace qxvell::bench {

// None, said on standard error, when the desktop or the toolkit does not come up.
inline std::unique_ptr<test::DesktopSession> startDesktop(int width = 1920,
                                                          const std::vector<test::XvfbServer::Monitor>& monitors = {}) {
    test::DesktopSession::Options options;
    options.width = width;
    options.logind = false;
    auto session = test::DesktopSession::start(options);
    if (!session || (!monitors.empty() && !session->x().setMonitors(monitors))) {
        std::fprintf(stderr, "no private desktop\n");
        return nullptr;
    }
    session->exportEnvironment();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no toolkit on the private desktop\n");
        return nullptr;
    }
    MainThread::adopt();
    return session;
}

}  // namespace qxvell::bench
