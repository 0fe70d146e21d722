#include "QXVellCore/connect/Access.h"

#include <chrono>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/ServiceLabels.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {
constexpr const char* kNotSignedIn = "还没登录";
constexpr const char* kRenewFailed = "换密码没成功，过一会儿再试";
}  // namespace

Access::Access(VellHost& host) : host_(host) { host_.journal().add("Access.init"); }

void Access::runUpkeep(const std::stop_token& stop) {
    while (running.load() && WorkerSet::pause(stop, kUpkeepEveryMs) && running.load()) upkeep();
}

void Access::loadLocked() {
    if (loaded) return;
    loaded = true;
    const auto bytes = FileIO::read(host_.settings()->directory() / kFileName);
    if (!bytes) return;
    if (auto object = readBlock(*bytes)) state = std::move(*object);
}

std::optional<JSON::Value> Access::readBlock(ByteView bytes) { return JSON::parseObject(bytes); }

JSON::Value Access::statusOf(const JSON::Value& state, bool enabled, bool signedIn, const std::string& error,
                             const std::string& ttlSetting) {
    JSON::Value doc = state.isObject() ? state : JSON::Value::object();
    doc.set("enabled", enabled);
    doc.set("custom", JSON::bool_(state, "custom", false));
    doc.set("loggedIn", signedIn);
    doc.set("error", error);
    doc.set("ttlSetting", ttlSetting);
    return doc;
}

std::string Access::retiredText(const std::string& why) {
    if (why == "guessed") return "有人从很多账号反复猜这个密码，服务器把它作废了，已经换成新密码";
    return "服务器把这个密码作废了，已经换成新密码";
}

void Access::retired(const std::string& why) {
    host_.journal().add("Access.retired");
    {
        std::lock_guard<std::mutex> guard(lock);
        loadLocked();
        // Said once per retirement: later report-ins repeat it until the new password is taken.
        if (rotate && retiredNote == retiredText(why)) return;
        rotate = true;
        failAt = 0;
        retiredNote = retiredText(why);
    }
    Log::write(why == "guessed" ? "[访问] 访问密码被很多账号猜过，服务器作废了它，换新的" : "[访问] 服务器作废了访问密码，换新的");
    host_.emit("access", status());
}

Access::Step Access::upkeepStep(const JSON::Value& block, bool rotate, int64_t failAt, int64_t nowMs, bool enabled,
                                const std::string& wanted, int64_t nowSeconds) {
    if (failAt > 0 && nowMs - failAt <= kFailHoldMs) return Step::nothing;
    if (!enabled) return JSON::bool_(block, "on", false) ? Step::turnOff : Step::nothing;
    const bool live = !JSON::string(block, "password", "").empty() && JSON::bool_(block, "on", false) && !rotate;
    if (!live) return Step::renew;
    if (JSON::string(block, "ttl", "") != wanted) return Step::renew;
    const int64_t exp = JSON::int_(block, "expires_at", 0);
    return exp >= 1 && nowSeconds >= exp ? Step::renew : Step::nothing;
}

void Access::saveLocked() {
    // Owner-only from the first byte: the file holds the access password.
    FileIO::replace(host_.settings()->directory() / kFileName, JSON::encode(state), FileIO::kPrivateFile);
}

void Access::save() {
    std::lock_guard<std::mutex> guard(lock);
    saveLocked();
}

bool Access::enabled() {
    if (!host_.agentPlatform()->supportsControl()) return false;
    return host_.settings()->bool_("allowPassword", true) && host_.settings()->bool_("allowControl", true);
}

JSON::Value Access::status() {
    const bool signedIn = host_.account()->signedIn();
    const bool on = enabled();
    const std::string ttlSetting = host_.settings()->string("accessTtl", "once");
    std::lock_guard<std::mutex> guard(lock);
    loadLocked();
    JSON::Value doc = statusOf(state, on, signedIn, errorText, ttlSetting);
    doc.set("retired", retiredNote);
    return doc;
}

JSON::Value Access::refresh(const std::string& lifetime) {
    host_.journal().add(journalEntry("Access.refresh", lifetime));
    std::unique_lock<std::mutex> guard(renewLock_);
    if (renewing_) {
        // Storing a second answer could put back a password the service has already replaced.
        const uint64_t round = renewRound_;
        if (!renewDone_.wait_for(guard, std::chrono::milliseconds(kRenewWaitMs), [&] { return renewRound_ != round; })) {
            return JSON::Value::object({{"success", false}, {"message", kRenewFailed}});
        }
        return renewAnswer_;
    }
    renewing_ = true;
    guard.unlock();
    JSON::Value answer = renew(lifetime);
    guard.lock();
    renewing_ = false;
    ++renewRound_;
    renewAnswer_ = answer;
    guard.unlock();
    renewDone_.notify_all();
    return answer;
}

JSON::Value Access::renew(const std::string& lifetime) {
    const std::string ttl = lifetime.empty() ? host_.settings()->string("accessTtl", "once") : lifetime;
    Account& account = *host_.account();
    if (!account.signedIn()) return JSON::Value::object({{"success", false}, {"message", kNotSignedIn}});
    const HttpReply reply = account.request("POST", "/api/vell/access/refresh", JSON::Value::object({{"ttl", ttl}}));
    const JSON::Value answer = Account::decode(reply);
    if (Account::succeeded(reply, answer)) {
        {
            std::lock_guard<std::mutex> guard(lock);
            loadLocked();
            state = JSON::Value::object({{"code", JSON::string(answer, "code", "")},
                                         {"password", JSON::string(answer, "password", "")},
                                         {"ttl", JSON::string(answer, "ttl", ttl)},
                                         {"expires_at", JSON::int_(answer, "expires_at", 0)},
                                         {"on", true},
                                         {"custom", JSON::bool_(answer, "custom", false)}});
            rotate = false;
            failAt = 0;
            errorText.clear();
            saveLocked();
        }
        const JSON::Value now = status();
        host_.emit("access", now);
        return JSON::Value::object({{"success", true}, {"access", now}});
    }
    std::string message = JSON::string(answer, "message", "");
    if (message.empty()) message = kRenewFailed;
    {
        std::lock_guard<std::mutex> guard(lock);
        failAt = Clock::ms();
        errorText = message;
    }
    host_.emit("access", status());
    return JSON::Value::object({{"success", false}, {"message", message}});
}

void Access::turnOff() {
    host_.journal().add("Access.turnOff");
    Account& account = *host_.account();
    if (account.signedIn()) account.request("POST", "/api/vell/access/off");
    {
        std::lock_guard<std::mutex> guard(lock);
        loadLocked();
        state.set("password", "");
        state.set("on", false);
        retiredNote.clear();
        saveLocked();
    }
    host_.emit("access", status());
}

void Access::clear() {
    host_.journal().add("Access.clear");
    {
        std::lock_guard<std::mutex> guard(lock);
        state = JSON::Value::object();
        loaded = true;
        saveLocked();
    }
    host_.emit("access", status());
}

JSON::Value Access::setCustom(const std::string& password) {
    host_.journal().add(journalEntry("Access.setCustom", password.empty() ? "" : "***"));
    Account& account = *host_.account();
    if (!account.signedIn()) {
        return JSON::Value::object({{"success", false}, {"error", "not_logged_in"}, {"message", kNotSignedIn}});
    }
    const HttpReply reply =
        account.request("POST", "/api/vell/access/custom", JSON::Value::object({{"password", password}}));
    const JSON::Value answer = Account::decode(reply);
    if (Account::succeeded(reply, answer)) {
        const bool custom = JSON::bool_(answer, "custom", false);
        bool changed = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            loadLocked();
            changed = JSON::bool_(state, "custom", false) != custom || !retiredNote.empty();
            state.set("custom", custom);
            retiredNote.clear();
            saveLocked();
        }
        const JSON::Value now = status();
        if (changed) host_.emit("access", now);
        return JSON::Value::object({{"success", true}, {"custom", custom}, {"access", now}});
    }
    std::string error = JSON::string(answer, "error", "");
    if (error.empty()) error = reply.status == 404 ? "unsupported" : "network";
    std::string message = JSON::string(answer, "message", "");
    if (message.empty()) message = reply.status == 404 ? "服务器还不支持固定密码，过一阵再试" : "设置没成功，过一会儿再试";
    return JSON::Value::object({{"success", false}, {"error", error}, {"message", message}});
}

void Access::upkeep() {
    if (!host_.account()->signedIn()) return;
    JSON::Value block;
    bool used = false;
    int64_t failedAt = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        loadLocked();
        block = state;
        used = rotate;
        failedAt = failAt;
    }
    const bool on = enabled();
    const std::string wanted = host_.settings()->string("accessTtl", "once");
    switch (upkeepStep(block, used, failedAt, Clock::ms(), on, wanted, Clock::unixSeconds())) {
        case Step::renew: refresh(wanted); break;
        case Step::turnOff: turnOff(); break;
        case Step::nothing: break;
    }
}

std::optional<JSON::Value> Access::openSealWith(const std::string& seal, ByteView key, const std::string& deviceId,
                                                int64_t nowSeconds) {
    const auto plain = Cipher::openToken(seal, key, kGuestSealLabel);
    if (!plain || plain->empty()) return std::nullopt;
    auto payload = JSON::parseObject(*plain);
    if (!payload) return std::nullopt;
    if (JSON::string(*payload, "cd", "") != deviceId) return std::nullopt;
    if (JSON::int_(*payload, "exp", 0) <= nowSeconds) return std::nullopt;
    if (JSON::string(*payload, "k", "").size() != 64) return std::nullopt;
    return payload;
}

std::optional<JSON::Value> Access::openGuestSeal(const std::string& seal, const std::string& deviceId) {
    const auto key = host_.account()->guestSealKey();
    if (!key) return std::nullopt;
    return openSealWith(seal, *key, deviceId, Clock::unixSeconds());
}

bool Access::isRevoked(const std::string& grantId) {
    if (grantId.empty()) return false;
    std::lock_guard<std::mutex> guard(lock);
    const auto found = revoked.find(grantId);
    const int64_t until = found == revoked.end() ? 0 : found->second;
    return Clock::unixSeconds() < until;
}

}  // namespace qxvell
