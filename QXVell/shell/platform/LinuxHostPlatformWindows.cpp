// The detached screen and terminal windows and the display mask's view of every program window,
// as the core asks for them from its threads.
#include <gtk/gtk.h>

#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/MainWindow.h"
#include "QXVell/shell/WebHost.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVell/shell/platform/MirrorWindowSet.h"
#include "QXVell/shell/platform/X11MaskTracker.h"

namespace qxvell {

namespace {

// The main window and its page's view when the main page is a web view of ours, else whatever the
// window holds.
std::optional<X11MaskTracker::Target> mainTarget(const std::weak_ptr<MainWindow>& window,
                                                 const std::shared_ptr<WebHost>& web) {
    auto shown = window.lock();
    if (!shown) return std::nullopt;
    GtkWidget* view = web ? GTK_WIDGET(web->webView()) : gtk_bin_get_child(GTK_BIN(shown->widget()));
    return X11MaskTracker::Target{shown->widget(), view ? view : shown->widget()};
}

}  // namespace

void LinuxHostPlatform::setHost(std::weak_ptr<VellHost> host) {
    host_ = host;
    screens_->setHost(host);
    screens_->setMonitors(monitors_);
    if (!mirrorFactory_) {
        mirrorFactory_ = [monitors = monitors_](std::weak_ptr<VellHost> linked) -> std::shared_ptr<MirrorWindows> {
            return std::make_shared<MirrorWindowSet>(std::move(linked), monitors);
        };
    }
}

void LinuxHostPlatform::watchMainWindow() {
    screens_->setMainWindow(window_);
    if (!MainThread::isCurrent()) return;
    mainMask_.set(X11MaskTracker::create(
        [window = window_, web = std::dynamic_pointer_cast<WebHost>(webHost_)] { return mainTarget(window, web); }));
}

std::optional<MaskPlacement> LinuxHostPlatform::maskPlacement() {
    auto tracker = mainMask_.get();
    return tracker ? tracker->placement() : std::nullopt;
}

std::optional<MaskPlacement> LinuxHostPlatform::windowMaskPlacement(const std::string& window) {
    if (window == "main") return maskPlacement();
    return screens_->maskPlacement(window);
}

void LinuxHostPlatform::openScreenWindow(const ScreenWinOpen& request) {
    onMain([request](LinuxHostPlatform& self) { self.screens_->open(request); });
}

void LinuxHostPlatform::closeScreenWindow(const std::string& name) {
    onMain([name](LinuxHostPlatform& self) { self.screens_->close(name); });
}

void LinuxHostPlatform::focusScreenWindow(const std::string& name) {
    onMain([name](LinuxHostPlatform& self) { self.screens_->focus(name); });
}

JSON::Value LinuxHostPlatform::screenWindowCommand(const std::string& name, const std::string& command) {
    JSON::Value state = defaultScreenWindowState();
    MainThread::sync([&] { state = screens_->command(name, command); });
    return state;
}

JSON::Value LinuxHostPlatform::screenWindowState(const std::string& name) {
    JSON::Value state = defaultScreenWindowState();
    MainThread::sync([&] { state = screens_->state(name); });
    return state;
}

std::map<std::string, ScreenWinGeometry> LinuxHostPlatform::screenWindowGeometries(
    const std::vector<std::string>& names) {
    auto geometries = defaultScreenWindowGeometries();
    MainThread::sync([&] {
        for (const auto& name : names) {
            std::optional<ScreenWinGeometry> g;
            if (name == "main") {
                if (auto target = mainTarget(window_, std::dynamic_pointer_cast<WebHost>(webHost_)))
                    g = X11MaskTracker::geometry(*target);
            } else {
                g = screens_->geometry(name);
            }
            if (g) geometries[name] = *g;
        }
    });
    return geometries;
}

}  // namespace qxvell
