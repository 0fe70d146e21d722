#include "QXVell/capture/X11Connection.h"

#include <X11/Xlib.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "QXVellCore/foundation/Locked.h"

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
    if (!display_) return;
    if (!lost()) {
        XCloseDisplay(display_);
        return;
    }
    // After the server went away, Xlib's locks can be left as the failed call had them, and
    // closing (which still frees server-side objects) may wait forever. The dead connection is
    // kept, unused, for the rest of the process: one small record per lost server.
    // Never destroyed: a thread may find its server gone while the process exits.
    static auto* parked = new Locked<std::vector<Display*>>();
    parked->withLock([this](std::vector<Display*>& list) { list.push_back(display_); });
}

std::string X11Connection::describe(const std::string& name) {
    if (!name.empty()) return name;
    const char* env = std::getenv("DISPLAY");
    return env ? env : "";
}

int X11Connection::takeError() {
    const int e = t_lastError;
    t_lastError = 0;
    return e;
}

void X11Connection::sever() { ::shutdown(ConnectionNumber(display_), SHUT_RDWR); }

void X11Cut::use(X11Connection* connection) {
    std::lock_guard<std::mutex> guard(lock_);
    connection_ = connection;
    if (cut_ && connection_) connection_->sever();
}

void X11Cut::cut() {
    std::lock_guard<std::mutex> guard(lock_);
    cut_ = true;
    if (connection_) connection_->sever();
}

}  // namespace qxvell
