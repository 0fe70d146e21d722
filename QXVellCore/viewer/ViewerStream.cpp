// The viewer's stream settings (the stream request, its bitrate cap and refresh rate), the video
// diagnostics entry, and commands other components send through the viewer's sessions.
#include <algorithm>
#include <cmath>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/PlatformTypes.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/VellHostJournal.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/transport/RudpConn.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

JSON::Value Viewer::auxConfig(const JSON::Value& config, int64_t index) {
    JSON::Value out = config.isObject() ? config : JSON::Value::object();
    out.set("aux", true);
    out.set("monitor", index);
    return out;
}

int64_t Viewer::defaultBitrate(int64_t width, int64_t height, int64_t fps) {
    const double w = double(std::max<int64_t>(width, 1));
    const double h = double(std::max<int64_t>(height, 1));
    const double p = w * h;
    double rate = 0;
    if (p < 921600.0) {
        rate = p * 2500.0 / 921600.0;
    } else if (p < 2073600.0) {
        rate = (p - 921600.0) * 1500.0 / 1152000.0 + 2500.0;
    } else {
        rate = 4000.0 * std::pow(p / 2073600.0, 0.75);
    }
    if (fps > 30) rate *= std::pow(double(fps) / 30.0, 0.6);
    const double rounded = std::floor(rate + 0.5);
    return int64_t(std::clamp(rounded, 150.0, 200000.0));
}

std::optional<int64_t> Viewer::focusBitrateCap(ViewSession& session, const JSON::Value& config) {
    constexpr int64_t kCap = 24000;
    if (JSON::int_(config, "bitrate", 0) >= 1) return std::nullopt;
    if (!JSON::bool_(config, "focus", false) || !JSON::bool_(config, "on", true)) return std::nullopt;
    const std::string render = JSON::string(config, "render", "");
    if (JSON::string(config, "codec", "") == "jpeg" || render == "draw" || render == "draw2") return std::nullopt;
    if (session.path() != "p2p") return std::nullopt;
    std::shared_ptr<RudpConn> conn = session.dgramAckConn.get();
    if (!conn) {
        if (auto current = session.link.get()) conn = std::dynamic_pointer_cast<RudpConn>(current->currentStream());
    }
    // A punched path between two machines of one local network needs no cap.
    if (conn && conn->peerIsPrivate()) return std::nullopt;
    const auto size = session.fitSize(config);
    if (!size) return std::nullopt;
    const int64_t fps = std::max<int64_t>(JSON::int_(config, "fps", 60), 1);
    if (3 * defaultBitrate(size->first, size->second, fps) <= kCap) return std::nullopt;
    return kCap;
}

JSON::Value Viewer::addRefreshHz(const JSON::Value& config) {
    JSON::Value out = config.isObject() ? config : JSON::Value::object();
    if (JSON::has(out, "hz")) return out;
    int64_t hz = 0;
    {
        std::lock_guard<std::mutex> guard(hzLock_);
        const int64_t now = Clock::ms();
        if (now - localHzAt <= 30000) {
            hz = localHz;
        } else {
            localHzAt = now;
            hz = host_.platform() ? host_.platform()->displayRefreshHz() : 0;
            if (hz < 1 && host_.agentPlatform()) {
                hz = 0;
                for (const auto& monitor : host_.agentPlatform()->monitors()) hz = std::max(hz, monitor.hz);
            }
            hz = std::min<int64_t>(hz, 500);
            localHz = hz;
        }
    }
    if (hz >= 30) out.set("hz", hz);
    return out;
}

JSON::Value Viewer::wireConfig(ViewSession& session, const JSON::Value& config) {
    JSON::Value request = addRefreshHz(config);
    if (auto cap = focusBitrateCap(session, request)) request.set("bitrate", *cap);
    if (session.dgramWire.get()) {
        const auto forced = session.debugDgram.get();
        request.set("dgram", host_.config().dev && forced ? *forced : true);
    } else {
        request.erase("dgram");
    }
    return request;
}

std::shared_ptr<ViewSession> Viewer::sessionAt(int64_t slot) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (slot < 0 || size_t(slot) >= sessions.size()) return nullptr;
    return sessions[size_t(slot)];
}

void Viewer::requestKeyFrame(int64_t slot) {
    auto session = sessionAt(slot);
    if (!session || session->state != ViewSession::State::live) return;
    auto current = session->link.get();
    if (!current) return;
    std::lock_guard<std::mutex> guard(current->sendLock());
    current->sendLocked(Msg::keyRequest, {}, {});
}

JSON::Value Viewer::videoDebugEntry(ViewSession& session, std::optional<bool> datagrams) {
    if (datagrams && session.dgramWire.get()) {
        session.debugDgram.set(*datagrams);
        if (auto current = session.link.get()) {
            current->sendJSON(Msg::streamConfig, wireConfig(session, session.config.get()));
            if (session.state == ViewSession::State::live) {
                std::lock_guard<std::mutex> guard(current->sendLock());
                current->sendLocked(Msg::keyRequest, {}, {});
            }
        }
    }
    const JSON::Value config = session.config.get();
    const JSON::Value wire = wireConfig(session, config);
    JSON::Value entry = JSON::Value::object({{"slot", session.slot},
                                             {"peer", session.peer},
                                             {"path", session.path()},
                                             {"config", config},
                                             {"wireConfig", wire},
                                             {"datagrams", session.dgramWire.get() && JSON::bool_(wire, "dgram", false)},
                                             {"forward", JSON::Value::object()},
                                             {"frames", session.frames.load()},
                                             {"bytes", session.bytesIn.load()}});
    if (auto conn = session.dgramAckConn.get()) {
        auto stats = JSON::parseText(conn->statsJSON());
        entry.set("transport", stats && stats->isObject() ? *stats : JSON::Value::object());
    }
    const JSON::Value reassembly = session.dgramStats.get();
    if (!reassembly.isNull()) entry.set("reassembly", reassembly);
    return entry;
}

// ---- Commands of other components ----

void Viewer::sendClipOffer(ViewSession& session, const std::optional<JSON::Value>& operation,
                           const JSON::Value& offer) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!session.controlled || session.state != ViewSession::State::live) return;
    if (!host_.settings()->bool_("clipboard", true)) return;
    if (operation) session.queueMessage(Msg::clipOp, JSON::encode(*operation));
    session.queueMessage(Msg::clipFiles, JSON::encode(offer));
}

std::pair<int64_t, int64_t> Viewer::padStatus() {
    int64_t ready = 0;
    int64_t missing = 0;
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (const auto& session : sessions) {
        if (!session || !session->controlled || session->state != ViewSession::State::live) continue;
        if (session->mode != "view" || session->aux != -1) continue;
        if (session->peerHas("pad1")) {
            ++ready;
        } else if (JSON::string(session->welcome.get(), "pad", "") == "missing") {
            ++missing;
        }
    }
    return {ready, missing};
}

int64_t Viewer::sendPadRecord(ByteView records) {
    if (records.size() < 12) return 0;
    int64_t reached = 0;
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (const auto& session : sessions) {
        if (!session || !session->controlled || session->state != ViewSession::State::live) continue;
        if (session->mode != "view" || session->aux != -1 || !session->peerHas("pad1")) continue;
        clipboardBeforePaste(*session, records);
        Bytes message;
        message.reserve(records.size() + 1);
        message.push_back(Msg::input);
        message.insert(message.end(), records.begin(), records.end());
        send(*session, message, true);
        ++reached;
    }
    return reached;
}

void Viewer::startCarrierDatagrams(ViewSession& session, const std::shared_ptr<Link>& link,
                                   const std::shared_ptr<RudpConn>& conn) {
    session.carrierReady(link, conn);
}

}  // namespace qxvell
