#include "QXVellCore/viewer/Viewer.h"

#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

Viewer::Viewer(VellHost& host) : host_(host) { host_.journal().add("Viewer.init"); }

void Viewer::applyControlPeers(const std::vector<std::string>& peers) {
    std::string entry = "Viewer.applyControlPeers";
    for (const auto& peer : peers) entry += " " + peer;
    host_.journal().add(entry);
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (auto& session : sessions) {
        bool listed = false;
        for (const auto& peer : peers) listed = listed || peer == session->peer;
        session->controlled = listed;
    }
}

void Viewer::releaseAllInput() {}

JSON::Value Viewer::sessionInfo(const ViewSession& session) {
    const char* state = session.state == ViewSession::State::live     ? "live"
                        : session.state == ViewSession::State::closed ? "closed"
                                                                      : "connecting";
    return JSON::Value::object({{"slot", session.slot}, {"peer", session.peer}, {"mode", session.mode},
                                {"state", state}, {"controlled", session.controlled}});
}

void Viewer::publishSessions() {
    host_.journal().add("Viewer.publishSessions");
    host_.emit("vell-sessions", sessionList());
}

void Viewer::send(ViewSession&, const Bytes&, bool) {}
void Viewer::clipboardBeforePaste(ViewSession&, ByteView) {}

JSON::Value Viewer::sessionList() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    JSON::Value list = JSON::Value::array();
    for (const auto& session : sessions) {
        if (session->wanted && session->aux < 0) list.push(sessionInfo(*session));
    }
    return list;
}

JSON::Value Viewer::guestList() {
    // No guest grants are kept yet: the list is the LAN hosts registered for direct dialing.
    JSON::Value list = JSON::Value::array();
    if (host_.lan()) {
        for (JSON::Value& row : host_.lan()->guestRows()) list.push(std::move(row));
    }
    return list;
}

void Viewer::publishGuests() {
    host_.journal().add("Viewer.publishGuests");
    host_.emit("vell-guests", guestList());
}

void Viewer::closeAll() {
    host_.journal().add("Viewer.closeAll");
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        for (auto& session : sessions) session->wanted = false;
    }
    publishSessions();
}

JSON::Value Viewer::open(const std::string& a0, const JSON::Value& a1) {
    host_.journal().add(journalEntry("Viewer.open", a0, a1));
    return unsupportedAnswer();
}
void Viewer::close(const std::string& a0, int64_t a1, bool a2) {
    host_.journal().add(journalEntry("Viewer.close", a0, a1, a2));
    publishSessions();
}
JSON::Value Viewer::selectDisplay(const std::string& a0, const JSON::Value& a1) {
    host_.journal().add(journalEntry("Viewer.selectDisplay", a0, a1));
    return unsupportedAnswer();
}
JSON::Value Viewer::connectGuest(const std::string& a0, const std::string& a1) {
    host_.journal().add(journalEntry("Viewer.connectGuest", a0, a1));
    return unsupportedAnswer();
}
void Viewer::forgetGuest(const std::string& a0) {
    host_.journal().add(journalEntry("Viewer.forgetGuest", a0));
    publishGuests();
}
JSON::Value Viewer::setAudio(const std::string& a0, bool a1) {
    host_.journal().add(journalEntry("Viewer.setAudio", a0, a1));
    return unsupportedAnswer();
}
JSON::Value Viewer::takeover(const std::string& a0) {
    host_.journal().add(journalEntry("Viewer.takeover", a0));
    return unsupportedAnswer();
}

JSON::Value Viewer::setPad(const std::string& a0) {
    host_.journal().add(journalEntry("Viewer.setPad", a0));
    return JSON::Value::object({{"success", false}, {"message", "还没连上这台"}});
}

JSON::Value Viewer::videoDebug(const std::string& a0, int a1) {
    host_.journal().add(journalEntry("Viewer.videoDebug", a0, a1));
    // One entry per live stream, none yet; the route wraps the list.
    return JSON::Value::array();
}

void Viewer::syncClipboardMode(ViewSession& session, bool a1) {
    host_.journal().add(journalEntry("Viewer.syncClipboardMode", session.peer, a1));
}

std::vector<std::string> Viewer::liveSids() { return {}; }

std::shared_ptr<ViewSession> Viewer::openFileSession(const std::string& deviceId) {
    host_.journal().add(journalEntry("Viewer.openFileSession", deviceId));
    return nullptr;
}

std::string Viewer::lastError() { return ""; }

}  // namespace qxvell
