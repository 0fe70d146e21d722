#include "QXVellCore/viewer/ScreenWindows.h"

#include "QXVellCore/host/VellHost.h"

namespace qxvell {

ScreenWindows::ScreenWindows(VellHost& host) : host_(host) { host_.journal().add("ScreenWindows.init"); }

bool ScreenWindows::enabled() { return false; }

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
