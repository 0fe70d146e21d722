#include "QXVellCore/connect/Rendezvous.h"

#include <condition_variable>
#include <algorithm>
#include <stop_token>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/RendezvousWire.h"
#include "QXVellCore/connect/Wake.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/NetInfo.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/transport/RudpAddr.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace Wire = RendezvousWire;

namespace {

// The answer to the hello: its type and its JSON body (an empty object when it has none).
struct HelloAnswer {
    uint8_t type = 0xFF;
    JSON::Value body = JSON::Value::object();
};

std::optional<HelloAnswer> readHelloAnswer(TcpSocket& socket) {
    const auto header = socket.readExact(4, Rendezvous::kHelloReadMs);
    if (!header) return std::nullopt;
    const uint32_t length = *Wire::recordLength(*header);
    if (length < Wire::kHelloAnswerMin || length > Wire::kHelloAnswerMax) return std::nullopt;
    const auto record = socket.readExact(length, Rendezvous::kHelloReadMs);
    if (!record) return std::nullopt;
    HelloAnswer answer;
    answer.type = (*record)[0];
    if (auto body = JSON::parseObject(ByteView(*record).subspan(1))) answer.body = std::move(*body);
    return answer;
}

JSON::Value textList(const std::vector<std::string>& texts) {
    JSON::Value list = JSON::Value::array();
    for (const auto& text : texts) list.push(text);
    return list;
}

}  // namespace

Rendezvous::Rendezvous(VellHost& host) : host_(host) { host_.journal().add("Rendezvous.init"); }

Rendezvous::~Rendezvous() {
    std::shared_ptr<Rudp> endpoint;
    {
        std::lock_guard<std::mutex> guard(lock);
        endpoint = std::move(udp);
    }
    if (endpoint) endpoint->close();
}

bool Rendezvous::startWorker(const std::string& name, std::function<void(std::stop_token)> body) {
    if (host_.workers().start(name, std::move(body))) return true;
    Log::write("[会合] 线程开不了：" + name);
    return false;
}

void Rendezvous::start() {
    host_.journal().add("Rendezvous.start");
    if (running.exchange(true)) return;
    const int64_t stored = host_.settings()->int_("udpPort", 0);
    std::shared_ptr<Rudp> endpoint;
    if (stored >= 1025 && stored <= 65535) endpoint = Rudp::initOnPort(int(stored));
    if (!endpoint) endpoint = Rudp::initOnPort(0);
    if (!endpoint) {
        Log::write("[会合] UDP 端口开不了，跨网络只能走中继");
    } else {
        if (endpoint->localPort() != stored) host_.settings()->set("udpPort", int64_t(endpoint->localPort()));
        if (!endpoint->dual()) Log::write("[会合] 这台机器开不了 IPv6，打洞只走 IPv4");
        endpoint->setRaw([this](Bytes bytes, std::string host, int port) { handleDatagram(bytes, host, port); });
        {
            std::lock_guard<std::mutex> guard(lock);
            udp = endpoint;
        }
        startWorker("rv-udp", [this](std::stop_token stop) { egressLoop(stop); });
    }
    startWorker("rendezvous", [this](std::stop_token stop) { runLoop(stop); });
}

void Rendezvous::stop() {
    host_.journal().add("Rendezvous.stop");
    running = false;
    std::shared_ptr<Rudp> endpoint;
    {
        std::lock_guard<std::mutex> guard(lock);
        endpoint = std::move(udp);
    }
    if (endpoint) {
        endpoint->setRaw(nullptr);
        endpoint->close();
    }
    std::shared_ptr<TcpSocket> live;
    {
        std::lock_guard<std::mutex> guard(sendLock);
        live = socket;
    }
    if (live) live->close();
}

// ---- Control connection ----

bool Rendezvous::send(const JSON::Value& message) {
    host_.journal().add(journalEntry("Rendezvous.send", message));
    return sendSealed(message);
}

bool Rendezvous::sendSealed(const JSON::Value& message) {
    std::lock_guard<std::mutex> guard(sendLock);
    if (!socket || !cipher) return false;
    const uint64_t counter = ++sendCounter;
    const auto record = Wire::sealRecord(*cipher, true, counter, message);
    if (!record) return false;
    return socket->write(*record);
}

bool Rendezvous::sendPlain(TcpSocket& socket, uint8_t type, const JSON::Value& body) {
    return socket.write(Wire::frame(type, JSON::encode(body)));
}

void Rendezvous::setState(const std::string& state) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stateValue == state) return;
        stateValue = state;
    }
    host_.emit("vell-net", JSON::Value::object({{"state", state}}));
    host_.emit("vell-devices", JSON::Value::object());
}

std::string Rendezvous::state() {
    std::lock_guard<std::mutex> guard(lock);
    return stateValue;
}

std::vector<std::string> Rendezvous::onlineList() {
    std::lock_guard<std::mutex> guard(lock);
    return online;
}

bool Rendezvous::isOnline(const std::string& deviceId) {
    std::lock_guard<std::mutex> guard(lock);
    return std::find(online.begin(), online.end(), deviceId) != online.end();
}

void Rendezvous::clearKick() {
    std::lock_guard<std::mutex> guard(lock);
    kicked = false;
}

JSON::Value Rendezvous::status() {
    std::lock_guard<std::mutex> guard(lock);
    const int64_t heard = lastRecvAt < 1 ? -1 : (Clock::ms() - lastRecvAt) / 1000;
    return JSON::Value::object({{"state", stateValue},
                                {"udpPort", int64_t(udp ? udp->localPort() : 0)},
                                {"udp", udpFresh},
                                {"udpSeen", !udpSeen.empty()},
                                {"natReplies", natGot},
                                {"natPorts", int64_t(alt.size())},
                                {"udp6", !udp6Seen.empty()},
                                {"ctrl6", serverV6},
                                {"kicked", kicked},
                                {"lastHeardSec", heard}});
}

void Rendezvous::probeAlive(bool force, const std::string& reason) {
    {
        std::lock_guard<std::mutex> guard(lock);
        wakeLoop = true;
        if (stateValue != "online" || probeUntil != 0) return;
        if (!force && Clock::ms() - lastRecvAt <= 20000) return;
        probeFrom = lastRecvAt;
        probeUntil = Clock::ms() + kProbeWindowMs;
    }
    bool keyed;
    {
        std::lock_guard<std::mutex> guard(sendLock);
        keyed = socket && cipher;
    }
    if (!keyed) {
        std::lock_guard<std::mutex> guard(lock);
        probeUntil = 0;
        return;
    }
    Log::write("[会合] " + reason + "：探一下控制连接还活着没有");
    startWorker("rv-probe", [this](std::stop_token) {
        sendSealed(JSON::Value::object({{"t", "ping"}, {"sids", textList(host_.viewer()->liveSids())}}));
    });
}

void Rendezvous::runLoop(const std::stop_token& stop) {
    int64_t delay = 1000;
    int64_t onlineAt = Clock::ms();  // the start counts as a time the service was reached
    int refusals = 0;
    while (running && !stop.stop_requested()) {
        bool isKicked;
        {
            std::lock_guard<std::mutex> guard(lock);
            isKicked = kicked;
        }
        auto& account = *host_.account();
        bool signedIn;
        {
            std::lock_guard<std::mutex> guard(account.lock);
            signedIn = !account.token.empty();
        }
        if (isKicked || !signedIn || !account.ticketFresh()) {
            setState(isKicked ? "kicked" : signedIn ? "waiting" : "off");
            // Waiting for a ticket: the new one is used as soon as it is there.
            for (int step = 0; step < 5; ++step) {
                if (!WorkerSet::pause(stop, 200)) break;
                if (!isKicked && signedIn && account.ticketFresh()) break;
            }
            continue;
        }
        setState("connecting");
        {
            std::lock_guard<std::mutex> guard(lock);
            wakeLoop = false;
        }
        refused = false;
        const bool cameOnline = runSession(stop);
        if (cameOnline) onlineAt = Clock::ms();
        const bool quick = Clock::ms() - onlineAt <= Wire::kQuickWindowMs;
        delay = Wire::nextDelay(delay, cameOnline, quick);
        refusals = cameOnline ? 0 : refused ? refusals + 1 : 0;
        // A first refusal of the ticket (a restarted service has forgotten it) waits for nothing
        // but the new ticket; refusals in a row back off like any failure. Quick waits are spread
        // over their last third, so that the devices a restart dropped together do not come
        // back in one burst.
        int64_t wait = delay;
        if (refusals == 1) {
            wait = 0;
        } else if (quick && !cameOnline) {
            wait -= int64_t(Random::below(uint64_t(delay / 3) + 1));
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            isKicked = kicked;
        }
        if (running && !isKicked) setState("connecting");
        for (int64_t waited = 0; waited < wait && running;) {
            bool woken;
            {
                std::lock_guard<std::mutex> guard(lock);
                woken = std::exchange(wakeLoop, false);
            }
            if (woken) {
                delay = 1000;
                break;
            }
            const int64_t step = std::min<int64_t>(200, wait - waited);
            if (!WorkerSet::pause(stop, step)) break;
            waited += step;
        }
    }
    setState("off");
}

bool Rendezvous::runSession(const std::stop_token& stop) {
    auto& account = *host_.account();
    std::string ticket, channelKey;
    std::vector<std::string> hosts;
    int64_t accountGeneration;
    {
        std::lock_guard<std::mutex> guard(account.lock);
        ticket = account.ticketText;
        channelKey = account.channelKeyHex;
        hosts = account.hostsList;
        accountGeneration = account.generation;
    }
    if (ticket.empty() || channelKey.size() != 64 || !Hex::decode(channelKey) || hosts.empty()) return false;

    std::shared_ptr<TcpSocket> conn;
    for (const std::string& entry : hosts) {
        const auto split = Wire::splitHostPort(entry);
        if (!split) continue;
        conn = TcpSocket::connect(split->first, split->second, kConnectMs);
        if (!conn) continue;
        const bool v6 = conn->isIPv6();
        {
            std::lock_guard<std::mutex> guard(lock);
            serverHost = split->first;
            serverPort = split->second;
            serverV6 = v6;
        }
        if (v6) Log::write("[会合] 控制连接走的是 IPv6");
        break;
    }
    if (!conn || !running || stop.stop_requested()) return false;
    // The host's end of its workers, without a stop first, must not wait out a 50 s read.
    const std::stop_callback closeOnStop(stop, [conn] { conn->close(); });
    conn->setNoDelay(true);
    const std::string cn = Random::hex(16);
    std::string sn;
    if (sendPlain(*conn, Wire::kHello, JSON::Value::object({{"v", 1}, {"ticket", ticket}, {"cn", cn}}))) {
        if (const auto answer = readHelloAnswer(*conn)) {
            if (answer->type == Wire::kServerNonce) {
                sn = JSON::string(answer->body, "sn", "");
            } else if (answer->type == Wire::kRefusal) {
                Log::write("[会合] 被拒绝：" + JSON::string(answer->body, "error", ""));
                account.expireTicket();
                refused = true;
            }
        }
    }
    const auto key = Wire::connectionKey(channelKey, cn, sn);
    const auto made = key ? Cipher::create(*key) : nullptr;
    if (!made) {
        conn->close();
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(sendLock);
        socket = conn;
        cipher = made;
        sendCounter = 0;
        connKey = *key;
    }
    {
        std::lock_guard<std::mutex> guard(account.lock);
        userId = account.userId;
    }
    generation = accountGeneration;
    {
        std::lock_guard<std::mutex> guard(lock);
        lastRecvAt = Clock::ms();
    }
    sendInfo();
    startWorker("rv-ping", [this, conn](std::stop_token token) { pingLoop(token, conn); });

    bool cameOnline = false;
    uint64_t lastCounter = 0;
    while (running && !stop.stop_requested()) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (kicked) break;
        }
        const auto header = conn->readExact(4, kHeaderReadMs);
        if (!header) break;
        {
            std::lock_guard<std::mutex> guard(lock);
            lastRecvAt = Clock::ms();
        }
        const uint32_t length = *Wire::recordLength(*header);
        if (length < 1 || length > Wire::kRecordMax) break;
        const auto record = conn->readExact(length, kBodyReadMs);
        if (!record) break;
        const uint8_t type = (*record)[0];
        if (type == Wire::kSealed) {
            const auto plain = Wire::openSealed(*made, false, ByteView(*record).subspan(1), lastCounter);
            if (!plain) break;
            cameOnline = true;
            if (!plain->empty()) {
                if (auto message = JSON::parseObject(*plain)) handle(*message);
            }
        } else if (type == Wire::kRefusal) {
            const auto body = JSON::parseObject(ByteView(*record).subspan(1));
            Log::write("[会合] 被拒绝：" + (body ? JSON::string(*body, "error", "") : std::string()));
            account.expireTicket();
            refused = true;
            break;
        } else {
            break;
        }
    }

    {
        std::lock_guard<std::mutex> guard(sendLock);
        socket.reset();
        cipher.reset();
        connKey.clear();
    }
    conn->close();
    {
        std::lock_guard<std::mutex> guard(lock);
        online.clear();
        probe.clear();
    }
    failAllWaiters();
    return cameOnline;
}

void Rendezvous::pingLoop(const std::stop_token& stop, const std::shared_ptr<TcpSocket>& conn) {
    int ticks = 0;
    int pings = 0;
    auto& account = *host_.account();
    while (running) {
        {
            std::lock_guard<std::mutex> guard(sendLock);
            if (socket != conn) return;
        }
        if (!WorkerSet::pause(stop, 500)) return;
        const int64_t now = Clock::ms();
        bool silent = false;
        bool unanswered = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (probeUntil != 0 && now >= probeUntil) {
                probeUntil = 0;
                if (lastRecvAt <= probeFrom) {
                    wakeLoop = true;
                    unanswered = true;
                }
            }
            silent = now - lastRecvAt > kSilenceMs;
        }
        if (unanswered || silent) {
            if (unanswered && !silent) Log::write("[会合] 控制连接没回音，断开重连");
            conn->close();
            return;
        }
        int64_t accountGeneration, accountUser;
        std::string ticket;
        {
            std::lock_guard<std::mutex> guard(account.lock);
            accountGeneration = account.generation;
            accountUser = account.userId;
            ticket = account.ticketText;
        }
        if (accountGeneration != generation) {
            if (accountUser == userId && !ticket.empty()) {
                generation = accountGeneration;
                sendSealed(JSON::Value::object({{"t", "renew"}, {"ticket", ticket}}));
            } else {
                conn->close();
                return;
            }
        }
        if (++ticks % 30 != 0) continue;
        sendSealed(JSON::Value::object({{"t", "ping"}, {"sids", textList(host_.viewer()->liveSids())}}));
        if (++pings % 4 != 0) continue;
        const std::string info = JSON::text(infoMessage());
        bool changed;
        {
            std::lock_guard<std::mutex> guard(lock);
            changed = info != infoSent;
        }
        if (changed) sendInfo();
    }
}

// ---- Messages ----

JSON::Value Rendezvous::infoMessage() {
    JSON::Value info = host_.agent()->listenInfo();
    info.set("t", "info");
    info.set("name", host_.account()->deviceName());
    info.set("lan", textList(NetInfo::localIPv4()));
    info.set("caps", textList(Wire::capabilities(host_.agentPlatform()->supportsControl(), host_.platform()->canWakeOthers())));
    info.set("gw", JSON::string(host_.wake()->report(), "gw", ""));
    bool dual;
    {
        std::lock_guard<std::mutex> guard(lock);
        dual = udp && udp->dual();
    }
    info.set("v6", dual ? textList(NetInfo::localIPv6()) : JSON::Value::array());
    return info;
}

void Rendezvous::sendInfo() {
    host_.journal().add("Rendezvous.sendInfo");
    {
        // Without a connection the message would go nowhere; building it reads the platform.
        std::lock_guard<std::mutex> guard(sendLock);
        if (!socket || !cipher) return;
    }
    const JSON::Value info = infoMessage();
    if (!sendSealed(info)) return;
    std::lock_guard<std::mutex> guard(lock);
    infoSent = JSON::text(info);
}

void Rendezvous::handle(const JSON::Value& message) {
    const std::string t = JSON::string(message, "t", "");
    if (t == "welcome") {
        std::vector<std::string> list = JSON::strings(message, "online");
        {
            std::lock_guard<std::mutex> guard(lock);
            probe = JSON::string(message, "probe", "");
            online = list;
            alt.clear();
            for (const auto& element : JSON::array(message, "alt").elements()) {
                if (element.isNumber()) alt.push_back(JSON::toInt(element, 0));
            }
            probe4 = JSON::string(message, "probe4", "");
            probe6 = JSON::string(message, "probe6", "");
            udpFresh = false;
            resolved.clear();  // a new connection looks its names up afresh
        }
        setState("online");
        if (const auto& viewer = host_.viewer()) viewer->retryWaiting();
        checkOnline(list);
        host_.emit("vell-devices", JSON::Value::object());
        startWorker("nat-probe", [this](std::stop_token) { probeNat(0); });
    } else if (t == "online") {
        std::vector<std::string> list = JSON::strings(message, "online");
        {
            std::lock_guard<std::mutex> guard(lock);
            online = list;
        }
        // A device that came back may be what a waiting session waits for.
        if (const auto& viewer = host_.viewer()) viewer->retryWaiting();
        checkOnline(list);
        host_.emit("vell-devices", JSON::Value::object());
    } else if (t == "udp6") {
        if (RudpAddr::parse(JSON::string(message, "addr", ""))) noteEgress6(JSON::string(message, "addr", ""));
    } else if (t == "refresh") {
        host_.account()->expireTicket();
    } else if (t == "kick") {
        const std::string reason = JSON::string(message, "reason", "");
        if (reason == "replaced") {
            std::lock_guard<std::mutex> guard(lock);
            kicked = true;
            Log::write("[会合] 这台设备在别处上线了，本机下线");
        } else {
            Log::write("[会合] 被请下线：" + reason);
            host_.account()->expireTicket();
        }
    } else if (t == "incoming") {
        startWorker("incoming", [this, message](std::stop_token) { host_.agent()->handleConnect(message); });
    } else if (t == "connect_ok" || t == "connect_fail") {
        std::function<void(const JSON::Value&)> waiter;
        {
            std::lock_guard<std::mutex> guard(lock);
            const auto found = waiters.find(JSON::string(message, "sid", ""));
            if (found != waiters.end()) {
                waiter = std::move(found->second);
                waiters.erase(found);
            }
        }
        if (waiter) waiter(message);
    } else if (t == "closed") {
        const std::string sid = JSON::string(message, "sid", "");
        // "revoked": one end lost its sign-in or its account; "peer" names the other end.
        const std::string revokedPeer =
            JSON::string(message, "reason", "") == "revoked" ? JSON::string(message, "peer", "") : std::string();
        if (!revokedPeer.empty()) Log::write("[会合] 会话的一端退出了账号，会话结束");
        startWorker("closed", [this, sid, revokedPeer](std::stop_token) { closeSessions(sid, revokedPeer); });
    } else if (t == "wake_send") {
        startWorker("wake-help", [this, message](std::stop_token stop) { host_.wake()->helpNeighbour(message, stop); });
    } else if (t == "wake_ok" || t == "wake_fail") {
        Log::write("[开机] " + t + " " + JSON::string(message, "reason", "") + " 帮手 " +
                   std::to_string(JSON::int_(message, "helpers", 0)));
        host_.emit("vell-wake", message);
    }
}

JSON::Value Rendezvous::connect(const std::string& to, const std::string& sid, const std::string& pub,
                                const std::string& mode, const std::string& guest, bool up) {
    const JSON::Value message = Wire::connectMessage(to, sid, pub, mode, guest, up);
    bool fresh;
    {
        std::lock_guard<std::mutex> guard(lock);
        fresh = udpFresh;
    }
    probeNat(fresh ? 600 : 1500);

    struct Box {
        std::mutex lock;
        std::condition_variable signal;
        bool done = false;
        JSON::Value reply = JSON::Value::object({{"t", "connect_fail"}, {"reason", "timeout"}});
    };
    auto box = std::make_shared<Box>();
    {
        std::lock_guard<std::mutex> guard(lock);
        waiters[sid] = [box](const JSON::Value& reply) {
            std::lock_guard<std::mutex> boxGuard(box->lock);
            box->reply = reply;
            box->done = true;
            box->signal.notify_all();
        };
    }
    JSON::Value reply;
    if (!send(message)) {
        reply = JSON::Value::object({{"t", "connect_fail"}, {"reason", "offline"}});
    } else {
        std::unique_lock<std::mutex> boxGuard(box->lock);
        if (box->signal.wait_for(boxGuard, std::chrono::milliseconds(kConnectWaitMs), [&] { return box->done; })) {
            reply = box->reply;
        } else {
            reply = JSON::Value::object({{"t", "connect_fail"}, {"reason", "timeout"}});
        }
    }
    std::lock_guard<std::mutex> guard(lock);
    waiters.erase(sid);
    return reply;
}

void Rendezvous::failAllWaiters() {
    std::map<std::string, std::function<void(const JSON::Value&)>> taken;
    {
        std::lock_guard<std::mutex> guard(lock);
        taken.swap(waiters);
    }
    for (auto& [sid, waiter] : taken) {
        waiter(JSON::Value::object({{"t", "connect_fail"}, {"reason", "offline"}, {"sid", sid}}));
    }
}

void Rendezvous::checkOnline(const std::vector<std::string>& ids) {
    auto& account = *host_.account();
    const std::string self = account.deviceId();
    for (const std::string& id : ids) {
        if (id.empty() || id == self) continue;
        if (!account.deviceField(id, "id").empty()) continue;
        const int64_t now = Clock::ms();
        if (now - unknownAt <= 10000) return;
        unknownAt = now;
        Log::write("[会合] 在线名单里有设备表里没有的设备：重新报到");
        account.expireTicket();
        return;
    }
}

void Rendezvous::closeSessions(const std::string& sid, const std::string& revokedPeer) {
    std::vector<std::shared_ptr<Link>> links;
    {
        auto& agent = *host_.agent();
        std::lock_guard<std::mutex> guard(agent.lock);
        for (const auto& session : agent.sessions) {
            if (session->sid != sid) continue;
            if (session->state == AgentSession::State::pending) {
                session->state = AgentSession::State::closed;
            } else if (session->state == AgentSession::State::live && session->link) {
                links.push_back(session->link);
            }
        }
    }
    // Closed outside the agent's lock: the link's end takes the agent's lock again.
    for (const auto& link : links) link->close();
    links.clear();
    // A viewer whose host went away would otherwise wait for the link's own time-out.
    if (const auto& viewer = host_.viewer()) {
        std::lock_guard<std::recursive_mutex> guard(viewer->lock);
        for (const auto& session : viewer->sessions) {
            if (!session) continue;
            if (!revokedPeer.empty() && session->peer == revokedPeer && session->wanted) {
                // One end was signed out or taken off the account: retrying cannot bring the
                // session back, whether its link is still up or already ended.
                session->halted = true;
                session->setError("对方或本机已退出账号，连接已断开");
                session->wake();
            }
            if (session->state != ViewSession::State::live || session->sid() != sid) continue;
            if (auto link = session->link.get()) links.push_back(std::move(link));
        }
    }
    for (const auto& link : links) link->close();
}

// ---- UDP side and relay ----

bool Rendezvous::probedAddress(const std::string& host, int port) {
    const auto sender = RudpAddr::fromHost(host, port);
    if (!sender) return false;
    std::lock_guard<std::mutex> guard(lock);
    return std::find(probed.begin(), probed.end(), *sender) != probed.end();
}

bool Rendezvous::sendProbe(Rudp& endpoint, ByteView datagram, const std::string& host, int port) {
    if (const auto target = RudpAddr::fromHost(host, port)) {
        std::lock_guard<std::mutex> guard(lock);
        if (std::find(probed.begin(), probed.end(), *target) == probed.end()) {
            // The service's probe addresses are few; a long list means they changed, so start over.
            if (probed.size() >= kProbedMax) probed.clear();
            probed.push_back(*target);
        }
    }
    return endpoint.sendRaw(datagram, host, port);
}

void Rendezvous::handleDatagram(ByteView bytes, const std::string& host, int port) {
    const Wire::Answer answer = Wire::readAnswer(bytes);
    if (answer.kind == Wire::Answer::Kind::none || !probedAddress(host, port)) return;
    switch (answer.kind) {
        case Wire::Answer::Kind::egress4: {
            bool changed;
            {
                std::lock_guard<std::mutex> guard(lock);
                udpFresh = true;
                changed = udpSeen != answer.address;
                udpSeen = answer.address;
            }
            if (changed) Log::write("[会合] UDP 出口已登记");
            break;
        }
        case Wire::Answer::Kind::natReply: {
            std::lock_guard<std::mutex> guard(lock);
            ++natGot;
            break;
        }
        case Wire::Answer::Kind::egress6:
            noteEgress6(answer.address);
            break;
        case Wire::Answer::Kind::none:
            break;
    }
}

void Rendezvous::egressLoop(const std::stop_token& stop) {
    std::string lastToken;
    int pending = 0;
    int64_t lastSend = 0;
    while (running) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!udp) return;
        }
        std::string token;
        {
            std::lock_guard<std::mutex> guard(lock);
            token = probe;
        }
        const int64_t now = Clock::ms();
        if (token.size() == 32) {
            if (token != lastToken) {
                lastToken = token;
                registerEgress();
                lastSend = now;
                pending = 2;
            } else if (pending > 0 ? now - lastSend >= 300 : now - lastSend > 14999) {
                registerEgress();
                lastSend = now;
                if (pending > 0) --pending;
            }
        }
        if (!WorkerSet::pause(stop, 100)) return;
    }
}

void Rendezvous::registerEgress() {
    std::shared_ptr<Rudp> endpoint;
    std::string token, p6;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!udp || probe.size() != 32 || serverHost.empty() || serverPort <= 0) return;
        endpoint = udp;
        token = probe;
        p6 = probe6;
    }
    const auto datagram = Wire::registration(token);
    if (!datagram) return;
    if (const auto target = udpProbeTarget()) sendProbe(*endpoint, *datagram, target->first, target->second);
    if (endpoint->dual()) {
        const auto six = RudpAddr::parse(p6);
        if (six && !six->isIPv4Mapped()) sendProbe(*endpoint, *datagram, six->hostText(), six->port);
    }
}

std::optional<std::pair<std::string, int>> Rendezvous::udpProbeTarget() {
    std::string p4, server;
    int port;
    {
        std::lock_guard<std::mutex> guard(lock);
        p4 = probe4;
        server = serverHost;
        port = serverPort;
    }
    if (const auto parsed = RudpAddr::parse(p4); parsed && parsed->isIPv4Mapped()) {
        return std::make_pair(parsed->hostText(), parsed->port);
    }
    // A service known by a name hands out its probe address by that name: the probe port is
    // there, where the rendezvous TCP port would only answer "port unreachable".
    if (const auto split = Wire::splitHostPort(p4); split && split->second >= 1 && split->second <= 65535) {
        const std::string address = ipv4Of(split->first);
        if (!address.empty()) return std::make_pair(address, split->second);
    }
    if (port >= 1 && port <= 65535 && !server.empty()) {
        const std::string address = ipv4Of(server);
        if (!address.empty()) return std::make_pair(address, port);
    }
    std::vector<std::string> hosts;
    {
        auto& account = *host_.account();
        std::lock_guard<std::mutex> guard(account.lock);
        hosts = account.hostsList;
    }
    for (const std::string& entry : hosts) {
        const auto split = Wire::splitHostPort(entry);
        if (!split || split->second < 1 || split->second > 65535) continue;
        const std::string address = ipv4Of(split->first);
        if (!address.empty()) return std::make_pair(address, split->second);
    }
    return std::nullopt;
}

std::string Rendezvous::ipv4Of(const std::string& host) {
    if (host.empty()) return {};
    if (const auto numeric = RudpAddr::fromHost(host, 1)) return numeric->isIPv4Mapped() ? numeric->hostText() : "";
    {
        std::lock_guard<std::mutex> guard(lock);
        if (const auto found = resolved.find(host); found != resolved.end()) {
            const auto& [address, at] = found->second;
            if (Clock::ms() - at < (address.empty() ? kUnresolvedKeepMs : kResolvedKeepMs)) return address;
        }
    }
    const std::string address = NetInfo::resolveIPv4(host, kResolveMs);
    if (address.empty()) Log::write("[会合] 找不到 " + host.substr(0, 64) + " 的 IPv4 地址");
    std::lock_guard<std::mutex> guard(lock);
    if (resolved.size() >= 16) resolved.clear();
    resolved[host] = {address, Clock::ms()};
    return address;
}

void Rendezvous::probeNat(int64_t waitMs) {
    std::shared_ptr<Rudp> endpoint;
    std::string token;
    std::vector<int64_t> ports;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!udp || probe.size() != 32 || serverHost.empty()) return;
        endpoint = udp;
        token = probe;
        ports = alt;
    }
    registerEgress();
    const auto target = udpProbeTarget();
    if (!target) return;
    const size_t m = ports.size();
    if (m > 0) {
        const auto [i, j] = Wire::pickAlt(m, [](uint64_t n) { return Random::below(n); });
        {
            std::lock_guard<std::mutex> guard(lock);
            natGot = 0;
        }
        const std::pair<size_t, uint8_t> sends[] = {{i, 1}, {j, 2}};
        for (const auto& [index, which] : sends) {
            const int64_t port = ports[index];
            const auto datagram = Wire::natProbe(token, which);
            if (datagram && port >= 1 && port <= 65535) sendProbe(*endpoint, *datagram, target->first, int(port));
        }
    }
    if (waitMs < 1) return;
    const int64_t until = Clock::ms() + waitMs;
    while (Clock::ms() < until) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (udpFresh && (m == 0 || natGot >= 2)) return;
        }
        WorkerSet::pause(host_.workers().token(), 20);
        if (!running) return;
    }
}

void Rendezvous::noteEgress6(const std::string& address) {
    const auto parsed = RudpAddr::parse(address);
    if (!parsed || parsed->isIPv4Mapped()) return;
    const std::string text = parsed->text();
    bool changed;
    {
        std::lock_guard<std::mutex> guard(lock);
        changed = udp6Seen != text;
        udp6Seen = text;
    }
    if (changed) Log::write("[会合] IPv6 的 UDP 出口已登记");
}

std::vector<std::string> Rendezvous::peerAddresses(const JSON::Value& message, bool allowIPv6) {
    return Wire::peerAddresses(message, allowIPv6);
}

bool Rendezvous::hasRelayGrant(const JSON::Value& message) { return Wire::hasRelayGrant(message); }

std::vector<std::string> Rendezvous::relayHosts(const JSON::Value& grant, bool ipv6First) {
    return Wire::relayHosts(grant, ipv6First);
}

std::shared_ptr<TcpSocket> Rendezvous::openRelay(const std::string& sid, const JSON::Value& message,
                                                 const std::stop_token& stop) {
    if (JSON::string(message, "net", "") == "p2p") return nullptr;
    if (hasRelayGrant(message)) return openGrantRelay(sid, *JSON::dict(message, "relay"), stop);
    std::string server, token;
    int port;
    {
        std::lock_guard<std::mutex> guard(lock);
        server = serverHost;
        port = serverPort;
        token = probe;
    }
    Bytes key;
    {
        std::lock_guard<std::mutex> guard(sendLock);
        key = connKey;
    }
    if (key.size() != 32 || server.empty() || token.size() != 32) return nullptr;
    const std::string mac = Wire::relayMac(key, sid);
    auto conn = TcpSocket::connect(server, port, kConnectMs);
    if (!conn) return nullptr;
    if (!sendPlain(*conn, Wire::kRelayAttach, JSON::Value::object({{"sid", sid}, {"probe", token}, {"mac", mac}}))) {
        conn->close();
        return nullptr;
    }
    return awaitRelayAck(std::move(conn), stop);
}

std::shared_ptr<TcpSocket> Rendezvous::openGrantRelay(const std::string& sid, const JSON::Value& grant,
                                                      const std::stop_token& stop) {
    bool v6;
    {
        std::lock_guard<std::mutex> guard(lock);
        v6 = serverV6;
    }
    const auto addresses = relayHosts(grant, v6);
    const int64_t deadline = Clock::ms() + kConnectMs;
    std::shared_ptr<TcpSocket> conn;
    for (size_t n = 0; n < addresses.size() && !conn; ++n) {
        const auto split = Wire::splitHostPort(addresses[n]);
        if (!split || split->second < 1 || split->second > 65535) continue;
        int64_t remaining = deadline - Clock::ms();
        if (remaining <= 0) return nullptr;
        if (n == 0 && addresses.size() >= 2) remaining = std::min<int64_t>(remaining, 3000);
        std::string host = split->first;
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        conn = TcpSocket::connect(host, split->second, remaining);
    }
    if (!conn) return nullptr;
    conn->setNoDelay(true);
    const JSON::Value body = JSON::Value::object({{"sid", sid},
                                                  {"side", JSON::int_(grant, "side", 0)},
                                                  {"grant", JSON::string(grant, "grant", "")},
                                                  {"mac", JSON::string(grant, "mac", "")}});
    if (!sendPlain(*conn, Wire::kGrantAttach, body)) {
        conn->close();
        return nullptr;
    }
    return awaitRelayAck(std::move(conn), stop);
}

std::shared_ptr<TcpSocket> Rendezvous::awaitRelayAck(std::shared_ptr<TcpSocket> conn, const std::stop_token& stop) {
    // Waited for in short steps: a host that stops must not sit out the whole wait for a peer
    // that went another way.
    const int64_t due = Clock::ms() + kRelayAckMs;
    int ready = 0;
    while (ready == 0 && !stop.stop_requested()) {
        const int64_t left = due - Clock::ms();
        if (left <= 0) break;
        ready = pollSocket(conn->fd(), true, std::min<int64_t>(left, 100));
    }
    const auto answer = ready == 1 ? conn->readExact(1, 1000) : std::nullopt;
    if (answer && (*answer)[0] == 1) return conn;
    conn->close();
    return nullptr;
}

}  // namespace qxvell
