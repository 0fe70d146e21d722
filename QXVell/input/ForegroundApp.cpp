#include "QXVell/input/ForegroundApp.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "QXVell/capture/X11Connection.h"
#include "QXVellCore/foundation/Clock.h"

namespace qxvell {

namespace {

constexpr int kWaitMs = 1000;      // the longest wait before the stop flag is looked at again
constexpr int64_t kReopenMs = 2000;  // after the server went away
constexpr long kMaxPropertyLongs = 1024;

struct Property {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned char* data = nullptr;
    ~Property() {
        if (data) XFree(data);
    }
};

bool readProperty(Display* d, Window w, Atom name, Atom type, Property& out) {
    unsigned long after = 0;
    const int status =
        XGetWindowProperty(d, w, name, 0, kMaxPropertyLongs, False, type, &out.type, &out.format, &out.count, &after,
                           &out.data);
    X11Connection::takeError();
    return status == Success && out.data && out.type != None;
}

std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::string readLink(const std::string& path) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

}  // namespace

std::unique_ptr<ForegroundWatcher> ForegroundWatcher::start(Options options) {
    std::unique_ptr<ForegroundWatcher> watcher(new ForegroundWatcher(std::move(options)));
    watcher->conn_ = X11Connection::open(watcher->options_.displayName);
    watcher->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!watcher->conn_ || watcher->wake_ < 0) return nullptr;
    watcher->thread_ = NamedThread("foreground", [w = watcher.get()] { w->run(); });
    if (!watcher->thread_.joinable()) return nullptr;
    return watcher;
}

ForegroundWatcher::ForegroundWatcher(Options options)
    : options_(std::move(options)), games_(options_.dataDirs), document_(Foreground::document("", "", false)) {}

ForegroundWatcher::~ForegroundWatcher() {
    stop_ = true;
    if (wake_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
    }
    thread_.join();
    conn_.reset();
    if (wake_ >= 0) close(wake_);
}

void ForegroundWatcher::run() {
    int64_t reopenAt = 0;
    bool fresh = true;
    Atom active = None;
    while (!stop_) {
        if (conn_ && conn_->lost()) {
            conn_.reset();
            reopenAt = Clock::ms() + kReopenMs;
        }
        if (!conn_ && Clock::ms() >= reopenAt) {
            conn_ = X11Connection::open(options_.displayName);
            fresh = true;
            if (!conn_) reopenAt = Clock::ms() + kReopenMs;
        }
        if (conn_ && fresh) {
            Display* d = conn_->display();
            active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
            XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
            refresh(*conn_);
            fresh = false;
        }
        pollfd fds[2] = {{wake_, POLLIN, 0}, {conn_ ? ConnectionNumber(conn_->display()) : -1, POLLIN, 0}};
        if (poll(fds, 2, kWaitMs) < 0 || stop_ || !conn_) continue;
        Display* d = conn_->display();
        bool changed = false;
        while (!conn_->lost() && XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            changed = changed || (event.type == PropertyNotify && event.xproperty.atom == active);
        }
        if (changed) refresh(*conn_);
    }
}

void ForegroundWatcher::refresh(X11Connection& conn) {
    Display* d = conn.display();
    Window window = None;
    {
        Property p;
        if (readProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, p) &&
            p.format == 32 && p.count >= 1)
            window = static_cast<Window>(reinterpret_cast<unsigned long*>(p.data)[0]);
    }
    if (window == None) {
        document_.set(Foreground::document("", "", false));
        return;
    }
    std::optional<Foreground::WmClass> wm;
    {
        Property p;
        if (readProperty(d, window, XA_WM_CLASS, XA_STRING, p) && p.format == 8)
            wm = Foreground::parseWmClass(std::string_view(reinterpret_cast<const char*>(p.data), p.count));
    }
    std::optional<int64_t> pid;
    {
        Property p;
        if (readProperty(d, window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, p))
            pid = Foreground::parsePid(p.format, reinterpret_cast<const long*>(p.data), p.count);
    }
    // A process id means something only on the machine the client runs on.
    if (Property p; pid && readProperty(d, window, XA_WM_CLIENT_MACHINE, XA_STRING, p) && p.format == 8) {
        const std::string machine(reinterpret_cast<const char*>(p.data), strnlen(reinterpret_cast<const char*>(p.data), p.count));
        if (machine != hostName()) pid.reset();
    }
    const std::string path =
        pid ? Foreground::exePath(readLink(options_.procRoot + "/" + std::to_string(*pid) + "/exe")) : std::string();
    const Foreground::WmClass names = wm.value_or(Foreground::WmClass{});
    const std::string exe = path.empty() ? Foreground::lowerAscii(names.instance) : Foreground::exeName(path);
    document_.set(Foreground::document(exe, names.cls, games_.isGame(path, exe, names)));
}

}  // namespace qxvell
