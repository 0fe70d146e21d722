#pragma once
// Which client the window manager made active, read from the root window, for the captures that
// end when the user turns to another program. Included by the platform's own sources only.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qxvell::ActiveWindow {

// Makes the root window's property changes reach this connection, keeping what it already selected.
inline void watch(Display* x, Window root) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x, root, &attributes) && !(attributes.your_event_mask & PropertyChangeMask))
        XSelectInput(x, root, attributes.your_event_mask | PropertyChangeMask);
}

// The window `_NET_ACTIVE_WINDOW` names; None without a window manager or an active client.
inline Window read(Display* x, Window root, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window active = None;
    if (XGetWindowProperty(x, root, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 32 && count == 1) {
        active = Window(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return active;
}

// Another client than `ours` became active.
inline bool elsewhere(const XEvent& event, Display* x, Window root, Atom property, Window ours) {
    if (event.type != PropertyNotify || event.xproperty.window != root || event.xproperty.atom != property) return false;
    const Window active = read(x, root, property);
    return active != None && active != ours;
}

}  // namespace qxvell::ActiveWindow
