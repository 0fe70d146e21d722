#include "QXVellCore/viewer/TerminalWindows.h"

#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/PlatformTypes.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/ScreenWinMath.h"
#include "QXVellCore/viewer/ScreenWindows.h"
#include "QXVellCore/viewer/WsBridge.h"

namespace qxvell {

namespace {

JSON::Value refusal(const char* error) { return JSON::Value::object({{"success", false}, {"error", error}}); }

JSON::Value opened(const std::string& name, bool existing) {
    return JSON::Value::object({{"success", true}, {"win", name}, {"existing", existing}});
}

}  // namespace

TerminalWindows::TerminalWindows(VellHost& host) : host_(host) { host_.journal().add("TerminalWindows.init"); }

JSON::Value TerminalWindows::handle(const JSON::Value& body) {
    host_.journal().add(journalEntry("TerminalWindows.handle", body));
    if (!host_.screenWins()->enabled()) return refusal("unsupported");
    const std::string action = JSON::string(body, "action", "open");
    const std::string peerId = JSON::string(body, "peer", "");
    std::unique_lock<std::recursive_mutex> guard(lock);
    std::string existing;
    for (const auto& [name, shown] : entries) {
        if (shown == peerId) {
            existing = name;
            break;
        }
    }
    if (action == "close") {
        const std::string win = JSON::string(body, "win", existing);
        const bool known = entries.contains(win);
        guard.unlock();
        if (known) {
            host_.platform()->closeScreenWindow(win);
            windowClosed(win);
        }
        return JSON::Value::object({{"success", true}});
    }
    if (action != "open" || !ScreenWinMath::isSafeId(peerId)) return refusal("bad_request");
    if (!existing.empty()) {
        guard.unlock();
        host_.platform()->focusScreenWindow(existing);
        return opened(existing, true);
    }
    if (entries.size() >= kMaxWindows) return JSON::Value::object({{"success", false}, {"message", "终端窗口太多"}});
    serial++;
    const std::string name = "term-" + std::to_string(serial);
    entries[name] = peerId;
    guard.unlock();
    ScreenWinOpen request;
    request.name = name;
    request.query = "qxWindow=" + name + "&peer=" + peerId;
    request.title = "终端";
    request.width = 960;
    request.height = 640;
    host_.platform()->openScreenWindow(request);
    return opened(name, false);
}

bool TerminalWindows::owns(const std::string& window) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return entries.contains(window);
}

void TerminalWindows::windowClosed(const std::string& window) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        entries.erase(window);
    }
    host_.tools()->closeWindowTerms(window);
    if (auto ws = host_.ws()) ws->windowClosed(window);
}

std::optional<std::string> TerminalWindows::peer(const std::string& window) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const auto it = entries.find(window);
    if (it == entries.end()) return std::nullopt;
    return it->second;
}

}  // namespace qxvell
