#include "QXVellCore/connect/LanDirect.h"

#include <algorithm>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/connect/ServiceLabels.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/UdpSocket.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"

namespace qxvell {

namespace {

constexpr const char* kStoreFile = "lan.json";
using lanlabels::kKnownTag;
using lanlabels::kStoreLabel;
using lanlabels::kTrustedTag;

}  // namespace

LanDirect::LanDirect(VellHost& host) : host_(host) { host_.journal().add("LanDirect.init"); }

LanDirect::~LanDirect() {
    std::shared_ptr<UdpSocket> socket;
    {
        std::lock_guard<std::mutex> guard(lock);
        socket = std::move(udp);
    }
    if (socket) socket->close();
}

bool LanDirect::allowed() {
    if (!host_.agentPlatform()->supportsControl()) return false;
    if (host_.config().loginWindow) return false;
    if (!host_.settings()->bool_("allowLan", true)) return false;
    return host_.settings()->bool_("allowControl", true);
}

std::optional<LanDirect::StoreContents> LanDirect::parseStore(ByteView bytes) {
    if (bytes.empty()) return std::nullopt;
    const auto doc = JSON::parse(bytes);
    if (!doc || !doc->isObject()) return std::nullopt;
    StoreContents out;
    out.id = JSON::string(*doc, "id", "");
    out.code = JSON::string(*doc, "code", "");
    if (auto table = JSON::dict(*doc, "trusted")) {
        for (const std::string& kid : table->keys()) {
            const auto entry = table->get(kid);
            if (!isLowerHex(kid, 16) || !entry || !entry->isObject()) continue;
            out.trusted[kid] = Trusted{JSON::string(*entry, "cid", ""), JSON::string(*entry, "name", ""),
                                       JSON::string(*entry, "cred", ""), JSON::int_(*entry, "at", 0)};
        }
    }
    if (auto table = JSON::dict(*doc, "known")) {
        for (const std::string& id : table->keys()) {
            const auto entry = table->get(id);
            if (!isLowerHex(id, 32) || !entry || !entry->isObject()) continue;
            out.known[id] = Known{JSON::string(*entry, "name", ""), JSON::string(*entry, "ip", ""),
                                  JSON::int_(*entry, "tcp", 0),     JSON::string(*entry, "kid", ""),
                                  JSON::string(*entry, "cred", ""), JSON::int_(*entry, "at", 0)};
        }
    }
    return out;
}

void LanDirect::loadStore() {
    if (loaded) return;
    loaded = true;
    // A missing, empty or broken file leaves every field as it is.
    if (auto bytes = FileIO::read(host_.settings()->directory() / kStoreFile)) {
        if (auto stored = parseStore(*bytes)) {
            lanId = std::move(stored->id);
            code = std::move(stored->code);
            for (auto& [kid, entry] : stored->trusted) trusted[kid] = std::move(entry);
            for (auto& [id, entry] : stored->known) known[id] = std::move(entry);
        }
    }
    bool changed = false;
    if (!isLowerHex(lanId, 32)) {
        lanId = Hex::encode(Random::bytes(16));
        changed = true;
    }
    if (!isValidCode(code)) {
        code = newCode();
        changed = true;
    }
    if (changed) saveStore();
}

void LanDirect::saveStore() {
    JSON::Value trustedDoc = JSON::Value::object();
    for (const auto& [kid, t] : trusted) {
        trustedDoc.set(kid, JSON::Value::object({{"cid", t.cid}, {"name", t.name}, {"cred", t.cred}, {"at", t.at}}));
    }
    JSON::Value knownDoc = JSON::Value::object();
    for (const auto& [id, k] : known) {
        knownDoc.set(id, JSON::Value::object({{"name", k.name}, {"ip", k.ip}, {"tcp", k.tcp}, {"kid", k.kid},
                                              {"cred", k.cred}, {"at", k.at}}));
    }
    const Bytes bytes =
        JSON::encode(JSON::Value::object({{"id", lanId}, {"code", code}, {"trusted", trustedDoc}, {"known", knownDoc}}));
    const auto path = host_.settings()->directory() / kStoreFile;
    // Written beside and renamed over in one step, owner-only from the start: a crash leaves the
    // old file or the new one, never neither (which would lose the LAN id and every pairing).
    if (!FileIO::replace(path, bytes, FileIO::kPrivateFile)) {
        FileIO::writeInPlace(path, bytes, FileIO::kPrivateFile);
    }
}

Bytes LanDirect::storeKey() { return Hash::hmacLabel(host_.settings()->authKey(), kStoreLabel); }

std::string LanDirect::trustedContext(const std::string& kid, const std::string& cid) {
    return std::string(kTrustedTag) + "|" + kid + "|" + cid;
}

std::string LanDirect::knownContext(const std::string& hostId, const std::string& kid) {
    return std::string(kKnownTag) + "|" + hostId + "|" + kid;
}

std::string LanDirect::sealCredential(const std::string& credentialHex, const std::string& context) {
    const auto plain = Hex::decode(credentialHex);
    if (!plain) return {};
    const auto cipher = Cipher::create(storeKey());
    if (!cipher) return {};
    Bytes out = Random::bytes(Cipher::nonceSize);
    const auto box = cipher->seal(*plain, out, Data::view(context));
    if (!box) return {};
    Data::append(out, *box);
    return Hex::encode(out);
}

std::string LanDirect::openCredential(const std::string& sealedHex, const std::string& context) {
    const auto bytes = Hex::decode(sealedHex);
    if (!bytes || bytes->size() <= Cipher::nonceSize + Cipher::tagSize) return {};
    const auto cipher = Cipher::create(storeKey());
    if (!cipher) return {};
    const ByteView all(*bytes);
    const auto plain = cipher->open(all.subspan(Cipher::nonceSize), all.first(Cipher::nonceSize), Data::view(context));
    return plain ? Hex::encode(*plain) : std::string();
}

std::vector<std::string> LanDirect::secretValues() {
    std::lock_guard<std::mutex> guard(lock);
    loadStore();
    std::vector<std::string> out;
    for (const auto& [kid, t] : trusted) out.push_back(openCredential(t.cred, trustedContext(kid, t.cid)));
    for (const auto& [id, k] : known) out.push_back(openCredential(k.cred, knownContext(id, k.kid)));
    for (const auto& [kid, e] : ephemeral) out.push_back(e.cred);
    for (const auto& [id, p] : peers) {
        out.push_back(p.cred);
        out.push_back(p.code);
    }
    return out;
}

JSON::Value LanDirect::status() {
    const bool enabled = allowed();
    const int tcp = host_.agent() ? host_.agent()->tcpPort() : 0;
    std::lock_guard<std::mutex> guard(lock);
    loadStore();
    const int64_t now = Clock::ms();
    const int64_t locked = now < lockedUntil ? (lockedUntil - now + 999) / 1000 : 0;
    std::vector<std::pair<int64_t, JSON::Value>> trustedRows, knownRows;
    for (const auto& [kid, t] : trusted) {
        trustedRows.emplace_back(t.at, JSON::Value::object({{"kid", kid}, {"name", t.name}, {"at", t.at}}));
    }
    for (const auto& [id, k] : known) {
        knownRows.emplace_back(k.at, JSON::Value::object({{"id", id}, {"name", k.name}, {"at", k.at}}));
    }
    auto rows = [](std::vector<std::pair<int64_t, JSON::Value>>& list) {
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        JSON::Value out = JSON::Value::array();
        for (auto& row : list) out.push(std::move(row.second));
        return out;
    };
    return JSON::Value::object({{"success", true},
                                {"enabled", enabled},
                                {"listening", tcp > 0 && udp != nullptr},
                                {"port", udpPort},
                                {"id", lanId},
                                {"code", code},
                                {"locked", locked},
                                {"trusted", rows(trustedRows)},
                                {"known", rows(knownRows)}});
}

JSON::Value LanDirect::renewCode() {
    host_.journal().add(journalEntry("LanDirect.renewCode"));
    {
        std::lock_guard<std::mutex> guard(lock);
        loadStore();
        code = newCode();
        saveStore();
    }
    Log::write("[局域网] 换了一个连接码");
    JSON::Value doc = status();
    host_.emit("lan", doc);
    return doc;
}

void LanDirect::clearKnown() {
    {
        std::lock_guard<std::mutex> guard(lock);
        loadStore();
        known.clear();
        saveStore();
    }
    host_.emit("lan", status());
}

void LanDirect::closeLanSessions(const std::set<std::string>& kids) {
    if (kids.empty() || !host_.agent()) return;
    std::vector<std::shared_ptr<Link>> links;
    {
        Agent& agent = *host_.agent();
        std::lock_guard<std::mutex> guard(agent.lock);
        for (const auto& session : agent.sessions) {
            if (!session->lan || !kids.count(session->lanKid)) continue;
            if (session->state == AgentSession::State::pending) {
                session->state = AgentSession::State::closed;
            } else if (session->state == AgentSession::State::live && session->link) {
                links.push_back(session->link);
            }
        }
    }
    // Closing a link wakes its serve thread, which tears the session down.
    for (const auto& link : links) link->close();
}

void LanDirect::settingsChanged() {
    host_.journal().add("LanDirect.settingsChanged");
    if (!allowed()) {
        std::set<std::string> taken;
        {
            std::lock_guard<std::mutex> guard(lock);
            taken.swap(adopted);
        }
        closeLanSessions(taken);
    }
    host_.emit("lan", status());
}

void LanDirect::revokeController(const std::string& kid) {
    if (!isLowerHex(kid, 16)) return;
    bool removed = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        loadStore();
        ephemeral.erase(kid);
        if (trusted.erase(kid) > 0) {
            removed = true;
            saveStore();
        }
        revoked.insert(kid);
    }
    if (removed) host_.emit("lan", status());
}

JSON::Value LanDirect::revoke(const std::string& kid) {
    host_.journal().add(journalEntry("LanDirect.revoke", kid));
    revokeController(kid);
    closeLanSessions({kid});
    return status();
}

void LanDirect::dropPeer(const std::string& hostId) {
    std::lock_guard<std::mutex> guard(lock);
    peers.erase(hostId);
}

std::string LanDirect::ownId() {
    std::lock_guard<std::mutex> guard(lock);
    loadStore();
    return lanId;
}

// ---- Wrong-code lock and controller credentials ----

int LanDirect::noteWrongCode(std::optional<int64_t> nowMs, const std::string& source) {
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        const int64_t now = nowMs.value_or(Clock::ms());
        count = (now - failAt <= kLockMs ? fails : 0) + 1;
        fails = count;
        failAt = now;
        if (count >= kMaxWrongCodes) {
            fails = 0;
            lockedUntil = now + kLockMs;
        }
    }
    // The owner who reads this wants to know which machine is guessing.
    const std::string from = source.empty() ? "" : "，来自 " + source;
    if (count < kMaxWrongCodes) {
        Log::write("[局域网] 有人用不对的连接码来连（还能错 " + std::to_string(kMaxWrongCodes - count) + " 次）" + from);
        return kMaxWrongCodes - count;
    }
    Log::write("[局域网] 连接码错了 5 次，锁 10 分钟" + from);
    host_.emit("lan", status());
    return 0;
}

int64_t LanDirect::lockSecondsLeft(std::optional<int64_t> nowMs) {
    std::lock_guard<std::mutex> guard(lock);
    const int64_t now = nowMs.value_or(Clock::ms());
    return now < lockedUntil ? (lockedUntil - now + 999) / 1000 : 0;
}

std::string LanDirect::credentialFor(const std::string& kid, const std::string& cid, std::optional<int64_t> nowSeconds) {
    std::string cred;
    {
        std::lock_guard<std::mutex> guard(lock);
        loadStore();
        const int64_t now = nowSeconds.value_or(Clock::unixSeconds());
        if (auto it = ephemeral.find(kid); it != ephemeral.end() && it->second.cid == cid &&
                                           now - it->second.used < kAdmittedSeconds) {
            cred = it->second.cred;
        }
        if (cred.empty()) {
            if (auto it = trusted.find(kid); it != trusted.end() && it->second.cid == cid) {
                cred = openCredential(it->second.cred, trustedContext(kid, cid));
            }
        }
    }
    return isLowerHex(cred, 64) ? cred : std::string();
}

void LanDirect::rememberController(const std::string& kid, const std::string& credentialHex, const std::string& cid,
                                   const std::string& name, bool remember, std::optional<int64_t> nowSeconds) {
    {
        std::lock_guard<std::mutex> guard(lock);
        loadStore();
        const int64_t now = nowSeconds.value_or(Clock::unixSeconds());
        std::map<std::string, Ephemeral> carried;
        for (const auto& [key, entry] : ephemeral) {
            if (carried.size() >= kAdmittedCarried) break;
            if (now - entry.used < kAdmittedSeconds) carried[key] = entry;
        }
        carried[kid] = Ephemeral{cid, name, credentialHex, now};
        ephemeral = std::move(carried);
        if (!remember) return;
        trusted[kid] = Trusted{cid, name, sealCredential(credentialHex, trustedContext(kid, cid)), now};
        saveStore();
    }
    host_.emit("lan", status());
}

}  // namespace qxvell
