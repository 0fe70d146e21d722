#include "QXVell/shell/BridgeMessage.h"

#include <sys/stat.h>

#include <cmath>

#include "QXVellCore/tools/FileSend.h"

namespace qxvell {

namespace {

// A JSON number as a whole number; none for any other kind (a text "7" is not a number here).
std::optional<int64_t> number(const std::optional<JSON::Value>& value) {
    if (!value || !value->isNumber()) return std::nullopt;
    const double d = JSON::toDouble(*value, 0);
    if (!std::isfinite(d)) return std::nullopt;
    return JSON::toInt(*value, 0);
}

}  // namespace

std::optional<BridgeMessage> BridgeMessage::parse(std::string_view text) {
    auto body = JSON::parseObjectText(text);
    if (!body) return std::nullopt;
    BridgeMessage message;
    message.id = number(body->get("id")).value_or(0);
    if (auto name = body->get("name"); name && name->isString()) message.name = JSON::toString(*name, "");
    if (auto args = JSON::dict(*body, "args")) message.args = std::move(*args);
    return message;
}

std::vector<FileAsk> fileAsks(const JSON::Value& args) {
    std::vector<FileAsk> asks;
    for (const auto& file : JSON::array(args, "files").elements()) {
        if (!file.isObject()) continue;
        FileAsk ask;
        if (auto name = file.get("name"); name && name->isString()) ask.name = JSON::toString(*name, "");
        ask.size = number(file.get("size")).value_or(-1);
        asks.push_back(std::move(ask));
    }
    return asks;
}

void KnownFiles::remember(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& path : paths) {
        if (path.empty() || path.front() != '/') continue;
        const std::string name = baseName(path);
        if (name.empty() || name == "/") continue;
        struct stat st {};
        int64_t size = -1;
        bool sizeless = true;
        if (::stat(path.c_str(), &st) == 0) {
            size = S_ISDIR(st.st_mode) ? 0 : int64_t(st.st_size);
            sizeless = S_ISDIR(st.st_mode);
        }
        auto& sized = known_[name + "|" + std::to_string(size)];
        sized.insert(sized.begin(), Entry{path, sizeless});
        auto& named = known_[name];
        named.insert(named.begin(), Entry{path, sizeless});
    }
}

std::string KnownFiles::pathFor(const std::string& name, int64_t size) const {
    std::lock_guard<std::mutex> lock(lock_);
    if (auto it = known_.find(name + "|" + std::to_string(size)); it != known_.end() && !it->second.empty())
        return it->second.front().path;
    if (auto it = known_.find(name); it != known_.end()) {
        for (const auto& entry : it->second)
            if (size <= 0 || entry.sizeless) return entry.path;
    }
    return "";
}

}  // namespace qxvell
