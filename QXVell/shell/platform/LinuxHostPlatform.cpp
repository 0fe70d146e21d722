#include "QXVell/shell/platform/LinuxHostPlatform.h"

#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/MainWindow.h"
#include "QXVell/shell/Launch.h"
#include "QXVell/system/PowerAction.h"

namespace qxvell {

LinuxHostPlatform::LinuxHostPlatform(std::shared_ptr<PageHost> webHost, std::filesystem::path dataDirectory,
                                     std::filesystem::path receiveDirectory)
    : HeadlessHostPlatform(std::move(dataDirectory), "", std::move(receiveDirectory)), webHost_(std::move(webHost)) {}

void LinuxHostPlatform::emit(const std::string& name, const JSON::Value& payload) {
    if (webHost_) webHost_->emit(name, payload);
}

void LinuxHostPlatform::emitToWindow(const std::string& window, const std::string& name, const JSON::Value& payload) {
    if (window == "main") emit(name, payload);
}

JSON::Value LinuxHostPlatform::mainWindowCommand(const std::string& command) {
    JSON::Value state = JSON::Value::object({{"maximized", false}, {"fullscreen", false}});
    MainThread::sync([&] {
        runWindowCommand(command);
        state = windowState();
    });
    return state;
}

JSON::Value LinuxHostPlatform::remoteUpdateCommand(const std::string& op, const std::string& action) {
    // Updates arrive with the updater; until then only power actions are taken.
    if (op == "power") return performPowerAction(action, Launch::isDevBuild());
    return HeadlessHostPlatform::remoteUpdateCommand(op, action);
}

JSON::Value LinuxHostPlatform::mainWindowState() {
    JSON::Value state = JSON::Value::object({{"maximized", false}, {"fullscreen", false}});
    MainThread::sync([&] { state = windowState(); });
    return state;
}

bool LinuxHostPlatform::isMainWindowVisible() const {
    bool visible = false;
    MainThread::sync([&] {
        if (auto window = window_.lock()) visible = window->isVisible();
    });
    return visible;
}

void LinuxHostPlatform::loadMainWindow(const std::string& url) {
    if (webHost_) webHost_->load(url);
}

void LinuxHostPlatform::runWindowCommand(const std::string& command) {
    auto window = window_.lock();
    if (command == "quitConfirmed") {
        confirmedQuit_ = true;
        // Ends through the quit decision on a later turn, after this reply has gone.
        if (terminate_) MainThread::post(terminate_);
        return;
    }
    if (command == "quit") {
        if (terminate_) MainThread::post(terminate_);
        return;
    }
    if (!window) return;
    if (command == "show") window->present(true);
    if (command == "hide" || command == "trayHide") window->hide();
}

JSON::Value LinuxHostPlatform::windowState() const {
    auto window = window_.lock();
    return JSON::Value::object({{"maximized", window && window->isMaximized()},
                                {"fullscreen", window && window->isFullscreen()}});
}

}  // namespace qxvell
