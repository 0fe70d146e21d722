#include "support/X11InputRecorder.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>

namespace qxvell::test {

std::unique_ptr<X11InputRecorder> X11InputRecorder::start(const std::string& display, int width, int height,
                                                          bool coreClient, Pings pings) {
    XInitThreads();
    // Xlib decides once per connection, at its first use of the extension: asked at once while the
    // extension is ignored, this connection goes without it for good and others are not touched.
    if (coreClient) XkbIgnoreExtension(True);
    Display* d = XOpenDisplay(display.c_str());
    if (coreClient) {
        if (d) XkbUseExtension(d, nullptr, nullptr);
        XkbIgnoreExtension(False);
    }
    if (!d) return nullptr;
    std::unique_ptr<X11InputRecorder> r(new X11InputRecorder());
    r->display_ = d;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                       ExposureMask | StructureNotifyMask;
    const Window w =
        XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    r->window_ = w;
    r->wmProtocols_ = XInternAtom(d, "WM_PROTOCOLS", False);
    r->netWmPing_ = XInternAtom(d, "_NET_WM_PING", False);
    r->answers_ = pings == Pings::Answered;
    if (pings != Pings::NotTaken) {
        Atom ping = r->netWmPing_;
        XSetWMProtocols(d, w, &ping, 1);
    }
    XMapRaised(d, w);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool mapped = false;
    while (!mapped && std::chrono::steady_clock::now() < deadline) {
        XEvent ev;
        if (XCheckTypedWindowEvent(d, w, MapNotify, &ev)) {
            mapped = true;
            break;
        }
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 100);
    }
    if (!mapped) {
        XCloseDisplay(d);
        r->display_ = nullptr;
        return nullptr;
    }
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    r->thread_ = std::thread([raw = r.get()] { raw->loop(); });
    return r;
}

X11InputRecorder::~X11InputRecorder() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
}

void X11InputRecorder::loop() {
    while (running_) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            while (XPending(display_) > 0) {
                XEvent ev;
                XNextEvent(display_, &ev);
                Event e;
                switch (ev.type) {
                    case MappingNotify:
                        XRefreshKeyboardMapping(&ev.xmapping);
                        continue;
                    case ClientMessage:
                        if (answers_ && ev.xclient.message_type == wmProtocols_ && ev.xclient.format == 32 &&
                            static_cast<unsigned long>(ev.xclient.data.l[0]) == netWmPing_) {
                            const Window root = DefaultRootWindow(display_);
                            ev.xclient.window = root;
                            XSendEvent(display_, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &ev);
                            XFlush(display_);
                            ++pongs_;
                        }
                        continue;
                    case KeyPress:
                    case KeyRelease: {
                        KeySym ks = NoSymbol;
                        char buf[16];
                        XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
                        e.type = ev.type == KeyPress ? Event::KeyDown : Event::KeyUp;
                        e.keysym = static_cast<uint32_t>(ks);
                        e.keycode = ev.xkey.keycode;
                        e.state = ev.xkey.state;
                        e.x = ev.xkey.x_root;
                        e.y = ev.xkey.y_root;
                        break;
                    }
                    case ButtonPress:
                    case ButtonRelease:
                        e.type = ev.type == ButtonPress ? Event::ButtonDown : Event::ButtonUp;
                        e.button = ev.xbutton.button;
                        e.state = ev.xbutton.state;
                        e.x = ev.xbutton.x_root;
                        e.y = ev.xbutton.y_root;
                        break;
                    case MotionNotify:
                        e.type = Event::Motion;
                        e.state = ev.xmotion.state;
                        e.x = ev.xmotion.x_root;
                        e.y = ev.xmotion.y_root;
                        break;
                    default:
                        continue;
                }
                events_.push_back(e);
                changed_.notify_all();
            }
        }
        pollfd p{ConnectionNumber(display_), POLLIN, 0};
        poll(&p, 1, 20);
    }
}

int X11InputRecorder::pongs() {
    std::lock_guard<std::mutex> guard(lock_);
    return pongs_;
}

std::vector<X11InputRecorder::Event> X11InputRecorder::events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
}

void X11InputRecorder::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    events_.clear();
}

bool X11InputRecorder::waitFor(const std::function<bool(const std::vector<Event>&)>& test, int64_t timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return test(events_); });
}

bool X11InputRecorder::waitForKeyUp(uint32_t keysym, int64_t timeoutMs) {
    return waitFor(
        [keysym](const std::vector<Event>& all) {
            for (const Event& e : all)
                if (e.type == Event::KeyUp && e.keysym == keysym) return true;
            return false;
        },
        timeoutMs);
}

bool X11InputRecorder::anyKeyDown() {
    std::lock_guard<std::mutex> guard(lock_);
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    for (char k : keys)
        if (k != 0) return true;
    return false;
}

bool X11InputRecorder::capsLocked() {
    std::lock_guard<std::mutex> guard(lock_);
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return false;
    return (state.locked_mods & LockMask) != 0;
}

std::string X11InputRecorder::repeatSettings() {
    std::lock_guard<std::mutex> guard(lock_);
    XKeyboardState state{};
    XGetKeyboardControl(display_, &state);
    unsigned delay = 0, interval = 0;
    XkbGetAutoRepeatRate(display_, XkbUseCoreKbd, &delay, &interval);
    std::string out = "auto repeat " + std::to_string(state.global_auto_repeat) + ", delay " + std::to_string(delay) +
                      ", interval " + std::to_string(interval) + ", keys ";
    static const char* kHex = "0123456789abcdef";
    for (char byte : state.auto_repeats) {
        const auto b = static_cast<unsigned char>(byte);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

bool X11InputRecorder::repeats(uint32_t keycode) {
    std::lock_guard<std::mutex> guard(lock_);
    XKeyboardState state{};
    XGetKeyboardControl(display_, &state);
    return keycode < 256 && (state.auto_repeats[keycode / 8] & (1 << (keycode % 8))) != 0;
}

unsigned X11InputRecorder::buttonMask() {
    std::lock_guard<std::mutex> guard(lock_);
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

}  // namespace qxvell::test
