#pragma once
// The account service's lasting state: users, their devices and each host device's access
// password. Kept in one JSON file, replaced whole and atomically on every change, owner-only.
// Secrets are kept only as digests: a device token as its SHA-256 (which is all the guest-seal
// key needs), an access password as a salted PBKDF2 digest.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell::services {

struct StoredUser {
    int64_t id = 0;
    std::string nickname;
    std::string email;
    std::string secretHex;  // 32 random bytes: the account's pair-key secret
    int64_t planKbps = 0;   // the relay rate of the account's plan; 0: the service's default
};

struct StoredAccess {
    std::string code;  // 9 digits, stable for the device
    std::string ttl;
    int64_t expiresAt = 0;  // Unix seconds, 0 for none
    bool on = false;
    bool custom = false;
    std::string saltHex;
    std::string digestHex;  // PBKDF2-SHA256 of the password
};

struct StoredDevice {
    std::string id;  // 32 lower-case hex digits
    int64_t userId = 0;
    std::string name;
    std::string os;
    std::string version;
    int64_t lastSeen = 0;  // Unix seconds of the last report-in
    int64_t seenMarked = 0;  // the last-seen time that last asked for a write (not in the file)
    JSON::Value wake = JSON::Value::object();
    std::string tokenHashHex;  // SHA-256 of the device token; empty when signed out
    StoredAccess access;
};

class AccountStore {
public:
    // An empty path keeps everything in memory only.
    explicit AccountStore(std::filesystem::path path);

    // Reads the file; a missing file is an empty store. False when it exists but cannot be used.
    bool load();
    // Writes the whole store; false on a write error.
    bool save() const;

    JSON::Value toJson() const;
    // Takes whatever is usable from a document; entries of the wrong shape are skipped.
    void fromJson(const JSON::Value& document);

    std::map<int64_t, StoredUser> users;
    std::map<std::string, StoredDevice> devices;
    int64_t nextUserId = 1;

private:
    std::filesystem::path path_;
};

}  // namespace qxvell::services
