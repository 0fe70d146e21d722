#include "QXVell/shell/MainWindow.h"

#include <gtk/gtk.h>

#include <sstream>

#include "QXVellCore/foundation/Settings.h"

namespace qxvell {

namespace {

std::vector<MainWindow::Frame> monitorFrames(GtkWidget* window) {
    std::vector<MainWindow::Frame> out;
    GdkDisplay* display = gtk_widget_get_display(window);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle r{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
        out.push_back({r.x, r.y, r.width, r.height});
    }
    return out;
}

}  // namespace

std::optional<MainWindow::Frame> MainWindow::parseFrame(const std::string& text) {
    std::istringstream in(text);
    Frame f;
    if (!(in >> f.x >> f.y >> f.width >> f.height)) return std::nullopt;
    std::string rest;
    if (in >> rest) return std::nullopt;
    return f;
}

std::string MainWindow::frameText(const Frame& f) {
    return std::to_string(f.x) + " " + std::to_string(f.y) + " " + std::to_string(f.width) + " " +
           std::to_string(f.height);
}

bool MainWindow::usable(const Frame& f, const std::vector<Frame>& monitors) {
    if (f.width < kMinWidth || f.height < kMinHeight) return false;
    for (const auto& m : monitors) {
        const bool meets = f.x < m.x + m.width && m.x < f.x + f.width && f.y < m.y + m.height && m.y < f.y + f.height;
        if (meets) return true;
    }
    return false;
}

MainWindow::MainWindow(const std::string& title, GtkWidget* content, std::shared_ptr<Settings> settings, Hooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    GdkGeometry geometry{};
    geometry.min_width = kMinWidth;
    geometry.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);

    // The colour behind the page while it loads and wherever it is transparent.
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: rgb(7.65, 15.3, 25.5); }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    std::optional<Frame> saved;
    if (settings_) saved = parseFrame(settings_->string(kFrameKey, ""));
    if (saved && usable(*saved, monitorFrames(window_))) {
        gtk_window_set_default_size(GTK_WINDOW(window_), saved->width, saved->height);
        gtk_window_move(GTK_WINDOW(window_), saved->x, saved->y);
    } else {
        gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    }
    if (content) gtk_container_add(GTK_CONTAINER(window_), content);
    gtk_widget_show_all(content ? content : window_);

    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
}

MainWindow::~MainWindow() {
    if (saveTimer_) g_source_remove(saveTimer_);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
}

void MainWindow::present(bool activate) {
    if (activate) {
        gtk_window_present(GTK_WINDOW(window_));
    } else {
        gtk_widget_show(window_);
    }
}

void MainWindow::hide() {
    if (gtk_widget_get_visible(window_)) saveFrame();
    gtk_widget_hide(window_);
}

bool MainWindow::isVisible() const { return gtk_widget_get_visible(window_); }
bool MainWindow::isFullscreen() const { return state_ & GDK_WINDOW_STATE_FULLSCREEN; }
bool MainWindow::isMaximized() const { return state_ & GDK_WINDOW_STATE_MAXIMIZED; }
bool MainWindow::isIconified() const { return state_ & GDK_WINDOW_STATE_ICONIFIED; }
bool MainWindow::isKeepAbove() const { return state_ & GDK_WINDOW_STATE_ABOVE; }

void MainWindow::rememberPlainFrame() {
    if (!spanning_ && !(state_ & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED))) plainFrame_ = frame();
}

void MainWindow::maximize() {
    rememberPlainFrame();
    gtk_window_maximize(GTK_WINDOW(window_));
}

void MainWindow::fullscreen() {
    rememberPlainFrame();
    gtk_window_fullscreen(GTK_WINDOW(window_));
}

MainWindow::Frame MainWindow::restoreFrame() const {
    if (plainFrame_ && (state_ & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED))) return *plainFrame_;
    return frame();
}

MainWindow::Frame MainWindow::frame() const {
    Frame f;
    gtk_window_get_position(GTK_WINDOW(window_), &f.x, &f.y);
    gtk_window_get_size(GTK_WINDOW(window_), &f.width, &f.height);
    return f;
}

void MainWindow::setFrame(const Frame& f) {
    gtk_window_move(GTK_WINDOW(window_), f.x, f.y);
    gtk_window_resize(GTK_WINDOW(window_), f.width, f.height);
    // The toolkit sends its request on its next layout pass, after state changes asked for now
    // (a maximize would remember the wrong frame): the request goes out at once as well.
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_move_resize(gdk, f.x, f.y, f.width, f.height);
}

MainWindow::Frame MainWindow::content() const {
    Frame f;
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_get_origin(gdk, &f.x, &f.y);
    f.width = gtk_widget_get_allocated_width(window_);
    f.height = gtk_widget_get_allocated_height(window_);
    return f;
}

int MainWindow::scale() const { return gtk_widget_get_scale_factor(window_); }

void MainWindow::leaveFullscreen() {
    if (isFullscreen()) gtk_window_unfullscreen(GTK_WINDOW(window_));
}

void MainWindow::saveFrame() {
    if (saveTimer_) {
        g_source_remove(saveTimer_);
        saveTimer_ = 0;
    }
    // Only a window on screen in its plain state has a frame worth restoring.
    if (!settings_ || !gtk_widget_get_visible(window_) || spanning_ ||
        (state_ & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED))) {
        return;
    }
    Frame f;
    gtk_window_get_position(GTK_WINDOW(window_), &f.x, &f.y);
    gtk_window_get_size(GTK_WINDOW(window_), &f.width, &f.height);
    const std::string text = frameText(f);
    if (settings_->string(kFrameKey, "") != text) settings_->set(kFrameKey, JSON::Value(text));
}

int MainWindow::onDelete(GtkWidget*, void*, MainWindow* self) {
    return self->hooks_.close && self->hooks_.close() ? TRUE : FALSE;
}

int MainWindow::onConfigure(GtkWidget*, void* data, MainWindow* self) {
    const auto* event = static_cast<GdkEventConfigure*>(data);
    // Moves and resizes come in bursts while dragging: the frame is written once they settle.
    if (self->saveTimer_) g_source_remove(self->saveTimer_);
    self->saveTimer_ = g_timeout_add(400, reinterpret_cast<GSourceFunc>(onSaveTimer), self);
    if (event->width != self->lastWidth_ || event->height != self->lastHeight_) {
        self->lastWidth_ = event->width;
        self->lastHeight_ = event->height;
        if (self->hooks_.stateChanged) self->hooks_.stateChanged();
    }
    return FALSE;
}

int MainWindow::onWindowState(GtkWidget*, void* data, MainWindow* self) {
    const auto* event = static_cast<GdkEventWindowState*>(data);
    const bool changed = event->changed_mask & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED);
    self->state_ = event->new_window_state;
    if (changed && self->hooks_.stateChanged) self->hooks_.stateChanged();
    return FALSE;
}

int MainWindow::onSaveTimer(MainWindow* self) {
    self->saveTimer_ = 0;
    // Read once the moves have settled: by then a maximize has reported its state too.
    self->rememberPlainFrame();
    self->saveFrame();
    return G_SOURCE_REMOVE;
}

}  // namespace qxvell
