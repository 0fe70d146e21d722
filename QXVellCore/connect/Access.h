#pragma once
// The host's remote-access password for guests: the identification code and password that the
// account service issues (kept in "access.json", owner-only), their upkeep, and the check of the
// guest seals that reach this host with a guest's connect request.
//
// The "access" upkeep loop runs as a worker of the host, which ends and joins it before it goes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;

class Access {
public:
    static constexpr int64_t kUpkeepEveryMs = 5000;
    static constexpr int64_t kFailHoldMs = 59'999;
    // How long a second renewal waits for the one in flight (which is bounded by the web request).
    static constexpr int64_t kRenewWaitMs = 60'000;
    static constexpr const char* kFileName = "access.json";

    explicit Access(VellHost& host);
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

    // Body of the "access" worker: an upkeep every 5 s until `running` clears or the token fires.
    void runUpkeep(const std::stop_token& stop);
    void upkeep();

    JSON::Value status();
    bool enabled();
    JSON::Value refresh(const std::string& lifetime);
    void turnOff();
    void clear();
    JSON::Value setCustom(const std::string& password);
    // The service retired the password for `why` ("guessed": wrong guesses from many accounts):
    // the next upkeep takes a new one, and the status carries "retired" with the text the page
    // shows until a password is set by hand or access is switched off.
    void retired(const std::string& why);
    static std::string retiredText(const std::string& why);
    void save();
    // The payload of a guest seal issued to `deviceId` that is still valid; none otherwise.
    std::optional<JSON::Value> openGuestSeal(const std::string& seal, const std::string& deviceId);
    // The same check under a given key and clock, for callers that hold both.
    static std::optional<JSON::Value> openSealWith(const std::string& seal, ByteView key, const std::string& deviceId,
                                                   int64_t nowSeconds);
    bool isRevoked(const std::string& grantId);

    // The pure parts of the above, on copies of the state.
    enum class Step { nothing, renew, turnOff };
    // What one upkeep does with this block: a failure less than a minute old holds everything;
    // then switch off when not enabled, else renew a block that is off, used, of another ttl or expired.
    static Step upkeepStep(const JSON::Value& block, bool rotate, int64_t failAt, int64_t nowMs, bool enabled,
                           const std::string& wanted, int64_t nowSeconds);
    // The block in "access.json"; none unless it holds a JSON object.
    static std::optional<JSON::Value> readBlock(ByteView bytes);
    static JSON::Value statusOf(const JSON::Value& state, bool enabled, bool signedIn, const std::string& error,
                                const std::string& ttlSetting);

    std::atomic<bool> running{false};
    // Guards every field below.
    std::mutex lock;
    JSON::Value state = JSON::Value::object();
    bool loaded = false;
    bool rotate = false;
    int64_t failAt = 0;
    std::string errorText;
    std::string retiredNote;  // what the page shows about a password the service retired
    std::map<std::string, int64_t> revoked;

private:
    void loadLocked();
    void saveLocked();
    JSON::Value renew(const std::string& lifetime);

    VellHost& host_;
    // One renewal in flight at a time; a second caller waits for it and answers what it got.
    std::mutex renewLock_;
    std::condition_variable renewDone_;
    bool renewing_ = false;
    uint64_t renewRound_ = 0;
    JSON::Value renewAnswer_;
};

}  // namespace qxvell
