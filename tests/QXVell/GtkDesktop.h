#pragma once
// A private desktop whose toolkit runs in this test's process, on this thread: the session's
// variables exported, GTK started on its display and this thread taken as the GUI thread.
#include <gtk/gtk.h>

#include <memory>

#include "QXVell/shell/MainThread.h"
#include "support/DesktopSession.h"

namespace qxvell::test {

// None when the desktop does not come up or GTK cannot open its display.
inline std::unique_ptr<DesktopSession> startGtkDesktop(const DesktopSession::Options& options) {
    auto session = DesktopSession::start(options);
    if (!session) return nullptr;
    session->exportEnvironment();
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    MainThread::adopt();
    return session;
}

}  // namespace qxvell::test
