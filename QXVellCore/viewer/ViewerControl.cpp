// The viewer's input path and the operations pages and the host service call on it: which devices
// this machine controls, input fan-out, per-device options and guest access grants.
#include <algorithm>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/foundation/Http.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/AppLock.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/PlatformTypes.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/host/VellHostJournal.h"
#include "QXVellCore/link/DrawWire.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/ClipSync.h"
#include "QXVellCore/viewer/SendQueue.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

constexpr size_t kRecord = 12;

bool isLive(const ViewSession& session) { return session.state == ViewSession::State::live; }

bool isMainView(const ViewSession& session) { return session.mode == "view" && session.aux < 0; }

Bytes inputMessage(ByteView records) {
    Bytes message;
    message.reserve(records.size() + 1);
    message.push_back(Msg::input);
    message.insert(message.end(), records.begin(), records.end());
    return message;
}

const Bytes& releaseAllMessage() {
    static const Bytes message = inputMessage(ViewSession::releaseAllRecord());
    return message;
}

bool isReleaseAllOnly(const Bytes& message) {
    return message.size() == 1 + kRecord && message[0] == Msg::input && message[1] == 7;
}

JSON::Value fail(const std::string& text) { return JSON::Value::object({{"success", false}, {"message", text}}); }

// The first wanted main view session of the device, in list order. Under the viewer lock.
std::shared_ptr<ViewSession> mainSession(const std::vector<std::shared_ptr<ViewSession>>& sessions,
                                         const std::string& deviceId) {
    for (const auto& session : sessions) {
        if (session && session->wanted && session->peer == deviceId && isMainView(*session)) return session;
    }
    return nullptr;
}

bool hasModifier(const std::set<int64_t>& held, std::initializer_list<int64_t> keys) {
    return std::any_of(keys.begin(), keys.end(), [&](int64_t key) { return held.count(key) > 0; });
}

std::string trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Characters, not bytes: a code or password may hold any letter the user typed.
size_t utf8Length(const std::string& text) {
    size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

}  // namespace

// ---- Input path ----

void Viewer::send(ViewSession& session, const Bytes& message, bool input) {
    if (message.empty()) return;
    if (input) {
        if (session.controlBlocked.get()) return;
        const auto& appLock = host_.appLock();
        if (appLock && appLock->isLocked() && !isReleaseAllOnly(message)) return;
    }
    std::lock_guard<std::mutex> guard(session.queueLock);
    if (!session.queue || !isLive(session)) return;
    Bytes out;
    if (input && message[0] == Msg::input) {
        std::string peerOS = JSON::string(session.welcome.get(), "os", "");
        if (peerOS.empty() && host_.account()) peerOS = host_.account()->deviceField(session.peer, "os");
        const std::string localOS = host_.platform() ? host_.platform()->osVersionText() : "";
        const Bytes mapped =
            session.keyboardMapping.map(ByteView(message).subspan(1), localOS, peerOS);
        if (mapped.empty()) return;
        out = inputMessage(mapped);
    } else {
        out = message;
    }
    if (!session.queue->push(std::move(out)) && input) {
        session.dropped = true;
        session.keyboardMapping.held.clear();
    }
}

bool Viewer::sendInputTo(const std::string& deviceId, ByteView records) {
    if (records.size() < kRecord || deviceId.empty()) return false;
    const Bytes message = inputMessage(records);
    bool given = false;
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (const auto& session : sessions) {
        if (!session || session->peer != deviceId || !isMainView(*session)) continue;
        if (!session->controlled || !isLive(*session)) continue;
        clipboardBeforePaste(*session, records);
        send(*session, message, true);
        given = true;
    }
    return given;
}

bool Viewer::sendInputAt(int64_t slot, ByteView records) {
    if (records.size() < kRecord) return false;
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto session = sessionAt(slot);
    if (!session || !isMainView(*session) || !isLive(*session)) return false;
    clipboardBeforePaste(*session, records);
    send(*session, inputMessage(records), true);
    return true;
}

void Viewer::sendInput(ByteView records) {
    if (records.size() < kRecord) return;
    const Bytes message = inputMessage(records);
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (const auto& session : sessions) {
        if (!session || !session->controlled || !isLive(*session)) continue;
        clipboardBeforePaste(*session, records);
        send(*session, message, true);
    }
}

void Viewer::releaseAllInput() { sendInput(ViewSession::releaseAllRecord()); }

void Viewer::clipboardBeforePaste(ViewSession& session, ByteView records) {
    if (records.size() < kRecord) return;
    bool paste = false;
    for (size_t at = 0; at + kRecord <= records.size(); at += kRecord) {
        const uint8_t kind = records[at];
        if (kind == 7) {
            session.clipKeys.clear();
            continue;
        }
        if (kind != 1) continue;
        const bool down = (records[at + 1] & 1) != 0;
        const int64_t code = (int64_t(records[at + 2]) << 8) | records[at + 3];
        static const std::set<int64_t> tracked = {16, 17, 91, 92, 160, 161, 162, 163};
        if (tracked.count(code)) {
            if (down) {
                session.clipKeys.insert(code);
            } else {
                session.clipKeys.erase(code);
            }
        }
        if (!down) continue;
        if (code == 86 && hasModifier(session.clipKeys, {17, 91, 92, 162, 163})) paste = true;
        if (code == 45 && hasModifier(session.clipKeys, {16, 160, 161})) paste = true;
    }
    if (!paste || !session.controlled || !host_.settings()->bool_("clipboard", true)) return;
    auto clip = host_.clip();
    if (!clip) return;
    if (session.peerHas("clip3")) {
        offerClipboard(session);
        return;
    }
    if (!session.peerHas("clip1")) return;
    {
        std::lock_guard<std::mutex> guard(session.fieldLock);
        session.clipSent.clear();
        session.clipImageSent.clear();
    }
    const ClipContent content = clip->readLocal();
    if (content.kind == ClipContent::Kind::text) {
        sendClipText(session, content.text);
    } else if (content.kind == ClipContent::Kind::image) {
        session.sendClipImage(content.image);
    }
}

void Viewer::ackFrame(int64_t slot, uint32_t stamp) {
    auto session = sessionAt(slot);
    if (!session || !isLive(*session)) return;
    send(*session,
         Bytes{Msg::frameAck, uint8_t(stamp >> 24), uint8_t(stamp >> 16), uint8_t(stamp >> 8), uint8_t(stamp)},
         false);
}

void Viewer::sendDrawControl(int64_t slot, uint8_t kind, ByteView body) {
    if (!DrawWire::isValid(kind, body)) return;
    auto session = sessionAt(slot);
    if (!session || !isLive(*session)) return;
    Bytes message;
    message.reserve(body.size() + 1);
    message.push_back(kind);
    message.insert(message.end(), body.begin(), body.end());
    send(*session, message, false);
}

// ---- Control ----

void Viewer::applyControlPeers(const std::vector<std::string>& peers) {
    std::string entry = "Viewer.applyControlPeers";
    for (const auto& peer : peers) entry += " " + peer;
    host_.journal().add(entry);
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        primary = peers.empty() ? std::string() : peers.front();
        for (const auto& session : sessions) {
            if (!session) continue;
            if (session->peer != primary && host_.clip()) host_.clip()->dropDeferredForSession(*session);
            const bool eligible = session->wanted && isMainView(*session) && !session->controlBlocked.get();
            const bool listed = std::find(peers.begin(), peers.end(), session->peer) != peers.end();
            bool flag = false;
            if (eligible && listed) {
                if (session->controlled) continue;
                session->controlled = true;
                flag = true;
            } else {
                if (!session->controlled) continue;
                send(*session, releaseAllMessage(), true);
                session->controlled = false;
                flag = false;
            }
            if (session->mode == "view" && isLive(*session)) {
                const bool changed = session->controlSent.withLock([&](std::optional<bool>& sent) {
                    if (sent && *sent == flag) return false;
                    sent = flag;
                    return true;
                });
                if (changed) {
                    std::lock_guard<std::mutex> queueGuard(session->queueLock);
                    if (session->queue && isLive(*session)) {
                        session->queue->push(Bytes{Msg::control, uint8_t(flag ? 1 : 0)});
                    }
                }
            }
            syncClipboardMode(*session, flag);
        }
    }
    publishSessions();
}

JSON::Value Viewer::takeover(const std::string& deviceId) {
    host_.journal().add(journalEntry("Viewer.takeover", deviceId));
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        auto session = mainSession(sessions, deviceId);
        if (!session || !isLive(*session)) return fail("还没连上这台");
        {
            std::lock_guard<std::mutex> fieldGuard(session->fieldLock);
            session->takenValue = JSON::Value();
        }
        session->controlBlocked.set(false);
        const auto controlled = JSON::strings(host_.controlStatus(), "peers");
        const bool listed = std::find(controlled.begin(), controlled.end(), deviceId) != controlled.end();
        if (listed && session->peerHas("control2")) {
            auto link = session->link.get();
            const Bytes flag{1};
            if (link && link->send(Msg::control, {}, flag)) {
                session->controlSent.set(true);
            } else {
                session->controlBlocked.set(true);
                return fail("发不出去");
            }
        }
        if (listed && !session->controlled) {
            session->controlled = true;
            session->syncControl();
            syncClipboardMode(*session, true);
        }
    }
    publishSessions();
    return JSON::Value::object({{"success", true}});
}

// ---- Per-device options ----

JSON::Value Viewer::setAudio(const std::string& deviceId, bool on) {
    host_.journal().add(journalEntry("Viewer.setAudio", deviceId, on));
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto session = mainSession(sessions, deviceId);
    if (!session) return fail("还没连上这台");
    session->audioOn = on;
    const bool live = isLive(*session);
    const bool supported = live && session->peerHas("audio1");
    session->syncAudio();
    if (live && on && !supported) return fail("对方电脑要更新到 1.4.0 才有声音");
    return JSON::Value::object({{"success", true}});
}

JSON::Value Viewer::selectDisplay(const std::string& deviceId, const JSON::Value& request) {
    host_.journal().add(journalEntry("Viewer.selectDisplay", deviceId, request));
    std::shared_ptr<ViewSession> session;
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        session = mainSession(sessions, deviceId);
    }
    if (!session) return fail("还没连上这台");
    return session->displayRequest(request);
}

JSON::Value Viewer::installPadDriver(const std::string& deviceId) {
    host_.journal().add(journalEntry("Viewer.installPadDriver", deviceId));
    std::shared_ptr<ViewSession> session;
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        session = mainSession(sessions, deviceId);
    }
    if (!session) return fail("还没连上这台");
    return requestPadDriver(*session);
}

JSON::Value Viewer::videoDebug(const std::string& peer, std::optional<bool> datagrams) {
    host_.journal().add(journalEntry("Viewer.videoDebug", peer, int64_t(datagrams ? (*datagrams ? 1 : 0) : 2)));
    JSON::Value list = JSON::Value::array();
    if (!host_.config().dev) return list;
    std::vector<std::shared_ptr<ViewSession>> chosen;
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        for (const auto& session : sessions) {
            if (!session || session->mode != "view" || !session->wanted) continue;
            if (!peer.empty() && session->peer != peer) continue;
            chosen.push_back(session);
        }
    }
    for (const auto& session : chosen) list.push(videoDebugEntry(*session, datagrams));
    return list;
}

// ---- Guest access ----

JSON::Value Viewer::connectGuest(const std::string& codeText, const std::string& passwordText) {
    // The password stays out of every record.
    host_.journal().add(journalEntry("Viewer.connectGuest", codeText));
    std::string code;
    for (char c : trimBlanks(codeText)) {
        if (c != ' ' && c != '-') code.push_back(c);
    }
    std::string password = trimBlanks(passwordText);
    std::transform(password.begin(), password.end(), password.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    const size_t passwordLength = utf8Length(password);
    if (utf8Length(code) != 9 || passwordLength < 4 || passwordLength > 32) {
        return JSON::Value::object(
            {{"success", false}, {"code", "wrong"}, {"message", "识别码是 9 位数字，密码 8 位"}});
    }
    const HttpReply answer = host_.account()->request(
        "POST", "/api/vell/access/connect", JSON::Value::object({{"code", code}, {"password", password}}));
    if (answer.status == 0) {
        return JSON::Value::object(
            {{"success", false}, {"code", "network"}, {"message", Account::unreachable(answer)}});
    }
    const JSON::Value reply = answer.json();
    if (!JSON::bool_(reply, "success", false)) {
        const std::string error =
            JSON::has(reply, "error") ? JSON::string(reply, "error", "") : JSON::string(reply, "code", "");
        std::string message = JSON::string(reply, "message", "");
        if (message.empty()) message = "识别码或密码不对";
        return JSON::Value::object({{"success", false}, {"code", error}, {"message", message}});
    }
    const std::string did = JSON::string(reply, "did", "");
    const std::string key = JSON::string(reply, "key", "");
    const std::string grant = JSON::string(reply, "grant", "");
    if (did.size() != 32 || key.size() != 64 || grant.empty()) {
        return JSON::Value::object(
            {{"success", false}, {"code", "server"}, {"message", "服务器回的东西不对"}});
    }
    const std::string name = JSON::string(reply, "name", "");
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        guests[did] = JSON::Value::object({{"name", name},
                                           {"key", key},
                                           {"grant", grant},
                                           {"expires_at", JSON::int_(reply, "expires_at", 0)},
                                           {"code", code}});
        for (const auto& session : sessions) {
            if (session && session->wanted && session->peer == did && session->mode == "view") session->halted = false;
        }
    }
    Log::write("[连接] 用识别码 " + code + " 连上了 " + name + "（临时）");
    publishGuests();
    return JSON::Value::object({{"success", true}, {"id", did}, {"name", name}});
}

JSON::Value Viewer::guestList() {
    JSON::Value list = JSON::Value::array();
    std::lock_guard<std::recursive_mutex> guard(lock);
    // std::map keeps the device ids in ascending text order.
    for (const auto& [id, grant] : guests) {
        list.push(JSON::Value::object({{"id", id},
                                       {"name", JSON::string(grant, "name", "")},
                                       {"code", JSON::string(grant, "code", "")},
                                       {"expires_at", JSON::int_(grant, "expires_at", 0)}}));
    }
    if (host_.lan()) {
        for (JSON::Value& row : host_.lan()->guestRows()) list.push(std::move(row));
    }
    return list;
}

void Viewer::publishGuests() {
    host_.journal().add("Viewer.publishGuests");
    host_.emit("vell-guests", guestList());
}

void Viewer::forgetGuest(const std::string& deviceId) {
    host_.journal().add(journalEntry("Viewer.forgetGuest", deviceId));
    if (host_.lan()) host_.lan()->dropPeer(deviceId);
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        guests.erase(deviceId);
    }
    close(deviceId, 0, true);
    publishGuests();
}

void Viewer::clearGuests() {
    host_.journal().add("Viewer.clearGuests");
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        guests.clear();
    }
    publishGuests();
}

void Viewer::resendClipboardMode() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (const auto& session : sessions) {
        if (session && session->controlled) syncClipboardMode(*session, true);
    }
}

}  // namespace qxvell
