#include "QXVellCore/viewer/TerminalWindows.h"

#include "QXVellCore/host/VellHost.h"

namespace qxvell {

TerminalWindows::TerminalWindows(VellHost& host) : host_(host) { host_.journal().add("TerminalWindows.init"); }

JSON::Value TerminalWindows::handle(const JSON::Value& a0) {
    host_.journal().add(journalEntry("TerminalWindows.handle", a0));
    return unsupportedAnswer();
}

bool TerminalWindows::owns(const std::string& window) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return entries.contains(window);
}

void TerminalWindows::windowClosed(const std::string& window) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    entries.erase(window);
}

std::optional<std::string> TerminalWindows::peer(const std::string& window) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const auto it = entries.find(window);
    if (it == entries.end()) return std::nullopt;
    return it->second;
}

}  // namespace qxvell
