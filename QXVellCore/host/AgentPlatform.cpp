#include "QXVellCore/host/AgentPlatform.h"

#include <nlohmann/json.hpp>
#include <thread>

namespace qxvell {

void AgentPlatform::modifyWheelSpeed(const std::function<void(int64_t&)>& change) {
    int64_t value = wheelSpeed();
    change(value);
    setWheelSpeed(value);
}

std::string NoAgentPlatform::streamError() const { return "这台设备不能被控制"; }

JSONValue NoAgentPlatform::encoderInfo(const std::string& mode) {
    const unsigned cores = std::thread::hardware_concurrency();
    return {{"gpu", "none"},      {"gpuName", ""},      {"integrated", false}, {"hardware", false},
            {"hevc", false},      {"cores", cores ? cores : 1}, {"mode", mode}, {"encode", "cpu"},
            {"fpsMax", 30},       {"heightMax", 720}};
}

JSONValue NoAgentPlatform::foregroundApp() { return {{"exe", ""}, {"cls", ""}, {"game", false}}; }

std::optional<JSONValue> NoAgentPlatform::caretRect(const MonitorInfo&) { return std::nullopt; }

PrivacyResult NoAgentPlatform::setPrivacyShield(bool on) {
    return {false, on ? "这台设备不能防窥屏" : ""};
}

std::vector<JSONValue> NoAgentPlatform::volumes() { return {}; }
std::vector<JSONValue> NoAgentPlatform::installedApps() { return {}; }
std::optional<JSONValue> NoAgentPlatform::virtualDisplayStatus() { return std::nullopt; }
std::string NoAgentPlatform::createVirtualDisplay(const JSONValue&) { return "这台设备不支持虚拟屏"; }

}  // namespace qxvell
