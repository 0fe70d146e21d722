#include "QXVellServices/AccountStore.h"

#include <algorithm>

#include "QXVellCore/foundation/FileIO.h"

namespace qxvell::services {

namespace {

bool isDeviceId(const std::string& id) {
    if (id.size() != 32) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

AccountStore::AccountStore(std::filesystem::path path) : path_(std::move(path)) {}

bool AccountStore::load() {
    if (path_.empty()) return true;
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return true;
    const auto bytes = FileIO::read(path_);
    if (!bytes) return false;
    const auto document = JSON::parseObject(*bytes);
    if (!document) return false;
    fromJson(*document);
    return true;
}

bool AccountStore::save() const {
    if (path_.empty()) return true;
    // Owner-only from the first byte: the file holds the accounts' secrets.
    return FileIO::replace(path_, JSON::encode(toJson()), FileIO::kPrivateFile);
}

JSON::Value AccountStore::toJson() const {
    JSON::Value userList = JSON::Value::array();
    for (const auto& [id, user] : users) {
        userList.push(JSON::Value::object(
            {{"id", id}, {"nickname", user.nickname}, {"email", user.email}, {"secret", user.secretHex}, {"plan_kbps", user.planKbps}}));
    }
    JSON::Value deviceList = JSON::Value::array();
    for (const auto& [id, device] : devices) {
        const StoredAccess& a = device.access;
        deviceList.push(JSON::Value::object({{"id", id},
                                             {"user", device.userId},
                                             {"name", device.name},
                                             {"os", device.os},
                                             {"version", device.version},
                                             {"last_seen", device.lastSeen},
                                             {"wake", device.wake},
                                             {"token_sha256", device.tokenHashHex},
                                             {"access", JSON::Value::object({{"code", a.code},
                                                                             {"ttl", a.ttl},
                                                                             {"expires_at", a.expiresAt},
                                                                             {"on", a.on},
                                                                             {"custom", a.custom},
                                                                             {"salt", a.saltHex},
                                                                             {"digest", a.digestHex}})}}));
    }
    return JSON::Value::object({{"version", 1}, {"next_user", nextUserId}, {"users", userList}, {"devices", deviceList}});
}

void AccountStore::fromJson(const JSON::Value& document) {
    users.clear();
    devices.clear();
    nextUserId = std::max<int64_t>(1, JSON::int_(document, "next_user", 1));
    for (const auto& entry : JSON::array(document, "users").elements()) {
        StoredUser user;
        user.id = JSON::int_(entry, "id", 0);
        if (user.id <= 0) continue;
        user.nickname = JSON::string(entry, "nickname", "");
        user.email = JSON::string(entry, "email", "");
        user.secretHex = JSON::string(entry, "secret", "");
        if (user.secretHex.size() != 64) continue;
        user.planKbps = std::clamp<int64_t>(JSON::int_(entry, "plan_kbps", 0), 0, 100000000);
        nextUserId = std::max(nextUserId, user.id + 1);
        users[user.id] = user;
    }
    for (const auto& entry : JSON::array(document, "devices").elements()) {
        StoredDevice device;
        device.id = JSON::string(entry, "id", "");
        device.userId = JSON::int_(entry, "user", 0);
        if (!isDeviceId(device.id) || !users.contains(device.userId)) continue;
        device.name = JSON::string(entry, "name", "");
        device.os = JSON::string(entry, "os", "");
        device.version = JSON::string(entry, "version", "");
        device.lastSeen = JSON::int_(entry, "last_seen", 0);
        device.seenMarked = device.lastSeen;
        device.wake = JSON::dict(entry, "wake").value_or(JSON::Value::object());
        device.tokenHashHex = JSON::string(entry, "token_sha256", "");
        const JSON::Value access = JSON::dict(entry, "access").value_or(JSON::Value::object());
        device.access.code = JSON::string(access, "code", "");
        device.access.ttl = JSON::string(access, "ttl", "");
        device.access.expiresAt = JSON::int_(access, "expires_at", 0);
        device.access.on = JSON::bool_(access, "on", false);
        device.access.custom = JSON::bool_(access, "custom", false);
        device.access.saltHex = JSON::string(access, "salt", "");
        device.access.digestHex = JSON::string(access, "digest", "");
        devices[device.id] = device;
    }
}

}  // namespace qxvell::services
