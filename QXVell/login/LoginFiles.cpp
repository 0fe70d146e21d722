#include "QXVell/login/LoginFiles.h"

#include <limits>

#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell::LoginFiles {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

size_t codePoints(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

std::string reason(Check check) {
    switch (check) {
    case Check::Ok:
        return "";
    case Check::Missing:
        return "不存在";
    case Check::NotRegular:
        return "不是普通文件";
    case Check::WrongOwner:
        return "主人不对";
    case Check::WrongMode:
        return "权限太宽";
    case Check::TooLarge:
        return "太大";
    case Check::Unreadable:
        return "读不了";
    }
    return "读不了";
}

Read readChecked(const std::filesystem::path& path, uid_t owner, unsigned forbidden, size_t maxBytes) {
    Read out;
    // The checks look at the opened file before a byte of it is read: root never reads what a
    // user could have pointed at another user's file.
    const auto check = [&out, owner, forbidden](const FileIO::FileFacts& file) {
        if (file.owner != owner) {
            out.check = Check::WrongOwner;
            return false;
        }
        if ((file.mode & forbidden) != 0) {
            out.check = Check::WrongMode;
            return false;
        }
        return true;
    };
    switch (FileIO::readRegular(path, maxBytes, out.content, FileIO::Links::refuse, check)) {
    case FileIO::ReadStatus::ok:
        out.check = Check::Ok;
        break;
    case FileIO::ReadStatus::missing:
    case FileIO::ReadStatus::noAccess:
        out.check = Check::Missing;
        break;
    case FileIO::ReadStatus::notRegular:
        out.check = Check::NotRegular;
        break;
    case FileIO::ReadStatus::refused:
        break;  // the check said why
    case FileIO::ReadStatus::tooLarge:
        out.check = Check::TooLarge;
        break;
    case FileIO::ReadStatus::readFailed:
        out.check = Check::Unreadable;
        break;
    }
    return out;
}

std::optional<Credential> parseCredential(std::string_view text) {
    const auto object = JSON::parseObjectText(text);
    if (!object) return std::nullopt;
    Credential c;
    c.token = JSON::string(*object, "token", "");
    c.installId = JSON::string(*object, "installId", "");
    if (c.token.empty() || codePoints(c.installId) != 32) return std::nullopt;
    c.deviceName = JSON::string(*object, "deviceName", "");
    c.allowControl = JSON::bool_(*object, "allowControl", true);
    c.version = JSON::string(*object, "version", "1.0.0");
    return c;
}

std::string credentialText(bool allowControl, const std::string& deviceName, const std::string& installId,
                           const std::string& token, const std::string& version) {
    return JSON::text(JSON::Value::object({{"allowControl", allowControl},
                                           {"deviceName", deviceName},
                                           {"installId", installId},
                                           {"token", token},
                                           {"version", version}}));
}

std::optional<int64_t> parseHeartbeat(std::string_view text) {
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated negatively, so that the smallest 64-bit value fits too.
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return -value;
}

bool heartbeatFresh(int64_t value, int64_t nowSeconds) {
    const __int128 age = static_cast<__int128>(nowSeconds) - value;
    return age < kHeartbeatFreshSeconds && age >= -kHeartbeatFutureSeconds;
}

std::optional<uid_t> parseUid(std::string_view text) {
    text = trimmed(text);
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
    }
    if (value >= std::numeric_limits<uid_t>::max()) return std::nullopt;  // (uid_t)-1 is no user
    return static_cast<uid_t>(value);
}

}  // namespace qxvell::LoginFiles
