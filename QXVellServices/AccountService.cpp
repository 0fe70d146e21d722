#include "QXVellServices/AccountService.h"

#include <algorithm>

#include "QXVellCore/connect/ServiceLabels.h"
#include "QXVellCore/foundation/Base64URL.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellServices/SameBytes.h"

namespace qxvell::services {

namespace {

using Obj = JSON::Value;

constexpr uint32_t kPasswordRounds = 10000;
constexpr size_t kTextMax = 128;
constexpr size_t kTicketsPerDevice = 4;

ServiceAnswer reply(int status, const Obj& body) { return {status, JSON::encode(body)}; }
ServiceAnswer ok(Obj body = Obj::object()) {
    body.set("success", true);
    return reply(200, body);
}
ServiceAnswer refusal(const std::string& error, const std::string& message, int status = 200) {
    return reply(status, Obj::object({{"success", false}, {"error", error}, {"message", message}}));
}

bool isDeviceId(const std::string& id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A short text from a client, cut at a character boundary.
std::string bounded(const std::string& text) {
    if (text.size() <= kTextMax) return text;
    size_t end = kTextMax;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string digits(size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += char('0' + (i == 0 ? 1 + Random::below(9) : Random::below(10)));
    return out;
}

std::string newPassword() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < 8; ++i) out += kAlphabet[Random::below(36)];
    return out;
}

std::string passwordDigest(const std::string& password, const std::string& saltHex) {
    const auto salt = Hex::decode(saltHex);
    if (!salt) return {};
    const auto digest = Hash::pbkdf2Sha256(password, *salt, kPasswordRounds, 32);
    return digest ? Hex::encode(*digest) : "";
}

void setPassword(StoredAccess& access, const std::string& password) {
    access.saltHex = Random::hex(16);
    access.digestHex = passwordDigest(password, access.saltHex);
}

bool isLoginPath(const std::string& path) { return path.starts_with("/api/vell/login/"); }

// One alarm line when a crowd's failures start to slow every try.
void alarmOnSurge(GuessPace& pace, int64_t nowMs, const std::string& what) {
    if (!pace.takeSurgeBegan()) return;
    Log::write("[服务] 十分钟内猜错" + what + " " + std::to_string(pace.failures(nowMs)) + " 次，来自很多地方；" +
               "每次尝试都放慢（最多 " + std::to_string(pace.rules().surgeMaxMs) + " 毫秒），对的照样能进");
}

}  // namespace

AccountService::AccountService(Options options) : options_(std::move(options)), store_(options_.storePath) {
    loaded_ = store_.load();
    for (const auto& [id, device] : store_.devices) byUser_[device.userId].insert(id);
    if (!options_.storePath.empty()) writer_ = NamedThread("svc-store", [this] { writerLoop(); });
}

AccountService::~AccountService() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    writer_.join();
    flush();
}

int64_t AccountService::now() const { return options_.clock ? options_.clock() : Clock::unixSeconds(); }

int64_t AccountService::nowMs() const {
    if (options_.clockMs) return options_.clockMs();
    return options_.clock ? options_.clock() * 1000 : Clock::ms();
}

void AccountService::persist() {
    if (options_.storePath.empty()) return;
    dirty_ = true;
    changed_.notify_all();
}

bool AccountService::flush() {
    // One writer at a time, so an older copy never lands after a newer one.
    std::lock_guard<std::mutex> writing(writeLock_);
    std::optional<AccountStore> copy;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!dirty_) return true;
        dirty_ = false;
        copy.emplace(store_);
        ++writes_;
    }
    // Encoded and written outside the request lock: requests go on meanwhile.
    if (copy->save()) return true;
    std::lock_guard<std::mutex> guard(lock_);
    dirty_ = true;
    return false;
}

void AccountService::writerLoop() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
        changed_.wait(guard, [this] { return dirty_ || stopping_; });
        if (stopping_) break;
        // The changes of the next moments go into the same write.
        changed_.wait_for(guard, std::chrono::milliseconds(kWriteBatchMs), [this] { return stopping_; });
        guard.unlock();
        const bool written = flush();
        if (!written) Log::write("[服务] 账号数据写不进文件，稍后再试");
        guard.lock();
        // A failed write is tried again a second later, not in a tight loop.
        if (!written) changed_.wait_for(guard, std::chrono::milliseconds(1000), [this] { return stopping_; });
    }
}

uint64_t AccountService::storeWrites() const {
    std::lock_guard<std::mutex> guard(lock_);
    return writes_;
}

size_t AccountService::emailCodesWaiting() const {
    std::lock_guard<std::mutex> guard(lock_);
    return emailCodes_.size();
}

size_t AccountService::tryKeys() const {
    std::lock_guard<std::mutex> guard(lock_);
    return appPace_.keys() + accessPace_.keys() + accessByCode_.keys() + mailByAddress_.keys() + mailBySource_.keys();
}

JSON::Value AccountService::guessStatus() {
    std::lock_guard<std::mutex> guard(lock_);
    const int64_t t = nowMs();
    const auto of = [t](GuessPace& pace) {
        return Obj::object({{"failures", int64_t(pace.failures(t))},
                            {"delay_ms", pace.surgeDelay(t)},
                            {"surging", pace.surging(t)}});
    };
    return Obj::object({{"app", of(appPace_)}, {"access", of(accessPace_)}});
}

GuessPace* AccountService::paceOf(const ServiceRequest& r, std::string& source) {
    if (r.method == "GET") return nullptr;
    if (r.path == "/api/vell/login/app") {
        source = r.source;
        return &appPace_;
    }
    if (r.path != "/api/vell/access/connect" || r.method != "POST") return nullptr;
    bool presented = false;
    const StoredDevice* viewer = caller(r, presented);
    if (!viewer) return nullptr;
    const Obj body = JSON::parseObject(r.body).value_or(Obj::object());
    source = std::to_string(viewer->userId) + "|" + JSON::string(body, "code", "").substr(0, kTextMax);
    return &accessPace_;
}

ServiceAnswer AccountService::handle(const ServiceRequest& request) {
    std::optional<int64_t> hold;
    ServiceAnswer answer;
    std::vector<std::string> tell;
    std::vector<std::string> removed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (options_.admin && !request.path.starts_with("/standin/")) {
            record_.push_back(request);
            while (record_.size() > kRecordMax) record_.pop_front();
        }
        std::string source;
        if (GuessPace* pace = unavailable_ ? nullptr : paceOf(request, source)) {
            hold = pace->admit(source, nowMs());
            if (!hold) return refusal("too_many", "试得太多了，过一会儿再试");
        }
        if (!hold || *hold <= 0) {
            answer = route(request);
            tell.swap(retiredToTell_);
            removed.swap(removedNow_);
        }
    }
    if (hold && *hold > 0) {
        // A guess waits for its turn on its own connection's thread, without the lock: nobody
        // else's request waits with it.
        const auto& wait = request.wait ? request.wait : options_.wait;
        if (wait ? !wait(*hold) : (sleepMs(*hold), false)) return reply(503, Obj::object());
        std::lock_guard<std::mutex> guard(lock_);
        answer = route(request);
        tell.swap(retiredToTell_);
        removed.swap(removedNow_);
    }
    if (onRemoved_) {
        for (const auto& id : removed) onRemoved_(id);
    }
    if (options_.onAccessRetired) {
        for (const auto& id : tell) options_.onAccessRetired(id);
    }
    return answer;
}

StoredDevice* AccountService::caller(const ServiceRequest& r, bool& presented) {
    const auto found = r.headers.find("authorization");
    presented = found != r.headers.end();
    if (!presented || !found->second.starts_with("Vell ")) return nullptr;
    const std::string credential = found->second.substr(5);
    const size_t dot = credential.find('.');
    if (dot == std::string::npos) return nullptr;
    const auto device = store_.devices.find(credential.substr(0, dot));
    if (device == store_.devices.end() || device->second.tokenHashHex.empty()) return nullptr;
    const std::string presentedHash = Hex::encode(Hash::sha256(Data::view(credential.substr(dot + 1))));
    if (!sameText(presentedHash, device->second.tokenHashHex)) return nullptr;
    return &device->second;
}

ServiceAnswer AccountService::route(const ServiceRequest& r) {
    const std::string& path = r.path;
    const Obj body = JSON::parseObject(r.body).value_or(Obj::object());
    if (path.starts_with("/standin/")) {
        if (!options_.admin) return refusal("not_found", "没有这个接口", 404);
        return admin(r, body);
    }
    if (unavailable_) return reply(503, Obj::object());

    const bool get = r.method == "GET";
    if (path == "/api/vell/login/start" && get) return loginStart(r);
    if (path == "/api/vell/login/check" && get) return loginCheck(r);
    if (isLoginPath(path) && get) return refusal("method", "请求方法不对", 405);
    if (path == "/api/vell/login/app") return loginApp(r, body);
    const bool email = options_.emailSignIn && !oldEmail_;
    if (path == "/api/vell/login/email/code") return email ? emailCodeRoute(r, body) : reply(404, Obj::object());
    if (path == "/api/vell/login/email") return email ? loginEmail(body) : reply(404, Obj::object());

    static const char* const kSigned[] = {"/api/vell/hello",         "/api/vell/logout",         "/api/vell/access/refresh",
                                          "/api/vell/access/off",    "/api/vell/access/custom",  "/api/vell/access/connect",
                                          "/api/vell/device/rename", "/api/vell/device/remove", "/api/vell/chat/token"};
    if (std::find(std::begin(kSigned), std::end(kSigned), path) == std::end(kSigned)) {
        return refusal("not_found", "没有这个接口", 404);
    }
    if (r.method != "POST") return refusal("method", "请求方法不对", 405);
    bool presented = false;
    StoredDevice* device = caller(r, presented);
    if (path == "/api/vell/access/connect" && !presented) {
        return refusal("login", "先登录账号才能用密码连接");
    }
    if (!device) return refusal("unauthorized", "凭证无效，请重新登录", 401);

    if (path == "/api/vell/hello") return hello(*device, body);
    if (path == "/api/vell/logout") {
        device->tokenHashHex.clear();
        forgetTicketsLocked(device->id);
        persist();
        Log::write("[服务] 设备 " + device->id + " 退出登录");
        return ok();
    }
    if (path == "/api/vell/access/refresh") return accessRefresh(*device, body);
    if (path == "/api/vell/access/off") {
        device->access.on = false;
        device->access.saltHex.clear();
        device->access.digestHex.clear();
        persist();
        return ok();
    }
    if (path == "/api/vell/access/custom") return accessCustom(*device, body);
    if (path == "/api/vell/access/connect") return accessConnect(*device, body);
    if (path == "/api/vell/chat/token") {
        // Tokens carry the prefix by which the program's bundles recognise and mask them.
        return ok(Obj::object({{"token", "qxvc_" + Random::hex(16)}, {"expires_in", kChatTokenSeconds}}));
    }

    // Rename and removal: only devices of the caller's own account.
    const std::string id = JSON::string(body, "id", "");
    const auto target = store_.devices.find(id);
    if (target == store_.devices.end() || target->second.userId != device->userId) {
        return refusal("denied", "不是你的设备", 403);
    }
    if (path == "/api/vell/device/rename") {
        target->second.name = bounded(JSON::string(body, "name", target->second.name));
    } else {
        forgetTicketsLocked(id);
        byUser_[target->second.userId].erase(id);
        store_.devices.erase(target);
        removedNow_.push_back(id);
        Log::write("[服务] 设备 " + id + " 从账号 " + std::to_string(device->userId) + " 移除");
    }
    persist();
    return ok();
}

std::string AccountService::pairKey(const StoredUser& user, const std::string& a, const std::string& b) const {
    const auto secret = Hex::decode(user.secretHex).value_or(Bytes());
    const std::string message = std::min(a, b) + "|" + std::max(a, b);
    return Hex::encode(Hash::hmac(secret, Data::view(message)));
}

ServiceAnswer AccountService::hello(StoredDevice& device, const JSON::Value& body) {
    bool changed = false;
    const auto update = [&](std::string& field, const std::string& value) {
        if (field != value) {
            field = value;
            changed = true;
        }
    };
    update(device.name, bounded(JSON::string(body, "name", device.name)));
    update(device.os, bounded(JSON::string(body, "os", device.os)));
    update(device.version, bounded(JSON::string(body, "version", device.version)));
    if (auto wake = JSON::dict(body, "wake")) {
        if (JSON::encode(*wake).size() <= 8192 && JSON::encode(*wake) != JSON::encode(device.wake)) {
            device.wake = *wake;
            changed = true;
        }
    }
    const int64_t t = now();
    // The last-seen time is what every report-in moves; stored only when it moved far enough.
    if (t - device.seenMarked >= kSeenStoreSeconds || t < device.seenMarked) {
        changed = true;
        device.seenMarked = t;
    }
    device.lastSeen = t;
    const StoredUser& user = store_.users[device.userId];

    Obj list = Obj::array();
    for (const auto& id : byUser_[device.userId]) {
        const StoredDevice& other = store_.devices.at(id);
        list.push(Obj::object({{"id", id},
                               {"name", other.name},
                               {"os", other.os},
                               {"version", other.version},
                               {"last_seen", other.lastSeen},
                               {"self", id == device.id},
                               {"pair_key", pairKey(user, device.id, id)},
                               {"wake", other.wake}}));
    }

    // Expired tickets go once a minute, not on every report-in: the table holds every device's.
    if (t - ticketsSweptAt_ >= 60 || t < ticketsSweptAt_) {
        ticketsSweptAt_ = t;
        for (auto it = tickets_.begin(); it != tickets_.end();) {
            it = it->second.expiresAt <= t ? tickets_.erase(it) : std::next(it);
        }
    }
    Ticket issued{device.id, device.userId, Random::bytes(32), t + options_.ticketSeconds, device.tokenHashHex};
    const std::string text = Random::hex(16);
    tickets_[text] = issued;
    auto& mine = ticketsOf_[device.id];
    mine.push_back(text);
    while (mine.size() > kTicketsPerDevice) {
        tickets_.erase(mine.front());
        mine.pop_front();
    }
    if (changed) persist();

    Obj hosts = Obj::array();
    for (const auto& h : options_.rendezvousHosts) hosts.push(h);
    Obj answer = Obj::object({{"user", Obj::object({{"id", user.id}, {"nickname", user.nickname}})},
                           {"devices", list},
                           {"rendezvous", Obj::object({{"hosts", hosts},
                                                       {"ticket", text},
                                                       {"channel_key", Hex::encode(issued.channelKey)},
                                                       {"expires_in", options_.ticketSeconds}})},
                           {"plan", Obj::object({{"kbps", planLocked(user.id)}, {"mbit", planLocked(user.id) / 1000}})}});
    // Until the host takes a new password, every report-in tells it why the old one went.
    if (const auto found = retired_.find(device.id); found != retired_.end()) {
        answer.set("access", Obj::object({{"retired", found->second}}));
    }
    return ok(answer);
}

ServiceAnswer AccountService::loginStart(const ServiceRequest& r) {
    if (!loginStartOn_) return reply(404, Obj::object());
    const auto found = r.query.find("device_id");
    const std::string id = found == r.query.end() ? "" : found->second;
    if (!isDeviceId(id)) return refusal("bad_device", "设备编号不对");
    const int64_t t = now();
    for (auto it = qr_.begin(); it != qr_.end();) it = it->second.expiresAt <= t ? qr_.erase(it) : std::next(it);
    const std::string session = Random::hex(16);
    qr_[session] = QrSession{id, 0, t + kQrSessionSeconds};
    return ok(Obj::object({{"session_token", session}, {"qr", "qxvell://login?s=" + session}}));
}

ServiceAnswer AccountService::loginCheck(const ServiceRequest& r) {
    auto value = [&](const char* key) {
        const auto found = r.query.find(key);
        return found == r.query.end() ? std::string() : found->second;
    };
    const auto found = qr_.find(value("session_token"));
    if (found == qr_.end() || found->second.expiresAt <= now() || found->second.deviceId != value("device_id")) {
        return reply(200, Obj::object({{"success", false}, {"status", "expired"}, {"message", "二维码过期了，请刷新"}}));
    }
    if (found->second.userId == 0) return ok(Obj::object({{"status", "pending"}}));
    const Obj details = Obj::object({{"name", value("name")}, {"os", value("os")}, {"version", value("version")}});
    const std::string token = completeLogin(found->second.userId, details, found->second.deviceId);
    qr_.erase(found);
    return ok(Obj::object({{"status", "login_ready"}, {"device_token", token}}));
}

std::string AccountService::completeLogin(int64_t userId, const JSON::Value& body, const std::string& deviceId) {
    StoredDevice& device = store_.devices[deviceId];
    if (!device.id.empty() && device.userId != userId) byUser_[device.userId].erase(deviceId);
    byUser_[userId].insert(deviceId);
    if (device.id.empty() || device.userId != userId) {
        // A new device, or one that moves to another account: nothing of the old one carries over.
        device = StoredDevice();
        device.id = deviceId;
        device.userId = userId;
    }
    device.name = bounded(JSON::string(body, "name", device.name));
    device.os = bounded(JSON::string(body, "os", device.os));
    device.version = bounded(JSON::string(body, "version", device.version));
    const std::string token = Random::hex(32);
    device.tokenHashHex = Hex::encode(Hash::sha256(Data::view(token)));
    persist();
    Log::write("[服务] 设备 " + deviceId + " 登录到账号 " + std::to_string(userId));
    return token;
}

ServiceAnswer AccountService::loginApp(const ServiceRequest& r, const JSON::Value& body) {
    const std::string id = JSON::string(body, "device_id", "");
    if (!isDeviceId(id)) return refusal("bad_device", "设备编号不对");
    // The try has waited for its turn (handle); its outcome sets the pace of the next ones.
    const int64_t t = now();
    const auto found = appCodes_.find(JSON::string(body, "code", ""));
    if (found == appCodes_.end() || found->second.expiresAt <= t || !store_.users.contains(found->second.userId)) {
        appPace_.failed(r.source, nowMs());
        alarmOnSurge(appPace_, nowMs(), "登录码");
        return refusal("bad_code", "验证码不对或已过期");
    }
    appPace_.succeeded(r.source);
    const int64_t user = found->second.userId;
    appCodes_.erase(found);
    return ok(Obj::object({{"status", "login_ready"}, {"device_token", completeLogin(user, body, id)}}));
}

ServiceAnswer AccountService::emailCodeRoute(const ServiceRequest& r, const JSON::Value& body) {
    const std::string email = JSON::string(body, "email", "");
    const size_t at = email.find('@');
    if (email.size() > kTextMax || at == std::string::npos || at == 0 || at + 1 == email.size()) {
        return refusal("bad_email", "邮箱地址不对");
    }
    const int64_t t = now();
    // Sends count per mailbox and per source: nobody floods one mailbox, nor the table.
    const std::string source = "mail|" + r.source;
    if (mailByAddress_.over(email, t) || mailBySource_.over(source, t)) return refusal("too_many", "发得太多了，过一会儿再试");
    // Expired codes go at least once a minute. A table still full takes no new code: a pending
    // one belongs to somebody waiting for their mail, and a flood must not push it out.
    if (emailCodes_.size() >= kEmailCodesMax || t - emailSweptAt_ >= 60) {
        emailSweptAt_ = t;
        std::erase_if(emailCodes_, [&](const auto& entry) { return entry.second.expiresAt <= t; });
    }
    if (emailCodes_.size() >= kEmailCodesMax && !emailCodes_.contains(email)) {
        return refusal("too_many", "发得太多了，过一会儿再试");
    }
    mailByAddress_.note(email, t);
    mailBySource_.note(source, t);
    emailCodes_[email] = OneTimeCode{digits(6), 0, t + kCodeSeconds, 0};
    return ok();
}

ServiceAnswer AccountService::loginEmail(const JSON::Value& body) {
    const std::string email = JSON::string(body, "email", "");
    const std::string id = JSON::string(body, "device_id", "");
    if (!isDeviceId(id)) return refusal("bad_device", "设备编号不对");
    const auto found = emailCodes_.find(email);
    if (found == emailCodes_.end() || found->second.expiresAt <= now()) return refusal("bad_code", "验证码不对或已过期");
    if (!sameText(found->second.code, JSON::string(body, "code", ""))) {
        // A code survives five wrong guesses at most.
        if (++found->second.tries >= 5) emailCodes_.erase(found);
        return refusal("bad_code", "验证码不对或已过期");
    }
    emailCodes_.erase(found);
    int64_t user = 0;
    for (const auto& [uid, u] : store_.users) {
        if (u.email == email) user = uid;
    }
    if (user == 0) user = createUserLocked(email.substr(0, email.find('@')), email, 0);
    return ok(Obj::object({{"status", "login_ready"}, {"device_token", completeLogin(user, body, id)}}));
}

ServiceAnswer AccountService::accessRefresh(StoredDevice& device, const JSON::Value& body) {
    const std::string ttl = JSON::string(body, "ttl", "");
    if (ttl != "once" && ttl != "1h" && ttl != "1d" && ttl != "forever") return refusal("bad_ttl", "有效期不对");
    StoredAccess& access = device.access;
    if (access.code.empty()) {
        std::string code;
        do {
            code = digits(9);
        } while (std::any_of(store_.devices.begin(), store_.devices.end(),
                             [&](const auto& d) { return d.second.access.code == code; }));
        access.code = code;
    }
    const std::string password = newPassword();
    setPassword(access, password);
    access.ttl = ttl;
    access.expiresAt = ttl == "1h" ? now() + 3600 : ttl == "1d" ? now() + 86400 : 0;
    access.on = true;
    access.custom = false;
    retired_.erase(device.id);
    persist();
    return ok(Obj::object({{"code", access.code},
                           {"password", password},
                           {"ttl", ttl},
                           {"expires_at", access.expiresAt},
                           {"custom", false}}));
}

ServiceAnswer AccountService::accessCustom(StoredDevice& device, const JSON::Value& body) {
    if (!customPasswords_) return reply(404, Obj::object());
    const std::string password = JSON::string(body, "password", "");
    if (password.size() < 4 || password.size() > 64) return refusal("bad_password", "密码要 4 到 64 个字符");
    StoredAccess& access = device.access;
    if (access.code.empty()) access.code = digits(9);
    setPassword(access, password);
    access.ttl = "forever";
    access.expiresAt = 0;
    access.on = true;
    access.custom = true;
    retired_.erase(device.id);
    persist();
    return ok(Obj::object({{"custom", true}}));
}

ServiceAnswer AccountService::accessConnect(StoredDevice& viewer, const JSON::Value& body) {
    const std::string code = JSON::string(body, "code", "");
    const std::string password = JSON::string(body, "password", "");
    const int64_t t = now();
    // Each caller's wrong passwords pace that caller (the try has waited for its turn in handle);
    // everyone's together for one code retire its password, which ends guessing by many accounts
    // at once without ever refusing the right password while it stands.
    const std::string caller = std::to_string(viewer.userId) + "|" + code.substr(0, kTextMax);
    StoredDevice* host = nullptr;
    for (auto& [id, d] : store_.devices) {
        if (!code.empty() && d.access.code == code) host = &d;
    }
    const bool valid = host && host->access.on && !host->access.digestHex.empty() &&
                       (host->access.expiresAt <= 0 || t < host->access.expiresAt) &&
                       sameText(passwordDigest(password, host->access.saltHex), host->access.digestHex);
    if (!valid) {
        accessPace_.failed(caller, nowMs());
        alarmOnSurge(accessPace_, nowMs(), "访问密码");
        if (host && host->access.on) {
            accessByCode_.note(code, t);
            if (accessByCode_.over(code, t)) {
                accessByCode_.forget(code);
                host->access.on = false;
                host->access.saltHex.clear();
                host->access.digestHex.clear();
                retired_[host->id] = kRetiredGuessed;
                retiredToTell_.push_back(host->id);
                persist();
                Log::write("[服务] 设备 " + host->id + " 的访问密码十分钟内被猜错 " + std::to_string(kRetireAfterFailures) +
                           " 次，作废了；它下次报到会换新密码");
            }
        }
        return refusal("bad_password", "设备码或密码不对");
    }
    accessPace_.succeeded(caller);
    if (host->tokenHashHex.empty()) return refusal("offline", "那台设备没有登录");

    const int64_t exp = host->access.expiresAt > 0 ? host->access.expiresAt : t + kGrantSeconds;
    const std::string k = Random::hex(32);
    const auto viewerUser = store_.users.find(viewer.userId);
    const Obj payload = Obj::object({{"cd", viewer.id},
                                     {"exp", exp},
                                     {"k", k},
                                     {"aid", Random::hex(8)},
                                     {"cn", viewer.name},
                                     {"nick", viewerUser == store_.users.end() ? "" : viewerUser->second.nickname},
                                     {"once", host->access.ttl == "once"}});
    // The host derives the same key from its own token: HMAC(SHA-256(token), label).
    const Bytes key = Hash::hmacLabel(*Hex::decode(host->tokenHashHex), kGuestSealLabel);
    const auto cipher = Cipher::create(key);
    const Bytes nonce = Random::bytes(Cipher::nonceSize);
    const auto box = cipher ? cipher->seal(JSON::encode(payload), nonce, Data::view(kGuestSealLabel)) : std::nullopt;
    if (!box) return refusal("server", "服务暂时不可用", 500);
    Bytes sealed = nonce;
    Data::append(sealed, *box);
    Obj answer = Obj::object(
        {{"did", host->id}, {"name", host->name}, {"key", k}, {"grant", Base64URL::encode(sealed)}, {"expires_at", exp}});
    if (const auto& fields = accessConnectFields_) {
        for (const auto& key : fields->keys()) answer.set(key, *JSON::value(*fields, key));
    }
    return ok(answer);
}

ServiceAnswer AccountService::admin(const ServiceRequest& r, const JSON::Value& body) {
    const std::string& path = r.path;
    if (path == "/standin/user") {
        return ok(Obj::object(
            {{"id", createUserLocked(JSON::string(body, "nickname", ""), JSON::string(body, "email", ""), 0)}}));
    }
    if (path == "/standin/device") {
        const int64_t user = JSON::int_(body, "user", 0);
        const std::string id = JSON::string(body, "id", "");
        if (!store_.users.contains(user) || !isDeviceId(id)) return refusal("bad_request", "用户或设备编号不对", 400);
        return ok(Obj::object({{"token", completeLogin(user, body, id)}}));
    }
    if (path == "/standin/approve") {
        const auto found = qr_.find(JSON::string(body, "session_token", ""));
        const int64_t user = JSON::int_(body, "user", 0);
        if (found == qr_.end() || !store_.users.contains(user)) return refusal("bad_request", "没有这个会话", 400);
        found->second.userId = user;
        return ok();
    }
    if (path == "/standin/app-code") {
        const int64_t user = JSON::int_(body, "user", 0);
        if (!store_.users.contains(user)) return refusal("bad_request", "没有这个用户", 400);
        const std::string code = digits(8);
        appCodes_[code] = OneTimeCode{code, user, now() + kCodeSeconds, 0};
        return ok(Obj::object({{"code", code}}));
    }
    if (path == "/standin/email-code") {
        const auto found = r.query.find("email");
        const auto code = found == r.query.end() ? emailCodes_.end() : emailCodes_.find(found->second);
        if (code == emailCodes_.end()) return refusal("not_found", "没有发过码", 404);
        return ok(Obj::object({{"code", code->second.code}}));
    }
    if (path == "/standin/mode") {
        if (JSON::has(body, "email")) oldEmail_ = JSON::string(body, "email", "") == "old";
        if (JSON::has(body, "unavailable")) unavailable_ = JSON::bool_(body, "unavailable", false);
        if (JSON::has(body, "custom")) customPasswords_ = JSON::bool_(body, "custom", true);
        if (JSON::has(body, "loginStart")) loginStartOn_ = JSON::bool_(body, "loginStart", true);
        if (JSON::has(body, "ticketSeconds")) options_.ticketSeconds = std::max<int64_t>(0, JSON::int_(body, "ticketSeconds", 0));
        return ok();
    }
    return refusal("not_found", "没有这个接口", 404);
}

int64_t AccountService::createUserLocked(const std::string& nickname, const std::string& email, int64_t planKbps) {
    StoredUser user;
    user.id = store_.nextUserId++;
    user.nickname = bounded(nickname);
    user.email = bounded(email);
    user.secretHex = Random::hex(32);
    user.planKbps = std::clamp<int64_t>(planKbps, 0, 100000000);
    store_.users[user.id] = user;
    persist();
    Log::write("[服务] 新建账号 " + std::to_string(user.id));
    return user.id;
}

int64_t AccountService::createUser(const std::string& nickname, const std::string& email, int64_t planKbps) {
    std::lock_guard<std::mutex> guard(lock_);
    return createUserLocked(nickname, email, planKbps);
}

int64_t AccountService::planLocked(int64_t userId) const {
    const auto user = store_.users.find(userId);
    return user != store_.users.end() && user->second.planKbps > 0 ? user->second.planKbps : options_.planKbps;
}

int64_t AccountService::planKbps(int64_t userId) {
    std::lock_guard<std::mutex> guard(lock_);
    return planLocked(userId);
}

void AccountService::forgetTicketsLocked(const std::string& deviceId) {
    for (const auto& t : ticketsOf_[deviceId]) tickets_.erase(t);
    ticketsOf_.erase(deviceId);
}

bool AccountService::signOut(const std::string& deviceId) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto device = store_.devices.find(deviceId);
    if (device == store_.devices.end()) return false;
    device->second.tokenHashHex.clear();
    forgetTicketsLocked(deviceId);
    persist();
    Log::write("[服务] 管理员让设备 " + deviceId + " 下线");
    return true;
}

JSON::Value AccountService::deviceList() {
    std::lock_guard<std::mutex> guard(lock_);
    Obj list = Obj::array();
    for (const auto& [id, device] : store_.devices) {
        list.push(Obj::object({{"id", id},
                               {"user", device.userId},
                               {"name", device.name},
                               {"os", device.os},
                               {"version", device.version},
                               {"last_seen", device.lastSeen},
                               {"signed_in", !device.tokenHashHex.empty()}}));
    }
    return list;
}

std::string AccountService::createDevice(int64_t userId, const std::string& deviceId, const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!store_.users.contains(userId) || !isDeviceId(deviceId)) return {};
    return completeLogin(userId, Obj::object({{"name", name}}), deviceId);
}

bool AccountService::approveLogin(const std::string& sessionToken, int64_t userId) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = qr_.find(sessionToken);
    if (found == qr_.end() || found->second.expiresAt <= now() || !store_.users.contains(userId)) return false;
    found->second.userId = userId;
    Log::write("[服务] 批准设备 " + found->second.deviceId + " 登录到账号 " + std::to_string(userId));
    return true;
}

std::string AccountService::issueAppCode(int64_t userId) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!store_.users.contains(userId)) return {};
    const std::string code = digits(8);
    appCodes_[code] = OneTimeCode{code, userId, now() + kCodeSeconds, 0};
    return code;
}

std::optional<std::string> AccountService::emailCode(const std::string& email) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = emailCodes_.find(email);
    if (found == emailCodes_.end()) return std::nullopt;
    return found->second.code;
}

void AccountService::setOldEmailServer(bool old) {
    std::lock_guard<std::mutex> guard(lock_);
    oldEmail_ = old;
}

void AccountService::setUnavailable(bool on) {
    std::lock_guard<std::mutex> guard(lock_);
    unavailable_ = on;
}

void AccountService::setCustomPasswords(bool supported) {
    std::lock_guard<std::mutex> guard(lock_);
    customPasswords_ = supported;
}

void AccountService::setLoginStart(bool supported) {
    std::lock_guard<std::mutex> guard(lock_);
    loginStartOn_ = supported;
}

void AccountService::setTicketSeconds(int64_t seconds) {
    std::lock_guard<std::mutex> guard(lock_);
    options_.ticketSeconds = std::max<int64_t>(0, seconds);
}

void AccountService::setAccessConnectFields(std::optional<JSON::Value> fields) {
    std::lock_guard<std::mutex> guard(lock_);
    accessConnectFields_ = std::move(fields);
}

std::vector<ServiceRequest> AccountService::recorded() const {
    std::lock_guard<std::mutex> guard(lock_);
    return {record_.begin(), record_.end()};
}

void AccountService::clearRecorded() {
    std::lock_guard<std::mutex> guard(lock_);
    record_.clear();
}

void AccountService::setRendezvousHosts(std::vector<std::string> hosts) {
    std::lock_guard<std::mutex> guard(lock_);
    options_.rendezvousHosts = std::move(hosts);
}

std::optional<Ticket> AccountService::ticket(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = tickets_.find(text);
    if (found == tickets_.end() || found->second.expiresAt <= now()) return std::nullopt;
    return found->second;
}

std::vector<std::string> AccountService::devicesOf(int64_t userId) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = byUser_.find(userId);
    if (found == byUser_.end()) return {};
    return {found->second.begin(), found->second.end()};
}

}  // namespace qxvell::services
