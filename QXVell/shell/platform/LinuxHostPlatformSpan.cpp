// The main window stretched over every monitor: one undecorated window over their union, or, where
// the monitors' scales differ, the window on its own monitor and a mirror window on each other one.
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "QXVell/shell/Launch.h"
#include "QXVell/shell/MainWindow.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVell/shell/platform/WeakPlatform.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell {

namespace {

Span::Rect rectOf(const MainWindow::Frame& f) { return {f.x, f.y, f.width, f.height}; }
MainWindow::Frame frameOf(const Span::Rect& r) { return {r.x, r.y, r.width, r.height}; }

// Borderless, above the others, over `frame`; a maximized window lets go of its size first.
void coverFrame(MainWindow& window, const Span::Rect& frame) {
    GtkWindow* gtk = GTK_WINDOW(window.widget());
    if (window.isMaximized()) gtk_window_unmaximize(gtk);
    gtk_window_set_decorated(gtk, FALSE);
    gtk_window_set_keep_above(gtk, TRUE);
    window.setFrame(frameOf(frame));
}

// An X server gives all its monitors one scale, so the split form is otherwise never taken here: a
// developer build told QXVELL_DEV_SPAN_SPLIT=1 takes it on any two monitors, for the desktop tests
// of the mirror windows.
bool splitAsked(const std::vector<Span::Monitor>& monitors) {
    if (monitors.size() < 2 || !Launch::isDevBuild()) return false;
    const char* value = std::getenv("QXVELL_DEV_SPAN_SPLIT");
    return value != nullptr && std::string(value) == "1";
}

}  // namespace

LinuxHostPlatform::SpanSaved LinuxHostPlatform::saveForSpan(MainWindow& window,
                                                            const std::vector<Span::Monitor>& monitors,
                                                            bool untouched) const {
    SpanSaved saved;
    saved.frame = rectOf(window.restoreFrame());
    saved.decorated = gtk_window_get_decorated(GTK_WINDOW(window.widget()));
    saved.keepAbove = window.isKeepAbove();
    saved.maximized = window.isMaximized();
    saved.screens = Span::frames(monitors);
    saved.untouched = untouched;
    return saved;
}

void LinuxHostPlatform::span(MainWindow& window) {
    const auto monitors = monitors_->monitors();
    if (spanSaved_) {
        // Again while spanning: the single window re-fits the monitors as they are now.
        if (!spanSplit_) window.setFrame(frameOf(Span::allScreens(monitors)));
        return;
    }
    if (Span::wantsSplit(monitors) || splitAsked(monitors)) return mirrorSpan(window, monitors);
    if (window.isFullscreen()) {
        // Full screen is left first; the span follows once the window manager has let go of it.
        if (spanPending_) return;
        spanPending_ = g_signal_connect_data(
            window.widget(), "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) {
                const bool left = (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) &&
                                  !(event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN);
                if (left) {
                    if (auto self = WeakPlatform::from(data)) self->resumeSpan();
                }
                return FALSE;
            }),
            new WeakPlatform{weak_from_this()}, WeakPlatform::dropClosure, G_CONNECT_AFTER);
        gtk_window_unfullscreen(GTK_WINDOW(window.widget()));
        return;
    }
    spanSaved_ = saveForSpan(window, monitors, false);
    window.setSpanning(true);
    coverFrame(window, Span::allScreens(monitors));
    window.present(true);
    watchSpan(window);
}

void LinuxHostPlatform::mirrorSpan(MainWindow& window, const std::vector<Span::Monitor>& monitors) {
    const auto own = Span::monitorOf(rectOf(window.frame()), monitors);
    if (!own) return;
    // A window in or on its way into full screen stays as it is; the mirrors gather round it.
    const bool untouched = window.isFullscreen() || clock_() - fullscreenAskedAt_ < kFullscreenGraceMs;
    spanSaved_ = saveForSpan(window, monitors, untouched);
    spanSplit_ = true;
    window.setSpanning(true);
    if (!untouched) coverFrame(window, monitors[*own].frame);
    if (!mirror_ && mirrorFactory_) mirror_ = mirrorFactory_(host_);
    if (mirror_) mirror_->open(monitors[*own], true);
    Log::write(std::string("[窗口] 复刻：每台显示器一个窗口（几台显示器倍率不一样，主窗口") +
               (untouched ? "在系统全屏里" : "铺满它那台") + "）");
    window.present(true);
    watchSpan(window);
}

void LinuxHostPlatform::unspan(MainWindow& window) {
    if (spanPending_) {
        g_signal_handler_disconnect(window.widget(), spanPending_);
        spanPending_ = 0;
    }
    if (!spanSaved_) return;
    const SpanSaved saved = *spanSaved_;
    spanSaved_.reset();
    if (mirror_) mirror_->close();
    spanSplit_ = false;
    dropObservers();
    window.setSpanning(false);
    if (saved.untouched) return;
    GtkWindow* gtk = GTK_WINDOW(window.widget());
    gtk_window_set_keep_above(gtk, saved.keepAbove);
    gtk_window_set_decorated(gtk, saved.decorated);
    window.setFrame(frameOf(saved.frame));
    if (saved.maximized) gtk_window_maximize(gtk);
}

void LinuxHostPlatform::watchSpan(MainWindow& window) {
    dropObservers();
    spanObservers_ = std::make_unique<Observers>();
    std::weak_ptr<LinuxHostPlatform> weak = weak_from_this();
    spanObservers_->screens = monitors_->watch([weak] {
        if (auto self = weak.lock()) self->spanScreensChanged();
    });
    spanObservers_->window = window_;
    // While another program has the focus the spanned windows stop covering it.
    const auto connect = [&](const char* signal, GCallback handler) {
        spanObservers_->handlers.push_back(g_signal_connect_data(window.widget(), signal, handler,
                                                                 new WeakPlatform{weak}, WeakPlatform::dropClosure,
                                                                 GConnectFlags(0)));
    };
    connect("focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                if (auto self = WeakPlatform::from(data)) self->setSpanLevel(true);
                return FALSE;
            }));
    connect("focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                if (auto self = WeakPlatform::from(data)) self->setSpanLevel(false);
                return FALSE;
            }));
}

void LinuxHostPlatform::dropObservers() {
    if (!spanObservers_) return;
    if (auto window = spanObservers_->window.lock()) {
        for (gulong handler : spanObservers_->handlers) g_signal_handler_disconnect(window->widget(), handler);
    }
    spanObservers_.reset();
}

void LinuxHostPlatform::spanScreensChanged() {
    if (!spanSaved_) return;
    if (Span::frames(monitors_->monitors()) == spanSaved_->screens) return;
    Log::write("[窗口] 屏幕插拔 / 排列变了：不再横跨所有屏");
    if (auto window = window_.lock()) unspan(*window);
    emit("window-state", windowState());
}

void LinuxHostPlatform::setSpanLevel(bool keepAbove) {
    if (!spanSaved_) return;
    auto window = window_.lock();
    if (window && !spanSaved_->untouched) gtk_window_set_keep_above(GTK_WINDOW(window->widget()), keepAbove);
    if (mirror_) mirror_->setLevel(keepAbove);
}

void LinuxHostPlatform::resumeSpan() {
    auto window = window_.lock();
    if (spanPending_ && window) g_signal_handler_disconnect(window->widget(), spanPending_);
    spanPending_ = 0;
    if (!window) return;
    span(*window);
    emit("window-state", windowState());
}

JSON::Value LinuxHostPlatform::spanMonitors(MainWindow& window) const {
    return Span::monitorList(monitors_->monitors(), rectOf(window.content()), rectOf(window.frame()),
                             window.scale(), spanSplit_);
}

}  // namespace qxvell
