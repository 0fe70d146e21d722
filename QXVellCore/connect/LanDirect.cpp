#include "QXVellCore/connect/LanDirect.h"

#include "QXVellCore/host/VellHost.h"

namespace qxvell {

LanDirect::LanDirect(VellHost& host) : host_(host) { host_.journal().add("LanDirect.init"); }

void LanDirect::start() {
    host_.journal().add("LanDirect.start");
    running = true;
}

void LanDirect::stop() {
    host_.journal().add("LanDirect.stop");
    running = false;
}

void LanDirect::clearKnown() { host_.emit("lan", status()); }

JSON::Value LanDirect::status() {
    return JSON::Value::object({{"enabled", false}, {"code", ""}, {"port", 0}, {"known", JSON::Value::array()},
                                {"controllers", JSON::Value::array()}});
}

JSON::Value LanDirect::renewCode() {
    host_.journal().add(journalEntry("LanDirect.renewCode"));
    return status();
}

JSON::Value LanDirect::scan() {
    host_.journal().add(journalEntry("LanDirect.scan"));
    return scanStatus();
}

JSON::Value LanDirect::scanStatus() {
    host_.journal().add(journalEntry("LanDirect.scanStatus"));
    return JSON::Value::object({{"scanning", false}, {"devices", JSON::Value::array()}});
}

JSON::Value LanDirect::connect(const std::string& a0, const std::string& a1, bool a2) {
    host_.journal().add(journalEntry("LanDirect.connect", a0, a1, a2));
    return unsupportedAnswer();
}
JSON::Value LanDirect::forget(const std::string& a0) {
    host_.journal().add(journalEntry("LanDirect.forget", a0));
    return unsupportedAnswer();
}
JSON::Value LanDirect::revoke(const std::string& a0) {
    host_.journal().add(journalEntry("LanDirect.revoke", a0));
    return status();
}
void LanDirect::settingsChanged() {
    host_.journal().add("LanDirect.settingsChanged");
    host_.emit("lan", status());
}

}  // namespace qxvell
