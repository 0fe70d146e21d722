#include "QXVell/shell/platform/SuperKeyForwarder.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// After GDK: Xlib's macros would take over its names.
#include <X11/keysym.h>

#include <vector>

#include "QXVell/input/X11KeyMap.h"
#include "QXVell/shell/platform/ActiveWindow.h"
#include "QXVellCore/foundation/Clock.h"

namespace qxvell {

namespace {

constexpr uint8_t kKeyKind = 1;
constexpr uint8_t kDown = 0x01, kExtended = 0x02, kCapsLock = 0x08, kForwarded = 0x84;

struct VirtualKey {
    uint16_t vk = 0;
    uint32_t scan = 0;
    bool extended = false;
};

bool extendedVk(uint16_t vk) { return (vk >= 33 && vk <= 40) || vk == 45 || vk == 46 || vk == 91 || vk == 92 || vk == 111; }

// The inverse of the host's key map, so that the host types the very key pressed here. Sided
// modifiers are the generic key with the side in the extended flag or (right Shift) the scan code.
std::optional<VirtualKey> virtualKey(uint32_t keysym) {
    switch (keysym) {
        case XK_Super_L:
        case XK_Super_R:
            return VirtualKey{91, 0, true};
        case XK_Shift_R:
            return VirtualKey{16, 54, false};
        case XK_Control_R:
            return VirtualKey{17, 0, true};
        case XK_Alt_R:
            return VirtualKey{18, 0, true};
        case XK_KP_Enter:
            return VirtualKey{13, 0, true};
        default:
            break;
    }
    if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
    for (uint16_t vk = 1; vk < 255; ++vk)
        if (X11KeyMap::keysym(vk, 0, false) == keysym) return VirtualKey{vk, 0, extendedVk(vk)};
    return std::nullopt;
}

Bytes record(const VirtualKey& key, uint8_t flags) {
    return Bytes{kKeyKind,
                 uint8_t(flags | (key.extended ? kExtended : 0)),
                 uint8_t(key.vk >> 8),
                 uint8_t(key.vk),
                 uint8_t(key.scan >> 24),
                 uint8_t(key.scan >> 16),
                 uint8_t(key.scan >> 8),
                 uint8_t(key.scan),
                 0,
                 0,
                 0,
                 0};
}

bool isSuper(uint32_t keysym) { return keysym == XK_Super_L || keysym == XK_Super_R; }

}  // namespace

struct SuperKeyForwarder::Binding {
    std::vector<gulong> handlers;
    Display* x = nullptr;
    Window root = None;
    Atom activeWindow = None;
    bool elsewhere = false;  // the window manager made another client active
    bool filtering = false;
};

// The toolkit's and the X server's callbacks, with the object's private parts.
struct SuperKeyEvents {
    static SuperKeyForwarder& of(gpointer data) { return *static_cast<SuperKeyForwarder*>(data); }

    static gboolean key(GtkWidget* widget, GdkEventKey* event, gpointer data) {
        SuperKeyForwarder& f = of(data);
        if (!f.bound() || !gtk_window_is_active(GTK_WINDOW(widget)) || f.binding_->elsewhere) return FALSE;
        // The key itself, whatever the modifiers held with it make it type.
        guint keyval = 0;
        GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(widget));
        if (!gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, GdkModifierType(0), 0, &keyval,
                                                 nullptr, nullptr, nullptr))
            return FALSE;
        return f.handleKey(keyval, event->type == GDK_KEY_PRESS, event->state & GDK_LOCK_MASK) ? TRUE : FALSE;
    }

    static gboolean focusChanged(GtkWidget*, GdkEvent* event, gpointer data) {
        SuperKeyForwarder& f = of(data);
        if (event->type == GDK_FOCUS_CHANGE && !event->focus_change.in) f.releaseHeld();
        f.updateGrab();
        return FALSE;
    }

    static void unmapped(GtkWidget*, gpointer data) {
        SuperKeyForwarder& f = of(data);
        f.releaseHeld();
        f.ungrab();
    }

    static void destroyed(GtkWidget*, gpointer data) { of(data).attach(nullptr, nullptr); }

    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        SuperKeyForwarder& f = of(data);
        if (!f.binding_) return GDK_FILTER_CONTINUE;
        SuperKeyForwarder::Binding& b = *f.binding_;
        const auto& event = *static_cast<XEvent*>(native);
        if (event.type != PropertyNotify || event.xproperty.window != b.root || event.xproperty.atom != b.activeWindow)
            return GDK_FILTER_CONTINUE;
        const bool elsewhere = f.activeElsewhere();
        if (elsewhere && !b.elsewhere) f.releaseHeld();
        b.elsewhere = elsewhere;
        f.updateGrab();
        return GDK_FILTER_CONTINUE;
    }
};

SuperKeyForwarder::SuperKeyForwarder(Now now) : now_(now ? std::move(now) : Now([] { return Clock::ms(); })) {}

SuperKeyForwarder::~SuperKeyForwarder() {
    send_ = nullptr;
    unbind();
}

std::optional<Bytes> SuperKeyForwarder::keyRecord(uint32_t keysym, bool down, bool capsLock) {
    auto key = virtualKey(keysym);
    if (!key) return std::nullopt;
    return record(*key, uint8_t(kForwarded | (down ? kDown : 0) | (capsLock ? kCapsLock : 0)));
}

void SuperKeyForwarder::send(const Bytes& bytes) {
    if (send_) send_(bytes);
}

void SuperKeyForwarder::keyWentDown() {
    const int64_t now = now_();
    if (now - lastNotifyMs_ < kNotifyGapMs) return;
    lastNotifyMs_ = now;
    if (onKeySent) onKeySent();
}

bool SuperKeyForwarder::handleKey(uint32_t keysym, bool down, bool capsLock) {
    if (isSuper(keysym)) {
        if (!down) {
            releaseHeld();
        } else if (!super_) {
            // Either Super key is held as the left one.
            super_ = true;
            held_.insert(XK_Super_L);
            keyWentDown();
            send(*keyRecord(XK_Super_L, true, capsLock));
        }
        return true;
    }
    if (!super_ && !held_.count(keysym)) return false;
    auto bytes = keyRecord(keysym, down, capsLock);
    if (!bytes) return false;
    if (down) {
        held_.insert(keysym);
        keyWentDown();
    } else {
        held_.erase(keysym);
    }
    send(*bytes);
    return true;
}

void SuperKeyForwarder::releaseHeld() {
    for (uint32_t keysym : held_) {
        if (auto key = virtualKey(keysym)) send(record(*key, kForwarded));
    }
    held_.clear();
    super_ = false;
}

void SuperKeyForwarder::attach(GtkWidget* window, Send send) {
    releaseHeld();
    if (window != window_) unbind();
    send_ = std::move(send);
    if (!window || !send_ || window_) {
        updateGrab();
        return;
    }
    window_ = GTK_WIDGET(g_object_ref(window));
    auto b = std::make_unique<Binding>();
    for (const char* signal : {"key-press-event", "key-release-event"})
        b->handlers.push_back(g_signal_connect(window, signal, G_CALLBACK(SuperKeyEvents::key), this));
    for (const char* signal : {"focus-in-event", "focus-out-event"})
        b->handlers.push_back(g_signal_connect(window, signal, G_CALLBACK(SuperKeyEvents::focusChanged), this));
    b->handlers.push_back(g_signal_connect(window, "unmap", G_CALLBACK(SuperKeyEvents::unmapped), this));
    b->handlers.push_back(g_signal_connect(window, "destroy", G_CALLBACK(SuperKeyEvents::destroyed), this));
    GdkDisplay* display = gtk_widget_get_display(window);
    if (GDK_IS_X11_DISPLAY(display)) {
        b->x = gdk_x11_display_get_xdisplay(display);
        b->root = gdk_x11_window_get_xid(gdk_screen_get_root_window(gtk_widget_get_screen(window)));
        b->activeWindow = gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW");
        ActiveWindow::watch(b->x, b->root);
        gdk_window_add_filter(nullptr, SuperKeyEvents::filter, this);
        b->filtering = true;
    }
    binding_ = std::move(b);
    binding_->elsewhere = activeElsewhere();
    updateGrab();
}

bool SuperKeyForwarder::activeElsewhere() const {
    if (!window_ || !binding_ || !binding_->x) return false;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    const Window active = ActiveWindow::read(binding_->x, binding_->root, binding_->activeWindow);
    return gdk && active != None && active != gdk_x11_window_get_xid(gdk);
}

void SuperKeyForwarder::unbind() {
    ungrab();
    if (!window_) return;
    std::unique_ptr<Binding> b = std::move(binding_);
    if (b) {
        if (b->filtering) gdk_window_remove_filter(nullptr, SuperKeyEvents::filter, this);
        for (gulong handler : b->handlers) g_signal_handler_disconnect(window_, handler);
    }
    GtkWidget* window = window_;
    window_ = nullptr;
    g_object_unref(window);
}

void SuperKeyForwarder::updateGrab() {
    const bool wanted = bound() && binding_ && !binding_->elsewhere && gtk_widget_get_mapped(window_) &&
                        gtk_window_is_active(GTK_WINDOW(window_));
    if (!wanted) return ungrab();
    if (grabbed_) return;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    if (!gdk || !seat) return;
    // Events for the program's own windows go where they would anyway; the rest come here.
    grabbed_ = gdk_seat_grab(seat, gdk, GDK_SEAT_CAPABILITY_KEYBOARD, TRUE, nullptr, nullptr, nullptr, nullptr) ==
               GDK_GRAB_SUCCESS;
}

void SuperKeyForwarder::ungrab() {
    if (!grabbed_) return;
    grabbed_ = false;
    if (!window_) return;
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr) {
        // The keyboard alone: a pointer grab of the same seat is someone else's.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_device_ungrab(keyboard, GDK_CURRENT_TIME);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    // Done at the server before anyone hears of it.
    gdk_display_sync(display);
}

}  // namespace qxvell
