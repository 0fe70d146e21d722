// A view session's commands to its host, its keepalive and its receive dispatcher.
#include <algorithm>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Carrier.h"
#include "QXVellCore/link/DgramRx.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/Pads.h"
#include "QXVellCore/viewer/SendQueue.h"
#include "QXVellCore/viewer/Viewer.h"
#include "QXVellCore/viewer/WsBridge.h"

namespace qxvell {

namespace {

constexpr int64_t kPingTickMs = 250;
constexpr int64_t kRelayRecheckMs = 1500;

bool lists(const std::vector<std::string>& caps, const std::string& capability) {
    return std::find(caps.begin(), caps.end(), capability) != caps.end();
}

std::optional<JSON::Value> objectOf(ByteView body) {
    auto parsed = JSON::parse(body);
    if (parsed && parsed->isObject()) return parsed;
    return std::nullopt;
}

bool isToolKind(uint8_t kind) {
    switch (kind) {
        case Msg::command:
        case Msg::fileOpen:
        case Msg::fileData:
        case Msg::fileEnd:
        case Msg::files:
        case Msg::clipFiles:
        case Msg::termOpen:
        case Msg::termData:
        case Msg::termClose:
        case Msg::apps:
        case Msg::tunnelOpen:
        case Msg::tunnelData:
        case Msg::tunnelClose:
        case Msg::tunnelAck: return true;
        default: return false;
    }
}

}  // namespace

// ---- Commands to the host ----

void ViewSession::queueMessage(uint8_t kind, ByteView body) {
    Bytes message;
    message.reserve(body.size() + 1);
    message.push_back(kind);
    message.insert(message.end(), body.begin(), body.end());
    queueMessage(std::move(message));
}

void ViewSession::syncControl() {
    if (mode != "view" || state != State::live) return;
    const bool flag = controlled.load();
    const bool changed = controlSent.withLock([&](std::optional<bool>& sent) {
        if (sent && *sent == flag) return false;
        sent = flag;
        return true;
    });
    if (changed) queueMessage(Msg::control, Bytes{uint8_t(flag ? 1 : 0)});
}

void ViewSession::syncAudio() {
    if (state != State::live || !peerHas("audio1")) return;
    const bool flag = audioOn.load();
    if (audioSent.exchange(flag) == flag) return;
    queueMessage(Msg::audioOn, Bytes{uint8_t(flag ? 1 : 0)});
}

void ViewSession::sendClipImage(ByteView image) {
    if (!peerHas("clip2")) return;
    Bytes digest = Hash::sha256(image);
    {
        std::lock_guard<std::mutex> guard(fieldLock);
        if (digest == clipImageSent) return;
        clipImageSent = std::move(digest);
    }
    queueMessage(Msg::clipImage, image);
}

JSON::Value ViewSession::displayRequest(const JSON::Value& request) {
    const auto fail = [](const char* text) { return JSON::Value::object({{"success", false}, {"message", text}}); };
    if (state != State::live) return fail("还没连上这台");
    if (!peerHas("display1")) return fail("对方的版本太老，先更新");
    auto current = link.get();
    if (!current || !current->sendJSON(Msg::display, request)) return fail("发不出去");
    const std::string op = JSON::string(request, "op", "");
    if (op == "privacy" && JSON::has(request, "auto")) autoOff = !JSON::bool_(request, "auto", true);
    if (op == "hdr") hdrOff = JSON::bool_(request, "off", false);
    return JSON::Value::object({{"success", true}});
}

void ViewSession::foreground(const std::optional<JSON::Value>& document) {
    if (!document || !document->isObject() || !JSON::has(*document, "game")) return;
    std::lock_guard<std::mutex> guard(fieldLock);
    fgValue = *document;
}

std::optional<std::pair<int64_t, int64_t>> ViewSession::fitSize(const JSON::Value& request) {
    const JSON::Value screen = JSON::dict(welcome.get(), "screen").value_or(JSON::Value::object());
    const int64_t sw = JSON::int_(screen, "w", 0);
    const int64_t sh = JSON::int_(screen, "h", 0);
    const int64_t cw = JSON::int_(request, "width", 0);
    const int64_t ch = JSON::int_(request, "height", 0);
    int64_t w = sw > 0 ? sw : cw;
    int64_t h = sh > 0 ? sh : ch;
    if (w <= 0 || h <= 0) return std::nullopt;
    if (cw > 0 && cw < w) {
        h = h * cw / w;
        w = cw;
    }
    if (ch > 0 && ch < h) return std::make_pair(w * ch / h, ch);
    return std::make_pair(w, h);
}

// ---- The live link ----

void ViewSession::wake() {
    { std::lock_guard<std::mutex> guard(pauseLock_); }
    pauseWake_.notify_all();
}

void ViewSession::pause(int64_t ms, const std::function<bool()>& keepWaiting) {
    std::unique_lock<std::mutex> guard(pauseLock_);
    pauseWake_.wait_for(guard, std::chrono::milliseconds(std::max<int64_t>(ms, 0)), [&] { return !keepWaiting(); });
}

void ViewSession::pingLoop(const std::shared_ptr<ViewSession>& session, const std::shared_ptr<Link>& onLink,
                           Viewer& viewer) {
    const auto live = [&] { return onLink->isAlive() && session->state == State::live; };
    const auto relayRate = [&] {
        Account& account = *viewer.host().account();
        std::lock_guard<std::mutex> guard(account.lock);
        return account.relayRateKbps;
    };
    for (int64_t tick = 1; live(); ++tick) {
        session->pause(kPingTickMs, live);
        if (!live()) return;
        if (tick % 4 == 0) {
            Bytes body;
            Data::appendU32BE(body, uint32_t(Clock::ms()));
            std::lock_guard<std::mutex> guard(onLink->sendLock());
            onLink->sendLocked(Msg::ping, {}, body);
        }
        if (session->path() != "relay" || !session->relayGrant || relayRate() == session->relayKbps) continue;
        session->pause(kRelayRecheckMs, live);
        if (!live()) return;
        Log::write("[连接] 中继带宽变了，重连 " +
                   viewer.host().account()->deviceField(session->peer, "name"));
        session->rejoin = true;
        onLink->close();
        return;
    }
}

void ViewSession::receiveLoop(Viewer& viewer) {
    while (wanted) {
        auto current = link.get();
        if (!current || !current->isAlive()) return;
        auto message = current->receive();
        if (!message) return;
        handleMessage(viewer, message->kind, message->body);
    }
}

void ViewSession::deliver(uint8_t kind, ByteView body) {
    if (mediaSink) {
        mediaSink->media(kind, Bytes(body.begin(), body.end()));
    } else if (auto viewer = owner.lock()) {
        if (auto bridge = viewer->host().ws()) bridge->forward(slot, kind, body);
    }
}

void ViewSession::handleMessage(Viewer& viewer, uint8_t kind, const Bytes& body) {
    switch (kind) {
        case Msg::welcome:
        case Msg::config: {
            if (auto doc = objectOf(body)) {
                const bool resend = kind == Msg::config && mode == "view" && state == State::live;
                JSON::Value before;
                if (resend) before = viewer.wireConfig(*this, config.get());
                welcome.set(*doc);
                if (resend) {
                    const JSON::Value after = viewer.wireConfig(*this, config.get());
                    if (JSON::int_(before, "bitrate", 0) != JSON::int_(after, "bitrate", 0) ||
                        JSON::bool_(before, "dgram", false) != JSON::bool_(after, "dgram", false)) {
                        if (auto current = link.get()) current->sendJSON(Msg::streamConfig, after);
                    }
                }
                foreground(JSON::dict(*doc, "fg"));
            }
            viewer.publishSessions();
            return;
        }
        case Msg::video:
        case Msg::cursor:
        case Msg::audio: {
            std::lock_guard<std::mutex> guard(dgramLock);
            if (dgram && !dgram->noteLinkMessage(kind, body, Clock::ms())) return;
            deliverMedia(kind, body);
            return;
        }
        case Msg::cursorImage: deliver(kind, body); return;
        case Msg::carrier:
            if (auto held = carrier.get()) held->handle(body);
            return;
        case Msg::taken: {
            if (!lists(viewer.caps(), "control2")) return;
            JSON::Value who = objectOf(body).value_or(JSON::Value::object({{"name", "另一台设备"}}));
            {
                std::lock_guard<std::mutex> guard(fieldLock);
                takenValue = std::move(who);
            }
            controlBlocked.set(true);
            {
                std::lock_guard<std::recursive_mutex> guard(viewer.lock);
                controlled = false;
                controlSent.set(false);
                viewer.syncClipboardMode(*this, false);
            }
            viewer.publishSessions();
            return;
        }
        case Msg::fileAck: {
            if (body.size() < 13) return;
            std::lock_guard<std::mutex> guard(ackLock);
            ackId = Data::readU32BE(body, 0);
            ackState = body[4];
            ackBytes = (uint64_t(Data::readU32BE(body, 5)) << 32) | Data::readU32BE(body, 9);
            ackText.assign(body.begin() + 13, body.end());
            ackChanged.notify_all();
            return;
        }
        case Msg::clipText:
            if (!body.empty() && body.size() <= 1048576) viewer.handleClipText(*this, body);
            return;
        case Msg::clipImage:
            if (body.size() >= 8 && body.size() <= 33554432) viewer.handleClipImage(*this, body);
            return;
        case Msg::clipOp:
            if (auto op = objectOf(body)) viewer.handleClipOp(*this, *op);
            return;
        case Msg::pong: {
            if (body.size() < 4) return;
            const uint32_t rtt = uint32_t(Clock::ms()) - Data::readU32BE(body, 0);
            rttMs = int64_t(rtt);
            if (mode == "view") {
                Bytes echo;
                Data::appendU32BE(echo, rtt);
                deliver(Msg::pong, echo);
            }
            return;
        }
        case Msg::foreground:
            foreground(objectOf(body));
            viewer.publishSessions();
            return;
        case Msg::caret: return;
        case Msg::padFeedback: {
            if (body.size() < 3 || !controlled || aux >= 0) return;
            std::string primary;
            {
                std::lock_guard<std::recursive_mutex> guard(viewer.lock);
                primary = viewer.primary;
            }
            if (peer == primary) viewer.host().pads()->handleFeedback(body);
            return;
        }
        case Msg::drawBatch:
        case Msg::drawVideo:
            frames.fetch_add(1);
            bytesIn.fetch_add(int64_t(body.size()) + 1);
            {
                std::lock_guard<std::mutex> guard(dgramLock);
                if (dgram) dgram->noteLinkMessage(kind, body, Clock::ms());
            }
            deliver(kind, body);
            return;
        default:
            if (isToolKind(kind) && aux < 0) viewer.host().tools()->handleViewMessage(*this, kind, body);
            return;
    }
}

}  // namespace qxvell
