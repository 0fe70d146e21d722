#include "QXVellCore/viewer/Viewer.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/VellMask.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/Rendezvous.h"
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
#include "QXVellCore/viewer/SendQueue.h"

namespace qxvell {

namespace {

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
            if (auto link = found->link.get()) link->sendJSON(Msg::streamConfig, wireConfig(*found, config));
        }
        return JSON::Value::object({{"success", true}, {"slot", found->slot}});
    }
    startSession(created, "view");
    return JSON::Value::object({{"success", true}, {"slot", created->slot}});
}

bool Viewer::startSession(const std::shared_ptr<ViewSession>& session, const char* name) {
    std::weak_ptr<Viewer> weak = weak_from_this();
    session->owner = weak;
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
    session.wake();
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
        // Stopped until the user acts (a code to type again, a refusal): no dial follows by itself.
        info.set("halted", session.halted.load());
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

void Viewer::retryWaiting() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (const auto& session : sessions) {
        if (!session || !session->wanted || session->halted || session->state == ViewSession::State::live) continue;
        session->retrySoon = true;
        session->wake();
    }
}

// ---- The session's thread ----

namespace {

constexpr int64_t kRetryMs = 3000;
constexpr int64_t kHaltStepMs = 200;

bool lists(const std::vector<std::string>& caps, const std::string& capability) {
    return std::find(caps.begin(), caps.end(), capability) != caps.end();
}

// The "operator" of a welcome when another device holds control of the host.
std::optional<JSON::Value> otherOperator(const JSON::Value& welcome) {
    auto op = JSON::dict(welcome, "operator");
    if (!op) return std::nullopt;
    const auto you = JSON::value(*op, "you");
    if (you && you->isBool() && JSON::toBool(*you, false)) return std::nullopt;
    return op;
}

}  // namespace

void Viewer::run(const std::shared_ptr<ViewSession>& session, const std::weak_ptr<Viewer>& weak) {
    const auto publish = [&] {
        if (auto viewer = weak.lock()) viewer->publishSessions();
    };
    if (auto viewer = weak.lock()) {
        if (!session->mediaSink) session->mediaSink = viewer->testSink.get();
    }
    const auto holdWhileHalted = [&] {
        // Resuming clears the flag without waking the pause: checked every step.
        const auto held = [&] { return session->halted && session->wanted; };
        while (held()) session->pause(kHaltStepMs, held);
    };
    while (session->wanted) {
        // Halted while it waited (its device was revoked): nothing is tried until resumed.
        if (session->halted) {
            publish();
            holdWhileHalted();
            if (!session->wanted) break;
        }
        std::shared_ptr<Link> upgraded;
        bool upgradedReady = false;
        {
            std::lock_guard<std::mutex> guard(session->upLock);
            upgraded = std::move(session->upLink);
            upgradedReady = session->upReady;
            session->upReady = false;
        }
        const bool adopted = upgraded && upgradedReady;
        std::string failure;
        if (adopted) {
            std::string upPath, upSid;
            JSON::Value upWelcome;
            const int64_t tries = session->upTries.load();
            {
                std::lock_guard<std::mutex> guard(session->upLock);
                upPath = session->upPath;
                upSid = session->upSid;
                upWelcome = session->upWelcome;
            }
            std::shared_ptr<Link> old;
            {
                std::lock_guard<std::mutex> fields(session->fieldLock);
                old = session->link.exchange(upgraded);
                session->pathValue = upPath;
                session->sidValue = upSid;
                const auto fg = JSON::dict(upWelcome, "fg");
                session->fgValue = fg && JSON::has(*fg, "game") ? *fg : JSON::Value::object();
                session->noteValue.clear();
            }
            session->welcome.set(std::move(upWelcome));
            session->relayGrant = false;
            session->upgrades.fetch_add(1);
            if (old) old->close();
            if (auto viewer = weak.lock()) {
                Log::write("[连接] " + viewer->host().account()->deviceField(session->peer, "name") +
                           " 从中继换到了直连（" + upPath + "，后台第 " + std::to_string(tries) + " 次打洞打通的）");
            }
        } else {
            if (upgraded) upgraded->close();
            session->state = ViewSession::State::connecting;
            publish();
            session->lan = false;
            {
                auto viewer = weak.lock();
                if (!viewer) break;
                failure = session->connect(*viewer);
            }
            session->autoOff = false;
            session->hdrOff = false;
            session->privacyOn = false;
            {
                std::lock_guard<std::mutex> guard(session->fieldLock);
                session->takenValue = JSON::Value();
            }
            session->controlBlocked.set(false);
        }
        if (!failure.empty() || !session->wanted) {
            // A failed connect, or one the user abandoned meanwhile.
            session->setError(failure);
            session->rejoin = false;
        } else if (runLink(session, weak, adopted)) {
            continue;  // an upgraded link is ready: adopt it at once
        }
        if (!session->wanted || session->mode == "file") break;
        publish();
        if (session->halted) {
            holdWhileHalted();
        } else if (!session->rejoin.exchange(false)) {
            session->pause(kRetryMs,
                           [&] { return session->wanted.load() && !session->retrySoon.load() && !session->halted.load(); });
        }
        session->retrySoon = false;
    }
    dropUpgrade(*session);
    session->state = ViewSession::State::closed;
    session->wanted = false;
    session->controlled = false;
    auto viewer = weak.lock();
    if (viewer) viewer->host().clip()->dropDeferredForSession(*session);
    if (auto current = session->link.get()) current->close();
    session->busy = false;
    session->notifySettled();
    if (viewer) {
        viewer->publishSessions();
        viewer->releaseFileSlot(session);
    }
}

bool Viewer::runLink(const std::shared_ptr<ViewSession>& session, const std::weak_ptr<Viewer>& weak, bool adopted) {
    auto viewer = weak.lock();
    if (!viewer) return false;
    const auto link = session->link.get();
    auto queue = std::make_shared<SendQueue>();
    {
        std::lock_guard<std::mutex> guard(session->queueLock);
        session->queue = queue;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(viewer->lock);
        session->keyboardMapping.held.clear();
    }
    session->setError("");
    session->rttMs = -1;
    session->running = true;
    session->state = ViewSession::State::live;
    session->linkGen.fetch_add(1);
    session->notifySettled();
    const bool wasLan = session->lan.load();

    NamedThread sender("view-send", [session, queue, link] { ViewSession::sendLoop(session, queue, link); });
    NamedThread pinger("view-ping", [session, link, weak] {
        if (auto owner = weak.lock()) ViewSession::pingLoop(session, link, *owner);
    });
    {
        std::lock_guard<std::mutex> guard(session->dgramLock);
        session->dgram = nullptr;
    }
    session->dgramStats.set(JSON::Value());
    session->dgramAckConn.set(nullptr);
    session->dgramWire.set(false);
    session->startPunchedDatagrams(viewer->allowDgram());

    const auto own = viewer->caps();
    if (session->mode == "view") {
        if (session->path() == "relay" && !wasLan) {
            const int64_t gen = session->linkGen.load();
            viewer->host().workers().start("view-upgrade", [session, weak, link, gen](std::stop_token stop) {
                upgradeLoop(session, weak, link, gen, stop);
            });
        }
        if (wasLan) {
            std::shared_ptr<Rudp> udp;
            if (auto rv = viewer->host().rendezvous()) {
                std::lock_guard<std::mutex> guard(rv->lock);
                udp = rv->udp;
            }
            session->startCarrier(udp, own);
        }
        const bool bothControl2 = lists(own, "control2") && session->peerHas("control2");
        if (session->aux < 0) {
            const auto op = otherOperator(session->welcome.get());
            if (bothControl2 && op && !adopted) {
                {
                    std::lock_guard<std::mutex> guard(session->fieldLock);
                    session->takenValue =
                        JSON::Value::object({{"name", JSON::string(*op, "name", "另一台设备")}});
                }
                session->controlBlocked.set(true);
                session->controlled = false;
                session->controlSent.set(false);
            } else if (bothControl2 && session->controlled && !session->controlBlocked.get()) {
                link->send(Msg::control, {}, Bytes{1});
                session->controlSent.set(true);
            }
        }
        link->sendJSON(Msg::streamConfig, viewer->wireConfig(*session, session->config.get()));
        {
            std::lock_guard<std::mutex> guard(session->fieldLock);
            session->clipSent.clear();
            session->clipImageSent.clear();
        }
        session->clipWantOn = false;
        bool upSent = false;
        {
            std::lock_guard<std::mutex> guard(session->upLock);
            upSent = session->upControlSent;
            session->upControlSent = false;
        }
        if (!bothControl2) {
            session->controlSent.set(adopted && upSent ? std::optional<bool>(true) : std::nullopt);
        }
        if (session->aux < 0) {
            if (session->controlled || session->controlSent.get()) {
                std::lock_guard<std::recursive_mutex> guard(viewer->lock);
                session->syncControl();
                if (session->controlled) viewer->syncClipboardMode(*session, true);
            }
            session->audioSent = false;
            if (session->audioOn) session->syncAudio();
        } else {
            session->audioSent = false;
        }
    }
    viewer->publishSessions();
    viewer.reset();  // the receive loop holds no strong reference to the viewer between messages
    if (auto owner = weak.lock()) session->receiveLoop(*owner);

    bool next = false;
    {
        std::lock_guard<std::mutex> guard(session->upLock);
        next = session->wanted && session->upReady;
        if (!next) session->state = ViewSession::State::connecting;
    }
    session->running = false;
    {
        std::lock_guard<std::mutex> guard(session->queueLock);
        session->queue = nullptr;
    }
    queue->close();
    session->endLink();
    sender.join();
    pinger.join();
    std::string sid;
    {
        std::lock_guard<std::mutex> guard(session->fieldLock);
        sid = std::move(session->sidValue);
        session->sidValue.clear();
    }
    if (!wasLan && !sid.empty()) {
        if (auto owner = weak.lock()) {
            if (auto rv = owner->host().rendezvous()) rv->send(JSON::Value::object({{"t", "close"}, {"sid", sid}}));
        }
    }
    if (next) return true;
    if (session->wanted && !session->rejoin && !session->halted) session->setError("连接断了，正在重连");
    return false;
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

}  // namespace qxvell
