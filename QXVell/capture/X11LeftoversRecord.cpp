#include "QXVell/capture/X11LeftoversRecord.h"

#include <algorithm>

#include "QXVell/capture/X11VirtualDisplay.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

namespace {

constexpr size_t kMaxNameBytes = 64;

}  // namespace

bool X11LeftoversRecord::ourMonitorName(const std::string& name) {
    const std::string prefix = X11VirtualDisplay::kNamePrefix;
    if (name.size() <= prefix.size() || name.size() > kMaxNameBytes || name.rfind(prefix, 0) != 0) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

Bytes X11LeftoversRecord::encode() const {
    JSON::Value names = JSON::Value::array();
    for (const auto& name : monitors) names.push(name);
    JSON::Value codes = JSON::Value::array();
    for (uint32_t code : repeatOff) codes.push(int64_t(code));
    JSON::Value typedOn = JSON::Value::array();
    for (uint32_t code : scratch) typedOn.push(int64_t(code));
    return JSON::encode(
        JSON::Value::object({{"display", display}, {"monitors", names}, {"repeatOff", codes}, {"scratch", typedOn}}));
}

std::optional<X11LeftoversRecord> X11LeftoversRecord::parse(ByteView bytes) {
    const auto doc = JSON::parseObject(bytes);
    if (!doc) return std::nullopt;
    X11LeftoversRecord record;
    record.display = JSON::string(*doc, "display", "");
    if (record.display.size() > kMaxNameBytes) return std::nullopt;
    for (const auto& entry : JSON::array(*doc, "monitors").elements()) {
        if (record.monitors.size() >= kMaxEntries) break;
        const std::string name = entry.isString() ? JSON::toString(entry, "") : "";
        if (ourMonitorName(name)) record.monitors.push_back(name);
    }
    const auto keycodes = [&](const char* key, std::vector<uint32_t>& out) {
        for (const auto& entry : JSON::array(*doc, key).elements()) {
            if (out.size() >= kMaxEntries) break;
            const int64_t code = entry.isNumber() ? JSON::toInt(entry, -1) : -1;
            if (code >= 8 && code <= 255) out.push_back(uint32_t(code));
        }
    };
    keycodes("repeatOff", record.repeatOff);
    keycodes("scratch", record.scratch);
    return record;
}

}  // namespace qxvell
