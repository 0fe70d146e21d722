#include "QXVell/shell/platform/ScreenWindowRegistry.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// After GTK: Xlib's macros would take over its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>

#include "QXVell/shell/DevEval.h"
#include "QXVell/shell/Launch.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/MainWindow.h"
#include "QXVell/shell/WebHost.h"
#include "QXVell/shell/platform/Span.h"
#include "QXVell/shell/platform/X11MaskTracker.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/ScreenWindows.h"
#include "QXVellCore/viewer/TerminalWindows.h"

namespace qxvell {

struct ScreenWindowRegistry::Entry {
    std::string name, query;
    GtkWidget* window = nullptr;  // a reference of its own
    std::shared_ptr<WebHost> web;
    gulong titleWatch = 0;
    unsigned state = 0;  // GdkWindowState bits
    int width = 0, height = 0;
    // The work area the window was placed in, until its frame is known to fit it.
    std::optional<ScreenWindowRegistry::Rect> inside;

    bool fullscreen() const { return state & GDK_WINDOW_STATE_FULLSCREEN; }
    bool maximized() const { return state & GDK_WINDOW_STATE_MAXIMIZED; }
};

namespace {

bool isTerminal(const std::string& name) { return name.starts_with("term-"); }

// A toolkit callback's hold on the registry and the window it is about.
struct Hold {
    std::weak_ptr<ScreenWindowRegistry> registry;
    std::string name;

    static void drop(gpointer data, GClosure*) { delete static_cast<Hold*>(data); }
    static std::shared_ptr<ScreenWindowRegistry> from(gpointer data) { return static_cast<Hold*>(data)->registry.lock(); }
};

// The desktop's work area (_NET_WORKAREA of the current desktop) within the monitor; the whole
// monitor when the window manager names none or it misses the monitor.
ScreenWindowRegistry::Rect workArea(GdkDisplay* display, const Span::Rect& monitor) {
    ScreenWindowRegistry::Rect out{monitor.x, monitor.y, monitor.width, monitor.height};
    if (!GDK_IS_X11_DISPLAY(display)) return out;
    Display* x = gdk_x11_display_get_xdisplay(display);
    const auto cardinals = [&](const char* name) {
        std::vector<long> values;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, name, False), 0, 1024, False, XA_CARDINAL,
                               &type, &format, &count, &after, &data) == Success &&
            data && format == 32) {
            const auto* items = reinterpret_cast<const long*>(data);
            values.assign(items, items + count);
        }
        if (data) XFree(data);
        return values;
    };
    const auto areas = cardinals("_NET_WORKAREA");
    const auto current = cardinals("_NET_CURRENT_DESKTOP");
    size_t desktop = current.empty() ? 0 : size_t(current.front());
    if (areas.size() < 4 * (desktop + 1)) desktop = 0;
    if (areas.size() < 4) return out;
    const long* a = areas.data() + 4 * desktop;
    const long left = std::max<long>(a[0], monitor.x), top = std::max<long>(a[1], monitor.y);
    const long right = std::min<long>(a[0] + a[2], monitor.x + monitor.width);
    const long bottom = std::min<long>(a[1] + a[3], monitor.y + monitor.height);
    if (right > left && bottom > top) out = {int(left), int(top), int(right - left), int(bottom - top)};
    return out;
}

JSON::Value stateDocument(bool maximized, bool fullscreen) {
    return JSON::Value::object({{"maximized", maximized}, {"fullscreen", fullscreen}});
}

// Tears the window down on the GUI thread: its page leaves the window first, so that the page's
// host ends it itself.
void dismantle(GtkWidget* window, const std::shared_ptr<WebHost>& web, gulong titleWatch) {
    if (web) {
        if (titleWatch) g_signal_handler_disconnect(web->webView(), titleWatch);
        web->detach();
        webkit_web_view_stop_loading(web->webView());
    }
    if (window && web && gtk_widget_get_parent(web->containerView()) == window)
        gtk_container_remove(GTK_CONTAINER(window), web->containerView());
}

}  // namespace

ScreenWindowRegistry::Rect ScreenWindowRegistry::atPointer(int px, int py, const Rect& area, int width, int height) {
    Rect r;
    r.width = std::min(area.width, width);
    r.height = std::min(area.height, height);
    r.x = std::min(std::max(px - r.width / 2, area.x), area.x + area.width - r.width);
    r.y = std::max(std::min(py - kAbovePointer, area.y + area.height - r.height), area.y);
    return r;
}

bool ScreenWindowRegistry::windowOnly(const std::string& event) {
    static const char* const kWindowOnly[] = {"window-state", "screen-rects", "feedback-capture",
                                              "mirror-cell",  "term-data",    "term-exit"};
    for (const char* name : kWindowOnly)
        if (event == name) return true;
    return false;
}

ScreenWindowRegistry::ScreenWindowRegistry() = default;

ScreenWindowRegistry::~ScreenWindowRegistry() {
    struct Left {
        GtkWidget* window;
        std::shared_ptr<WebHost> web;
        gulong titleWatch;
    };
    auto left = std::make_shared<std::vector<Left>>();
    for (auto& [name, entry] : entries_) left->push_back({entry->window, entry->web, entry->titleWatch});
    if (left->empty()) return;
    auto end = [left] {
        for (auto& l : *left) {
            dismantle(l.window, l.web, l.titleWatch);
            gtk_widget_destroy(l.window);
            g_object_unref(l.window);
        }
        left->clear();
    };
    if (MainThread::isCurrent()) {
        end();
    } else {
        MainThread::post(end);
    }
}

void ScreenWindowRegistry::setOwner(std::weak_ptr<HostPlatform> owner) {
    std::lock_guard guard(lock_);
    owner_ = std::move(owner);
}

std::shared_ptr<HostPlatform> ScreenWindowRegistry::owner() const {
    std::lock_guard guard(lock_);
    return owner_.lock();
}

void ScreenWindowRegistry::setHost(std::weak_ptr<VellHost> host) {
    Calls calls;
    calls.pageURL = [host](const std::string& query) -> std::optional<std::string> {
        auto h = host.lock();
        if (!h) return std::nullopt;
        // A terminal window shows the terminal page; a screen window the pages' own start page.
        return h->uiURL(query.starts_with("qxWindow=term-") ? "term.html" : "index.html", query);
    };
    calls.opened = [host](const std::string& name) {
        if (auto h = host.lock()) h->screenWins()->windowOpened(name);
    };
    calls.closed = [host](const std::string& name) {
        auto h = host.lock();
        if (!h) return;
        if (isTerminal(name)) {
            h->termWins()->windowClosed(name);
        } else {
            h->screenWins()->windowClosed(name);
        }
    };
    std::lock_guard guard(lock_);
    host_ = std::move(host);
    calls_ = std::move(calls);
}

void ScreenWindowRegistry::setCalls(Calls calls) {
    std::lock_guard guard(lock_);
    calls_ = std::move(calls);
}

void ScreenWindowRegistry::setMainWindow(std::weak_ptr<MainWindow> window) { main_ = std::move(window); }

void ScreenWindowRegistry::setMonitors(std::shared_ptr<MonitorProvider> monitors) { monitors_ = std::move(monitors); }

ScreenWindowRegistry::Entry* ScreenWindowRegistry::find(const std::string& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second.get();
}

// ---- opening

void ScreenWindowRegistry::open(const ScreenWinOpen& request) {
    Calls calls;
    std::shared_ptr<VellHost> host;
    {
        std::lock_guard guard(lock_);
        calls = calls_;
        host = host_.lock();
    }
    const auto url = calls.pageURL ? calls.pageURL(request.query) : std::nullopt;
    if (!url) return;
    if (find(request.name)) return focus(request.name);

    auto entry = std::make_unique<Entry>();
    entry->name = request.name;
    entry->query = request.query;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    entry->window = GTK_WIDGET(g_object_ref_sink(window));
    GtkWindow* gtk = GTK_WINDOW(window);
    gtk_window_set_title(gtk, request.title.c_str());
    gtk_window_set_default_size(gtk, int(std::max<int64_t>(request.width, 1)), int(std::max<int64_t>(request.height, 1)));
    GdkGeometry hints{};
    hints.min_width = isTerminal(request.name) ? kTermMinWidth : kScreenMinWidth;
    hints.min_height = isTerminal(request.name) ? kTermMinHeight : kScreenMinHeight;
    // The place is chosen here: the window manager is told so, or it would place the window itself.
    gtk_window_set_geometry_hints(gtk, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_USER_POS));
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: black; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    auto web = WebHost::create("linux", request.name, Launch::isDevBuild(), false);
    if (host) web->attachHost(host);
    std::weak_ptr<WebHost> weakWeb = web;
    std::weak_ptr<ScreenWindowRegistry> weak = weak_from_this();
    const std::string name = request.name;
    // The page's own title bar moves the window while the primary button is down, and zooms it.
    web->onDrag = [weakWeb] {
        auto w = weakWeb.lock();
        GdkDisplay* display = gdk_display_get_default();
        GdkDevice* pointer = display ? gdk_seat_get_pointer(gdk_display_get_default_seat(display)) : nullptr;
        GtkWidget* top = w ? gtk_widget_get_toplevel(GTK_WIDGET(w->webView())) : nullptr;
        GdkWindow* gdk = top ? gtk_widget_get_window(top) : nullptr;
        if (!pointer || !gdk) return;
        GdkModifierType mask{};
        gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
        if (mask & GDK_BUTTON1_MASK) w->beginWindowDrag();
    };
    web->onZoom = [weak, name] {
        auto self = weak.lock();
        Entry* e = self ? self->find(name) : nullptr;
        if (!e || e->fullscreen()) return;
        e->maximized() ? gtk_window_unmaximize(GTK_WINDOW(e->window)) : gtk_window_maximize(GTK_WINDOW(e->window));
    };
    gtk_container_add(GTK_CONTAINER(window), web->containerView());
    gtk_widget_show_all(web->containerView());
    entry->web = web;
    entry->inside = place(window, request);

    const auto connect = [&](GObject* object, const char* signal, GCallback handler) {
        return g_signal_connect_data(object, signal, handler, new Hold{weak, name}, Hold::drop, GConnectFlags(0));
    };
    // An empty page title leaves the window's as it was.
    entry->titleWatch = connect(G_OBJECT(web->webView()), "notify::title",
                                G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                                    auto self = Hold::from(data);
                                    const char* title = webkit_web_view_get_title(view);
                                    Entry* e = self ? self->find(static_cast<Hold*>(data)->name) : nullptr;
                                    if (e && title && *title) gtk_window_set_title(GTK_WINDOW(e->window), title);
                                }));
    connect(G_OBJECT(window), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                if (auto self = Hold::from(data)) self->closing(static_cast<Hold*>(data)->name);
            }));
    connect(G_OBJECT(window), "window-state-event",
            G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                auto self = Hold::from(data);
                Entry* e = self ? self->find(static_cast<Hold*>(data)->name) : nullptr;
                if (!e) return FALSE;
                e->state = event->new_window_state;
                const unsigned watched =
                    GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED;
                if (event->changed_mask & watched) self->stateChanged(e->name);
                return FALSE;
            }));
    connect(G_OBJECT(window), "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                auto self = Hold::from(data);
                if (Entry* e = self ? self->find(static_cast<Hold*>(data)->name) : nullptr) self->fit(*e);
                return FALSE;
            }));
    connect(G_OBJECT(window), "configure-event",
            G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* event, gpointer data) -> gboolean {
                auto self = Hold::from(data);
                Entry* e = self ? self->find(static_cast<Hold*>(data)->name) : nullptr;
                if (!e || (event->width == e->width && event->height == e->height)) return FALSE;
                e->width = event->width;
                e->height = event->height;
                self->stateChanged(e->name);
                return FALSE;
            }));

    auto tracker = X11MaskTracker::create([weak, name]() -> std::optional<X11MaskTracker::Target> {
        auto self = weak.lock();
        Entry* e = self ? self->find(name) : nullptr;
        if (!e) return std::nullopt;
        return X11MaskTracker::Target{e->window, GTK_WIDGET(e->web->webView())};
    });
    {
        std::lock_guard guard(lock_);
        pages_[name] = web;
        masks_[name] = std::move(tracker);
    }
    if (Launch::isDevBuild()) DevEval::addPage(name, web->webView());
    entries_[name] = std::move(entry);
    if (!isTerminal(name) && calls.opened) calls.opened(name);
    web->load(*url);
    gtk_window_present(gtk);
    Log::write("[窗口] 屏幕窗口 " + name + " 开了（" + std::to_string(request.width) + "×" +
               std::to_string(request.height) + "）");
}

std::optional<ScreenWindowRegistry::Rect> ScreenWindowRegistry::place(GtkWidget* window, const ScreenWinOpen& request) const {
    GtkWindow* gtk = GTK_WINDOW(window);
    const int width = int(std::max<int64_t>(request.width, 1)), height = int(std::max<int64_t>(request.height, 1));
    const auto put = [&](const Rect& r) {
        gtk_window_set_default_size(gtk, r.width, r.height);
        gtk_window_move(gtk, r.x, r.y);
    };
    if (request.rect) {
        // The rectangle is where the page goes: the window manager's frame comes around it.
        gtk_window_set_gravity(gtk, GDK_GRAVITY_STATIC);
        put({int(request.rect->x), int(request.rect->y), int(request.rect->w), int(request.rect->h)});
        return std::nullopt;
    }
    GdkDisplay* display = gtk_widget_get_display(window);
    const auto monitors = monitors_ ? monitors_->monitors() : std::vector<Span::Monitor>{};
    if (request.atCursor) {
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        int px = 0, py = 0;
        if (pointer) gdk_device_get_position(pointer, nullptr, &px, &py);
        for (const auto& m : monitors) {
            const auto& f = m.frame;
            if (pointer && px >= f.x && px < f.x + f.width && py >= f.y && py < f.y + f.height) {
                const Rect area = workArea(display, f);
                put(atPointer(px, py, area, width, height));
                return area;
            }
        }
    }
    // Centred on the main window's monitor, else the primary one.
    std::optional<size_t> own;
    if (auto main = main_.lock()) {
        const auto f = main->frame();
        own = Span::monitorOf({f.x, f.y, f.width, f.height}, monitors);
    }
    if (!own) {
        gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
        return std::nullopt;
    }
    const Rect area = workArea(display, monitors[*own].frame);
    Rect r{0, 0, std::min(area.width, width), std::min(area.height, height)};
    r.x = area.x + area.width / 2 - r.width / 2;
    r.y = area.y + area.height / 2 - r.height / 2;
    put(r);
    return area;
}

void ScreenWindowRegistry::fit(Entry& e) {
    const auto area = e.inside;
    e.inside.reset();
    GdkWindow* gdk = gtk_widget_get_window(e.window);
    if (!area || !gdk) return;
    // The size and place were chosen for the page; the window manager's frame must fit as well.
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(e.window), &w, &h);
    const int extraW = frame.width - w, extraH = frame.height - h;
    const int fitW = std::min(w, area->width - extraW), fitH = std::min(h, area->height - extraH);
    const int x = std::max(std::min(frame.x, area->x + area->width - (fitW + extraW)), area->x);
    const int y = std::max(std::min(frame.y, area->y + area->height - (fitH + extraH)), area->y);
    if (fitW != w || fitH != h) gtk_window_resize(GTK_WINDOW(e.window), std::max(fitW, 1), std::max(fitH, 1));
    if (x != frame.x || y != frame.y) gtk_window_move(GTK_WINDOW(e.window), x, y);
}

// ---- closing

void ScreenWindowRegistry::close(const std::string& name) {
    if (Entry* e = find(name)) {
        gtk_widget_destroy(e->window);
        return;
    }
    std::function<void(const std::string&)> closed;
    {
        std::lock_guard guard(lock_);
        closed = calls_.closed;
    }
    // The core still learns that the window it asked about is gone.
    if (closed) closed(name);
}

void ScreenWindowRegistry::closing(const std::string& name) {
    auto it = entries_.find(name);
    if (it == entries_.end()) return;
    std::unique_ptr<Entry> entry = std::move(it->second);
    entries_.erase(it);
    std::shared_ptr<PageHost> page;
    std::shared_ptr<X11MaskTracker> tracker;
    std::function<void(const std::string&)> closed;
    {
        std::lock_guard guard(lock_);
        if (auto p = pages_.find(name); p != pages_.end()) page = std::move(p->second), pages_.erase(p);
        if (auto m = masks_.find(name); m != masks_.end()) tracker = std::move(m->second), masks_.erase(m);
        closed = calls_.closed;
    }
    if (Launch::isDevBuild()) DevEval::removePage(name);
    dismantle(entry->window, entry->web, entry->titleWatch);
    g_object_unref(entry->window);
    tracker.reset();
    // The core hears of it on a thread of its own: what it ends there may take a while.
    if (closed && !startThread("screenwin-gone", [closed, name] { closed(name); }))
        Log::write("[窗口] 屏幕窗口 " + name + " 关了，但通知的线程起不来");
}

void ScreenWindowRegistry::focus(const std::string& name) {
    Entry* e = find(name);
    if (!e) return;
    if (e->state & GDK_WINDOW_STATE_ICONIFIED) gtk_window_deiconify(GTK_WINDOW(e->window));
    gtk_window_present(GTK_WINDOW(e->window));
}

// ---- commands and state

JSON::Value ScreenWindowRegistry::command(const std::string& name, const std::string& command) {
    Entry* e = find(name);
    if (!e) return stateDocument(false, false);
    GtkWindow* gtk = GTK_WINDOW(e->window);
    const bool fullscreen = e->fullscreen();
    if (command == "minimize") {
        gtk_window_iconify(gtk);
    } else if (command == "maximize") {
        if (!fullscreen && !e->maximized()) gtk_window_maximize(gtk);
    } else if (command == "restore") {
        if (fullscreen) {
            gtk_window_unfullscreen(gtk);
        } else if (e->maximized()) {
            gtk_window_unmaximize(gtk);
        }
    } else if (command == "toggleMaximize") {
        if (fullscreen) {
            gtk_window_unfullscreen(gtk);
        } else {
            e->maximized() ? gtk_window_unmaximize(gtk) : gtk_window_maximize(gtk);
        }
    } else if (command == "fullscreen") {
        if (!fullscreen) gtk_window_fullscreen(gtk);
    } else if (command == "exitFullscreen") {
        if (fullscreen) gtk_window_unfullscreen(gtk);
    } else if (command == "show") {
        focus(name);
    } else if (command == "hide" || command == "trayHide") {
        close(name);
    }
    return state(name);
}

JSON::Value ScreenWindowRegistry::state(const std::string& name) const {
    const Entry* e = find(name);
    if (!e) return stateDocument(false, false);
    return stateDocument(!e->fullscreen() && e->maximized(), e->fullscreen());
}

void ScreenWindowRegistry::stateChanged(const std::string& name) {
    if (!owner()) return;
    emitTo(name, "window-state", state(name));
}

std::optional<ScreenWinGeometry> ScreenWindowRegistry::geometry(const std::string& name) const {
    const Entry* e = find(name);
    if (!e) return std::nullopt;
    return X11MaskTracker::geometry({e->window, GTK_WIDGET(e->web->webView())});
}

GtkWidget* ScreenWindowRegistry::window(const std::string& name) const {
    const Entry* e = find(name);
    return e ? e->window : nullptr;
}

// ---- pages, from any thread

void ScreenWindowRegistry::add(const std::string& name, std::shared_ptr<PageHost> page) {
    std::lock_guard guard(lock_);
    pages_[name] = std::move(page);
}

void ScreenWindowRegistry::remove(const std::string& name) {
    std::lock_guard guard(lock_);
    pages_.erase(name);
}

void ScreenWindowRegistry::emitTo(const std::string& name, const std::string& event, const JSON::Value& payload) {
    std::shared_ptr<PageHost> page;
    {
        std::lock_guard guard(lock_);
        auto it = pages_.find(name);
        if (it == pages_.end()) return;
        page = it->second;
    }
    page->emit(event, payload);
}

void ScreenWindowRegistry::broadcast(const std::string& event, const JSON::Value& payload) {
    if (windowOnly(event)) return;
    // Delivered outside the lock: a page may be dropped meanwhile, never waited for.
    for (const auto& page : pages()) page->emit(event, payload);
}

std::vector<std::shared_ptr<PageHost>> ScreenWindowRegistry::pages() const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<PageHost>> out;
    for (const auto& entry : pages_) out.push_back(entry.second);
    return out;
}

void ScreenWindowRegistry::reloadAll() {
    std::function<std::optional<std::string>(const std::string&)> pageURL;
    std::vector<std::pair<std::string, std::shared_ptr<PageHost>>> all;
    {
        std::lock_guard guard(lock_);
        pageURL = calls_.pageURL;
        all.assign(pages_.begin(), pages_.end());
    }
    for (const auto& [name, page] : all) {
        // A window's page comes from the core's address as it is now; other pages load theirs again.
        const Entry* e = MainThread::isCurrent() ? find(name) : nullptr;
        const auto url = e && pageURL ? pageURL(e->query) : std::nullopt;
        url ? page->load(*url) : page->reload();
    }
}

std::optional<MaskPlacement> ScreenWindowRegistry::maskPlacement(const std::string& name) {
    std::shared_ptr<X11MaskTracker> tracker;
    {
        std::lock_guard guard(lock_);
        auto it = masks_.find(name);
        if (it == masks_.end()) return std::nullopt;
        tracker = it->second;
    }
    return tracker->placement();
}

}  // namespace qxvell
