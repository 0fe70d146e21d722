#include "QXVellCore/tools/UserDirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "QXVellCore/foundation/FileIO.h"

namespace qxvell::UserDirs {

namespace {

// A larger file is not a user-dirs.dirs.
constexpr size_t kMaxFile = 65536;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The text between the quotes, with backslash escapes undone; none when it is not quoted.
std::optional<std::string> unquote(std::string_view value) {
    if (value.size() < 2 || value.front() != '"') return std::nullopt;
    std::string out;
    for (size_t i = 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            out += value[++i];
        } else if (c == '"') {
            if (!trim(value.substr(i + 1)).empty()) return std::nullopt;
            return out;
        } else {
            out += c;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string home() {
    if (const char* value = std::getenv("HOME"); value && value[0] == '/') return value;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return "/";
}

std::map<std::string, std::string> parse(std::string_view text, const std::string& homeDir) {
    std::map<std::string, std::string> out;
    std::string base = homeDir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = trim(line.substr(0, equals));
        if (!name.starts_with("XDG_") || !name.ends_with("_DIR") || name.size() <= 8) continue;
        auto value = unquote(trim(line.substr(equals + 1)));
        if (!value) continue;
        std::string path;
        if (value->starts_with("$HOME/")) {
            path = (base == "/" ? std::string() : base) + value->substr(5);
        } else if (*value == "$HOME") {
            path = base;
        } else if (value->starts_with("/")) {
            path = *value;
        } else {
            continue;
        }
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (path == base) continue;
        out[std::string(name.substr(4, name.size() - 8))] = path;
    }
    return out;
}

Places places() {
    const std::string homeDir = home();
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string file =
        (config && config[0] == '/' ? std::string(config) : homeDir + "/.config") + "/user-dirs.dirs";
    std::map<std::string, std::string> dirs;
    if (auto text = FileIO::readRegularText(file, kMaxFile, FileIO::Links::follow)) dirs = parse(*text, homeDir);
    const std::string prefix = homeDir == "/" ? std::string() : homeDir;
    const auto pick = [&](const char* key, const char* fallback) {
        auto found = dirs.find(key);
        return found != dirs.end() ? found->second : prefix + "/" + fallback;
    };
    return Places{pick("DESKTOP", "Desktop"), pick("DOWNLOAD", "Downloads"), pick("DOCUMENTS", "Documents")};
}

}  // namespace qxvell::UserDirs
