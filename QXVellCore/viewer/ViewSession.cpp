#include "QXVellCore/viewer/ViewSession.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/foundation/ByteStream.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Ecdh.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Carrier.h"
#include "QXVellCore/link/Dgram.h"
#include "QXVellCore/link/DgramRx.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/transport/RudpConn.h"
#include "QXVellCore/transport/RudpPlan.h"
#include "QXVellCore/viewer/SendQueue.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

bool lists(const std::vector<std::string>& caps, const std::string& capability) {
    return std::find(caps.begin(), caps.end(), capability) != caps.end();
}

// How long a handshake waits for the host's welcome before its link is closed under it.
constexpr int64_t kWelcomeWaitMs = 4000;

// Closes the link when the welcome has not come in kWelcomeWaitMs: a host that sends nothing
// cannot hold the handshake's thread. The handshake ends the guard as soon as it has its reply
// (or none) and joins it, so no guard outlives its handshake or holds the link after it.
class WelcomeGuard {
public:
    WelcomeGuard(std::string name, std::shared_ptr<Link> guarded) {
        thread_ = NamedThread(std::move(name), [this, guarded = std::move(guarded)] {
            bool over = false;
            {
                std::unique_lock<std::mutex> hold(lock_);
                over = wake_.wait_for(hold, std::chrono::milliseconds(kWelcomeWaitMs), [&] { return done_; });
            }
            if (!over) guarded->close();
        });
    }
    ~WelcomeGuard() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    WelcomeGuard(const WelcomeGuard&) = delete;
    WelcomeGuard& operator=(const WelcomeGuard&) = delete;
    // False when the process is at its thread limit.
    bool running() const { return thread_.joinable(); }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    // Last: its body uses the fields above until the destructor has joined it.
    NamedThread thread_;
};

}  // namespace

ViewSession::ViewSession() { link.set(Link::closed()); }

std::shared_ptr<ViewSession> ViewSession::init(int64_t slot, std::string peer, std::string mode, JSON::Value config,
                                               int64_t aux) {
    auto session = std::make_shared<ViewSession>();
    session->slot = slot;
    session->peer = std::move(peer);
    session->mode = std::move(mode);
    session->config.set(config.isObject() ? std::move(config) : JSON::Value::object());
    session->aux = aux;
    return session;
}

ViewSession::~ViewSession() { running = false; }

const char* ViewSession::stateText(State state) {
    switch (state) {
        case State::live: return "live";
        case State::closed: return "closed";
        default: return "connecting";
    }
}

void ViewSession::notifySettled() {
    { std::lock_guard<std::mutex> guard(settleLock_); }
    settled_.notify_all();
}

bool ViewSession::waitSettled(int64_t timeoutMs) {
    std::unique_lock<std::mutex> guard(settleLock_);
    return settled_.wait_for(guard, std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0)),
                             [&] { return state == State::live || !busy; });
}

std::string ViewSession::sid() {
    std::lock_guard<std::mutex> guard(fieldLock);
    return sidValue;
}

std::string ViewSession::path() {
    std::lock_guard<std::mutex> guard(fieldLock);
    return pathValue;
}

std::string ViewSession::error() {
    std::lock_guard<std::mutex> guard(fieldLock);
    return errorValue;
}

void ViewSession::setError(const std::string& text) {
    std::lock_guard<std::mutex> guard(fieldLock);
    errorValue = text;
}

std::string ViewSession::note() {
    std::lock_guard<std::mutex> guard(fieldLock);
    return noteValue;
}

// ---- The link handshake ----

JSON::Value ViewSession::parseWelcome(ByteView body) {
    auto parsed = JSON::parse(body);
    if (parsed && parsed->isObject()) return std::move(*parsed);
    return JSON::Value::object();
}

JSON::Value ViewSession::helloBody(Viewer& viewer) {
    JSON::Value caps = JSON::Value::array();
    for (const auto& cap : viewer.caps()) caps.push(cap);
    return JSON::Value::object({{"caps", caps},
                                {"name", viewer.host().account()->deviceName()},
                                {"version", viewer.host().config().version}});
}

bool ViewSession::handshake(const std::shared_ptr<ByteStream>& stream, const std::string& pathName,
                            const std::string& sessionId, ByteView controllerToAgent, ByteView agentToController,
                            Viewer& viewer) {
    if (!stream) return false;
    if (!stream->write(Link::helloTag(sessionId))) {
        stream->close();
        return false;
    }
    auto fresh = Link::init(stream, pathName, controllerToAgent, agentToController);
    welcomed = false;
    std::optional<Link::Message> reply;
    {
        WelcomeGuard guard("welcome-guard", fresh);
        if (!guard.running()) {
            Log::write("[连接] 线程开不出来，这次握手作罢");
            welcomed = true;
            fresh->close();
            return false;
        }
        attempt.fetch_add(1);
        if (fresh->sendJSON(Msg::hello, helloBody(viewer))) reply = fresh->receive();
    }
    if (!reply || reply->kind != Msg::welcome) {
        welcomed = true;
        fresh->close();
        return false;
    }
    const JSON::Value doc = parseWelcome(reply->body);
    welcomed = true;
    welcome.set(doc);
    std::shared_ptr<Link> old;
    {
        std::lock_guard<std::mutex> guard(fieldLock);
        fgValue = JSON::Value::object();
        const auto fg = JSON::dict(doc, "fg");
        if (fg && JSON::has(*fg, "game")) fgValue = *fg;
        old = link.exchange(fresh);
        pathValue = pathName;
    }
    if (old) old->close();
    return true;
}

std::optional<ViewSession::UpLink> ViewSession::upHandshake(const std::shared_ptr<ByteStream>& stream,
                                                            const std::string& pathName, const std::string& sessionId,
                                                            ByteView controllerToAgent, ByteView agentToController,
                                                            Viewer& viewer) {
    if (!stream) return std::nullopt;
    if (!stream->write(Link::helloTag(sessionId))) {
        stream->close();
        return std::nullopt;
    }
    auto fresh = Link::init(stream, pathName, controllerToAgent, agentToController);
    std::optional<Link::Message> reply;
    {
        WelcomeGuard guard("up-welcome-guard", fresh);
        if (!guard.running()) {
            Log::write("[连接] 线程开不出来，这次握手作罢");
            fresh->close();
            return std::nullopt;
        }
        if (fresh->sendJSON(Msg::hello, helloBody(viewer))) reply = fresh->receive();
    }
    if (!reply || reply->kind != Msg::welcome) {
        fresh->close();
        return std::nullopt;
    }
    return UpLink{fresh, parseWelcome(reply->body)};
}

// ---- The connect road ----

namespace {

// The punch result, shared with the "punch" thread.
struct PunchSlot {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::shared_ptr<RudpConn> conn;
    std::string failure;
};

}  // namespace

std::string ViewSession::connectLanDirect(Viewer& viewer) {
    LanDirect::LanDial dialled = viewer.host().lan()->dial(peer, mode);
    if (!dialled.ok || !dialled.stream) {
        if (dialled.halt) halted = true;
        return dialled.text;
    }
    lan = true;
    {
        std::lock_guard<std::mutex> guard(fieldLock);
        noteValue.clear();
    }
    relayGrant = false;
    if (!handshake(dialled.stream, "lan", dialled.sid, dialled.c2a, dialled.a2c, viewer)) return "连不上设备";
    std::lock_guard<std::mutex> guard(fieldLock);
    sidValue = dialled.sid;
    return "";
}

std::string ViewSession::connect(Viewer& viewer) {
    VellHost& host = viewer.host();
    if (host.config().dev) {
        if (auto road = viewer.testConnect.get()) {
            auto given = road(*this);
            if (!given) return "连不上设备";
            lan = given->lan;
            if (!handshake(given->stream, given->path, given->sid, given->controllerToAgent, given->agentToController,
                           viewer)) {
                return "连不上设备";
            }
            std::lock_guard<std::mutex> guard(fieldLock);
            sidValue = given->sid;
            return "";
        }
    }
    if (host.lan()->peerOpen(peer)) return connectLanDirect(viewer);
    Rendezvous& rv = *host.rendezvous();
    if (rv.state() != "online") return "正在连接服务";

    std::string material;
    std::string guestText;
    const auto grant = viewer.guestGrant(peer);
    if (grant) {
        if (JSON::int_(*grant, "expires_at", 0) <= Clock::unixSeconds()) {
            halted = true;
            return "凭证过期了，重新输入识别码和密码";
        }
        material = JSON::string(*grant, "key", "");
        guestText = JSON::string(*grant, "grant", "");
    } else {
        if (!rv.isOnline(peer)) return "设备不在线";
        material = host.account()->deviceField(peer, "pair_key");
        if (material.size() != 64) return "设备不在这个账号下";
    }

    const std::string sessionId = Random::hex(8);
    const auto ecdh = Ecdh::create();
    if (!ecdh) return "密钥协商失败";
    const JSON::Value answer = rv.connect(peer, sessionId, Hex::encode(ecdh->publicKey()), mode, guestText, false);
    if (JSON::string(answer, "t", "") != "connect_ok") {
        const std::string reason = JSON::string(answer, "reason", "");
        const std::string detail = JSON::string(answer, "detail", "");
        if (grant) {
            if (detail == "revoked") {
                halted = true;
                return "对方断开了你的连接";
            }
            if (detail == "disabled") {
                halted = true;
                return "对方没开「用识别码连接」";
            }
            if (reason == "old" || reason == "guest" || reason == "denied") halted = true;
        }
        if (detail == "busy") return "对方连着的会话太多了";
        return Viewer::reasonText(reason);
    }

    const JSON::Value closeMessage = JSON::Value::object({{"t", "close"}, {"sid", sessionId}});
    std::optional<SessionKeys> keys;
    if (const auto peerPub = Hex::decode(JSON::string(answer, "pub", ""))) {
        if (const auto shared = ecdh->sharedKey(*peerPub)) keys = Link::deriveSessionKeys(material, *shared, sessionId);
    }
    if (!keys) {
        rv.send(closeMessage);
        return "密钥协商失败";
    }

    const std::string net = JSON::string(answer, "net", "");
    std::shared_ptr<Rudp> udp;
    {
        std::lock_guard<std::mutex> guard(rv.lock);
        udp = rv.udp;
    }
    const bool punching = viewer.allowP2p() && udp && net != "relay";
    auto slot = std::make_shared<PunchSlot>();
    const int64_t start = Clock::ms();
    int64_t punchMs = Viewer::kPunchPlainMs;
    if (punching) {
        const auto plan = RudpPlan::parse(Rendezvous::peerAddresses(answer, udp->dual()), JSON::dict(answer, "punch"));
        if (plan.candidates.empty()) {
            slot->failure = "对方没有可以打洞的地址";
            slot->finished = true;
        } else {
            punchMs = RudpPlan::hasWork(plan) ? Viewer::kPunchPlanMs : Viewer::kPunchPlainMs;
            const bool started = startThread(
                "punch", [slot, udp, sessionId, key = keys->peerToPeer, plan, punchMs] {
                    RudpResult result = udp->connect(sessionId, key, plan, punchMs);
                    std::lock_guard<std::mutex> guard(slot->lock);
                    slot->conn = result.connected;
                    slot->failure = result.failed;
                    slot->finished = true;
                    slot->done.notify_all();
                });
            if (!started) {
                slot->failure = "连接失败";
                slot->finished = true;
            }
        }
    }

    bool linked = false;
    int64_t ms = 0;
    std::string why;
    if (viewer.allowLan() && net != "relay") {
        auto socket = Viewer::dialLan(JSON::strings(answer, "lan"), JSON::int_(answer, "tcp", 0));
        if (socket && handshake(socket, "lan", sessionId, keys->controllerToAgent, keys->agentToController, viewer)) {
            linked = true;
            if (punching) {
                startThread("punch-discard", [slot, punchMs] {
                    std::unique_lock<std::mutex> guard(slot->lock);
                    // The punch ends by its own deadline; the margin only bounds this thread.
                    slot->done.wait_for(guard, std::chrono::milliseconds(punchMs + 10000),
                                        [&] { return slot->finished; });
                    if (slot->conn) slot->conn->close();
                });
            }
        }
    }
    if (!linked) {
        if (punching) {
            std::shared_ptr<RudpConn> conn;
            {
                std::unique_lock<std::mutex> guard(slot->lock);
                slot->done.wait_for(guard, std::chrono::milliseconds(punchMs + 10000), [&] { return slot->finished; });
                conn = slot->conn;
                why = slot->failure;
                if (!slot->finished) why = "连接失败";
            }
            ms = Clock::ms() - start;
            if (conn) {
                linked = handshake(conn, "p2p", sessionId, keys->controllerToAgent, keys->agentToController, viewer);
            }
        } else {
            why = "这台机器的 UDP 端口没开成";
            ms = 0;
        }
    }

    {
        std::lock_guard<std::mutex> guard(fieldLock);
        noteValue.clear();
    }
    relayGrant = false;
    if (!linked && net != "p2p") {
        auto socket = rv.openRelay(sessionId, answer);
        if (socket && handshake(socket, "relay", sessionId, keys->controllerToAgent, keys->agentToController, viewer)) {
            linked = true;
            relayGrant = Rendezvous::hasRelayGrant(answer);
            {
                auto& account = *host.account();
                std::lock_guard<std::mutex> guard(account.lock);
                relayKbps = account.relayRateKbps;
            }
            if (net != "relay") {
                {
                    std::lock_guard<std::mutex> guard(fieldLock);
                    noteValue = why;
                }
                Log::write("[连接] " + host.account()->deviceField(peer, "name") +
                           " 没能直连，走了中继：" + why);
            }
        }
    }

    if (!linked) {
        JSON::Value report = JSON::Value::object({{"t", "path"}, {"sid", sessionId}, {"via", "fail"}, {"ms", ms}});
        if (!why.empty()) report.set("why", why);
        rv.send(report);
        rv.send(closeMessage);
        return net == "p2p" ? "没能直连" : "连不上设备";
    }
    const std::string via = path();
    // The relay says why it was taken (above); a direct path says so as well.
    if (via == "p2p" || via == "lan") {
        Log::write("[连接] " + host.account()->deviceField(peer, "name") + " 直连上了（" +
                   (via == "lan" ? std::string("局域网") : "打洞，" + std::to_string(Clock::ms() - start) + " 毫秒") +
                   "）");
    }
    JSON::Value report = JSON::Value::object({{"t", "path"}, {"sid", sessionId}, {"via", via}, {"ms", ms}});
    if (via == "relay" && !why.empty()) report.set("why", why);
    rv.send(report);
    std::lock_guard<std::mutex> guard(fieldLock);
    sidValue = sessionId;
    return "";
}

// ---- Sending ----

const Bytes& ViewSession::releaseAllRecord() {
    static const Bytes record = [] {
        Bytes r(12, 0);
        r[0] = 7;
        return r;
    }();
    return record;
}

void ViewSession::sendLoop(const std::shared_ptr<ViewSession>& session, const std::shared_ptr<SendQueue>& queue,
                           const std::shared_ptr<Link>& onLink) {
    for (;;) {
        auto first = queue->pop();
        if (!first) return;
        Bytes pending = std::move(*first);
        int cls = SendQueue::collapseClass(pending);
        // Merge while the queue's head supersedes the pending message; never wait for more.
        while (cls != 0) {
            auto next = queue->tryPop();
            if (!next) break;
            const int nextClass = SendQueue::collapseClass(*next);
            if (nextClass == cls) {
                if (cls == 3) {
                    for (size_t at : {size_t(5), size_t(9)}) {
                        const uint32_t sum = Data::readU32BE(pending, at) + Data::readU32BE(*next, at);
                        Data::writeU32BE(*next, sum, at);
                    }
                }
                pending = std::move(*next);
                continue;
            }
            sendQueued(pending, *onLink, *session);
            pending = std::move(*next);
            cls = nextClass;
        }
        sendQueued(pending, *onLink, *session);
    }
}

void ViewSession::sendQueued(ByteView message, Link& onLink, ViewSession& session) {
    if (message.empty() || !onLink.isAlive()) return;
    const uint8_t kind = message[0];
    if (kind == Msg::input) {
        if (session.controlBlocked.get()) return;
        if (session.dropped.exchange(false)) onLink.send(Msg::input, {}, releaseAllRecord());
    }
    if (kind == Msg::frameAck && message.size() == 5) {
        if (auto conn = session.dgramAckConn.get()) {
            const auto payload = Dgram::fromMessage(Msg::frameAck, message.subspan(1));
            if (payload && onLink.hasDatagramSendKey()) {
                if (const auto sealed = onLink.sealDatagram(*payload)) conn->sendDatagram(1, *sealed);
            }
        }
    }
    onLink.send(kind, {}, message.subspan(1));
}

std::shared_ptr<RudpConn> ViewSession::datagramConn(const std::shared_ptr<Link>& onLink) {
    if (mode != "view" || !onLink || onLink->kind() != "p2p") return nullptr;
    auto conn = std::dynamic_pointer_cast<RudpConn>(onLink->currentStream());
    if (!conn) return nullptr;
    {
        std::lock_guard<std::mutex> guard(conn->mu);
        if (!conn->datagramsUsable()) return nullptr;
    }
    return peerHas("dgram1") ? conn : nullptr;
}

bool ViewSession::queueMessage(Bytes message) {
    if (state != State::live) return false;
    std::lock_guard<std::mutex> guard(queueLock);
    return queue && queue->push(std::move(message));
}

// ---- Datagram media and the native carrier of the current link ----
bool ViewSession::peerHas(const std::string& capability) const {
    return lists(JSON::strings(welcome.get(), "caps"), capability);
}

JSON::Value ViewSession::wireConfig() {
    if (auto viewer = owner.lock()) return viewer->wireConfig(*this, config.get());
    JSON::Value request = config.get();
    if (!request.isObject()) request = JSON::Value::object();
    if (dgramWire.get()) {
        request.set("dgram", true);
    } else {
        request.erase("dgram");
    }
    return request;
}

void ViewSession::startCarrier(std::shared_ptr<Rudp> udp, const std::vector<std::string>& ownCaps, std::string want) {
    const std::shared_ptr<Link> current = link.get();
    if (!current || !current->isAlive() || current->kind() != "lan") return;
    if (!lists(ownCaps, "carrier1") || !peerHas("carrier1")) return;
    // The callback holds the session and the link weakly: the carrier lives inside the session.
    std::weak_ptr<ViewSession> weakSession = weak_from_this();
    std::weak_ptr<Link> weakLink = current;
    auto made = Carrier::init(current, std::move(udp), std::move(want),
                              [weakSession, weakLink](const std::shared_ptr<RudpConn>& conn) {
                                  auto self = weakSession.lock();
                                  auto onLink = weakLink.lock();
                                  if (self && onLink) Viewer::startCarrierDatagrams(*self, onLink, conn);
                              });
    if (!made) return;
    carrier = made;
    made->offer();
}

void ViewSession::carrierReady(const std::shared_ptr<Link>& onLink, const std::shared_ptr<RudpConn>& conn) {
    if (!running.load() || link.get() != onLink || !onLink->isAlive() || !peerHas("dgram1")) return;
    {
        // Checked again under the lock that endLink clears the receiver under, after closing the
        // link: a link that ended meanwhile gets no receiver left behind.
        std::lock_guard<std::mutex> guard(dgramLock);
        if (!onLink->isAlive()) return;
        dgram = std::make_shared<DgramRx>();
    }
    dgramWire.set(true);
    dgramAckConn.set(conn);
    onLink->sendJSON(Msg::streamConfig, wireConfig());
    // The run loop does not wait for this thread: it ends when the carrier's connection closes,
    // which stopping the carrier does.
    auto self = shared_from_this();
    startThread("carrier-dgram", [self, onLink, conn] { self->runDatagrams(onLink, conn); });
}

bool ViewSession::startPunchedDatagrams(bool allowDgram) {
    const std::shared_ptr<Link> current = link.get();
    if (!allowDgram || mode != "view" || !current || current->kind() != "p2p" || !peerHas("dgram1")) return false;
    auto conn = std::dynamic_pointer_cast<RudpConn>(current->currentStream());
    if (!conn || conn->datagramMax() <= 0) return false;
    auto rx = std::make_shared<DgramRx>();
    {
        std::lock_guard<std::mutex> guard(dgramLock);
        dgram = rx;
        dgramStats.set(rx->statsDictionary());
    }
    dgramWire.set(true);
    dgramAckConn.set(conn);
    viewDgram_ = NamedThread("view-dgram", [this, current, conn] { runDatagrams(current, conn); });
    return true;
}

void ViewSession::runDatagrams(const std::shared_ptr<Link>& onLink, const std::shared_ptr<RudpConn>& conn) {
    std::shared_ptr<DgramRx> rx;
    {
        std::lock_guard<std::mutex> guard(dgramLock);
        rx = dgram;
    }
    if (rx) {
        DgramRx::LoopIO io = DgramRx::connIO(conn, onLink, [this] { return running.load(); });
        io.deliver = [this](uint8_t kind, const Bytes& body) { deliverMedia(kind, body); };
        io.storeStats = [this](const JSON::Value& stats) { dgramStats.set(stats); };
        rx->receiveLoop(dgramLock, io);
    }
    dgramAckConn.withLock([&](std::shared_ptr<RudpConn>& held) {
        if (held != conn) return;
        held = nullptr;
        dgramWire.set(false);
    });
}

// Called under dgramLock by the receive loops, so datagram and link media keep one order.
void ViewSession::deliverMedia(uint8_t kind, const Bytes& body) {
    if (kind == Msg::video) {
        frames.fetch_add(1);
        bytesIn.fetch_add(int64_t(body.size()) + 1);
    }
    deliver(kind, body);
}

bool ViewSession::takeLinkMessage(uint8_t kind, const Bytes& body) {
    switch (kind) {
        case Msg::carrier:
            if (auto current = carrier.get()) current->handle(body);
            return false;
        case Msg::video:
        case Msg::cursor:
        case Msg::audio:
        case Msg::drawBatch:
        case Msg::drawVideo: {
            std::lock_guard<std::mutex> guard(dgramLock);
            return !dgram || dgram->noteLinkMessage(kind, body, Clock::ms());
        }
        default: return true;
    }
}

void ViewSession::endLink() {
    if (auto stopped = carrier.exchange(nullptr)) stopped->stop();
    if (auto current = link.get()) current->close();
    viewDgram_.join();
    {
        std::lock_guard<std::mutex> guard(dgramLock);
        dgram = nullptr;
    }
    dgramStats.set(JSON::Value());
    dgramAckConn.set(nullptr);
    dgramWire.set(false);
}

}  // namespace qxvell
