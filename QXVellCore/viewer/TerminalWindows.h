#pragma once
// Detached terminal windows: at most one per remote device, named "term-" and a number that is
// never reused while the program runs. A window is registered from the moment it is asked for
// until the platform reports it closed; its terminals end with it.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;

class TerminalWindows {
public:
    static constexpr size_t kMaxWindows = 16;

    explicit TerminalWindows(VellHost& host);
    TerminalWindows(const TerminalWindows&) = delete;
    TerminalWindows& operator=(const TerminalWindows&) = delete;

    // The route "/api/app/term-window": {"action": "open" (default) or "close", "peer", "win"}.
    JSON::Value handle(const JSON::Value& body);
    bool owns(const std::string& window);
    // The device shown in the window.
    std::optional<std::string> peer(const std::string& window);
    // The window is gone: its entry, its terminals and its media channel go. Harmless twice.
    void windowClosed(const std::string& window);

    // Guards the fields below; never held across a platform, tools or bridge call.
    std::recursive_mutex lock;
    // Window name to peer device id.
    std::map<std::string, std::string> entries;
    int64_t serial = 0;

private:
    // Held without owning it: the host owns this registry.
    VellHost& host_;
};

}  // namespace qxvell
