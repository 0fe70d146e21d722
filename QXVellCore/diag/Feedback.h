#pragma once
// What the feedback page needs of the host: the chat token for the maker's chat service, one
// screenshot or screen recording at a time, a local cache of the chat per signed-in user, and the
// diagnostic bundles it attaches.
//
// Captures go through the desktop platform's seam (HostPlatform::startFeedbackCapture, its
// stopFeedbackCapture and, when no capture tool can start, captureScreenshot): the platform calls
// the update it is given with "recording" once a recording runs and then exactly once with the
// final "ok" (PNG or WebM bytes and the duration), "cancel" or "error"; the update may come on
// any thread, also before startFeedbackCapture returns, and reports of an older capture are
// dropped here. The result is handed to the page once.
//
// The chat token is a secret: memory only, never logged, masked in bundles.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;

class Feedback : public std::enable_shared_from_this<Feedback> {
public:
    static constexpr double kTokenTimeoutSeconds = 20;
    static constexpr int64_t kDefaultTokenSeconds = 86400;
    // A longer lifetime is taken as this (ten years), so that its milliseconds cannot overflow.
    static constexpr int64_t kMaxTokenSeconds = int64_t(10) * 365 * 86400;
    static constexpr int64_t kTokenMarginMaxMs = 600000;
    // A capture that began this long ago counts as abandoned.
    static constexpr int64_t kCaptureAbandonMs = 180000;
    // A final "ok" with no more bytes than this carries no picture.
    static constexpr size_t kMinCaptureBytes = 8;
    static constexpr size_t kMaxCachedMessages = 2000;
    static constexpr int64_t kListMax = 200;
    static constexpr int64_t kListDefault = 50;

    explicit Feedback(VellHost& host);
    Feedback(const Feedback&) = delete;
    Feedback& operator=(const Feedback&) = delete;

    // A complete reply record {status, contentType, body}.
    JSON::Value handleDiagRoute(const std::string& path, const JSON::Value& body, const std::string& windowId);
    // The reply dictionary, which the router answers with status 200.
    JSON::Value handleRoute(const std::string& method, const std::string& path, const JSON::Value& query,
                            const JSON::Value& body);

    // ---- Chat token ----
    JSON::Value chatToken(bool refresh);
    // The cached token as the page gets it; `lock` held.
    JSON::Value tokenReply();
    // What a successful answer of the chat service grants.
    struct Grant {
        std::string token;
        std::string base;
        int64_t ttlSeconds = 0;
    };
    // The service's answer body read; none when it grants no token.
    static std::optional<Grant> readGrant(ByteView body, const std::string& apiBase, bool dev);
    // The chat service's base as offered, when the token may travel to it: https, plain http to a
    // loopback address, or anything http in a developer configuration; else the API base.
    static std::string chatBase(const std::string& offered, const std::string& apiBase, bool dev);

    // ---- Captures ----
    JSON::Value captureBegin(const std::string& mode);
    void onCaptureProgress(const std::string& id, const std::string& mode, std::string status,
                           std::optional<Bytes> data, int64_t ms, std::string text);
    JSON::Value captureRead(const std::string& id);

    // ---- Message cache ----
    std::filesystem::path cacheFile(int64_t uid);
    // The messages of a cache file by id; none when the bytes are not a JSON array.
    static std::optional<std::map<int64_t, JSON::Value>> parseCache(ByteView bytes);
    // `lock` held for these four.
    void loadCache(int64_t uid);
    void saveCache();
    void cacheSummary(JSON::Value& reply);
    JSON::Value cacheList(int64_t before, int64_t limit);
    JSON::Value cacheStore(const JSON::Value& messages);
    JSON::Value cacheDelete(int64_t id);
    JSON::Value cacheClear();

    // The monotonic clock of the token and capture timers; tests set their own.
    void setClock(std::function<int64_t()> now);

    // Guards every field below.
    std::mutex lock;
    std::string token;
    std::string base;
    int64_t ttlMs = 0;
    int64_t until = 0;
    std::string owner;
    std::string captureId;
    std::string captureMode;
    bool capturing = false;
    int64_t captureSince = 0;
    std::optional<Bytes> captured;
    std::string capturedId;
    int64_t capturedMs = 0;
    int64_t cacheUid = 0;
    std::map<int64_t, JSON::Value> cache;

private:
    int64_t now() const;
    int64_t signedInUser();

    VellHost& host_;
    mutable std::mutex clockLock_;
    std::function<int64_t()> clock_;
};

}  // namespace qxvell
