#include "support/DesktopSession.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace qxvell::test {

namespace {

using Steady = std::chrono::steady_clock;

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

int ignoreError(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env, const std::string& output,
                                                  bool addressFd) {
    // Everything the child uses is built before the fork: after it only async-signal-safe calls.
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const auto& mine : env) replaced = replaced || nameOf(mine) == nameOf(entry);
        if (!replaced) entries.push_back(entry);
    }
    entries.insert(entries.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    const std::string out = output.empty() ? "/dev/null" : output;

    int fds[2] = {-1, -1};
    if (addressFd && pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    const pid_t pid = fork();
    if (pid < 0) {
        if (addressFd) {
            ::close(fds[0]);
            ::close(fds[1]);
        }
        return nullptr;
    }
    if (pid == 0) {
        // Its own process group, so that a stop reaches whatever it starts in turn.
        setpgid(0, 0);
        if (addressFd) dup2(fds[1], 3);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        const int sink = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (sink >= 0) {
            dup2(sink, 1);
            dup2(sink, 2);
        }
        execvpe(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ = pid;
    if (addressFd) {
        ::close(fds[1]);
        child->pipe_ = fds[0];
    }
    return child;
}

ChildProcess::~ChildProcess() {
    stop();
    if (pipe_ >= 0) ::close(pipe_);
}

std::optional<std::string> ChildProcess::readLine(int timeoutMs) {
    if (pipe_ < 0) return std::nullopt;
    std::string line;
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    while (Steady::now() < deadline) {
        pollfd p{pipe_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c = 0;
        if (read(pipe_, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return std::nullopt;
}

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Steady::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (Steady::now() > deadline) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

std::unique_ptr<PrivateBus> PrivateBus::start(const std::string& type) {
    std::unique_ptr<PrivateBus> bus(new PrivateBus());
    const auto config = bus->dir_ / "bus.conf";
    writeFile(config,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>" + type + "</type>\n"
              "  <listen>unix:dir=" + bus->dir_.path().string() + "</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "    <allow own=\"*\"/>\n"
              "  </policy>\n"
              "</busconfig>\n");
    bus->daemon_ = ChildProcess::start({"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                        "--nopidfile", "--print-address=3"},
                                       {}, "", true);
    if (!bus->daemon_) return nullptr;
    auto address = bus->daemon_->readLine(20000);
    if (!address || address->empty()) return nullptr;
    bus->address_ = *address;
    return bus;
}

namespace {

// Maps a small window until the window manager shows it; false at the deadline.
bool probeManaged(Display* d, Steady::time_point deadline) {
    const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 8, 8, 0, 0, 0);
    bool shown = false;
    while (!shown && Steady::now() < deadline) {
        XMapWindow(d, probe);
        XSync(d, False);
        const auto retry = std::min(deadline, Steady::now() + std::chrono::seconds(2));
        while (!shown && Steady::now() < retry) {
            XWindowAttributes a;
            shown = XGetWindowAttributes(d, probe, &a) && a.map_state == IsViewable;
            if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!shown) {
            XUnmapWindow(d, probe);
            XSync(d, False);
        }
    }
    XDestroyWindow(d, probe);
    XSync(d, False);
    return shown;
}

}  // namespace

std::unique_ptr<DesktopSession> DesktopSession::start(const Options& options) {
    std::unique_ptr<DesktopSession> session(new DesktopSession());
    session->x_ = XvfbServer::start(options.width, options.height);
    if (!session->x_) return nullptr;
    session->session_ = PrivateBus::start("session");
    if (!session->session_) return nullptr;
    if (options.logind) {
        session->logind_ = LogindMock::start();
        if (!session->logind_ || session->logind_->addSession(kSessionId).empty()) return nullptr;
        session->systemBusAddress_ = session->logind_->address();
    }
    XSetErrorHandler(ignoreError);
    session->client_ = XOpenDisplay(session->display().c_str());
    if (!session->client_) return nullptr;
    if (options.windowManager) {
        session->windowManager_ = ChildProcess::start({"openbox", "--sm-disable"}, session->environment());
        if (!session->windowManager_) return nullptr;
        // The manager is in charge once it names its check window on the root and maps a window
        // asked for after that: one mapped while openbox still starts up can be lost (it is never
        // mapped), so a probe window is mapped (again, when lost) until it shows.
        Display* d = session->client_;
        const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
        const Atom clients = XInternAtom(d, "_NET_CLIENT_LIST", False);
        const auto deadline = Steady::now() + std::chrono::seconds(20);
        const auto present = [d](Atom property) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d, DefaultRootWindow(d), property, 0, 1, False, XA_WINDOW, &type, &format, &count,
                                   &after, &data) != Success)
                return false;
            if (data) XFree(data);
            return type == XA_WINDOW;
        };
        bool up = false;
        while (!up && Steady::now() < deadline) {
            up = present(check) && present(clients);
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (up) up = probeManaged(d, deadline);
        if (!up) return nullptr;
    }
    return session;
}

DesktopSession::~DesktopSession() {
    if (windowManager_) windowManager_->stop();
    if (client_) XCloseDisplay(client_);
}

void DesktopSession::exportEnvironment() const {
    for (const auto& entry : environment()) {
        const size_t eq = entry.find('=');
        setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
}

std::vector<std::string> DesktopSession::environment() const {
    const std::string system = systemBusAddress_.empty() ? "unix:path=" + (noBus_ / "none").string() : systemBusAddress_;
    return {"DISPLAY=" + display(), "DBUS_SESSION_BUS_ADDRESS=" + sessionBus(), "DBUS_SYSTEM_BUS_ADDRESS=" + system,
            "NO_AT_BRIDGE=1"};
}

namespace {

std::string titleOf(Display* d, Window w) {
    const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

void collect(Display* d, Window w, const std::string& title, std::vector<DesktopSession::WindowInfo>& out) {
    if (titleOf(d, w) == title) {
        DesktopSession::WindowInfo info;
        info.id = w;
        XWindowAttributes a{};
        if (XGetWindowAttributes(d, w, &a)) {
            info.mapped = a.map_state == IsViewable;
            info.width = a.width;
            info.height = a.height;
            Window child = 0;
            XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &info.x, &info.y, &child);
        }
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
            info.minWidth = hints.min_width;
            info.minHeight = hints.min_height;
        }
        out.push_back(info);
        return;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) collect(d, children[i], title, out);
    if (children) XFree(children);
}

}  // namespace

std::vector<DesktopSession::WindowInfo> DesktopSession::windowsTitled(const std::string& title) {
    std::vector<WindowInfo> out;
    XSync(client_, False);
    collect(client_, DefaultRootWindow(client_), title, out);
    return out;
}

namespace {

std::vector<DesktopSession::WindowInfo> mappedOf(const std::vector<DesktopSession::WindowInfo>& windows) {
    std::vector<DesktopSession::WindowInfo> mapped;
    for (const auto& w : windows)
        if (w.mapped) mapped.push_back(w);
    return mapped;
}

}  // namespace

std::optional<DesktopSession::WindowInfo> DesktopSession::waitForMapped(const std::string& title, int timeoutMs) {
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    do {
        const auto mapped = mappedOf(windowsTitled(title));
        if (mapped.size() == 1) return mapped[0];
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Steady::now() < deadline);
    return std::nullopt;
}

bool DesktopSession::waitForNoneMapped(const std::string& title, int timeoutMs) {
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    do {
        if (mappedOf(windowsTitled(title)).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Steady::now() < deadline);
    return false;
}

void DesktopSession::sendDelete(unsigned long window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(client_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(client_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(client_, window, False, NoEventMask, &e);
    XSync(client_, False);
}

void DesktopSession::moveResize(unsigned long window, int x, int y, int width, int height) {
    // _NET_MOVERESIZE_WINDOW with x, y, width and height given, from a pager (source 2).
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(client_, "_NET_MOVERESIZE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = StaticGravity | (1 << 8) | (1 << 9) | (1 << 10) | (1 << 11) | (2 << 12);
    e.xclient.data.l[1] = x;
    e.xclient.data.l[2] = y;
    e.xclient.data.l[3] = width;
    e.xclient.data.l[4] = height;
    XSendEvent(client_, DefaultRootWindow(client_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(client_, False);
}

}  // namespace qxvell::test
