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

bool ScreenWindows::handleRoute(const JSON::Value&, const std::string&, const std::string&, const JSON::Value&,
                                const Completion&) {
    return false;
}

}  // namespace qxvell
