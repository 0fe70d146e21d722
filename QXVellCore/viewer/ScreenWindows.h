#pragma once
// Detached screen windows of view sessions. Whether they (and terminal windows) are offered is
// decided here; until screen windows arrive their routes answer nothing.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Locked.h"

namespace qxvell {

class VellHost;

class ScreenWindows {
public:
    using Completion = std::function<void(JSON::Value reply)>;

    explicit ScreenWindows(VellHost& host);
    ScreenWindows(const ScreenWindows&) = delete;
    ScreenWindows& operator=(const ScreenWindows&) = delete;

    bool enabled();
    // True after replying when the path is a screen-window route; false, without replying, otherwise.
    bool handleRoute(const JSON::Value& request, const std::string& path, const std::string& method,
                     const JSON::Value& body, const Completion& completion);

    // Registered screen windows and the device each shows. None is registered until screen
    // windows exist, except through the test seam below.
    bool has(const std::string& name);
    std::optional<std::string> entry(const std::string& name);
    std::vector<std::string> names();

    // Test seam: window name to device id of windows that count as registered.
    Locked<std::map<std::string, std::string>> testWindows;

private:
    VellHost& host_;
};

}  // namespace qxvell
