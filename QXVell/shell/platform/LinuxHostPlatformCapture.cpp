// The desktop platform's hold on the local pointer and keyboard while this machine controls others:
// relative pointer capture, the pointer warp, Super-key forwarding from a viewer window, and the
// web windows hidden while the app lock shows.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/MainWindow.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVell/shell/platform/SuperKeyForwarder.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

bool containsWebView(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return true;
    if (!GTK_IS_CONTAINER(widget)) return false;
    bool found = false;
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
            bool& any = *static_cast<bool*>(data);
            if (!any) any = containsWebView(child);
        },
        &found);
    return found;
}

// The program's toplevel that has the focus, when it is the main window or a web window.
GtkWidget* focusedWebWindow(GtkWidget* main) {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l && !found; l = l->next) {
        auto* w = GTK_WIDGET(l->data);
        if (gtk_window_is_active(GTK_WINDOW(w)) && (w == main || containsWebView(w))) found = w;
    }
    g_list_free(toplevels);
    return found;
}

}  // namespace

bool LinuxHostPlatform::setPointerCapture(bool on) {
    bool captured = false;
    MainThread::sync([&] {
        if (!relative_) return;
        if (!on) return relative_->end();
        auto main = window_.lock();
        GtkWidget* mainWidget = main ? main->widget() : nullptr;
        GtkWidget* window = focusedWebWindow(mainWidget);
        captured = relative_->begin(window ? window : mainWidget);
    });
    return captured;
}

void LinuxHostPlatform::warpCursorToWindowPoint(int64_t x, int64_t y) {
    onMain([x, y](LinuxHostPlatform& self) {
        auto window = self.window_.lock();
        GdkWindow* gdk = window ? gtk_widget_get_window(window->widget()) : nullptr;
        if (!gdk || !window->isVisible()) return;
        const MainWindow::Frame content = window->content();
        const int scale = std::max(1, window->scale());
        const int px = content.x + int(x / scale), py = content.y + int(y / scale);
        // While captured the pointer is held there from now on.
        if (self.relative_ && self.relative_->active) return self.relative_->holdAt(px * scale, py * scale);
        GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
        if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
            gdk_device_warp(pointer, gdk_window_get_screen(gdk), px, py);
    });
}

void LinuxHostPlatform::setCommandKeyCapture(bool on, const std::string& window, const std::optional<std::string>& peer) {
    onMain([on, window, peer](LinuxHostPlatform& self) { self.applyCommandKeyCapture(on, window, peer); });
}

void LinuxHostPlatform::setWindowsHiddenForLock(bool hidden) {
    onMain([hidden](LinuxHostPlatform& self) { self.applyLockHiding(hidden); });
}

GtkWidget* LinuxHostPlatform::viewerWindow(const std::string& name) const {
    if (name.rfind("screen-", 0) == 0) return screens_->window(name);
    auto main = window_.lock();
    return main ? main->widget() : nullptr;
}

void LinuxHostPlatform::applyCommandKeyCapture(bool on, const std::string& window, const std::optional<std::string>& peer) {
    if (!superKeys_) return;
    GtkWidget* target = on ? viewerWindow(window) : nullptr;
    if (!target) return superKeys_->attach(nullptr, nullptr);
    superKeys_->attach(target, [weak = weak_from_this(), peer](const Bytes& record) {
        auto self = weak.lock();
        auto host = self ? self->host_.lock() : nullptr;
        if (!host || !host->viewer()) return;
        if (peer) {
            host->viewer()->sendInputTo(*peer, record);
        } else {
            host->viewer()->sendInput(record);
        }
    });
}

void LinuxHostPlatform::applyLockHiding(bool hidden) {
    if (!hidden) {
        std::vector<GtkWidget*> shown = std::move(appLockHiddenWindows_);
        appLockHiddenWindows_.clear();
        for (GtkWidget* w : shown) {
            // A window closed meanwhile has lost its web view with its content.
            if (containsWebView(w)) {
                const gboolean focus = gtk_window_get_focus_on_map(GTK_WINDOW(w));
                gtk_window_set_focus_on_map(GTK_WINDOW(w), FALSE);
                gtk_widget_show(w);
                gtk_window_set_focus_on_map(GTK_WINDOW(w), focus);
            }
            g_object_unref(w);
        }
        return;
    }
    if (superKeys_) superKeys_->attach(nullptr, nullptr);
    auto main = window_.lock();
    GtkWidget* mainWidget = main ? main->widget() : nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next) {
        auto* w = GTK_WIDGET(l->data);
        // The main window shows the lock; native panels have nothing to hide.
        if (w == mainWidget || !gtk_widget_get_visible(w) || !containsWebView(w)) continue;
        if (std::find(appLockHiddenWindows_.begin(), appLockHiddenWindows_.end(), w) == appLockHiddenWindows_.end())
            appLockHiddenWindows_.push_back(GTK_WIDGET(g_object_ref(w)));
        gtk_widget_hide(w);
    }
    g_list_free(toplevels);
}

}  // namespace qxvell
