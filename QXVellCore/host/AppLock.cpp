#include "QXVellCore/host/AppLock.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/tools/ClipSync.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/viewer/Viewer.h"
#include "QXVellCore/foundation/Base64.h"
#if __has_include("QXVellCore/link/Link.h")
#include "QXVellCore/link/Link.h"
#endif

namespace qxvell {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kDigestBytes = 32;
constexpr int64_t kMaxFails = 100;
constexpr int64_t kFreeTries = 5;
constexpr int64_t kFirstWaitMs = 30000;
constexpr int64_t kLongestWaitMs = 900000;
constexpr size_t kLongestCheckedPassword = 256;
const char* const kStorageMessage = "保存应用锁失败，请检查数据目录权限";

// Unicode scalar values of valid UTF-8 (JSON texts are valid UTF-8).
std::vector<uint32_t> scalars(const std::string& text) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < text.size();) {
        const auto c = uint8_t(text[i]);
        const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t v = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (int k = 1; k < len && i + k < text.size(); ++k) v = v << 6 | (uint8_t(text[i + k]) & 0x3F);
        out.push_back(v);
        i += len;
    }
    return out;
}

bool isSpaceOrLineEnd(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool weakPassword(const std::string& password) {
    const auto chars = scalars(password);
    if (chars.size() < 4 || chars.size() > 32 || password.size() > 128) return true;
    return std::all_of(chars.begin(), chars.end(), isSpaceOrLineEnd);
}

void closeSessionLink(ViewSession& session) {
#if __has_include("QXVellCore/link/Link.h")
    if (session.link) session.link->close();
#else
    (void)session;
#endif
}

}  // namespace

AppLock::AppLock(VellHost& host, WallClock wallClock, uint32_t iterations)
    : host_(host),
      wallClock_(std::move(wallClock)),
      iterations_(iterations),
      file_(host.platform()->dataDirectory() / "app-lock.json") {
    host_.journal().add("AppLock.init");
    load();
}

int64_t AppLock::now() const {
    if (wallClock_) return wallClock_();
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void AppLock::load() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const auto bytes = FileIO::read(file_);
    if (!bytes || bytes->empty()) return;
    const auto doc = JSON::parse(*bytes);
    if (!doc || !doc->isObject()) return;
    const auto salt = Base64::decode(JSON::string(*doc, "salt", ""));
    const auto digest = Base64::decode(JSON::string(*doc, "hash", ""));
    if (!salt || !digest || salt->size() != kSaltBytes || digest->size() != kDigestBytes) return;
    salt_ = *salt;
    digest_ = *digest;
    fails_ = std::clamp<int64_t>(JSON::int_(*doc, "fails", 0), 0, kMaxFails);
    const double until = JSON::double_(*doc, "until", 0);
    until_ = std::isfinite(until) && until > 0 ? int64_t(std::min(until, double(now() + kLongestWaitMs))) : 0;
    // A stored password always starts the program locked.
    isLocked_ = true;
}

bool AppLock::enabled() {
    return isDesktopPlatform(host_.platform()->platformTags(), host_.platform()->platformName()) && !host_.config().loginWindow;
}

bool AppLock::hasPassword() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return enabled() && !digest_.empty();
}

bool AppLock::isLocked() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return enabled() && isLocked_ && !digest_.empty();
}

JSON::Value AppLock::state() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return JSON::Value::object({{"on", !digest_.empty()},
                                {"locked", isLocked()},
                                {"fails", fails_},
                                {"left", std::max<int64_t>(kFreeTries - fails_, 0)},
                                {"wait", std::max<int64_t>(until_ - now(), 0)}});
}

JSON::Value AppLock::reply(const std::string& error, const std::string& message) {
    return JSON::Value::object(
        {{"success", error.empty()}, {"error", error}, {"message", message}, {"appLock", state()}});
}

JSON::Value AppLock::waitReply() {
    const int64_t seconds = (until_ - now() + 999) / 1000;
    return reply("wait", "错误次数太多，" + std::to_string(seconds) + " 秒后再试");
}

bool AppLock::verify(const std::string& password) {
    if (password.size() > kLongestCheckedPassword || digest_.size() != kDigestBytes) return false;
    const auto derived = Hash::pbkdf2Sha256(password, salt_, iterations_, kDigestBytes);
    if (!derived || derived->size() != kDigestBytes) return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < kDigestBytes; ++i) diff |= uint8_t((*derived)[i] ^ digest_[i]);
    return diff == 0;
}

JSON::Value AppLock::countFailure() {
    const int64_t count = fails_ + 1;
    fails_ = std::min(count, kMaxFails);
    if (count >= kFreeTries) {
        const int64_t n = fails_ - kFreeTries;
        const int64_t wait = n >= 5 ? kLongestWaitMs : std::min(kFirstWaitMs << n, kLongestWaitMs);
        until_ = now() + wait;
    }
    save();
    host_.emit("app-lock", state());
    if (fails_ < kFreeTries) return reply("bad_password", "密码不对，还能试 " + std::to_string(kFreeTries - fails_) + " 次");
    return waitReply();
}

bool AppLock::save() {
    const JSON::Value doc = JSON::Value::object(
        {{"fails", fails_}, {"hash", Base64::encode(digest_)}, {"salt", Base64::encode(salt_)}, {"until", until_}});
    // Created owner-only from the start: the digest never sits in a file others may read.
    errno = 0;
    if (FileIO::replace(file_, JSON::encode(doc), FileIO::kPrivateFile)) return true;
    const int code = errno;
    Log::write(std::string("[应用锁] 保存失败：") + (code != 0 ? std::strerror(code) : "写入失败"));
    return false;
}

AppLock::Snapshot AppLock::snapshot() const { return Snapshot{salt_, digest_, fails_, until_, isLocked_}; }

bool AppLock::saveOrRestore(const Snapshot& before) {
    if (save()) return true;
    salt_ = before.salt;
    digest_ = before.digest;
    fails_ = before.fails;
    until_ = before.until;
    isLocked_ = before.isLocked;
    return false;
}

void AppLock::publish() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    host_.emit("app-lock", state());
    host_.platform()->setWindowsHiddenForLock(isLocked());
}

JSON::Value AppLock::handle(const JSON::Value& body, const std::string& method) {
    std::unique_lock<std::recursive_mutex> guard(mutex_);
    if (!enabled()) return JSON::Value::object({{"success", false}, {"error", "unsupported"}});
    if (method == "GET") return reply("", "");
    if (method != "POST") return reply("bad_request", "请求不正确");

    const std::string action = JSON::string(body, "action", "");
    if (action != "unlock" && action != "set" && action != "off" && action != "forgot") {
        return reply("bad_request", "请求不正确");
    }
    const Snapshot before = snapshot();

    if (action == "forgot") {
        guard.unlock();
        auto& viewer = *host_.viewer();
        {
            std::lock_guard<std::recursive_mutex> viewerGuard(viewer.lock);
            for (auto& session : viewer.sessions) {
                if (!session || !session->wanted) continue;
                session->wanted = false;
                session->controlled = false;
                host_.clip()->dropDeferredForSession(*session);
                closeSessionLink(*session);
            }
        }
        viewer.publishSessions();
        host_.lan()->clearKnown();
        host_.account()->logout();
        guard.lock();
        salt_.clear();
        digest_.clear();
    } else {
        if (!digest_.empty()) {
            if (now() < until_) return waitReply();
            const std::string password = JSON::string(body, action == "unlock" ? "password" : "current", "");
            if (!verify(password)) return countFailure();
        }
        if (action == "set") {
            const std::string password = JSON::string(body, "password", "");
            if (weakPassword(password)) return reply("weak", "密码需要 4–32 位");
            Bytes salt = Random::bytes(kSaltBytes);
            const auto digest = Hash::pbkdf2Sha256(password, salt, iterations_, kDigestBytes);
            if (!digest) return reply("storage", kStorageMessage);
            salt_ = std::move(salt);
            digest_ = *digest;
        } else if (action == "off") {
            salt_.clear();
            digest_.clear();
        }
    }
    fails_ = 0;
    until_ = 0;
    isLocked_ = false;
    if (!saveOrRestore(before)) return reply("storage", kStorageMessage);
    publish();
    return reply("", "");
}

std::optional<JSON::Value> AppLock::confirmPassword(const std::string& password) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!enabled() || digest_.empty()) return std::nullopt;
    if (now() < until_) return waitReply();
    if (!verify(password)) return countFailure();
    if (fails_ != 0 || until_ != 0) {
        fails_ = 0;
        until_ = 0;
        save();
        host_.emit("app-lock", state());
    }
    return std::nullopt;
}

void AppLock::lockNow() {
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        if (!enabled() || digest_.empty()) return;
        isLocked_ = true;
    }
    host_.stopControllingPeers();
    host_.releaseControl(3);
    publish();
}

bool AppLock::allows(const std::string& path, const std::string& method, const JSON::Value& body) {
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        if (!isLocked()) return true;
    }
    if (path == "/api/app/state" || path == "/api/applock" || path == "/api/vell/mask") return true;
    if (path == "/api/app/window") {
        // Reading the window state changes nothing. Of the commands only what the lock page
        // itself needs; a locked page cannot drive the windows.
        if (method == "GET") return true;
        const std::string action = JSON::string(body, "action", "");
        return action == "quit" || action == "cancelQuit" || action == "show";
    }
    if (method == "POST" && path == "/api/vell/open") {
        const auto config = JSON::dict(body, "config");
        if (!config || JSON::bool_(*config, "on", true)) return false;
        const std::string id = JSON::toString(JSON::value(body, "id").value_or(JSON::Value()), "");
        auto& viewer = *host_.viewer();
        std::lock_guard<std::recursive_mutex> viewerGuard(viewer.lock);
        for (const auto& session : viewer.sessions) {
            if (!session || !session->wanted || session->mode != "view" || session->aux >= 0) continue;
            const JSON::Value info = viewer.sessionInfo(*session);
            const std::string peer = JSON::toString(JSON::value(info, "peer").value_or(JSON::Value()), "");
            if (peer == id) return true;
        }
    }
    return false;
}

}  // namespace qxvell
