#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "QXVell/catalog/DesktopEntry.h"
#include "QXVell/input/ForegroundApp.h"
#include "QXVellCore/foundation/LogText.h"

namespace qxvell {

namespace Foreground {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 14> kGameTitles = {
    "wow",       "world of warcraft", "league of legends", "dota2",           "cs2", "csgo_osx64",     "minecraft",
    "hearthstone", "starcraft ii",    "diablo iv",         "baldur's gate 3", "bg3", "genshin impact", "valorant"};

constexpr int64_t kPidMax = 4194304;            // the kernel's largest process id
constexpr std::uintmax_t kEntryMaxBytes = 65536;  // larger files are no desktop entries
constexpr int kEntryDepth = 3;                  // vendor folders under applications/

bool sameLetters(std::string_view a, std::string_view b) { return !a.empty() && lowerAscii(a) == lowerAscii(b); }

std::optional<std::string> readSmallFile(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > kEntryMaxBytes || ec) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kEntryMaxBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

}  // namespace

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<WmClass> parseWmClass(std::string_view raw) {
    const size_t end = raw.find('\0');
    WmClass wm;
    wm.instance = std::string(raw.substr(0, end));
    if (end != std::string_view::npos) {
        const std::string_view rest = raw.substr(end + 1);
        wm.cls = std::string(rest.substr(0, rest.find('\0')));
    }
    if (wm.instance.empty()) return std::nullopt;
    return wm;
}

std::optional<int64_t> parsePid(int format, const long* items, unsigned long count) {
    if (format != 32 || !items || count < 1) return std::nullopt;
    // Xlib hands 32-bit items as longs, the high half copied from bit 31.
    const int64_t pid = static_cast<int64_t>(static_cast<uint32_t>(items[0]));
    if (pid < 1 || pid > kPidMax) return std::nullopt;
    return pid;
}

std::string exePath(std::string_view link) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (link.size() > kDeleted.size() && link.substr(link.size() - kDeleted.size()) == kDeleted)
        link.remove_suffix(kDeleted.size());
    return std::string(link);
}

std::string exeName(std::string_view path) {
    const size_t slash = path.rfind('/');
    return lowerAscii(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool isGameTitle(std::string_view lowerName) {
    return std::find(kGameTitles.begin(), kGameTitles.end(), lowerName) != kGameTitles.end();
}

JSON::Value document(const std::string& exe, const std::string& cls, bool game) {
    return JSON::Value::object({{"exe", Log::printable(exe)}, {"cls", Log::printable(cls)}, {"game", game}});
}

bool entrySaysGame(std::string_view entryText, const std::string& exePath, const std::string& exe,
                   const WmClass& wm) {
    const auto traits = DesktopEntry::traits(entryText);
    if (!traits) return false;
    const bool byClass = sameLetters(traits->startupWMClass, wm.cls) || sameLetters(traits->startupWMClass, wm.instance);
    const bool byProgram =
        !traits->program.empty() && ((!exePath.empty() && traits->program == exePath) ||
                                     (!exe.empty() && exeName(traits->program) == exe));
    if (!byClass && !byProgram) return false;
    return std::find(traits->categories.begin(), traits->categories.end(), "Game") != traits->categories.end();
}

GameRule::GameRule(std::vector<std::string> dataDirs) : dataDirs_(std::move(dataDirs)) {}

bool GameRule::isGame(const std::string& exePath, const std::string& exe, const WmClass& wm) {
    const std::string key = exePath.empty() ? exe : exePath;
    if (key.empty()) return false;
    if (auto known = cache_.withLock([&](auto& cache) -> std::optional<bool> {
            const auto found = cache.find(key);
            if (found == cache.end()) return std::nullopt;
            return found->second;
        })) {
        return *known;
    }
    // Decided outside the lock: reading the desktop entries takes a moment.
    const bool game = decide(exePath, exe, wm);
    cache_.withLock([&](auto& cache) { cache.emplace(key, game); });
    return game;
}

bool GameRule::decide(const std::string& exePath, const std::string& exe, const WmClass& wm) {
    if (lowerAscii(exePath).find("/steamapps/common/") != std::string::npos) return true;
    const auto dirs = dataDirs_.empty() ? DesktopEntry::dataDirs() : dataDirs_;
    for (const auto& dir : dirs) {
        std::error_code ec;
        fs::recursive_directory_iterator it(fs::path(dir) / "applications", ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            if (it.depth() >= kEntryDepth) it.disable_recursion_pending();
            if (it->path().extension() != ".desktop") continue;
            const auto text = readSmallFile(it->path());
            if (text && entrySaysGame(*text, exePath, exe, wm)) return true;
        }
    }
    return isGameTitle(exe) || isGameTitle(lowerAscii(wm.cls)) || isGameTitle(lowerAscii(wm.instance));
}

}  // namespace Foreground

}  // namespace qxvell
