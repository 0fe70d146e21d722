#include "QXVell/shell/platform/RelativeMouse.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// After GDK: Xlib's macros would take over its names.
#include <X11/extensions/XInput2.h>

#include <cmath>
#include <deque>

#include "QXVell/shell/platform/ActiveWindow.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell {

struct RelativeMouse::Capture {
    GtkWidget* window = nullptr;  // referenced while capturing
    GdkDevice* pointer = nullptr;
    Display* x = nullptr;
    Window root = None;
    Window toplevel = None;
    Atom activeWindow = None;
    int xiOpcode = -1;
    int pointerId = -1;  // the master pointer's XInput id
    bool raw = false;
    int holdX = 0, holdY = 0;  // root pixels
    int lastX = 0, lastY = 0;  // where the last motion event put the pointer
    // Serials of warps sent and not yet seen handled: motion before a warp is measured from the
    // position before it, motion after one from the hold point.
    std::deque<unsigned long> warps;
    unsigned long since = 0;  // the first warp: motion from before it is the pointer's old life
    std::vector<gulong> handlers;
};

// The toolkit's and the X server's callbacks, with the object's private parts.
struct RelativeMouseEvents {
    static RelativeMouse& of(gpointer data) { return *static_cast<RelativeMouse*>(data); }

    static void release(RelativeMouse& mouse, int64_t reason) {
        if (!mouse.active) return;
        mouse.end();
        if (mouse.onRelease) mouse.onRelease(reason);
    }

    static void warpBack(RelativeMouse::Capture& c) {
        if (!c.raw) c.warps.push_back(NextRequest(c.x));
        XWarpPointer(c.x, None, c.root, 0, 0, 0, 0, c.holdX, c.holdY);
    }

    // Raw motion: the device's own deltas, whatever the pointer's position does.
    static void rawMotion(RelativeMouse& mouse, const XIRawEvent& event) {
        // The values are packed: one per set bit of the mask, x and y first.
        double d[2] = {0, 0};
        int at = 0;
        for (int bit = 0; bit < 2 && bit < event.valuators.mask_len * 8; ++bit)
            if (XIMaskIsSet(event.valuators.mask, bit)) d[bit] = event.valuators.values[at++];
        warpBack(*mouse.capture_);
        mouse.handleMove(d[0] / mouse.scale, d[1] / mouse.scale);
    }

    // Without raw events: the pointer's position against where it was, then back to the hold point.
    static void pointerAt(RelativeMouse& mouse, int x, int y, unsigned long serial) {
        RelativeMouse::Capture& c = *mouse.capture_;
        if (long(serial - c.since) < 0) return;
        bool warped = false;
        while (!c.warps.empty() && long(serial - c.warps.front()) >= 0) {
            c.warps.pop_front();
            warped = true;
        }
        const int fromX = warped ? c.holdX : c.lastX;
        const int fromY = warped ? c.holdY : c.lastY;
        c.lastX = x;
        c.lastY = y;
        if (x != c.holdX || y != c.holdY) warpBack(c);
        mouse.handleMove((x - fromX) / mouse.scale, (y - fromY) / mouse.scale);
    }

    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        RelativeMouse& mouse = of(data);
        if (!mouse.active || !mouse.capture_) return GDK_FILTER_CONTINUE;
        RelativeMouse::Capture& c = *mouse.capture_;
        auto* event = static_cast<XEvent*>(native);
        if (event->type == GenericEvent && event->xcookie.extension == c.xiOpcode && event->xcookie.data) {
            if (event->xcookie.evtype == XI_RawMotion && c.raw) {
                rawMotion(mouse, *static_cast<XIRawEvent*>(event->xcookie.data));
                return GDK_FILTER_REMOVE;
            }
            if (event->xcookie.evtype == XI_Motion && !c.raw) {
                const auto& motion = *static_cast<XIDeviceEvent*>(event->xcookie.data);
                if (motion.deviceid == c.pointerId)
                    pointerAt(mouse, int(std::lround(motion.root_x)), int(std::lround(motion.root_y)), motion.serial);
            }
        } else if (event->type == MotionNotify && !c.raw) {
            pointerAt(mouse, event->xmotion.x_root, event->xmotion.y_root, event->xmotion.serial);
        } else if (ActiveWindow::elsewhere(*event, c.x, c.root, c.activeWindow, c.toplevel)) {
            release(mouse, RelativeMouse::kReleaseFocus);
        }
        return GDK_FILTER_CONTINUE;
    }

    static gboolean keyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
        unsigned held = event->state & (GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK);
        switch (event->keyval) {
            case GDK_KEY_Shift_L:
            case GDK_KEY_Shift_R:
                held |= GDK_SHIFT_MASK;
                break;
            case GDK_KEY_Control_L:
            case GDK_KEY_Control_R:
                held |= GDK_CONTROL_MASK;
                break;
            case GDK_KEY_Alt_L:
            case GDK_KEY_Alt_R:
            case GDK_KEY_Meta_L:
            case GDK_KEY_Meta_R:
                held |= GDK_MOD1_MASK;
                break;
            default:
                break;
        }
        if (held == (GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK)) release(of(data), RelativeMouse::kReleaseChord);
        return FALSE;
    }

    static gboolean focusOut(GtkWidget*, GdkEvent*, gpointer data) {
        release(of(data), RelativeMouse::kReleaseFocus);
        return FALSE;
    }

    static void unmapped(GtkWidget*, gpointer data) { release(of(data), RelativeMouse::kReleaseFocus); }
};

RelativeMouse::RelativeMouse() = default;

RelativeMouse::~RelativeMouse() { end(); }

bool RelativeMouse::rawMotion() const { return capture_ && capture_->raw; }

bool RelativeMouse::begin(GtkWidget* window) {
    if (active) return true;
    if (!window || !GTK_IS_WINDOW(window) || !gtk_widget_get_mapped(window) ||
        !gtk_window_is_active(GTK_WINDOW(window)))
        return false;
    GdkWindow* gdk = gtk_widget_get_window(window);
    GdkDisplay* display = gtk_widget_get_display(window);
    if (!gdk || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;

    GdkCursor* blank = gdk_cursor_new_for_display(display, GDK_BLANK_CURSOR);
    const GdkGrabStatus status =
        gdk_seat_grab(seat, gdk, GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, blank, nullptr, nullptr, nullptr);
    if (blank) g_object_unref(blank);
    if (status != GDK_GRAB_SUCCESS) {
        Log::write("[控制] 没能接管鼠标（" + std::to_string(int(status)) + "）");
        return false;
    }

    auto c = std::make_unique<Capture>();
    c->window = GTK_WIDGET(g_object_ref(window));
    c->pointer = pointer;
    c->x = gdk_x11_display_get_xdisplay(display);
    c->root = gdk_x11_window_get_xid(gdk_screen_get_root_window(gtk_widget_get_screen(window)));
    c->toplevel = gdk_x11_window_get_xid(gdk);
    c->activeWindow = gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW");
    int event = 0, error = 0;
    const bool xi = GDK_IS_X11_DEVICE_XI2(pointer) && XQueryExtension(c->x, "XInputExtension", &c->xiOpcode, &event, &error);
    if (xi) c->pointerId = gdk_x11_device_get_id(pointer);
    c->raw = xi && rawAllowed_;

    const int factor = gtk_widget_get_scale_factor(window);
    if (c->raw) {
        // The pointer stays where the user left it.
        Window rootOut = None, child = None;
        int wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(c->x, c->root, &rootOut, &child, &c->holdX, &c->holdY, &wx, &wy, &mask);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawMotion);
        XIEventMask select{XIAllMasterDevices, int(sizeof bits), bits};
        XISelectEvents(c->x, c->root, &select, 1);
    } else {
        // Positions are measured against the centre, far from the edges a move would stop at.
        int ox = 0, oy = 0;
        gdk_window_get_origin(gdk, &ox, &oy);
        c->holdX = (ox + gtk_widget_get_allocated_width(window) / 2) * factor;
        c->holdY = (oy + gtk_widget_get_allocated_height(window) / 2) * factor;
        c->lastX = c->holdX;
        c->lastY = c->holdY;
        c->since = NextRequest(c->x);
        RelativeMouseEvents::warpBack(*c);
    }
    // Another client made active by the window manager ends the capture too.
    ActiveWindow::watch(c->x, c->root);

    active = true;
    cursorHidden = true;
    scale = factor > 0 ? factor : 1;
    remX = remY = 0;
    gdk_window_add_filter(nullptr, RelativeMouseEvents::filter, this);
    c->handlers.push_back(g_signal_connect(window, "key-press-event", G_CALLBACK(RelativeMouseEvents::keyPress), this));
    c->handlers.push_back(g_signal_connect(window, "focus-out-event", G_CALLBACK(RelativeMouseEvents::focusOut), this));
    c->handlers.push_back(g_signal_connect(window, "unmap", G_CALLBACK(RelativeMouseEvents::unmapped), this));
    capture_ = std::move(c);
    XFlush(capture_->x);
    return true;
}

void RelativeMouse::end() {
    if (!active) return;
    active = false;
    remX = remY = 0;
    std::unique_ptr<Capture> c = std::move(capture_);
    if (!c) return;
    gdk_window_remove_filter(nullptr, RelativeMouseEvents::filter, this);
    for (gulong handler : c->handlers) g_signal_handler_disconnect(c->window, handler);
    if (c->raw) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XIEventMask select{XIAllMasterDevices, int(sizeof bits), bits};
        XISelectEvents(c->x, c->root, &select, 1);
    }
    // The pointer alone: a keyboard grab of the same seat is someone else's.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_device_ungrab(c->pointer, GDK_CURRENT_TIME);
    G_GNUC_END_IGNORE_DEPRECATIONS
    // The cursor comes back with the ungrab, once. Done at the server before anyone hears of it.
    cursorHidden = false;
    XSync(c->x, False);
    g_object_unref(c->window);
}

void RelativeMouse::handleMove(double dx, double dy) {
    if (!active) return;
    remX += dx * scale;
    const double y = remY + dy * scale;
    const auto wx = int64_t(remX);  // toward zero
    const auto wy = int64_t(y);
    remX -= double(wx);
    remY = y - double(wy);
    if ((wx != 0 || wy != 0) && onMove) onMove(wx, wy);
}

void RelativeMouse::holdAt(int x, int y) {
    if (!active || !capture_) return;
    capture_->holdX = x;
    capture_->holdY = y;
    capture_->lastX = x;
    capture_->lastY = y;
    RelativeMouseEvents::warpBack(*capture_);
    XFlush(capture_->x);
}

}  // namespace qxvell
