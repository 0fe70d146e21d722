// Control arbitration of the local keyboard and pointer over remote peers, and relative moves.
#include "QXVellCore/host/Control.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

constexpr int64_t kSpeedMin = 10;
constexpr int64_t kSpeedMax = 400;
constexpr uint8_t kInputMessage = 32;
constexpr uint8_t kRelativeMove = 3;

int32_t clamp32(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

RelativeMotion::Step RelativeMotion::add(int64_t dx, int64_t dy, int64_t speedPercent, int64_t now) {
    const double factor = double(speedPercent) / 100.0;
    const double rx = double(dx) * factor + remX;
    const double ry = double(dy) * factor + remY;
    const auto wx = int64_t(rx);  // toward zero
    const auto wy = int64_t(ry);
    remX = rx - double(wx);
    remY = ry - double(wy);
    x += wx;
    y += wy;

    Step step;
    if (now - at < kIntervalMs) {
        if ((x != 0 || y != 0) && !flushScheduled) {
            flushScheduled = true;
            step.scheduleFlush = true;
        }
        return step;
    }
    if (x != 0 || y != 0) {
        step.send = std::make_pair(clamp32(x), clamp32(y));
        x = 0;
        y = 0;
        at = now;
    }
    return step;
}

std::optional<std::pair<int32_t, int32_t>> RelativeMotion::flush(bool relative, int64_t now) {
    flushScheduled = false;
    if (!relative || (x == 0 && y == 0)) return std::nullopt;
    auto out = std::make_pair(clamp32(x), clamp32(y));
    x = 0;
    y = 0;
    at = now;
    return out;
}

void RelativeMotion::clear() {
    x = 0;
    y = 0;
    remX = 0;
    remY = 0;
}

Bytes relativeMoveMessage(int32_t x, int32_t y) {
    Bytes out{kInputMessage, kRelativeMove, 0};
    Data::appendU16BE(out, 0);
    Data::appendU32BE(out, uint32_t(x));
    Data::appendU32BE(out, uint32_t(y));
    return out;
}

void VellHost::stopControllingPeers() { setControlPeers({}, false, std::nullopt, std::nullopt); }

JSON::Value VellHost::setControlPeers(const std::vector<std::string>& peers, bool relative,
                                      std::optional<std::pair<int64_t, int64_t>> warp, std::optional<int64_t> speed) {
    // The agent's lock is released before controlLock is taken.
    std::vector<std::string> controllingUs;
    {
        std::lock_guard<std::mutex> guard(agent_->lock);
        for (const auto& session : agent_->sessions) {
            if (session->state == AgentSession::State::live && session->mode == "view" && session->controlling) {
                controllingUs.push_back(session->peer);
            }
        }
    }
    std::vector<std::string> kept;
    for (const auto& peer : peers) {
        if (std::find(controllingUs.begin(), controllingUs.end(), peer) == controllingUs.end()) kept.push_back(peer);
    }

    bool old = false;
    {
        std::lock_guard<std::mutex> guard(controlLock_);
        old = relative_;
        controlPeers_ = kept;
        if (speed) moveSpeed_ = std::clamp<int64_t>(*speed, kSpeedMin, kSpeedMax);
    }
    const bool wanted = relative && !kept.empty();
    bool now = old;
    if (wanted != old) now = platform_->setPointerCapture(wanted) && wanted;
    {
        std::lock_guard<std::mutex> guard(controlLock_);
        if (old && !now) motion_.clear();
        relative_ = now;
    }
    if (kept.empty()) platform_->setCommandKeyCapture(false, "", std::nullopt);
    viewer_->applyControlPeers(kept);
    if (warp && warp->first >= 0 && warp->second >= 0) platform_->warpCursorToWindowPoint(warp->first, warp->second);
    return controlStatus();
}

JSON::Value VellHost::controlStatus() const {
    std::lock_guard<std::mutex> guard(controlLock_);
    JSON::Value peers = JSON::Value::array();
    for (const auto& peer : controlPeers_) peers.push(peer);
    return JSON::Value::object({{"peers", peers}, {"keyboard", false}, {"relative", relative_}, {"speed", moveSpeed_}});
}

bool VellHost::controlsPeers() const {
    std::lock_guard<std::mutex> guard(controlLock_);
    return !controlPeers_.empty();
}

void VellHost::releaseControl(int reason) {
    bool was = false;
    {
        std::lock_guard<std::mutex> guard(controlLock_);
        was = relative_;
        relative_ = false;
        motion_.clear();
    }
    if (was) platform_->setPointerCapture(false);
    viewer_->releaseAllInput();
    emit("control-released", JSON::Value::object({{"reason", reason}}));
}

void VellHost::yieldControl(const std::string& peer) {
    bool listed = false;
    bool wasRelative = false;
    std::vector<std::string> rest;
    {
        std::lock_guard<std::mutex> guard(controlLock_);
        for (const auto& entry : controlPeers_) {
            if (entry == peer) {
                listed = true;
            } else {
                rest.push_back(entry);
            }
        }
        wasRelative = relative_;
    }
    if (!listed) return;
    Log::write("[控制] 对方正在控制本机，先不控制它");
    setControlPeers(rest, wasRelative && !rest.empty(), std::nullopt, std::nullopt);
    emit("control-released", JSON::Value::object({{"reason", 2}}));
}

void VellHost::moveRelative(int64_t dx, int64_t dy) {
    RelativeMotion::Step step;
    {
        std::lock_guard<std::mutex> guard(controlLock_);
        step = motion_.add(dx, dy, moveSpeed_, Clock::ms());
    }
    if (step.scheduleFlush) {
        std::weak_ptr<VellHost> weak = weak_from_this();
        moveFlushQueue_->asyncAfter(RelativeMotion::kIntervalMs, [weak] {
            if (auto host = weak.lock()) host->flushMotion();
        });
    }
    if (step.send) sendMotion(step.send->first, step.send->second);
}

void VellHost::flushMotion() {
    std::optional<std::pair<int32_t, int32_t>> record;
    {
        std::lock_guard<std::mutex> guard(controlLock_);
        record = motion_.flush(relative_, Clock::ms());
    }
    if (record) sendMotion(record->first, record->second);
}

void VellHost::sendMotion(int32_t x, int32_t y) {
    const Bytes message = relativeMoveMessage(x, y);
    const ByteView record = ByteView(message).subspan(1);
    std::lock_guard<std::recursive_mutex> guard(viewer_->lock);
    for (auto& session : viewer_->sessions) {
        if (!session || !session->controlled || session->state != ViewSession::State::live) continue;
        viewer_->clipboardBeforePaste(*session, record);
        viewer_->send(*session, message, true);
    }
}

}  // namespace qxvell
