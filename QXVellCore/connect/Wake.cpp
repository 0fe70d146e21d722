#include "QXVellCore/connect/Wake.h"

#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

Wake::Wake(VellHost& host) : host_(host) { host_.journal().add("Wake.init"); }

JSON::Value Wake::status() {
    const JSON::Value report = host_.platform()->wakeReport();
    return JSON::Value::object({{"ready", JSON::bool_(report, "ready", false)},
                                {"wired", false},
                                {"why", JSON::string(report, "why", "")},
                                {"fastStartup", false}});
}

JSON::Value Wake::report() { return host_.platform()->wakeReport(); }

JSON::Value Wake::deviceInfo(const std::string& deviceId, const std::vector<std::string>& online) {
    bool isOnline = false;
    for (const auto& id : online) isOnline = isOnline || id == deviceId;
    return JSON::Value::object({{"nics", JSON::Value::array()}, {"gw", ""}, {"online", isOnline}, {"ready", false},
                                {"why", ""}, {"wired", false}, {"helpers", JSON::Value::array()}});
}

JSON::Value Wake::wake(const std::string& a0) {
    host_.journal().add(journalEntry("Wake.wake", a0));
    return JSON::Value::object({{"success", false}, {"error", "no_nics"}, {"message", "不知道这台设备的网卡，没法远程开机"}});
}

void Wake::helpNeighbour(const JSON::Value& message) { host_.journal().add(journalEntry("Wake.helpNeighbour", message)); }

}  // namespace qxvell
