#pragma once
// The UI password lock of this installation, kept in "app-lock.json" in the data folder. While it is
// engaged the UI windows are hidden, the local web API answers only what the lock page needs, and
// local input no longer reaches the controlled peers.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;

class AppLock {
public:
    static constexpr uint32_t kIterations = 200000;
    // Unix time in milliseconds.
    using WallClock = std::function<int64_t()>;

    // Loads the file. Tests pass their own wall clock and a lower iteration count.
    explicit AppLock(VellHost& host, WallClock wallClock = {}, uint32_t iterations = kIterations);
    AppLock(const AppLock&) = delete;
    AppLock& operator=(const AppLock&) = delete;

    // The lock is available: a desktop platform and not the login-window agent.
    bool enabled();
    bool hasPassword();
    // Available, engaged and a password is set.
    bool isLocked();
    // {on, locked, fails, left, wait}.
    JSON::Value state();
    void lockNow();
    // The "/api/applock" route.
    JSON::Value handle(const JSON::Value& body, const std::string& method);
    // The request gate in front of every route.
    bool allows(const std::string& path, const std::string& method, const JSON::Value& body);
    // None: the confirmed quit may go ahead; otherwise the refusal document.
    std::optional<JSON::Value> confirmPassword(const std::string& password);

    const std::filesystem::path& file() const { return file_; }
    // Held by the app state while it blanks the access password.
    std::recursive_mutex& mutex() { return mutex_; }

private:
    struct Snapshot {
        Bytes salt;
        Bytes digest;
        int64_t fails = 0;
        int64_t until = 0;
        bool isLocked = false;
    };

    void load();
    bool verify(const std::string& password);
    bool save();
    void publish();
    bool saveOrRestore(const Snapshot& snapshot);
    Snapshot snapshot() const;
    JSON::Value reply(const std::string& error, const std::string& message);
    JSON::Value waitReply();
    JSON::Value countFailure();
    int64_t now() const;

    // Held without owning it.
    VellHost& host_;
    const WallClock wallClock_;
    const uint32_t iterations_;
    std::recursive_mutex mutex_;
    const std::filesystem::path file_;
    Bytes salt_;
    Bytes digest_;
    int64_t fails_ = 0;
    int64_t until_ = 0;
    bool isLocked_ = false;
};

}  // namespace qxvell
