#include "QXVellCore/viewer/WsBridge.h"

#include <vector>

#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/MediaWriter.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/host/VellHostJournal.h"
#include "QXVellCore/host/WebSocketConn.h"
#include "QXVellCore/viewer/NativeAudioSink.h"
#include "QXVellCore/viewer/NativeVideoSink.h"
#include "QXVellCore/viewer/ScreenWindows.h"
#include "QXVellCore/viewer/TerminalWindows.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

constexpr size_t kTokenBytes = 32;
constexpr size_t kNameMax = 32;
constexpr int64_t kReceiveWaitMs = 5000;

// Compares without stopping at the first difference, so the time taken tells nothing of the token.
bool sameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// "mirror-" and the monitor's place.
bool isMirrorName(std::string_view name) {
    constexpr std::string_view prefix = "mirror-";
    if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 2) return false;
    for (char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

int64_t slotOf(ByteView message) { return (int64_t(message[1]) << 8) | message[2]; }

}  // namespace

WsBridge::WsBridge(VellHost& host) : token(Random::hex(kTokenBytes)), host_(host) {
    host_.journal().add("WsBridge.init");
}

std::optional<std::string> WsBridge::windowFromPath(const std::string& target, const std::string& token) {
    static const std::string prefix = "/vell?token=";
    if (token.empty() || !target.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = std::string_view(target).substr(prefix.size());
    if (rest.size() < token.size() || !sameSecret(rest.substr(0, token.size()), token)) return std::nullopt;
    const std::string_view after = rest.substr(token.size());
    if (after.empty()) return std::string();
    static const std::string winKey = "&win=";
    if (!after.starts_with(winKey)) return std::nullopt;
    const std::string_view name = after.substr(winKey.size());
    if (name == "main") return std::string();
    if (name.empty() || name.size() > kNameMax) return std::nullopt;
    for (char c : name) {
        if (!nameChar(c)) return std::nullopt;
    }
    return std::string(name);
}

void WsBridge::accept(const std::string& target, const std::string& origin, const std::shared_ptr<WebSocketConn>& conn) {
    if (!conn) return;
    const auto name = windowFromPath(target, token);
    const std::string allowed = this->origin.get();
    if (!name || (!allowed.empty() && origin != allowed)) {
        // Each reason its own line, each throttled on its own: a page retrying with a stale token
        // does not hide a foreign page knocking at the same time.
        static const std::string prefix = "/vell?token=";
        const std::string_view given = std::string_view(target).substr(std::min(target.size(), prefix.size()));
        const bool tokenWrong = target.starts_with(prefix) &&
                                (given.size() < token.size() || !sameSecret(given.substr(0, token.size()), token));
        const char* reason = name ? "origin" : tokenWrong ? "token" : "path";
        const char* why = name ? "页面来源不对" : tokenWrong ? "令牌不对" : "路径不对";
        refusals_.write(std::string("refused-") + reason, std::string("[界面] 拒绝了一条来路不对的 WebSocket 连接（") + why + "）");
        conn->close();
        return;
    }
    // Only the channels the program hands out: the main window's, those of the screen and
    // terminal windows it opened, and those of the spanned main window's mirror windows, which the
    // platform alone keeps.
    bool registered = name->empty() || isMirrorName(*name);
    if (name->starts_with("screen-")) {
        registered = host_.screenWins() && host_.screenWins()->has(*name);
    } else if (name->starts_with("term-")) {
        registered = host_.termWins() && host_.termWins()->owns(*name);
    }
    if (!registered) {
        refusals_.write("window", "[界面] 窗口 " + *name + " 没登记过，不收它的画面通道");
        conn->close();
        return;
    }
    std::shared_ptr<WebSocketConn> replaced;
    {
        std::lock_guard<std::mutex> guard(connsLock_);
        auto& slot = conns_[*name];
        replaced = std::exchange(slot, conn);
    }
    if (replaced && replaced != conn) replaced->close();
    if (!name->empty()) {
        Log::write("[界面] 窗口 " + *name + " 连上了画面通道");
    } else {
        host_.emit("vell-ws", JSON::Value::object({{"connected", true}}));
    }
    readLoop(*name, conn);
}

bool WsBridge::isCurrent(const std::string& name, const std::shared_ptr<WebSocketConn>& conn) {
    std::lock_guard<std::mutex> guard(connsLock_);
    const auto found = conns_.find(name);
    return found != conns_.end() && found->second == conn;
}

std::shared_ptr<WebSocketConn> WsBridge::connOf(const std::string& name) {
    std::lock_guard<std::mutex> guard(connsLock_);
    const auto found = conns_.find(name);
    return found == conns_.end() ? nullptr : found->second;
}

bool WsBridge::isLive(const std::string& name) {
    auto conn = connOf(name);
    return conn && !conn->isClosed();
}

void WsBridge::readLoop(const std::string& name, const std::shared_ptr<WebSocketConn>& conn) {
    while (isCurrent(name, conn)) {
        const auto message = conn->receive(kReceiveWaitMs);
        if (!message) break;
        if (message->empty()) continue;
        dispatch(name, *message);
    }
    bool removed = false;
    {
        std::lock_guard<std::mutex> guard(connsLock_);
        const auto found = conns_.find(name);
        if (found != conns_.end() && found->second == conn) {
            conns_.erase(found);
            removed = true;
        }
    }
    if (removed && !name.empty()) {
        std::lock_guard<std::mutex> guard(ownersLock_);
        std::erase_if(owners_, [&](const auto& entry) { return entry.second == name; });
    }
    conn->close();
}

WsBridge::Claim WsBridge::claimSlot(int64_t slot, const std::string& name) {
    Claim claim;
    const auto found = owners_.find(slot);
    if (found != owners_.end()) claim.previous = found->second;
    if (claim.previous && *claim.previous == name) {
        claim.owner = name;
        return claim;
    }
    if (claim.previous && claim.previous->starts_with("screen-") && !name.starts_with("screen-") &&
        isLive(*claim.previous)) {
        claim.owner = *claim.previous;
        return claim;
    }
    owners_[slot] = name;
    claim.owner = name;
    return claim;
}

std::string WsBridge::effectiveOwner(int64_t slot) {
    std::string owner;
    {
        std::lock_guard<std::mutex> guard(ownersLock_);
        const auto found = owners_.find(slot);
        if (found != owners_.end()) owner = found->second;
    }
    if (!owner.empty() && !isLive(owner)) owner.clear();
    return owner;
}

void WsBridge::dispatch(const std::string& name, ByteView message) {
    if (message.empty()) return;
    auto viewer = host_.viewer();
    if (!viewer) return;
    const uint8_t kind = message[0];
    switch (kind) {
        case 17: {
            if (message.size() < 3) return;
            const int64_t slot = slotOf(message);
            Claim claim;
            {
                std::lock_guard<std::mutex> guard(ownersLock_);
                claim = claimSlot(slot, name);
            }
            const bool moved = claim.previous ? *claim.previous != name : !name.empty();
            if (claim.owner == name && moved) {
                Log::write("[界面] 第 " + std::to_string(slot) + " 路画面改由" +
                           (name.empty() ? std::string("主窗口") : "窗口 " + name) + "画");
            }
            viewer->requestKeyFrame(slot);
            return;
        }
        case 21: {
            if (message.size() < 7) return;
            const int64_t slot = slotOf(message);
            if (effectiveOwner(slot) != name) return;
            const uint32_t stamp = (uint32_t(message[3]) << 24) | (uint32_t(message[4]) << 16) |
                                   (uint32_t(message[5]) << 8) | uint32_t(message[6]);
            viewer->ackFrame(slot, stamp);
            return;
        }
        case 32: {
            if (message.size() < 2) return;
            const ByteView records = message.subspan(1);
            if (name.starts_with("screen-")) {
                const auto window = host_.screenWins() ? host_.screenWins()->entry(name) : std::nullopt;
                if (!window) return;
                viewer->sendInputTo(window->peer, records);
                return;
            }
            if (records.size() >= 12) viewer->sendInput(records);
            return;
        }
        case 121:
        case 122:
        case 123:
        case 129: {
            if (message.size() < 3) return;
            const int64_t slot = slotOf(message);
            if (effectiveOwner(slot) != name) return;
            viewer->sendDrawControl(slot, kind, message.subspan(3));
            return;
        }
        default:
            return;
    }
}

bool WsBridge::forward(int64_t slot, uint8_t kind, ByteView body) {
    const std::string window = effectiveOwner(slot);
    auto conn = connOf(window);
    const bool open = conn && !conn->isClosed();
    auto native = nativeVideo.get();
    if (kind == 18 && body.size() >= 11 && (body[1] == 1 || body[1] == 3) && native &&
        native->submit(window, slot, body)) {
        if (!open) return true;
        const uint32_t length = uint32_t(body.size() - 10);
        Bytes stub{18, uint8_t(slot >> 8), uint8_t(slot), uint8_t(body[0] | 0x80)};
        stub.insert(stub.end(), body.begin() + 1, body.begin() + 10);
        stub.insert(stub.end(), {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)});
        return conn->mediaWriter()->enqueue(std::move(stub));
    }
    if (native) native->setState(window, slot, kind, body);
    if (kind == 23) {
        auto sound = nativeAudio.get();
        if (sound && sound->submit(window, slot, body)) return true;
    }
    if (!open) return false;
    Bytes message;
    message.reserve(body.size() + 3);
    message.insert(message.end(), {kind, uint8_t(slot >> 8), uint8_t(slot)});
    message.insert(message.end(), body.begin(), body.end());
    return conn->mediaWriter()->enqueue(std::move(message));
}

void WsBridge::windowClosed(const std::string& name) {
    if (name.empty()) return;
    {
        std::lock_guard<std::mutex> guard(ownersLock_);
        std::erase_if(owners_, [&](const auto& entry) { return entry.second == name; });
    }
    std::shared_ptr<WebSocketConn> conn;
    {
        std::lock_guard<std::mutex> guard(connsLock_);
        const auto found = conns_.find(name);
        if (found != conns_.end()) {
            conn = found->second;
            conns_.erase(found);
        }
    }
    if (conn) conn->close();
}

void WsBridge::closeAll() {
    host_.journal().add("WsBridge.closeAll");
    std::vector<std::shared_ptr<WebSocketConn>> all;
    {
        std::lock_guard<std::mutex> guard(connsLock_);
        for (const auto& [name, conn] : conns_) all.push_back(conn);
    }
    // Each read loop then ends and unregisters its own window.
    for (const auto& conn : all) conn->close();
}

JSON::Value WsBridge::forwardStats(int64_t slot) {
    auto conn = connOf(effectiveOwner(slot));
    return conn ? conn->mediaWriter()->stats() : JSON::Value::object();
}

std::optional<JSON::Value> WsBridge::nativeStats(int64_t slot) {
    auto native = nativeVideo.get();
    if (!native) return std::nullopt;
    return native->stats(effectiveOwner(slot), slot);
}

JSON::Value WsBridge::windowInfo(const std::string& name) {
    JSON::Value slots = JSON::Value::array();
    {
        std::lock_guard<std::mutex> guard(ownersLock_);
        for (const auto& [slot, owner] : owners_) {
            if (owner == name) slots.push(slot);
        }
    }
    auto conn = connOf(name);
    return JSON::Value::object({{"win", name},
                                {"connected", conn && !conn->isClosed()},
                                {"slots", slots},
                                {"forward", conn ? conn->mediaWriter()->stats() : JSON::Value::object()}});
}

JSON::Value WsBridge::windowStats() {
    JSON::Value list = JSON::Value::array();
    if (!host_.screenWins()) return list;
    for (const auto& name : host_.screenWins()->names()) list.push(windowInfo(name));
    return list;
}

}  // namespace qxvell
