#pragma once
// The host's remote-access password for guests: the identification code and password that the
// account service issues (kept in "access.json", owner-only), their upkeep, and the check of the
// guest seals that reach this host with a guest's connect request.
//
// The "access" upkeep loop is a thread this object owns: `stop` (called by the host, and by the
// destructor) ends and joins it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Thread.h"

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
    ~Access();
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

    // Sets `running` and starts the "access" thread once; false (and not running) when the
    // system would not create the thread.
    bool start();
    // Clears `running`, wakes the loop and joins it.
    void stop();
    // Body of the "access" thread: an upkeep every 5 s while running.
    void runUpkeep();
    void upkeep();

    JSON::Value status();
    bool enabled();
    JSON::Value refresh(const std::string& lifetime);
    void turnOff();
    void clear();
    JSON::Value setCustom(const std::string& password);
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
    std::map<std::string, int64_t> revoked;

private:
    void loadLocked();
    void saveLocked();
    JSON::Value renew(const std::string& lifetime);
    bool pause(int64_t ms);

    VellHost& host_;
    // One renewal in flight at a time; a second caller waits for it and answers what it got.
    std::mutex renewLock_;
    std::condition_variable renewDone_;
    bool renewing_ = false;
    uint64_t renewRound_ = 0;
    JSON::Value renewAnswer_;

    std::mutex threadLock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    NamedThread loop_;
};

}  // namespace qxvell
