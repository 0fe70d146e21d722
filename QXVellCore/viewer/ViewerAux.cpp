// Further displays of a device watched at once (auxiliary screen sessions beside the device's
// main view session), the request for the host's gamepad driver, and the commands a slot's
// owner gives one session.
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/host/VellHostJournal.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/ClipSync.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

constexpr int64_t kAuxDisplays = 16;

JSON::Value fail(const std::string& text) { return JSON::Value::object({{"success", false}, {"message", text}}); }

bool isLive(const ViewSession& session) { return session.state == ViewSession::State::live; }

bool isMainView(const ViewSession& session) { return session.mode == "view" && session.aux < 0; }

}  // namespace

JSON::Value Viewer::openAux(const std::string& deviceId, int64_t index, const JSON::Value& given) {
    host_.journal().add(journalEntry("Viewer.openAux", deviceId, index, given));
    if (index >= kAuxDisplays) return fail("没有这块屏");
    const JSON::Value config = auxConfig(given, index);
    std::shared_ptr<ViewSession> found, created;
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        std::shared_ptr<ViewSession> main;
        for (const auto& session : sessions) {
            if (session && session->wanted && session->peer == deviceId && isMainView(*session)) {
                main = session;
                break;
            }
        }
        if (!main) return fail("还没连上这台");
        // While the main session still connects its host's capabilities are unknown: no check yet.
        if (isLive(*main) && !main->peerHas("mon2")) return fail("对方的版本太老，先更新");
        for (const auto& session : sessions) {
            if (session && session->wanted && session->peer == deviceId && session->mode == "view" &&
                session->aux == index) {
                found = session;
                break;
            }
        }
        if (found) {
            found->config.set(config);
            if (isLive(*found)) {
                if (auto link = found->link.get()) link->sendJSON(Msg::streamConfig, wireConfig(*found, config));
            }
        } else {
            created = ViewSession::init(int64_t(sessions.size()), deviceId, "view", config, index);
            sessions.push_back(created);
        }
    }
    if (created) startSession(created, "view-aux");
    publishSessions();
    return JSON::Value::object({{"success", true}, {"slot", (found ? found : created)->slot}});
}

JSON::Value Viewer::requestPadDriver(ViewSession& session) {
    host_.journal().add(journalEntry("Viewer.requestPadDriver", session.peer));
    if (!isLive(session)) return fail("还没连上这台");
    const auto pad = JSON::value(session.welcome.get(), "pad");
    if (!pad || pad->isNull()) return fail("对方的版本太老，先更新到 1.11.0");
    auto link = session.link.get();
    if (!link || !link->sendJSON(Msg::pad, JSON::Value::object({{"op", "install"}}))) return fail("发不出去");
    Log::write("[手柄] → " + host_.account()->deviceField(session.peer, "name") + " 装手柄驱动");
    return JSON::Value::object({{"success", true}});
}

// ---- Per-slot commands ----

std::optional<Viewer::SessionInfo> Viewer::sessionInfoAt(int64_t slot) {
    auto session = sessionAt(slot);
    if (!session) return std::nullopt;
    SessionInfo info;
    info.slot = session->slot;
    info.peer = session->peer;
    info.mode = session->mode;
    info.state = ViewSession::stateText(session->state);
    info.wanted = session->wanted;
    {
        std::lock_guard<std::mutex> guard(session->fieldLock);
        info.path = session->pathValue;
        info.error = session->errorValue;
        info.note = session->noteValue;
        info.sid = session->sidValue;
        info.upNote = session->upNoteValue;
    }
    info.rttMs = session->rttMs;
    info.halted = session->halted;
    info.lan = session->lan;
    info.controlled = session->controlled;
    info.controlSent = session->controlSent.get().value_or(false);
    info.relayGrant = session->relayGrant;
    info.upgrades = session->upgrades;
    info.upTries = session->upTries;
    const JSON::Value welcome = session->welcome.get();
    info.pad = JSON::string(welcome, "pad", "");
    info.canPad = session->peerHas("pad1");
    return info;
}

void Viewer::setConfigAt(int64_t slot, const JSON::Value& given) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto session = sessionAt(slot);
    if (!session || !session->wanted || session->mode != "view") return;
    const JSON::Value config = session->aux >= 0 ? auxConfig(given, session->aux) : given;
    {
        std::lock_guard<std::mutex> fields(session->fieldLock);
        session->config.set(config);
    }
    if (!isLive(*session)) return;
    if (auto link = session->link.get()) link->sendJSON(Msg::streamConfig, wireConfig(*session, config));
}

JSON::Value Viewer::displayCommandAt(int64_t slot, const JSON::Value& command) {
    auto session = sessionAt(slot);
    if (!session || !session->wanted || !isMainView(*session)) return fail("还没连上这台");
    JSON::Value answer = session->displayRequest(command);
    if (JSON::bool_(answer, "success", false) && session->peerHas("display3")) {
        const std::string op = JSON::string(command, "op", "");
        if (op == "privacy" && JSON::has(command, "on")) session->privacyOn = JSON::bool_(command, "on", false);
        if (op == "restore") session->privacyOn = false;
    }
    return answer;
}

void Viewer::closeAt(int64_t slot) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        auto session = sessionAt(slot);
        if (!session || !session->wanted) return;
        const bool main = isMainView(*session);
        closeSession(*session);
        if (main) {
            for (const auto& other : sessions) {
                if (other && other->wanted && other->peer == session->peer && other->mode == "view" && other->aux >= 0) {
                    closeSession(*other);
                }
            }
        }
    }
    publishSessions();
}

JSON::Value Viewer::requestPadDriverAt(int64_t slot) {
    auto session = sessionAt(slot);
    if (!session || !session->wanted || !isMainView(*session)) return fail("还没连上这台");
    return requestPadDriver(*session);
}

bool Viewer::isControlBlockedAt(int64_t slot) {
    auto session = sessionAt(slot);
    return session && session->controlBlocked.get();
}

void Viewer::takeoverAt(int64_t slot) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto session = sessionAt(slot);
    if (!session || !isMainView(*session) || !isLive(*session)) return;
    {
        std::lock_guard<std::mutex> fields(session->fieldLock);
        session->takenValue = JSON::Value();
    }
    session->controlBlocked.set(false);
    if (!session->peerHas("control2")) return;
    auto link = session->link.get();
    const Bytes flag{1};
    if (link && link->send(Msg::control, {}, flag)) {
        session->controlSent.set(true);
    } else {
        session->controlBlocked.set(true);
    }
}

}  // namespace qxvell
