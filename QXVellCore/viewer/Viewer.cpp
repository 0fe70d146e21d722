#include "QXVellCore/viewer/Viewer.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/VellMask.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/ClipSync.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/SendQueue.h"

namespace qxvell {

namespace {

// The kinds a host answers tool work with (kind 114 only ever goes to a host).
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
        case Msg::tunnelAck:
            return true;
        default:
            return false;
    }
}

// A developer switch: honoured only in developer builds.
std::optional<std::string> devEnv(const VellHost& host, const char* name) {
    if (!host.config().dev) return std::nullopt;
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// The peers of this machine's live view sessions that control it, read under the agent's lock.
std::vector<std::string> controllingPeers(Agent& agent) {
    std::vector<std::string> peers;
    std::lock_guard<std::mutex> guard(agent.lock);
    for (const auto& session : agent.sessions) {
        if (session->state == AgentSession::State::live && session->mode == "view" && session->controlling) {
            peers.push_back(session->peer);
        }
    }
    return peers;
}

}  // namespace

Viewer::Viewer(VellHost& host) : host_(host) {
    host_.journal().add("Viewer.init");
    if (devEnv(host_, "QXVELL_NO_LAN") == "1") allowLan_ = false;
    if (devEnv(host_, "QXVELL_NO_P2P") == "1") allowP2p_ = false;
    if (devEnv(host_, "QXVELL_NO_DGRAM") == "1") allowDgram_ = false;
    if (auto ms = devEnv(host_, "QXVELL_UPGRADE_MS")) upTestMs_ = parseUpgradeMs(*ms);
}

int64_t Viewer::parseUpgradeMs(const std::string& text) {
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at == text.size()) return 0;
    int64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return 0;
        // Past the clamp already: more digits change nothing but could overflow.
        value = std::min<int64_t>(value * 10 + (text[at] - '0'), 1'000'000'000);
    }
    if (negative || value <= 0) return 0;
    return std::clamp<int64_t>(value, 200, 600000);
}

std::vector<std::string> Viewer::caps() {
    const auto off = devEnv(host_, "QXVELL_CAPS_OFF");
    if (off && off->find("operator") != std::string::npos) return {"carrier1"};
    return {"carrier1", "control2"};
}

// ---- Sessions ----

std::optional<int64_t> Viewer::auxIndex(const JSON::Value& config) {
    const auto aux = JSON::value(config, "aux");
    if (!aux || !aux->isNumber() || aux->isBool()) return std::nullopt;
    const int64_t index = JSON::int_(config, "aux", -1);
    if (index < 0) return std::nullopt;
    return index;
}

JSON::Value Viewer::openAux(const std::string& deviceId, int64_t index, const JSON::Value& config) {
    host_.journal().add(journalEntry("Viewer.openAux", deviceId, index, config));
    return unsupportedAnswer();
}

JSON::Value Viewer::open(const std::string& deviceId, const JSON::Value& given) {
    host_.journal().add(journalEntry("Viewer.open", deviceId, given));
    if (deviceId.size() != 32) return JSON::Value::object({{"success", false}, {"message", "设备号不对"}});
    // The agent's lock is taken and released before the viewer's.
    const auto controlling = controllingPeers(*host_.agent());
    if (std::find(controlling.begin(), controlling.end(), deviceId) != controlling.end() &&
        !(host_.mask()->supported() && host_.mask()->reported())) {
        return JSON::Value::object({{"success", false}, {"code", "controlling"}, {"message", "对方正在操作本机"}});
    }
    JSON::Value config = given.isObject() ? given : JSON::Value::object();
    if (auto index = auxIndex(config)) return openAux(deviceId, *index, config);
    config.erase("aux");

    std::shared_ptr<ViewSession> found;
    std::shared_ptr<ViewSession> created;
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        for (const auto& session : sessions) {
            if (session && session->wanted && session->peer == deviceId && session->mode == "view" && session->aux < 0) {
                found = session;
                break;
            }
        }
        if (found) {
            found->config.set(config);
        } else {
            created = ViewSession::init(int64_t(sessions.size()), deviceId, "view", config, -1);
            sessions.push_back(created);
        }
    }
    if (found) {
        if (found->state == ViewSession::State::live) {
            if (auto link = found->link.get()) link->sendJSON(Msg::streamConfig, found->wireConfig());
        }
        return JSON::Value::object({{"success", true}, {"slot", found->slot}});
    }
    startSession(created, "view");
    return JSON::Value::object({{"success", true}, {"slot", created->slot}});
}

bool Viewer::startSession(const std::shared_ptr<ViewSession>& session, const char* name) {
    std::weak_ptr<Viewer> weak = weak_from_this();
    // A worker of the host: stopping the host closes the session's link and joins the thread.
    const bool started = host_.workers().start(name, [session, weak](std::stop_token) { run(session, weak); });
    if (!started) {
        session->setError("发不出去");
        session->wanted = false;
        session->state = ViewSession::State::closed;
        session->busy = false;
        session->notifySettled();
        releaseFileSlot(session);
    }
    return started;
}

void Viewer::closeSession(ViewSession& session) {
    session.wanted = false;
    session.controlled = false;
    host_.clip()->dropDeferredForSession(session);
    if (auto link = session.link.get()) link->close();
}

void Viewer::close(const std::string& deviceId, int64_t aux, bool wholeDevice) {
    host_.journal().add(journalEntry("Viewer.close", deviceId, aux, wholeDevice));
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        for (const auto& session : sessions) {
            if (!session || !session->wanted || session->peer != deviceId || session->mode != "view") continue;
            if (wholeDevice || session->aux == aux) closeSession(*session);
        }
    }
    publishSessions();
}

void Viewer::closeAll() {
    host_.journal().add("Viewer.closeAll");
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        for (const auto& session : sessions) {
            if (session && session->wanted) closeSession(*session);
        }
    }
    publishSessions();
}

std::shared_ptr<ViewSession> Viewer::openFileSession(const std::string& deviceId) {
    host_.journal().add(journalEntry("Viewer.openFileSession", deviceId));
    std::shared_ptr<ViewSession> session;
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        session = ViewSession::init(int64_t(sessions.size()), deviceId, "file", JSON::Value::object(), -1);
        sessions.push_back(session);
    }
    startSession(session, "file-session");
    const int64_t due = Clock::ms() + kFileWaitMs;
    // Checked at least every 50 ms; the session wakes the wait as soon as it settles.
    while (session->busy && session->state != ViewSession::State::live && Clock::ms() < due) {
        session->waitSettled(std::min<int64_t>(50, due - Clock::ms()));
    }
    if (session->state == ViewSession::State::live) return session;
    {
        std::lock_guard<std::mutex> guard(errorLock_);
        lastError_ = session->error();
    }
    session->wanted = false;
    if (auto link = session->link.get()) link->close();
    return nullptr;
}

std::string Viewer::lastError() {
    std::lock_guard<std::mutex> guard(errorLock_);
    return lastError_;
}

void Viewer::releaseFileSlot(const std::shared_ptr<ViewSession>& session) {
    if (session->mode != "file") return;
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (session->slot >= 0 && size_t(session->slot) < sessions.size() && sessions[size_t(session->slot)] == session) {
        sessions[size_t(session->slot)] = nullptr;
    }
}

size_t Viewer::slotCount() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return sessions.size();
}

size_t Viewer::heldFileSessions() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return size_t(std::count_if(sessions.begin(), sessions.end(),
                                [](const auto& s) { return s && s->mode == "file"; }));
}

JSON::Value Viewer::sessionList() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    JSON::Value list = JSON::Value::array();
    for (const auto& session : sessions) {
        if (session && session->wanted && session->mode == "view" && session->aux < 0) list.push(sessionInfo(*session));
    }
    return list;
}

JSON::Value Viewer::sessionInfo(ViewSession& session) {
    JSON::Value info = JSON::Value::object();
    info.set("slot", session.slot);
    info.set("peer", session.peer);
    info.set("mode", session.mode);
    info.set("state", ViewSession::stateText(session.state));
    {
        std::lock_guard<std::mutex> guard(session.fieldLock);
        info.set("path", session.pathValue);
        info.set("error", session.errorValue);
        info.set("rtt", session.rttMs.load());
        info.set("note", session.noteValue);
        info.set("controlled", session.controlled.load());
        info.set("fg", session.fgValue);
        info.set("welcome", session.welcome.get());
        info.set("upgrades", session.upgrades.load());
        info.set("upTries", session.upTries.load());
        if (session.controlBlocked.get() && !session.takenValue.isNull()) info.set("taken", session.takenValue);
    }
    const JSON::Value dgram = session.dgramStats.get();
    if (!dgram.isNull()) info.set("dgram", dgram);
    // No page shows a slot until the bridge forwards media.
    info.set("forward", JSON::Value::object());
    std::lock_guard<std::recursive_mutex> guard(lock);
    std::vector<std::shared_ptr<ViewSession>> screens;
    for (const auto& other : sessions) {
        if (other && other->wanted && other->peer == session.peer && other->mode == "view" && other->aux >= 0) {
            screens.push_back(other);
        }
    }
    if (!screens.empty()) {
        std::stable_sort(screens.begin(), screens.end(), [](const auto& a, const auto& b) { return a->aux < b->aux; });
        JSON::Value list = JSON::Value::array();
        for (const auto& screen : screens) list.push(auxScreenInfo(*screen));
        info.set("aux", list);
    }
    return info;
}

JSON::Value Viewer::auxScreenInfo(ViewSession& session) {
    JSON::Value welcome = session.welcome.get();
    if (!welcome.isObject()) welcome = JSON::Value::object();
    if (JSON::has(welcome, "monitor")) welcome.set("monitor", JSON::int_(welcome, "monitor", 0));
    const auto screen = JSON::value(welcome, "screen");
    const bool screenObject = screen && screen->isObject();
    if (screenObject) welcome.set("screen", *screen);
    const bool ready = session.state == ViewSession::State::live && JSON::has(welcome, "monitor") &&
                       JSON::int_(welcome, "monitor", 0) == session.aux && screenObject;
    welcome.set("screenReady", ready);
    return JSON::Value::object({{"k", session.aux},
                                {"slot", session.slot},
                                {"state", ViewSession::stateText(session.state)},
                                {"welcome", welcome}});
}

void Viewer::publishSessions() {
    host_.journal().add("Viewer.publishSessions");
    const JSON::Value list = sessionList();
    host_.emit("vell-sessions", list);
}

std::vector<std::string> Viewer::liveSids() {
    std::vector<std::string> sids;
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (const auto& session : sessions) {
        if (!session || session->state != ViewSession::State::live || session->lan) continue;
        const std::string sid = session->sid();
        if (!sid.empty()) sids.push_back(sid);
    }
    return sids;
}

std::optional<JSON::Value> Viewer::guestGrant(const std::string& deviceId) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const auto found = guests.find(deviceId);
    if (found == guests.end() || !JSON::has(found->second, "key")) return std::nullopt;
    return found->second;
}

void Viewer::resumeDevice(const std::string& deviceId) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (const auto& session : sessions) {
        if (session && session->wanted && session->peer == deviceId) session->halted = false;
    }
}

// ---- The session's thread ----

void Viewer::run(const std::shared_ptr<ViewSession>& session, const std::weak_ptr<Viewer>& weak) {
    const auto finish = [&] {
        session->state = ViewSession::State::closed;
        session->busy = false;
        session->notifySettled();
        if (auto viewer = weak.lock()) {
            viewer->publishSessions();
            viewer->releaseFileSlot(session);
        }
    };
    std::string failure;
    {
        auto viewer = weak.lock();
        if (!viewer || !session->wanted) return finish();
        failure = session->connect(*viewer);
    }
    if (!failure.empty()) {
        session->setError(failure);
        if (auto viewer = weak.lock()) viewer->publishSessions();
        // A refusal a retry cannot cure holds the session until it is resumed or closed.
        while (session->halted && session->wanted) sleepMs(100);
        return finish();
    }
    const auto link = session->link.get();
    auto queue = std::make_shared<SendQueue>();
    {
        std::lock_guard<std::mutex> guard(session->queueLock);
        session->queue = queue;
    }
    session->linkGen.fetch_add(1);
    session->running = true;
    session->state = ViewSession::State::live;
    session->setError("");
    session->notifySettled();
    NamedThread sender("view-send", [session, queue, link] { ViewSession::sendLoop(session, queue, link); });
    if (auto viewer = weak.lock()) {
        if (session->lan) {
            session->startCarrier(nullptr, viewer->caps());
        } else {
            session->startPunchedDatagrams(viewer->allowDgram());
        }
        if (session->mode == "view") link->sendJSON(Msg::streamConfig, session->wireConfig());
        viewer->publishSessions();
    }
    while (session->wanted) {
        auto message = link->receive();
        if (!message) break;
        if (!session->takeLinkMessage(message->kind, message->body)) continue;
        // Tool replies, files, terminals and tunnels of a main session go to the tools.
        if (session->aux < 0 && isToolKind(message->kind)) {
            if (auto viewer = weak.lock()) viewer->host().tools()->handleViewMessage(*session, message->kind, message->body);
            continue;
        }
        if (session->mode == "view" && session->forward) {
            session->forward(session->slot, message->kind, message->body);
        }
    }
    session->running = false;
    {
        std::lock_guard<std::mutex> guard(session->queueLock);
        session->queue = nullptr;
    }
    queue->close();
    session->endLink();
    sender.join();
    finish();
}

// ---- Connect helpers ----

std::shared_ptr<TcpSocket> Viewer::dialLan(const std::vector<std::string>& addresses, int64_t port) {
    if (port <= 0 || port > 65535 || addresses.empty()) return nullptr;
    struct Slot {
        std::mutex lock;
        std::condition_variable done;
        std::shared_ptr<TcpSocket> winner;
        bool over = false;  // the caller stopped waiting
        int finished = 0;
        int dialled = 0;
    };
    auto slot = std::make_shared<Slot>();
    const int count = int(std::min<size_t>(addresses.size(), kLanDialMax));
    slot->dialled = count;
    for (int i = 0; i < count; ++i) {
        const std::string address = addresses[size_t(i)];
        const bool started = startThread("dial-lan", [slot, address, port] {
            auto socket = TcpSocket::connect(address, int(port), kLanDialEachMs);
            std::lock_guard<std::mutex> guard(slot->lock);
            if (socket) {
                if (!slot->winner && !slot->over) {
                    slot->winner = socket;
                } else {
                    socket->close();
                }
            }
            ++slot->finished;
            slot->done.notify_all();
        });
        if (!started) {
            std::lock_guard<std::mutex> guard(slot->lock);
            ++slot->finished;
        }
    }
    std::unique_lock<std::mutex> guard(slot->lock);
    slot->done.wait_for(guard, std::chrono::milliseconds(kLanDialAllMs),
                        [&] { return slot->winner || slot->finished >= slot->dialled; });
    // A connection finishing later closes itself.
    slot->over = true;
    return slot->winner;
}

std::string Viewer::reasonText(const std::string& reason) {
    if (reason == "old") return "对方电脑的 DAde 太老，要更新到 1.4.0";
    if (reason == "guest" || reason == "denied") return "凭证不对或过期了，重新输入识别码和密码";
    if (reason == "offline") return "设备不在线";
    if (reason == "quota") return "同时连接的设备太多了";
    if (reason == "rejected") return "对方没有开启允许被控";
    if (reason == "timeout") return "对方没有响应";
    return "连接失败";
}

std::string Viewer::logSafe(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
    }
    return out;
}

// ---- Stand-ins of later work ----

void Viewer::applyControlPeers(const std::vector<std::string>& peers) {
    std::string entry = "Viewer.applyControlPeers";
    for (const auto& peer : peers) entry += " " + peer;
    host_.journal().add(entry);
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (auto& session : sessions) {
        if (!session) continue;
        bool listed = false;
        for (const auto& peer : peers) listed = listed || peer == session->peer;
        session->controlled = listed;
    }
}

void Viewer::releaseAllInput() {}
void Viewer::send(ViewSession&, const Bytes&, bool) {}
void Viewer::clipboardBeforePaste(ViewSession&, ByteView) {}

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

}  // namespace qxvell
