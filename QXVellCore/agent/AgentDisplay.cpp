// Display control from viewers and the local user, the display status, virtual displays and HDR.
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentPolicy.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

bool liveView(const AgentSession& s) { return s.state == AgentSession::State::live && s.mode == "view"; }

}  // namespace

bool Agent::virtualDisplaySupported() {
    return host.agentPlatform()->supportsVirtualDisplay() && !host.config().loginWindow;
}

JSON::Value Agent::displayStatus(const std::optional<MonitorInfo>& given) {
    auto& platform = *host.agentPlatform();
    const auto list = monitors();
    std::optional<MonitorInfo> chosen = given;
    if (!chosen && !list.empty()) chosen = list.front();
    std::optional<JSON::Value> vdd;
    if (!host.config().loginWindow) vdd = platform.virtualDisplayStatus();
    const JSON::Value status = vdd && vdd->isObject() ? *vdd : JSON::Value::object();

    const std::string mode = JSON::string(status, "mode", "native");
    const int64_t chosenW = chosen ? chosen->w : 0, chosenH = chosen ? chosen->h : 0;
    const int64_t chosenHz = chosen ? chosen->hz : 60;
    const bool virtualMode = mode == "virtual";
    std::optional<MonitorInfo> native;
    for (const auto& m : list) {
        if (!m.virtual_) {
            native = m;
            break;
        }
    }
    if (!native) native = chosen;

    JSON::Value doc = JSON::Value::object(
        {{"mode", mode},
         {"width", virtualMode ? JSON::int_(status, "width", chosenW) : chosenW},
         {"height", virtualMode ? JSON::int_(status, "height", chosenH) : chosenH},
         {"hz", virtualMode ? JSON::int_(status, "hz", chosenHz) : chosenHz},
         {"scale", virtualMode ? JSON::int_(status, "scale", 0) : 0},
         {"scaleMin", 0},
         {"scaleMax", 0},
         {"vdd", JSON::string(status, "vdd", "unsupported")},
         {"confirmMs", 0},
         {"saved", JSON::Value::object()},
         {"admin", false},
         {"native", JSON::Value::object({{"w", native ? native->w : 0},
                                         {"h", native ? native->h : 0},
                                         {"hz", native ? native->hz : 60},
                                         {"scale", 0}})}});
    const std::string autoText = JSON::string(status, "auto", "");
    if (!autoText.empty()) doc.set("auto", autoText);
    const std::string layout = JSON::string(status, "layout", "");
    if (!layout.empty()) {
        doc.set("layout", layout);
        doc.set("extend", layout == "extend");
    }

    std::lock_guard<std::mutex> guard(privacyLock);
    doc.set("privacy", privacyDocument());
    doc.set("pending", displayPending);
    doc.set("error", displayError);
    doc.set("closeGen", closeGen);
    doc.set("hdrSupported", platform.hdrState());
    doc.set("hdrOff", platform.hdrTurnedOff());
    return doc;
}

void Agent::refuseDisplay() {
    {
        std::lock_guard<std::mutex> guard(privacyLock);
        displayError = AgentPolicy::kDisplayRefused;
    }
    markStatusDue();
    emitDisplay();
}

void Agent::clearDisplayError() {
    std::lock_guard<std::mutex> guard(privacyLock);
    displayError.clear();
}

void Agent::displayControl(AgentSession& session, const JSON::Value& request) {
    auto& platform = *host.agentPlatform();
    const std::string op = JSON::string(request, "op", "apply");
    const bool supported = virtualDisplaySupported();

    if (op == "hdr") {
        if (!platform.supportsHdrOff() || host.config().loginWindow) return refuseDisplay();
        {
            std::lock_guard<std::mutex> guard(lock);
            session.hdrOff = JSON::bool_(request, "off", false);
        }
        clearDisplayError();
        updateHdr();
    } else if (op == "privacy") {
        if (JSON::has(request, "auto")) {
            const bool autoOn = JSON::bool_(request, "auto", true);
            session.privacyOptOut = !autoOn;
            if (autoOn) session.restoreOptOut = false;
        }
        if (JSON::has(request, "on")) {
            const bool on = JSON::bool_(request, "on", false);
            session.privacy = on;
            if (on) session.restoreOptOut = false;
        }
        clearDisplayError();
        updatePrivacy(false);
    } else if (op == "restore") {
        session.restoreOptOut = true;
        {
            std::lock_guard<std::mutex> guard(privacyLock);
            ++closeGen;
            displayError.clear();
            virtualOpenedByRemote = false;
            virtualOffAt = 0;
        }
        if (supported) queueVirtualRemoval();
        updatePrivacy(true);
    } else if (op == "install") {
        if (!supported) return refuseDisplay();
        clearDisplayError();
    } else if (op == "apply") {
        const std::string mode = JSON::string(request, "mode", "virtual");
        if (mode == "virtual" && supported) {
            // Sizes outside what any display takes never reach the platform.
            if (!AgentPolicy::virtualRequestRefusal(request).empty()) return refuseDisplay();
            {
                std::lock_guard<std::mutex> guard(privacyLock);
                displayPending = true;
                displayError.clear();
                virtualOpenedByRemote = true;
                virtualOffAt = 0;
            }
            markStatusDue();
            emitDisplay();
            std::weak_ptr<AgentSession> requester;
            {
                std::lock_guard<std::mutex> guard(lock);
                for (const auto& s : sessions) {
                    if (s.get() == &session) requester = s;
                }
            }
            privacyQueue->async([this, request, requester] { createVirtualDisplay(request, requester); });
            return;
        }
        if (mode != "native" || JSON::has(request, "scale")) return refuseDisplay();
        if (supported) {
            {
                std::lock_guard<std::mutex> guard(privacyLock);
                virtualOpenedByRemote = false;
                virtualOffAt = 0;
            }
            queueVirtualRemoval();
        }
        clearDisplayError();
    } else {
        return refuseDisplay();
    }
    markStatusDue();
    emitDisplay();
}

void Agent::createVirtualDisplay(const JSON::Value& request, const std::weak_ptr<AgentSession>& requester) {
    const std::string error = host.agentPlatform()->createVirtualDisplay(request);
    const auto list = refreshMonitors();
    std::optional<MonitorInfo> created;
    for (const auto& m : list) {
        if (m.virtual_) {
            created = m;
            break;
        }
    }
    if (error.empty() && created) {
        const auto asker = requester.lock();
        std::vector<std::shared_ptr<AgentSession>> movers;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (const auto& s : sessions) {
                if (!liveView(*s) || s->aux.load()) continue;
                if (s == asker || created->index == 0) movers.push_back(s);
            }
        }
        // The display is set before the pump is told to reopen, so it opens the new one.
        for (const auto& s : movers) {
            std::lock_guard<std::mutex> guard(s->streamLock);
            s->monitor = created;
            s->config.set("monitor", created->index);
        }
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& s : movers) s->reopen = true;
    }
    {
        std::lock_guard<std::mutex> guard(privacyLock);
        displayPending = false;
        displayError = error;
    }
    markStatusDue();
    emitDisplay();
}

void Agent::queueVirtualRemoval() {
    privacyQueue->async([this] {
        host.agentPlatform()->removeVirtualDisplay();
        displaysChanged();
    });
}

JSON::Value Agent::restoreDisplay() {
    host.journal().add(journalEntry("Agent.restoreDisplay"));
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& s : sessions) {
            if (s->mode != "view") continue;
            s->restoreOptOut = true;
            s->privacy = false;
        }
    }
    {
        std::lock_guard<std::mutex> guard(privacyLock);
        ++closeGen;
        displayError.clear();
        virtualOpenedByRemote = false;
        virtualOffAt = 0;
    }
    if (virtualDisplaySupported()) queueVirtualRemoval();
    updatePrivacy(true);
    markStatusDue();
    emitDisplay();
    return displayStatus();
}

void Agent::displaysChanged() {
    const auto list = refreshMonitors();
    std::vector<std::shared_ptr<AgentSession>> views;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& s : sessions) {
            if (liveView(*s)) views.push_back(s);
        }
    }
    std::vector<std::shared_ptr<AgentSession>> moved;
    for (const auto& s : views) {
        std::lock_guard<std::mutex> guard(s->streamLock);
        std::optional<MonitorInfo> wanted;
        if (s->monitor && s->monitor->index >= 0 && size_t(s->monitor->index) < list.size()) {
            wanted = list[size_t(s->monitor->index)];
        } else if (!list.empty()) {
            wanted = list.front();
        }
        if (wanted != s->monitor || !wanted) {
            s->monitor = wanted;
            moved.push_back(s);
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& s : moved) s->reopen = true;
        for (const auto& s : views) s->statusDue = true;
    }
    emitDisplay();
}

void Agent::updateHdr() {
    auto& platform = *host.agentPlatform();
    if (!platform.supportsHdrOff() || host.config().loginWindow) return;
    bool wantOff = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        wantOff = AgentPolicy::hdrWantOff(sessionViews());
    }
    if (wantOff == platform.hdrTurnedOff()) return;
    const std::string saved = (host.platform()->dataDirectory() / "hdr-saved.json").string();
    privacyQueue->async([this, wantOff, saved] {
        host.agentPlatform()->setHdrOff(wantOff, saved);
        markStatusDue();
        emitDisplay();
    });
}

void Agent::virtualDisplayIdleCheck() {
    bool viewed = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& s : sessions) {
            if (liveView(*s) && !s->aux.load()) viewed = true;
        }
    }
    bool remove = false;
    {
        std::lock_guard<std::mutex> guard(privacyLock);
        remove = AgentPolicy::virtualIdleStep(virtualOpenedByRemote, virtualOffAt, viewed, Clock::ms());
    }
    if (!remove) return;
    privacyQueue->async([this] {
        // A machine without a physical display keeps the virtual one it was given.
        const auto status = host.agentPlatform()->virtualDisplayStatus();
        if (status && JSON::string(*status, "auto", "") == "nodisplay") return;
        host.agentPlatform()->removeVirtualDisplay();
        displaysChanged();
    });
}

}  // namespace qxvell
