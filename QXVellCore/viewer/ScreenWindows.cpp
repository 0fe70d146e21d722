#include "QXVellCore/viewer/ScreenWindows.h"

#include <cstdlib>
#include <cstring>

#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

ScreenWindows::ScreenWindows(VellHost& host) : host_(host) { host_.journal().add("ScreenWindows.init"); }

bool ScreenWindows::enabled() {
    const HostConfig& config = host_.config();
    if (!config.webUI || config.loginWindow || !host_.platform()->supportsScreenWindows()) return false;
#ifdef QXVELL_DEV
    if (config.dev) {
        const char* off = std::getenv("QXVELL_CAPS_OFF");
        if (off && std::strstr(off, "screenwin")) return false;
    }
#endif
    return true;
}

bool ScreenWindows::has(const std::string& name) { return entry(name).has_value(); }

std::optional<std::string> ScreenWindows::entry(const std::string& name) {
    return testWindows.withLock([&](const std::map<std::string, std::string>& windows) -> std::optional<std::string> {
        const auto found = windows.find(name);
        if (found == windows.end()) return std::nullopt;
        return found->second;
    });
}

std::vector<std::string> ScreenWindows::names() {
    std::vector<std::string> out;
    for (const auto& [name, peer] : testWindows.get()) out.push_back(name);
    return out;
}

bool ScreenWindows::handleRoute(const JSON::Value&, const std::string&, const std::string&, const JSON::Value&,
                                const Completion&) {
    return false;
}

}  // namespace qxvell
