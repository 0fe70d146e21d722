#include "QXVellCore/host/HostPlatform.h"

#include <algorithm>

namespace qxvell {

bool isDesktopPlatform(const std::vector<std::string>& tags, const std::string& platformName) {
    return std::any_of(tags.begin(), tags.end(),
                       [&](const std::string& t) { return t == "mac" || (!platformName.empty() && t == platformName); });
}

JSON::Value HostPlatform::defaultRemoteUpdateCommand() { return JSON::Value::object({{"ok", false}, {"why", "unsupported"}}); }

void HostPlatform::defaultPickFiles(const PathsCompletion& completion) {
    if (completion) completion({});
}

JSON::Value HostPlatform::defaultWakeReport() {
    return JSON::Value::object(
        {{"nics", JSON::Value::array()}, {"gw", ""}, {"ready", false}, {"why", "这台设备不能被远程开机"}});
}

std::optional<MaskPlacement> HostPlatform::defaultMainWindowOnlyValue(const std::string& window) {
    if (window == "main") return maskPlacement();
    return std::nullopt;
}

JSON::Value HostPlatform::defaultScreenWindowState() { return JSON::Value::object({{"maximized", false}, {"fullscreen", false}}); }

void HostPlatform::defaultMainWindowOnlyCall(const std::string& window, const std::string& name,
                                             const JSON::Value& payload) {
    if (window == "main") emit(name, payload);
}

std::map<std::string, ScreenWinGeometry> HostPlatform::defaultScreenWindowGeometries() { return {}; }

JSON::Value HostPlatform::defaultSystemReport() { return JSON::Value::object(); }

JSON::Value HostPlatform::remoteUpdateCommand(const std::string&, const std::string&) {
    return defaultRemoteUpdateCommand();
}

void HostPlatform::pickFiles(const std::string&, PathsCompletion completion) { defaultPickFiles(completion); }

JSON::Value HostPlatform::wakeReport() { return defaultWakeReport(); }

std::optional<MaskPlacement> HostPlatform::windowMaskPlacement(const std::string& window) {
    return defaultMainWindowOnlyValue(window);
}

JSON::Value HostPlatform::screenWindowCommand(const std::string&, const std::string&) {
    return defaultScreenWindowState();
}

JSON::Value HostPlatform::screenWindowState(const std::string&) { return defaultScreenWindowState(); }

void HostPlatform::emitToWindow(const std::string& window, const std::string& name, const JSON::Value& payload) {
    defaultMainWindowOnlyCall(window, name, payload);
}

std::map<std::string, ScreenWinGeometry> HostPlatform::screenWindowGeometries(const std::vector<std::string>&) {
    return defaultScreenWindowGeometries();
}

JSON::Value HostPlatform::systemReport() { return defaultSystemReport(); }

}  // namespace qxvell
