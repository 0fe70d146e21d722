#include "QXVellCore/viewer/ScreenWindows.h"

#include "QXVellCore/host/VellHost.h"

namespace qxvell {

ScreenWindows::ScreenWindows(VellHost& host) : host_(host) { host_.journal().add("ScreenWindows.init"); }

bool ScreenWindows::enabled() { return false; }

bool ScreenWindows::handleRoute(const JSON::Value&, const std::string&, const std::string&, const JSON::Value&,
                                const Completion&) {
    return false;
}

}  // namespace qxvell
