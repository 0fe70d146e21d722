#include "QXVell/shell/ConnectedLine.h"

#include <algorithm>
#include <vector>

#include "QXVellCore/foundation/LogText.h"

namespace qxvell::ConnectedLine {

namespace {

// A menu line stays short: a long name would widen the whole menu.
constexpr size_t kNameChars = 24;
constexpr size_t kShownNames = 2;

// At most `chars` characters of valid UTF-8 text.
std::string cut(const std::string& text, size_t chars) {
    size_t count = 0, i = 0;
    while (i < text.size()) {
        if (count == chars) return text.substr(0, i) + "…";
        const auto byte = static_cast<unsigned char>(text[i]);
        i += byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        ++count;
    }
    return text;
}

std::string nameOf(const JSON::Value& entry) {
    std::string name = Log::printable(JSON::string(entry, "name", ""));
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    if (name.empty()) name = "设备 " + Log::printable(JSON::string(entry, "peer", "").substr(0, 8));
    return cut(name, kNameChars);
}

}  // namespace

bool watched(const JSON::Value& viewers) {
    if (!viewers.isArray()) return false;
    const auto& list = viewers.elements();
    return std::any_of(list.begin(), list.end(), [](const JSON::Value& e) { return JSON::string(e, "mode", "") == "view"; });
}

std::string of(const JSON::Value& viewers) {
    if (!viewers.isArray() || viewers.elements().empty()) return "";
    std::vector<std::string> controlling, viewing, others;
    for (const auto& entry : viewers.elements()) {
        auto& into = JSON::string(entry, "mode", "") != "view" ? others
                     : JSON::bool_(entry, "control", false)    ? controlling
                                                               : viewing;
        const std::string name = nameOf(entry);
        if (std::find(into.begin(), into.end(), name) == into.end()) into.push_back(name);
    }
    const auto names = [](const std::vector<std::string>& list) {
        std::string text;
        for (size_t i = 0; i < list.size() && i < kShownNames; ++i) text += (i ? "、" : "") + list[i];
        if (list.size() > kShownNames) text += " 等 " + std::to_string(list.size()) + " 台";
        return text;
    };
    if (!controlling.empty()) return names(controlling) + " 正在控制本机";
    if (!viewing.empty()) return names(viewing) + " 正在看本机屏幕";
    return names(others) + " 在用本机的文件或终端";
}

}  // namespace qxvell::ConnectedLine
