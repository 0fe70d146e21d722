#include "QXVell/capture/X11Connection.h"

#include <X11/Xlib.h>

#include <mutex>

namespace qxvell {

namespace {

thread_local int t_lastError = 0;

int recordError(Display*, XErrorEvent* event) {
    t_lastError = event->error_code;
    return 0;
}

int quietIOError(Display*) { return 0; }

void markLost(Display*, void* data) { static_cast<std::atomic<bool>*>(data)->store(true); }

void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        // The library's default handlers print and exit the process; here a failed request is a
        // result and a lost server breaks only the streams that used it.
        XSetErrorHandler(recordError);
        XSetIOErrorHandler(quietIOError);
    });
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open(const std::string& name) {
    installHandlers();
    Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!d) return nullptr;
    std::unique_ptr<X11Connection> c(new X11Connection());
    c->display_ = d;
    XSetIOErrorExitHandler(d, markLost, c->lost_.get());
    return c;
}

X11Connection::~X11Connection() {
    if (display_) XCloseDisplay(display_);
}

int X11Connection::takeError() {
    const int e = t_lastError;
    t_lastError = 0;
    return e;
}

}  // namespace qxvell
