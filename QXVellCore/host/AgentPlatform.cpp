#include "QXVellCore/host/AgentPlatform.h"

#include <thread>

namespace qxvell {

void AgentPlatform::modifyWheelSpeed(const std::function<void(int64_t&)>& change) {
    int64_t value = wheelSpeed();
    change(value);
    setWheelSpeed(value);
}

std::string NoAgentPlatform::streamError() const { return "这台设备不能被控制"; }

JSON::Value NoAgentPlatform::encoderInfo(const std::string& mode) {
    const unsigned cores = std::thread::hardware_concurrency();
    return JSON::Value::object({{"gpu", "none"},      {"gpuName", ""},      {"integrated", false}, {"hardware", false},
            {"hevc", false},      {"cores", int64_t(cores ? cores : 1)}, {"mode", mode}, {"encode", "cpu"},
            {"fpsMax", 30},       {"heightMax", 720}});
}

JSON::Value NoAgentPlatform::foregroundApp() { return JSON::Value::object({{"exe", ""}, {"cls", ""}, {"game", false}}); }

std::optional<JSON::Value> NoAgentPlatform::caretRect(const MonitorInfo&) { return std::nullopt; }

PrivacyResult NoAgentPlatform::setPrivacyShield(bool on) {
    return {false, on ? "这台设备不能防窥屏" : ""};
}

std::vector<JSON::Value> NoAgentPlatform::volumes() { return {}; }
std::vector<JSON::Value> NoAgentPlatform::installedApps() { return {}; }
std::optional<JSON::Value> NoAgentPlatform::virtualDisplayStatus() { return std::nullopt; }
std::string NoAgentPlatform::createVirtualDisplay(const JSON::Value&) { return "这台设备不支持虚拟屏"; }

}  // namespace qxvell
