#pragma once
// Detached terminal windows, one per remote terminal. Until they arrive none is opened.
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
    explicit TerminalWindows(VellHost& host);
    TerminalWindows(const TerminalWindows&) = delete;
    TerminalWindows& operator=(const TerminalWindows&) = delete;

    JSON::Value handle(const JSON::Value& body);
    bool owns(const std::string& window);
    void windowClosed(const std::string& window);
    std::optional<std::string> peer(const std::string& window);

    std::recursive_mutex lock;
    // Window name to peer device id.
    std::map<std::string, std::string> entries;
    int64_t serial = 0;

private:
    // Held without owning it.
    VellHost& host_;
};

}  // namespace qxvell
