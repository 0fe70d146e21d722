#include "QXVellCore/foundation/Settings.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"

namespace qxvell {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kHiddenKeys = {"uiPort", "tcpPort", "udpPort", "installId", "wsPort", "tokenBase"};

// The preferences that the UI switches on and off, in the order they are applied.
constexpr std::array<std::string_view, 18> kBooleanKeys = {
    "allowControl", "autostart", "driver",    "lockService", "allowPassword", "clipboard",
    "focusFpsAuto", "particles", "allowTerminal", "privacyAuto", "allowLan", "wakePrep",
    "audioMute",    "padForward", "padRumble", "lockOnLeave", "noSleep",   "allowPower"};

constexpr std::array<std::string_view, 7> kHotkeyActions = {"zoom", "fullscreen", "view3d", "sync",
                                                            "prev", "next",       "monitor"};

struct Decoded {
    int32_t cp;  // -1 for a byte that is not valid UTF-8
    size_t at;
    size_t len;
};

std::vector<Decoded> decode(std::string_view text) {
    std::vector<Decoded> out;
    size_t at = 0;
    while (at < text.size()) {
        utf8proc_int32_t cp = -1;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                  utf8proc_ssize_t(text.size() - at), &cp);
        if (n <= 0) {
            out.push_back({-1, at, 1});
            at += 1;
        } else {
            out.push_back({cp, at, size_t(n)});
            at += size_t(n);
        }
    }
    return out;
}

// White space and line breaks: the Unicode separators, tab, the ASCII line breaks and NEL.
bool isSpace(int32_t cp) {
    if (cp < 0) return false;
    if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
    auto cat = utf8proc_category(cp);
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::string trimmed(std::string_view text) {
    auto cps = decode(text);
    size_t first = 0;
    while (first < cps.size() && isSpace(cps[first].cp)) ++first;
    size_t last = cps.size();
    while (last > first && isSpace(cps[last - 1].cp)) --last;
    if (first == last) return {};
    return std::string(text.substr(cps[first].at, cps[last - 1].at + cps[last - 1].len - cps[first].at));
}

// The first `limit` user-perceived characters (grapheme clusters) of the text.
std::string firstCharacters(std::string_view text, size_t limit) {
    auto cps = decode(text);
    utf8proc_int32_t state = 0;
    size_t clusters = 0;
    for (size_t i = 0; i < cps.size(); ++i) {
        bool starts = i == 0 || cps[i].cp < 0 || cps[i - 1].cp < 0 ||
                      utf8proc_grapheme_break_stateful(cps[i - 1].cp, cps[i].cp, &state);
        if (starts) {
            if (clusters == limit) return std::string(text.substr(0, cps[i].at));
            ++clusters;
        }
    }
    return std::string(text);
}

bool isValidInstallId(const std::string& id) { return id.size() == 32 && Hex::decode(id).has_value(); }

// The key codes a hot key may use: arrows, digits, letters and F1 to F12.
bool isHotkeyCode(int64_t code) {
    return (code >= 37 && code <= 40) || (code >= 48 && code <= 57) || (code >= 65 && code <= 90) ||
           (code >= 112 && code <= 123);
}

}  // namespace

const std::vector<std::pair<std::string, JSON::Value>>& Settings::defaults() {
    static const std::vector<std::pair<std::string, JSON::Value>> table = {
        {"deviceName", ""},
        {"allowControl", true},
        {"receiveDir", ""},
        {"autostart", true},
        {"driver", true},
        {"encoder", "auto"},
        {"vellFps", 15},
        {"focusFps", 60},
        {"focusFpsAuto", true},
        {"quality", "auto"},
        {"theme", "tide"},
        {"particles", true},
        {"vellColumns", 0},
        {"hotkeyMods", "ctrl+alt"},
        {"hotkeys", JSON::Value::object()},
        {"clipboard", true},
        {"allowPassword", true},
        {"lockService", true},
        {"lockOnLeave", false},
        {"allowPower", true},
        {"noSleep", true},
        {"accessTtl", "once"},
        {"allowTerminal", true},
        {"privacyAuto", false},
        {"allowLan", true},
        {"wakePrep", true},
        {"audioMute", true},
        {"padForward", true},
        {"padRumble", true},
        {"wheelSpeed", 100},
        {"allowTunnel", true},
        {"portMaps", JSON::Value::array()},
    };
    return table;
}

bool Settings::isHidden(std::string_view key) {
    return std::find(kHiddenKeys.begin(), kHiddenKeys.end(), key) != kHiddenKeys.end();
}

const std::vector<std::string>& Settings::letInKeys() {
    static const std::vector<std::string> keys = {"allowControl", "allowPassword", "allowTerminal",
                                                  "allowPower",   "allowTunnel",   "allowLan"};
    return keys;
}

void Settings::take(const JSON::Value& loaded) {
    for (const auto& key : loaded.keys()) values_.set(key, *loaded.get(key));
    // Before format 3 the privacy shield could be left on by accident; such files lose it.
    if (JSON::int_(loaded, "schema", 1) < kSchema) values_.set("privacyAuto", false);
}

void Settings::keepGood(ByteView bytes) {
    const fs::path temp = goodFile_.string() + ".tmp";
    if (FileIO::writeFresh(temp, bytes, FileIO::kPrivateFile) && FileIO::renameOver(temp, goodFile_)) return;
    std::error_code ec;
    fs::remove(temp, ec);
}

Settings::Settings(fs::path directory, std::string machineId)
    : file_(directory / "settings.json"),
      goodFile_(directory / "settings.json.good"),
      directory_(std::move(directory)),
      machineId_(std::move(machineId)) {
    FileIO::makeDirectories(directory_, FileIO::kPrivateFolder);
    values_ = JSON::Value::object();
    for (const auto& [key, value] : defaults()) values_.set(key, value);

    std::error_code ec;
    const bool present = fs::symlink_status(file_, ec).type() != fs::file_type::not_found && !ec;
    const auto bytes = FileIO::read(file_);
    const auto parsed = bytes && !bytes->empty() ? JSON::parse(*bytes) : std::nullopt;
    if (parsed && parsed->isObject()) {
        take(*parsed);
        values_.set("schema", kSchema);
        // The good copy follows a file that loads, also one written before there were copies.
        if (FileIO::read(goodFile_) != bytes) keepGood(*bytes);
        return;
    }
    if (present) {
        setAsideDamaged(!bytes ? "读不出来" : bytes->empty() ? "是空的" : !parsed ? "不是完整的 JSON" : "不是 JSON 对象");
    }
    // A missing file is a first start, or one the user removed to start afresh: the defaults.
    const auto good = present ? FileIO::read(goodFile_) : std::nullopt;
    const auto kept = good && !good->empty() ? JSON::parse(*good) : std::nullopt;
    if (kept && kept->isObject()) {
        // A damaged file: the user's last good settings.
        take(*kept);
        loadNote_ = "restored";
        Log::write("[设置] 用上次好好存下的设置（settings.json.good）");
    } else if (present) {
        // Damaged, and nothing good to go back to: nobody gets in until the user says so again.
        for (const auto& key : letInKeys()) values_.set(key, false);
        loadNote_ = "reset";
        Log::write("[设置] 没有上次好好存下的设置，先用默认设置，远程控制、密码访问、终端、电源、端口映射和局域网连接都先关着，等你自己打开");
    }
    values_.set("schema", kSchema);
    // Written at once: a second start must not find the file missing and open everything again.
    // (A damaged file that could not be moved aside stays for the next start to find.)
    if (!loadNote_.empty() && fs::symlink_status(file_, ec).type() == fs::file_type::not_found) save(changed());
}

bool Settings::bool_(std::string_view key, bool fallback) {
    std::lock_guard<std::mutex> guard(lock_);
    return JSON::bool_(values_, key, fallback);
}

int64_t Settings::int_(std::string_view key, int64_t fallback) {
    std::lock_guard<std::mutex> guard(lock_);
    return JSON::int_(values_, key, fallback);
}

std::string Settings::string(std::string_view key, const std::string& fallback) {
    std::lock_guard<std::mutex> guard(lock_);
    return JSON::string(values_, key, fallback);
}

void Settings::set(std::string_view key, JSON::Value value) {
    Pending pending;
    {
        std::lock_guard<std::mutex> guard(lock_);
        values_.set(key, std::move(value));
        pending = changed();
    }
    save(pending);
}

Settings::Pending Settings::changed() { return {++changes_, values_}; }

void Settings::save(const Pending& pending) {
    const Bytes bytes = JSON::encode(pending.values);
    std::lock_guard<std::mutex> guard(writeLock_);
    // A later change got here first: its file already holds this one too.
    if (pending.change <= written_) return;
    // The file holds the install identifier, half of the credential key: owner-only, like the
    // credential itself. It is replaced in one step, so a crash never leaves it missing or partial.
    const fs::path temp = file_.string() + ".tmp";
    if (!FileIO::writeFresh(temp, bytes, FileIO::kPrivateFile)) return;  // the next change tries again
    if (!FileIO::renameOver(temp, file_)) {
        std::error_code ec;
        fs::remove(temp, ec);
        if (!FileIO::writeInPlace(file_, bytes, FileIO::kPrivateFile)) return;
    }
    // What was just written whole from memory is good: the copy to start from should the file
    // ever be damaged.
    keepGood(bytes);
    written_ = pending.change;
}

JSON::Value Settings::snapshot() {
    std::lock_guard<std::mutex> guard(lock_);
    JSON::Value copy = values_;
    for (auto key : kHiddenKeys) copy.erase(key);
    return copy;
}

JSON::Value Settings::applyUpdate(const JSON::Value& update) {
    Pending pending;
    {
        std::lock_guard<std::mutex> guard(lock_);
        JSON::Value work = values_;

        auto oneOf = [&](std::string_view key, std::initializer_list<std::string_view> allowed) {
            if (!JSON::has(update, key)) return;
            const std::string v = JSON::string(update, key, "");
            if (std::find(allowed.begin(), allowed.end(), v) != allowed.end()) work.set(key, v);
        };
        auto clamped = [&](std::string_view key, int64_t fallback, int64_t low, int64_t high) {
            if (!JSON::has(update, key)) return;
            work.set(key, std::clamp(JSON::int_(update, key, fallback), low, high));
        };

        if (JSON::has(update, "deviceName")) {
            work.set("deviceName", firstCharacters(trimmed(JSON::string(update, "deviceName", "")), 40));
        }
        for (auto key : kBooleanKeys) {
            if (JSON::has(update, key)) work.set(key, JSON::bool_(update, key, true));
        }
        if (JSON::has(update, "allowTunnel")) work.set("allowTunnel", JSON::bool_(update, "allowTunnel", true));
        if (JSON::has(update, "receiveDir")) work.set("receiveDir", trimmed(JSON::string(update, "receiveDir", "")));
        oneOf("encoder", {"auto", "gpu", "cpu"});
        clamped("vellFps", 8, 1, 60);
        clamped("focusFps", 30, 5, 500);
        oneOf("accessTtl", {"once", "1h", "1d", "forever"});
        oneOf("quality", {"auto", "smooth", "sharp"});
        if (JSON::has(update, "theme")) work.set("theme", JSON::string(update, "theme", "tide"));
        clamped("vellColumns", 0, 0, 12);
        clamped("wheelSpeed", 100, 20, 300);
        oneOf("hotkeyMods", {"ctrl+alt", "ctrl+shift", "alt+shift", "ctrl+alt+shift"});
        if (auto hotkeys = JSON::dict(update, "hotkeys")) {
            JSON::Value rebuilt = JSON::Value::object();
            for (auto action : kHotkeyActions) {
                const int64_t code = JSON::int_(*hotkeys, action, 0);
                if (isHotkeyCode(code)) rebuilt.set(action, code);
            }
            work.set("hotkeys", std::move(rebuilt));
        }

        values_ = std::move(work);
        pending = changed();
    }
    save(pending);
    return snapshot();
}

std::string Settings::newInstallId(Pending& pending) {
    std::string id = Hex::encode(Random::bytes(16));
    values_.set("installId", id);
    pending = changed();
    return id;
}

std::string Settings::installId() {
    Pending pending;
    std::string id;
    {
        std::lock_guard<std::mutex> guard(lock_);
        id = JSON::string(values_, "installId", "");
        if (isValidInstallId(id)) return id;
        id = newInstallId(pending);
    }
    save(pending);
    return id;
}

std::string Settings::renewInstallId() {
    Pending pending;
    std::string id;
    {
        std::lock_guard<std::mutex> guard(lock_);
        id = newInstallId(pending);
    }
    save(pending);
    return id;
}

}  // namespace qxvell
