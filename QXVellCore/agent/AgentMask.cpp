// The display mask of each viewing session: re-evaluated by its pump, handed to its stream.
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/MaskMath.h"
#include "QXVellCore/agent/VellMask.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

JSON::Value pixelsJson(const std::vector<MaskRect>& rects, const MonitorInfo& monitor) {
    JSON::Value out = JSON::Value::array();
    for (const auto& p : MaskMath::pixelRects(rects, monitor.w, monitor.h, 0)) {
        out.push(JSON::Value::array({p.x, p.y, p.w, p.h}));
    }
    return out;
}

}  // namespace

bool Agent::maskDue(AgentSession& session, int64_t now) {
    std::lock_guard<std::mutex> guard(session.maskLock);
    if (now - session.maskAt < kMaskEveryMs) return false;
    session.maskAt = now;
    return true;
}

void Agent::applyMask(AgentSession& session, const std::shared_ptr<ScreenStream>& stream) {
    if (!stream || !host.agentPlatform()->supportsMask()) return;
    std::optional<MonitorInfo> monitor;
    {
        std::lock_guard<std::mutex> guard(session.streamLock);
        monitor = session.monitor;
    }
    if (!monitor) return;
    auto rects = host.mask()->displayRects(session.peer, *monitor);
    std::vector<MaskRect> old;
    {
        std::lock_guard<std::mutex> guard(session.maskLock);
        if (rects == session.maskSent && session.maskStream.lock() == stream) return;
        old = std::move(session.maskSent);
        session.maskSent = rects;
        session.maskStream = stream;
    }
    stream->setMask(rects);
    if (rects == old) return;  // only the stream changed
    if (rects.empty()) {
        Log::write("[被控] 发给 " + session.peer + " 的画面不再遮挡");
    } else if (old.empty()) {
        Log::write("[被控] 发给 " + session.peer + " 的画面遮掉本机显示着它的那几块：" +
                   JSON::text(pixelsJson(rects, *monitor)));
    }
}

JSON::Value Agent::maskStatus() {
    std::vector<std::pair<std::shared_ptr<AgentSession>, bool>> viewing;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& session : sessions) {
            if (session->state == AgentSession::State::live && session->mode == "view") {
                viewing.emplace_back(session, session->aux.load());
            }
        }
    }
    JSON::Value out = JSON::Value::array();
    for (const auto& [session, aux] : viewing) out.push(sessionMaskStatus(*session, aux));
    return out;
}

JSON::Value Agent::sessionMaskStatus(AgentSession& session, bool aux) {
    std::optional<MonitorInfo> monitor;
    bool streaming = false;
    {
        std::lock_guard<std::mutex> guard(session.streamLock);
        monitor = session.monitor;
        streaming = session.stream != nullptr;
    }
    std::vector<MaskRect> sent;
    {
        std::lock_guard<std::mutex> guard(session.maskLock);
        sent = session.maskSent;
    }
    JSON::Value out =
        JSON::Value::object({{"peer", session.peer}, {"sid", session.sid}, {"aux", aux}, {"stream", streaming}});
    if (!monitor) {
        out.set("mask", JSON::Value::array());
    } else {
        out.set("monitor", monitor->index);
        out.set("mask", pixelsJson(sent, *monitor));
    }
    return out;
}

}  // namespace qxvell
