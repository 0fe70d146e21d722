#pragma once
// Detached screen windows of view sessions. Whether they (and terminal windows) are offered is
// decided here; until screen windows arrive their routes answer nothing.
#include <functional>
#include <string>

#include "QXVellCore/foundation/JSON.h"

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

private:
    VellHost& host_;
};

}  // namespace qxvell
