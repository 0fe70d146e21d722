#include "QXVellCore/connect/Access.h"

#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

Access::Access(VellHost& host) : host_(host) { host_.journal().add("Access.init"); }

void Access::runUpkeep() {
    while (running.load()) sleepMs(100);
}

JSON::Value Access::status() {
    return JSON::Value::object({{"code", ""},
                                {"password", ""},
                                {"enabled", enabled()},
                                {"custom", false},
                                {"loggedIn", false},
                                {"error", ""},
                                {"ttlSetting", host_.settings()->string("accessTtl", "once")}});
}

bool Access::enabled() {
    return host_.settings()->bool_("allowPassword", true) && host_.settings()->bool_("allowControl", true);
}

JSON::Value Access::refresh(const std::string& a0) {
    host_.journal().add(journalEntry("Access.refresh", a0));
    return status();
}

void Access::turnOff() { host_.journal().add("Access.turnOff"); }

void Access::clear() {
    host_.journal().add("Access.clear");
    host_.emit("access", status());
}

JSON::Value Access::setCustom(const std::string& a0) {
    host_.journal().add(journalEntry("Access.setCustom", a0));
    return unsupportedAnswer();
}

}  // namespace qxvell
