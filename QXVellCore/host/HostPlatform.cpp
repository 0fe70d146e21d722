#include "QXVellCore/host/HostPlatform.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace qxvell {

bool isDesktopPlatform(const std::vector<std::string>& tags) {
    return std::any_of(tags.begin(), tags.end(), [](const std::string& t) { return t == "mac" || t == "linux"; });
}

JSONValue HostPlatform::defaultRemoteUpdateCommand() { return {{"ok", false}, {"why", "unsupported"}}; }

void HostPlatform::defaultPickFiles(const PathsCompletion& completion) {
    if (completion) completion({});
}

JSONValue HostPlatform::defaultWakeReport() {
    return {{"nics", JSONValue::array()}, {"gw", ""}, {"ready", false}, {"why", "这台设备不能被远程开机"}};
}

std::optional<MaskPlacement> HostPlatform::defaultMainWindowOnlyValue(const std::string& window) {
    if (window == "main") return maskPlacement();
    return std::nullopt;
}

JSONValue HostPlatform::defaultScreenWindowState() { return {{"maximized", false}, {"fullscreen", false}}; }

void HostPlatform::defaultMainWindowOnlyCall(const std::string& window, const std::string& name,
                                             const JSONValue& payload) {
    if (window == "main") emit(name, payload);
}

std::map<std::string, ScreenWinGeometry> HostPlatform::defaultScreenWindowGeometries() { return {}; }

JSONValue HostPlatform::defaultSystemReport() { return JSONValue::object(); }

JSONValue HostPlatform::remoteUpdateCommand(const std::string&, const std::string&) {
    return defaultRemoteUpdateCommand();
}

void HostPlatform::pickFiles(const std::string&, PathsCompletion completion) { defaultPickFiles(completion); }

JSONValue HostPlatform::wakeReport() { return defaultWakeReport(); }

std::optional<MaskPlacement> HostPlatform::windowMaskPlacement(const std::string& window) {
    return defaultMainWindowOnlyValue(window);
}

JSONValue HostPlatform::screenWindowCommand(const std::string&, const std::string&) {
    return defaultScreenWindowState();
}

JSONValue HostPlatform::screenWindowState(const std::string&) { return defaultScreenWindowState(); }

void HostPlatform::emitToWindow(const std::string& window, const std::string& name, const JSONValue& payload) {
    defaultMainWindowOnlyCall(window, name, payload);
}

std::map<std::string, ScreenWinGeometry> HostPlatform::screenWindowGeometries(const std::vector<std::string>&) {
    return defaultScreenWindowGeometries();
}

JSONValue HostPlatform::systemReport() { return defaultSystemReport(); }

}  // namespace qxvell
