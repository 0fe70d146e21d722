#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVell/shell/platform/SuperKeyForwarder.h"
#include "QXVell/shell/platform/WeakPlatform.h"

#include <gtk/gtk.h>

#include "QXVell/clipboard/X11Clipboard.h"
#include "QXVell/gamepad/SdlGamepad.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/MainWindow.h"
#include "QXVell/shell/update/Updater.h"
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/AppLock.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

int64_t readDoubleClickTime(GtkSettings* settings) {
    gint ms = 0;
    g_object_get(settings, "gtk-double-click-time", &ms, nullptr);
    return ms;
}

}  // namespace

std::shared_ptr<LinuxHostPlatform> LinuxHostPlatform::create(std::shared_ptr<PageHost> webHost,
                                                             std::filesystem::path dataDirectory,
                                                             std::filesystem::path receiveDirectory,
                                                             std::shared_ptr<MonitorProvider> monitors,
                                                             std::shared_ptr<SdlGamepad> gamepads) {
    auto platform = std::make_shared<LinuxHostPlatform>(std::move(webHost), std::move(dataDirectory),
                                                        std::move(receiveDirectory), std::move(monitors),
                                                        std::move(gamepads));
    std::weak_ptr<LinuxHostPlatform> weak = platform;
    // Relative motion and its release go to the core host, while both are there.
    platform->relative_->onMove = [weak](int64_t dx, int64_t dy) {
        auto self = weak.lock();
        if (auto host = self ? self->host_.lock() : nullptr) host->moveRelative(dx, dy);
    };
    platform->relative_->onRelease = [weak](int64_t reason) {
        auto self = weak.lock();
        if (auto host = self ? self->host_.lock() : nullptr) host->releaseControl(int(reason));
    };
    platform->superKeys_->onKeySent = [weak] {
        if (auto self = weak.lock()) self->emit("control-key", JSON::Value::object());
    };
    platform->screens_->setOwner(platform);
    platform->clipboard_ = X11Clipboard::open("");
    if (GtkSettings* settings = MainThread::isCurrent() ? gtk_settings_get_default() : nullptr) {
        platform->doubleClickMs_ = readDoubleClickTime(settings);
        platform->doubleClickWatch_ = g_signal_connect_data(
            settings, "notify::gtk-double-click-time", G_CALLBACK(+[](GtkSettings* s, GParamSpec*, gpointer data) {
                if (auto self = WeakPlatform::from(data)) self->doubleClickMs_ = readDoubleClickTime(s);
            }),
            new WeakPlatform{weak}, WeakPlatform::dropClosure, GConnectFlags(0));
    }
    return platform;
}

LinuxHostPlatform::LinuxHostPlatform(std::shared_ptr<PageHost> webHost, std::filesystem::path dataDirectory,
                                     std::filesystem::path receiveDirectory, std::shared_ptr<MonitorProvider> monitors,
                                     std::shared_ptr<SdlGamepad> gamepads)
    : HeadlessHostPlatform(std::move(dataDirectory), "", std::move(receiveDirectory)),
      webHost_(std::move(webHost)),
      relative_(std::make_unique<RelativeMouse>()),
      superKeys_(std::make_unique<SuperKeyForwarder>()),
      gamepads_(std::move(gamepads)),
      screens_(std::make_shared<ScreenWindowRegistry>()),
      monitors_(monitors ? std::move(monitors) : MonitorProvider::randr()),
      clock_([] { return Clock::ms(); }) {}

LinuxHostPlatform::~LinuxHostPlatform() {
    // What is tied to the toolkit goes on the GUI thread, wherever the last holder let go.
    std::shared_ptr<Observers> observers = std::move(spanObservers_);
    std::shared_ptr<RelativeMouse> relative = std::move(relative_);
    std::shared_ptr<SuperKeyForwarder> superKeys = std::move(superKeys_);
    auto release = [observers, mirror = std::move(mirror_), watch = doubleClickWatch_, window = window_,
                    active = activeWatch_, relative, superKeys, hidden = appLockHiddenWindows_,
                    screenshot = std::move(screenshot_), feedback = std::move(feedback_)]() mutable {
        // Grabs end with the program, not with the process.
        relative.reset();
        superKeys.reset();
        for (GtkWidget* w : hidden) g_object_unref(w);
        if (GtkSettings* settings = watch ? gtk_settings_get_default() : nullptr) g_signal_handler_disconnect(settings, watch);
        if (auto shown = active ? window.lock() : nullptr) g_signal_handler_disconnect(shown->widget(), active);
        observers.reset();
        mirror.reset();
        screenshot.reset();
        feedback.reset();
    };
    if (MainThread::isCurrent()) {
        release();
    } else {
        MainThread::post(std::move(release));
    }
}

void LinuxHostPlatform::setWindow(std::weak_ptr<MainWindow> window) {
    window_ = std::move(window);
    watchMainWindow();
    auto shown = window_.lock();
    if (!gamepads_ || !shown || activeWatch_) return;
    auto follow = [](GtkWidget* widget, GParamSpec*, gpointer data) {
        auto self = WeakPlatform::from(data);
        if (self && self->gamepads_) self->gamepads_->setActive(gtk_window_is_active(GTK_WINDOW(widget)));
    };
    activeWatch_ = g_signal_connect_data(shown->widget(), "notify::is-active", G_CALLBACK(+follow),
                                         new WeakPlatform{weak_from_this()}, WeakPlatform::dropClosure, GConnectFlags(0));
    gamepads_->setActive(gtk_window_is_active(GTK_WINDOW(shown->widget())));
}

std::shared_ptr<PadSource> LinuxHostPlatform::padSource() const { return gamepads_; }

void LinuxHostPlatform::onMain(std::function<void(LinuxHostPlatform&)> work) {
    MainThread::post([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// ---- events

void LinuxHostPlatform::updateEventHook(const std::string& name, const JSON::Value& payload) {
    if (name == "agent-sessions") {
        if (const auto observer = viewersObserver_.get()) observer(payload);
    }
    if (!remoteUpdateProgress_.follow(name, payload)) return;
    auto host = host_.lock();
    if (auto agent = host ? host->agent() : nullptr) agent->markStatusDue();
}

void LinuxHostPlatform::emit(const std::string& name, const JSON::Value& payload) {
    updateEventHook(name, payload);
    if (webHost_) webHost_->emit(name, payload);
    screens_->broadcast(name, payload);
}

void LinuxHostPlatform::emitToWindow(const std::string& window, const std::string& name, const JSON::Value& payload) {
    if (window == "main") {
        if (webHost_) webHost_->emit(name, payload);
        return;
    }
    screens_->emitTo(window, name, payload);
}

// ---- requirements

bool LinuxHostPlatform::supportsUpdate() const {
    auto updater = updater_.get();
    return updater && !updater->off();
}

JSON::Value LinuxHostPlatform::remoteUpdateCommand(const std::string& op, const std::string& action) {
    auto updater = updater_.get();
    std::optional<RemoteUpdate::UpdaterCalls> calls;
    if (updater) calls = RemoteUpdate::callsOf(*updater);
    return RemoteUpdate::command(op, action, RemoteUpdate::systemPower, calls);
}

JSON::Value LinuxHostPlatform::remoteUpdateProgress() {
    auto updater = updater_.get();
    return RemoteUpdate::progressDocument(updater ? updater->status() : JSON::Value::object(),
                                          remoteUpdateProgress_.percent());
}

// A build without an update source answers as if it had no updater: the router's idle status,
// which the pages take for "updates come from the distributor".
std::optional<JSON::Value> LinuxHostPlatform::updaterStatus() {
    if (auto updater = updater_.get(); updater && !updater->off()) return updater->status();
    return std::nullopt;
}

std::optional<JSON::Value> LinuxHostPlatform::checkForUpdate() {
    if (auto updater = updater_.get(); updater && !updater->off()) return updater->checkForUpdate();
    return std::nullopt;
}

std::optional<JSON::Value> LinuxHostPlatform::installUpdate() {
    if (auto updater = updater_.get()) return updater->installUpdate();
    return std::nullopt;
}

JSON::Value LinuxHostPlatform::mainWindowCommand(const std::string& command) {
    JSON::Value state = defaultScreenWindowState();
    MainThread::sync([&] {
        runWindowCommand(command);
        state = windowState();
    });
    return state;
}

JSON::Value LinuxHostPlatform::mainWindowState() {
    JSON::Value state = defaultScreenWindowState();
    MainThread::sync([&] { state = windowState(); });
    return state;
}

void LinuxHostPlatform::setMirrorScreens(const std::vector<JSON::Value>& cells) {
    onMain([cells](LinuxHostPlatform& self) {
        if (self.spanSplit_ && self.mirror_) self.mirror_->setCells(cells);
    });
}

void LinuxHostPlatform::mirrorWindowUpdate(const std::string& windowId) {
    onMain([windowId](LinuxHostPlatform& self) {
        if (self.mirror_) self.mirror_->resend(windowId);
    });
}

bool LinuxHostPlatform::isMainWindowVisible() const {
    bool visible = false;
    MainThread::sync([&] {
        if (auto window = window_.lock()) visible = window->isVisible() && !window->isIconified();
    });
    return visible;
}

void LinuxHostPlatform::loadMainWindow(const std::string& url) {
    if (webHost_) webHost_->load(url);
    onMain([](LinuxHostPlatform& self) { self.screens_->reloadAll(); });
}

// ---- window commands

void LinuxHostPlatform::runWindowCommand(const std::string& command) {
    auto window = window_.lock();
    if (!window) return;
    // Any command but these ends a span first, so that it acts on the window as it was.
    if (spanSaved_ && command != "span" && command != "show" && command != "quit" && command != "quitConfirmed")
        unspan(*window);
    GtkWindow* gtk = GTK_WINDOW(window->widget());
    const bool fullscreen = window->isFullscreen();
    if (command == "span") {
        span(*window);
    } else if (command == "unspan") {
        unspan(*window);
    } else if (command == "minimize") {
        gtk_window_iconify(gtk);
    } else if (command == "maximize") {
        if (!window->isMaximized()) window->maximize();
    } else if (command == "restore") {
        if (fullscreen) {
            gtk_window_unfullscreen(gtk);
        } else if (window->isMaximized()) {
            gtk_window_unmaximize(gtk);
        }
    } else if (command == "toggleMaximize") {
        if (fullscreen) {
            gtk_window_unfullscreen(gtk);
        } else {
            window->isMaximized() ? gtk_window_unmaximize(gtk) : window->maximize();
        }
    } else if (command == "hide" || command == "trayHide") {
        hideWindow(*window);
    } else if (command == "fullscreen") {
        if (!fullscreen) {
            fullscreenAskedAt_ = clock_();
            window->fullscreen();
        }
    } else if (command == "exitFullscreen") {
        // Not only when the window reads full screen: the window manager may not yet have
        // reported a full screen asked for a moment ago, and would then apply it after this.
        // Leaving a full screen the window is not in changes nothing.
        gtk_window_unfullscreen(gtk);
    } else if (command == "show") {
        window->present(true);
    } else if (command == "quit" || command == "quitConfirmed") {
        if (command == "quitConfirmed") confirmedQuit_ = true;
        // Ends through the quit decision on a later turn, after this reply has gone.
        if (terminate_) MainThread::post(terminate_);
    }
}

void LinuxHostPlatform::hideWindow(MainWindow& window) {
    window.leaveFullscreen();
    auto host = host_.lock();
    if (!host) return window.hide();
    auto lock = host->appLock();
    lock->lockNow();
    if (!lock->isLocked()) return window.hide();
    // The page draws its lock screen first.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kLockedHideDelayMs,
        [](gpointer data) -> gboolean {
            if (auto self = WeakPlatform::from(data)) {
                if (auto w = self->window_.lock()) w->hide();
            }
            return G_SOURCE_REMOVE;
        },
        new WeakPlatform{weak_from_this()}, WeakPlatform::drop);
}

JSON::Value LinuxHostPlatform::windowState() const {
    auto window = window_.lock();
    JSON::Value state = JSON::Value::object({{"maximized", !spanSaved_ && window && window->isMaximized()},
                                             {"fullscreen", window && window->isFullscreen()}});
    if (spanSaved_ && window)
        state.set("span", JSON::Value::object({{"monitors", spanMonitors(*window)}, {"split", spanSplit_}}));
    return state;
}

}  // namespace qxvell
