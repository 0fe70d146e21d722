#include "support/XvfbServer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>

namespace qxvell::test {

namespace {

// The server's own errors must not end the test program.
int ignoreError(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::start(int width, int height, int depth, const std::vector<std::string>& extraArgs) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", screen};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    const pid_t pid = fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
        dup2(fds[1], 3);
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execvp("Xvfb", argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::unique_ptr<XvfbServer> server(new XvfbServer());
    server->pid_ = pid;
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char c = 0;
        if (read(fds[0], &c, 1) != 1) break;
        if (c == '\n') break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) return nullptr;
    server->display_ = ":" + number;
    XSetErrorHandler(ignoreError);
    server->client_ = XOpenDisplay(server->display_.c_str());
    if (!server->client_) return nullptr;
    return server;
}

XvfbServer::~XvfbServer() {
    if (client_ && pid_ > 0) XCloseDisplay(client_);
    client_ = nullptr;
    end();
    if (holder_ >= 0) close(holder_);
}

void XvfbServer::kill() {
    if (pid_ <= 0) return;
    // Closed while the server still answers: a connection to a dead server cannot be closed
    // without Xlib ending the process.
    if (client_) XCloseDisplay(client_);
    client_ = nullptr;
    // Clients that still point at this display must not reach the server of another test that
    // takes the number next: holding the display's abstract socket name (bound, never listening)
    // makes new servers skip the number and clients' connections fail at once. The name is taken
    // the moment the dying server lets go of it, before another server starting meanwhile can.
    holder_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + display_.substr(1);
    memcpy(addr.sun_path + 1, name.data(), std::min(name.size(), sizeof addr.sun_path - 2));
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ::kill(pid_, SIGKILL);
    bool held = false, reaped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (holder_ >= 0 && !held && std::chrono::steady_clock::now() < deadline) {
        held = bind(holder_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
        if (held || reaped) break;  // once reaped, its name was free before this last try
        int status = 0;
        reaped = waitpid(pid_, &status, WNOHANG) == pid_;
    }
    if (!reaped) end();
    pid_ = -1;
    if (!held && holder_ >= 0) {
        close(holder_);
        holder_ = -1;
    }
}

void XvfbServer::closeClient() {
    if (client_ && pid_ > 0) XCloseDisplay(client_);
    client_ = nullptr;
}

void XvfbServer::end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool XvfbServer::setMonitor(const Monitor& m, bool first) {
    if (!client_) return false;
    const Window root = DefaultRootWindow(client_);
    XRRMonitorInfo* info = XRRAllocateMonitor(client_, first ? 1 : 0);
    if (!info) return false;
    info->name = XInternAtom(client_, m.name.c_str(), False);
    info->primary = first ? True : False;
    info->automatic = False;
    info->x = m.x;
    info->y = m.y;
    info->width = m.width;
    info->height = m.height;
    info->mwidth = m.width * 254 / 960;  // 96 dots per inch
    info->mheight = m.height * 254 / 960;
    if (first) {
        XRRScreenResources* res = XRRGetScreenResources(client_, root);
        if (res && res->noutput > 0) {
            info->outputs[0] = res->outputs[0];
        } else {
            info->noutput = 0;
        }
        if (res) XRRFreeScreenResources(res);
    }
    // A monitor is not replaced in place: it is deleted and set again while other clients wait,
    // so that nobody sees it missing in between.
    XGrabServer(client_);
    XRRDeleteMonitor(client_, root, info->name);
    XRRSetMonitor(client_, root, info);
    XUngrabServer(client_);
    XRRFreeMonitors(info);
    XSync(client_, False);
    return true;
}

bool XvfbServer::setMonitors(const std::vector<Monitor>& monitors) {
    for (size_t i = 0; i < monitors.size(); ++i)
        if (!setMonitor(monitors[i], i == 0)) return false;
    return true;
}

bool XvfbServer::deleteMonitor(const std::string& name) {
    if (!client_) return false;
    XRRDeleteMonitor(client_, DefaultRootWindow(client_), XInternAtom(client_, name.c_str(), False));
    XSync(client_, False);
    return true;
}

bool XvfbServer::outputsOff() {
    if (!client_) return false;
    XRRScreenResources* res = XRRGetScreenResources(client_, DefaultRootWindow(client_));
    if (!res) return false;
    bool ok = true;
    for (int i = 0; i < res->ncrtc; ++i)
        ok = XRRSetCrtcConfig(client_, res, res->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0) ==
                 Success &&
             ok;
    XRRFreeScreenResources(res);
    XSync(client_, False);
    return ok;
}

bool XvfbServer::setScreenSize(int width, int height) {
    if (!client_) return false;
    XRRSetScreenSize(client_, DefaultRootWindow(client_), width, height, width * 254 / 960, height * 254 / 960);
    XSync(client_, False);
    return screenSize() == std::make_pair(width, height);
}

std::pair<int, int> XvfbServer::screenSize() {
    if (!client_) return {0, 0};
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    XGetGeometry(client_, DefaultRootWindow(client_), &root, &x, &y, &w, &h, &border, &depth);
    return {static_cast<int>(w), static_cast<int>(h)};
}

unsigned long pixelOf(Display* display, unsigned long rgb) {
    // Each 8-bit channel spread over its mask's bits (10 on a depth-30 screen).
    const Visual* v = DefaultVisual(display, DefaultScreen(display));
    const auto channel = [](unsigned long value, unsigned long mask) {
        if (mask == 0) return 0ul;
        int shift = 0;
        while (((mask >> shift) & 1) == 0) ++shift;
        const unsigned long top = mask >> shift;
        return ((value * top + 127) / 255) << shift;
    };
    return channel((rgb >> 16) & 0xFF, v->red_mask) | channel((rgb >> 8) & 0xFF, v->green_mask) |
           channel(rgb & 0xFF, v->blue_mask);
}

void XvfbServer::fill(int x, int y, int w, int h, unsigned long rgb) {
    if (!client_) return;
    const Window root = DefaultRootWindow(client_);
    GC gc = XCreateGC(client_, root, 0, nullptr);
    XSetSubwindowMode(client_, gc, IncludeInferiors);
    const unsigned long pixel = pixelOf(client_, rgb);
    XSetForeground(client_, gc, pixel);
    XFillRectangle(client_, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(client_, gc);
    XSync(client_, False);
}

unsigned long XvfbServer::pixel(int x, int y) {
    if (!client_) return 0xFFFFFFFF;
    XImage* image = XGetImage(client_, DefaultRootWindow(client_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xFFFFFFFF;
    const unsigned long value = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    // Each channel's bits, whatever their number, back to 8.
    const Visual* v = DefaultVisual(client_, DefaultScreen(client_));
    const auto channel = [value](unsigned long mask) {
        if (mask == 0) return 0ul;
        int shift = 0;
        while (((mask >> shift) & 1) == 0) ++shift;
        const unsigned long top = mask >> shift;
        return (((value & mask) >> shift) * 255 + top / 2) / top;
    };
    return channel(v->red_mask) << 16 | channel(v->green_mask) << 8 | channel(v->blue_mask);
}

void XvfbServer::setRootCursor(unsigned shape) {
    if (!client_) return;
    Cursor c = XCreateFontCursor(client_, shape);
    XDefineCursor(client_, DefaultRootWindow(client_), c);
    XSync(client_, False);
}

void XvfbServer::warpPointer(int x, int y) {
    if (!client_) return;
    XWarpPointer(client_, None, DefaultRootWindow(client_), 0, 0, 0, 0, x, y);
    XSync(client_, False);
}

void XvfbServer::sync() {
    if (client_) XSync(client_, False);
}

}  // namespace qxvell::test
