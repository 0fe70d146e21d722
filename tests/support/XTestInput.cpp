#include "support/XTestInput.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

namespace qxvell::test {

std::unique_ptr<XTestInput> XTestInput::open(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return nullptr;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
        XCloseDisplay(d);
        return nullptr;
    }
    std::unique_ptr<XTestInput> input(new XTestInput());
    input->display_ = d;
    return input;
}

XTestInput::~XTestInput() {
    if (display_) XCloseDisplay(display_);
}

void XTestInput::sync() { XSync(display_, False); }

void XTestInput::noRepeat() {
    XAutoRepeatOff(display_);
    sync();
}

void XTestInput::move(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    sync();
}

void XTestInput::moveBy(int dx, int dy) {
    XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime);
    sync();
}

void XTestInput::button(unsigned button, bool down) {
    XTestFakeButtonEvent(display_, button, down ? True : False, CurrentTime);
    sync();
}

void XTestInput::click(int x, int y, unsigned b) {
    move(x, y);
    button(b, true);
    button(b, false);
}

bool XTestInput::keysym(unsigned long sym, bool down) {
    const KeyCode code = XKeysymToKeycode(display_, KeySym(sym));
    if (code == 0) return false;
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    sync();
    return true;
}

bool XTestInput::key(const std::string& name, bool down) {
    const KeySym sym = XStringToKeysym(name.c_str());
    return sym != NoSymbol && keysym(sym, down);
}

bool XTestInput::chord(const std::string& modifier, const std::string& name) {
    if (!key(modifier, true)) return false;
    const bool pressed = key(name, true) && key(name, false);
    return key(modifier, false) && pressed;
}

bool XTestInput::type(const std::string& text) {
    for (const char c : text) {
        // Printable ASCII characters are their own key symbols.
        if (c < 0x20 || c > 0x7e) return false;
        const KeySym sym = KeySym(static_cast<unsigned char>(c));
        const KeyCode code = XKeysymToKeycode(display_, sym);
        if (code == 0) return false;
        const bool shifted = XkbKeycodeToKeysym(display_, code, 0, 0) != sym;
        if (shifted) keysym(XK_Shift_L, true);
        keysym(sym, true);
        keysym(sym, false);
        if (shifted) keysym(XK_Shift_L, false);
    }
    return true;
}

bool XTestInput::focus(unsigned long window, int timeoutMs) {
    const auto inside = [&](Window w) {
        while (w != None && w != PointerRoot) {
            if (w == Window(window)) return true;
            Window root = None, parent = None, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display_, w, &root, &parent, &children, &count)) return false;
            if (children) XFree(children);
            if (parent == root) return false;
            w = parent;
        }
        return false;
    };
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        XRaiseWindow(display_, Window(window));
        XSetInputFocus(display_, Window(window), RevertToParent, CurrentTime);
        sync();
        Window focused = None;
        int revert = 0;
        XGetInputFocus(display_, &focused, &revert);
        if (inside(focused)) return true;
        if (std::chrono::steady_clock::now() > due) return false;
        // The window manager may be handing the focus elsewhere at the same time: ask again.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace qxvell::test
