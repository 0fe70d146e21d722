#include "QXVellServices/RendezvousService.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "QXVellCore/connect/RendezvousRecord.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/TcpListener.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellServices/AccountService.h"
#include "QXVellServices/SameBytes.h"
#include "QXVellServices/UdpAnswer.h"

namespace qxvell::services {

namespace {

using Obj = JSON::Value;
namespace Rec = RendezvousRecord;
namespace Dgram = RendezvousDatagram;

// The dotted IPv4 address of a name or address text, "" when it has none.
std::string ipv4Of(const std::string& host) {
    in_addr literal{};
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1) return host;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return "";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    return text;
}

bool isHex(const std::string& text, size_t size) { return text.size() == size && Hex::decode(text).has_value(); }

// A device id a client named, fit for a log line: anything else could forge lines of its own.
std::string loggedId(const std::string& id) { return isHex(id, 32) ? id : "(不是设备编号)"; }

Obj strings(const Obj& message, std::string_view key, size_t max, size_t maxLength) {
    Obj out = Obj::array();
    for (const auto& s : JSON::strings(message, key)) {
        if (out.size() >= max) break;
        if (!s.empty() && s.size() <= maxLength) out.push(s);
    }
    return out;
}

// The fields of an "info" that the service hands on, in their types.
Obj cleanInfo(const Obj& m) {
    return Obj::object({{"tcp", std::clamp<int64_t>(JSON::int_(m, "tcp", 0), 0, 65535)},
                        {"udp", std::clamp<int64_t>(JSON::int_(m, "udp", 0), 0, 65535)},
                        {"accept", JSON::bool_(m, "accept", false)},
                        {"name", JSON::string(m, "name", "").substr(0, 256)},
                        {"lan", strings(m, "lan", 8, 15)},
                        {"caps", strings(m, "caps", 32, 32)},
                        {"gw", JSON::string(m, "gw", "").substr(0, 64)},
                        {"v6", strings(m, "v6", 4, 45)}});
}

}  // namespace

struct RendezvousService::Session {
    std::string viewer;
    std::string host;
    std::shared_ptr<Control> viewerControl;
    std::shared_ptr<Control> hostControl;
    bool pending = true;
    int64_t deadline = 0;
    std::string net;
    Obj punch;
    std::string grant;  // empty: no relay grant
    bool up = false;    // asked for as a relay-to-direct upgrade
};

struct RendezvousService::Waiting {
    std::string side;
    std::shared_ptr<TcpSocket> socket;
    std::shared_ptr<TcpSocket> partner;
    bool done = false;
};

// One UDP probe port.
struct RendezvousService::ProbeSocket {
    int fd = -1;
    int port = 0;
    bool v6 = false;
    bool alt = false;
    ~ProbeSocket() {
        if (fd >= 0) ::close(fd);
    }

    static std::unique_ptr<ProbeSocket> open(bool v6, const std::string& address, int port, bool alt) {
        auto s = std::make_unique<ProbeSocket>();
        s->v6 = v6;
        s->alt = alt;
        s->fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s->fd < 0) return nullptr;
        int rc = -1;
        // Each request's own destination address comes with it, so that a socket on every
        // address answers from the address it was asked at: on a machine with more than one,
        // the routing table's choice would be one the device's NAT has never seen, and drops.
        const int one = 1;
        if (v6) {
            setsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            setsockopt(s->fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(uint16_t(port));
            if (inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1) return nullptr;
            rc = ::bind(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            setsockopt(s->fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return nullptr;
            rc = ::bind(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc != 0) return nullptr;
        s->port = socketLocalPort(s->fd);
        return s->port > 0 ? std::move(s) : nullptr;
    }
};

RendezvousService::RendezvousService(AccountService& accounts, Options options)
    : accounts_(accounts), options_(std::move(options)), relaySecret_(Random::bytes(32)), net_(options_.net) {}

RendezvousService::~RendezvousService() { stop(); }

bool RendezvousService::startThread(const std::string& name, std::function<void()> body, NamedThread& out) {
    out = NamedThread(name, std::move(body));
    return out.joinable();
}

bool RendezvousService::start() {
    if (running_.load()) return true;
    const bool loopback = !options_.everyAddress;
    listener_ = loopback ? TcpListener::listenIPv4(options_.port, true) : TcpListener::listen(options_.port, false);
    relayListener_ = loopback ? TcpListener::listenIPv4(options_.relayPort, true) : TcpListener::listen(options_.relayPort, false);
    const std::string any4 = loopback ? "127.0.0.1" : "0.0.0.0";
    const std::string any6 = loopback ? "::1" : "::";
    auto main = ProbeSocket::open(false, any4, options_.probePort, false);
    if (!listener_ || !relayListener_ || !main) {
        listener_.reset();
        relayListener_.reset();
        return false;
    }
    port_ = listener_->port();
    relayPort_ = relayListener_->port();
    probePort_ = main->port;
    probes_.push_back(std::move(main));
    for (const int p : options_.altPorts) {
        auto alt = ProbeSocket::open(false, any4, p, true);
        if (!alt) {
            stop();
            return false;
        }
        altPortsBound_.push_back(alt->port);
        probes_.push_back(std::move(alt));
    }
    // The probe address goes out as a number when the name has one that is not this machine's
    // loopback (a distribution's own host name often maps there): a device then sends its
    // registration at once, without a lookup of its own. Otherwise the name, which the program
    // resolves.
    probeHost_ = options_.host;
    if (const std::string address = ipv4Of(options_.host); !address.empty() && !address.starts_with("127.")) {
        probeHost_ = address;
    }
    if (options_.punchPorts.size() == 4) {
        punchHost_ = ipv4Of(options_.host);
        if (punchHost_.empty()) {
            Log::write("[服务] 找不到 " + options_.host + " 的 IPv4 地址：不开打洞协助，对称路由器后的设备走中继");
        } else if (!assist_.start(any4, options_.punchPorts)) {
            stop();
            return false;
        } else {
            punchPortsBound_ = assist_.ports();
        }
    }
    if (options_.probe6 && !options_.host6.empty()) {
        // A machine without IPv6 simply announces no IPv6 probe.
        if (auto six = ProbeSocket::open(true, any6, 0, false)) {
            probe6Port_ = six->port;
            probes_.push_back(std::move(six));
        }
    }
    running_ = true;
    const bool ok = startThread("rv-accept", [this] { acceptLoop(false); }, acceptThread_) &&
                    startThread("rv-relay", [this] { acceptLoop(true); }, relayAcceptThread_) &&
                    startThread("rv-probe-udp", [this] { probeLoop(); }, probeThread_) &&
                    startThread("rv-timer", [this] { timerLoop(); }, timerThread_);
    if (!ok) stop();
    return ok;
}

void RendezvousService::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = false;
        if (listener_) listener_->close();
        if (relayListener_) relayListener_->close();
        for (auto& [key, w] : waiting_) w->socket->close();
        changed_.notify_all();
    }
    acceptThread_.join();
    relayAcceptThread_.join();
    probeThread_.join();
    timerThread_.join();
    assist_.stop();
    connections_.closeAndJoin();
    std::lock_guard<std::mutex> guard(lock_);
    controls_.clear();
    byProbe_.clear();
    sessions_.clear();
    waiting_.clear();
    probes_.clear();
    altPortsBound_.clear();
    punchPortsBound_.clear();
}

void RendezvousService::acceptLoop(bool relay) {
    const auto listener = relay ? relayListener_ : listener_;
    AcceptBackoff backoff;
    while (running_.load()) {
        int error = 0;
        auto socket = listener->accept(500, &error);
        if (const int64_t pause = backoff.next(socket ? 0 : error); pause > 0) sleepMs(pause);
        if (!socket) continue;
        if (!running_.load()) {
            socket->close();
            continue;
        }
        connections_.start(socket, relay ? "rv-relay-conn" : "rv-conn",
                           [this, socket, relay](uint64_t id) { serve(socket, relay, id); });
    }
}

void RendezvousService::serve(const std::shared_ptr<TcpSocket>& socket, bool relay, uint64_t id) {
    socket->setNoDelay(true);
    // A connection that says nothing gets a short first wait: idle ones hold no thread for long.
    const bool spoke = pollSocket(socket->fd(), true, kFirstByteMs) == 1;
    if (spoke) connections_.heard(id);
    const auto header = spoke ? socket->readExact(Rec::kHeaderSize, kHelloMs) : std::nullopt;
    const auto length = header ? Rec::length(*header, 1, Rec::kHelloMax) : std::nullopt;
    const auto body = length ? socket->readExact(*length, kHelloMs) : std::nullopt;
    if (body) {
        const uint8_t type = (*body)[0];
        const ByteView rest = ByteView(*body).subspan(1);
        if (!relay && type == Rec::kHello) serveControl(socket, rest, id);
        // A relay end handed to its waiting partner's thread stays open.
        if (!relay && type == Rec::kRelayAttach && attachThroughRendezvous(socket, rest, id)) return;
        if (relay && type == Rec::kGrantAttach && attachWithGrant(socket, rest, id)) return;
    }
    socket->close();
}

// --- Control connections ------------------------------------------------------------------

void RendezvousService::serveControl(const std::shared_ptr<TcpSocket>& socket, ByteView helloBody, uint64_t id) {
    const Obj hello = JSON::parseObject(helloBody).value_or(Obj::object());
    const std::string cn = JSON::string(hello, "cn", "");
    const auto ticket = accounts_.ticket(JSON::string(hello, "ticket", ""));
    const auto refuse = [&](const std::string& text) {
        socket->writeWithTimeout(Rec::plain(Rec::kRefusal, Obj::object({{"error", text}})), kWriteMs);
    };
    if (JSON::int_(hello, "v", 0) != 1 || !isHex(cn, 32)) return refuse("bad hello");
    if (!ticket) return refuse("ticket unknown or expired");
    connections_.settle(id);

    const Bytes sn = Random::bytes(16);
    if (!socket->writeWithTimeout(Rec::plain(Rec::kServerNonce, Obj::object({{"sn", Hex::encode(sn)}})), kWriteMs)) return;
    auto control = std::make_shared<Control>();
    control->socket = socket;
    control->deviceId = ticket->deviceId;
    control->userId = ticket->userId;
    control->signIn = ticket->signIn;
    control->connKey = Rec::connectionKey(ticket->channelKey, *Hex::decode(cn), sn);
    control->cipher = Cipher::create(control->connKey);
    control->probe = Random::hex(16);
    if (!control->cipher) return;

    std::shared_ptr<Control> older;
    std::string olderSignIn;
    std::vector<std::shared_ptr<Control>> account;
    {
        // The welcome is the first record of the connection: nothing is sent on it before.
        std::lock_guard<std::mutex> sending(control->sendLock);
        Obj welcome;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!running_.load()) return;
            if (auto found = controls_.find(control->deviceId); found != controls_.end()) {
                older = found->second;
                olderSignIn = older->signIn;
                byProbe_.erase(older->probe);
            }
            controls_[control->deviceId] = control;
            byProbe_[control->probe] = control;
            Obj alt = Obj::array();
            for (const int p : altPortsBound_) alt.push(p);
            welcome = Obj::object({{"t", "welcome"},
                                   {"probe", control->probe},
                                   {"online", onlineLocked(control->userId)},
                                   {"alt", alt},
                                   {"probe4", probeHost_ + ":" + std::to_string(probePort_)},
                                   {"probe6", probe6Port_ > 0 ? "[" + options_.host6 + "]:" + std::to_string(probe6Port_) : ""}});
            for (const auto& [id, c] : controls_) {
                if (c->userId == control->userId && c != control) account.push_back(c);
            }
        }
        sendLocked(*control, welcome);
    }
    if (older) {
        // A new sign-in replaces the older one, which is told so; a reconnect of the same
        // sign-in just takes over.
        if (olderSignIn != control->signIn) send(*older, Obj::object({{"t", "kick"}, {"reason", "replaced"}}));
        older->socket->close();
    }
    Log::write("[服务] 设备 " + control->deviceId + " 上线");
    if (!older) {
        Obj list;
        {
            std::lock_guard<std::mutex> guard(lock_);
            list = onlineLocked(control->userId);
        }
        for (const auto& c : account) send(*c, Obj::object({{"t", "online"}, {"online", list}}));
    }

    uint64_t lastCounter = 0;
    while (running_.load()) {
        const auto header = socket->readExact(Rec::kHeaderSize, kIdleMs);
        const auto length = header ? Rec::length(*header, Rec::kSealedMin, Rec::kRecordMax) : std::nullopt;
        const auto body = length ? socket->readExact(*length, kBodyMs) : std::nullopt;
        if (!body || (*body)[0] != Rec::kSealed) break;
        auto opened = Rec::open(*control->cipher, Rec::kClientTag, ByteView(*body).subspan(1), lastCounter);
        if (!opened) break;
        lastCounter = opened->counter;
        if (auto message = JSON::parseObject(opened->plaintext)) handle(control, *message);
    }
    socket->close();
    Log::write("[服务] 设备 " + control->deviceId + " 的控制连接断了");

    // Teardown: connect requests that wait on this device as their host fail at once.
    std::vector<std::pair<std::shared_ptr<Control>, Obj>> notices;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto mine = controls_.find(control->deviceId);
        const bool current = mine != controls_.end() && mine->second == control;
        if (current) controls_.erase(mine);
        if (auto p = byProbe_.find(control->probe); p != byProbe_.end() && p->second == control) byProbe_.erase(p);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            const auto& s = it->second;
            if (s->pending && s->hostControl == control) {
                notices.emplace_back(s->viewerControl, Obj::object({{"t", "connect_fail"}, {"sid", it->first}, {"reason", "offline"}}));
                it = sessions_.erase(it);
            } else if (s->pending && s->viewerControl == control) {
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
        if (current) {
            const Obj list = onlineLocked(control->userId);
            for (const auto& [id, c] : controls_) {
                if (c->userId == control->userId) notices.emplace_back(c, Obj::object({{"t", "online"}, {"online", list}}));
            }
        }
    }
    for (auto& [to, message] : notices) send(*to, message);
}

bool RendezvousService::send(Control& to, const Obj& message) {
    std::lock_guard<std::mutex> guard(to.sendLock);
    return sendLocked(to, message);
}

bool RendezvousService::sendLocked(Control& to, const Obj& message) {
    if (to.socket->isClosed()) return false;
    const auto record = Rec::seal(*to.cipher, Rec::kServiceTag, ++to.sendCounter, message);
    if (record && to.socket->writeWithTimeout(*record, kWriteMs)) return true;
    to.socket->close();
    return false;
}

Obj RendezvousService::onlineLocked(int64_t userId) const {
    Obj list = Obj::array();
    for (const auto& [id, c] : controls_) {
        if (c->userId == userId) list.push(id);
    }
    return list;
}

void RendezvousService::handle(const std::shared_ptr<Control>& from, const Obj& m) {
    const std::string t = JSON::string(m, "t", "");
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Bounded: a peer inventing message types cannot grow it.
        const auto key = std::make_pair(from->deviceId, t);
        if (received_.size() < 1000 || received_.contains(key)) ++received_[key];
    }
    if (t == "ping") {
        send(*from, Obj::object({{"t", "pong"}}));
    } else if (t == "info") {
        std::lock_guard<std::mutex> guard(lock_);
        infos_[from->deviceId] = cleanInfo(m);
    } else if (t == "renew") {
        // A fresh ticket of the same device and user keeps the connection; another is ignored.
        const auto ticket = accounts_.ticket(JSON::string(m, "ticket", ""));
        if (ticket && ticket->deviceId == from->deviceId && ticket->userId == from->userId) {
            std::lock_guard<std::mutex> guard(lock_);
            from->signIn = ticket->signIn;
        }
    } else if (t == "connect") {
        connect(from, m);
    } else if (t == "accept" || t == "reject") {
        answer(from, m, t == "accept");
    } else if (t == "close") {
        const std::string sid = JSON::string(m, "sid", "");
        std::shared_ptr<Control> other;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const auto found = sessions_.find(sid);
            if (found == sessions_.end()) return;
            const auto& s = found->second;
            if (s->viewer != from->deviceId && s->host != from->deviceId) return;
            const std::string otherId = s->viewer == from->deviceId ? s->host : s->viewer;
            if (auto c = controls_.find(otherId); c != controls_.end()) other = c->second;
            sessions_.erase(found);
        }
        if (other) send(*other, Obj::object({{"t", "closed"}, {"sid", sid}, {"reason", "peer"}}));
    } else if (t == "path") {
        std::lock_guard<std::mutex> guard(lock_);
        if (paths_.size() < 1000) {
            paths_.push_back(Obj::object({{"from", from->deviceId},
                                          {"sid", JSON::string(m, "sid", "")},
                                          {"via", JSON::string(m, "via", "")},
                                          {"ms", JSON::int_(m, "ms", 0)},
                                          {"why", JSON::string(m, "why", "")}}));
        }
    } else if (t == "wake") {
        wake(from, m);
    } else if (t == "udp6") {
        const std::string addr = JSON::string(m, "addr", "");
        if (addr.size() >= 6 && addr.size() <= 54 && addr.front() == '[') {
            std::lock_guard<std::mutex> guard(lock_);
            egress6_[from->deviceId] = addr;
        }
    }
}

JSON::Value RendezvousService::grantLocked(const std::string& grant, const std::string& sid, int side) const {
    const std::string relayPort = std::to_string(relayPort_);
    return Obj::object({{"host", options_.host + ":" + relayPort},
                        {"host6", options_.host6.empty() ? "" : "[" + options_.host6 + "]:" + relayPort},
                        {"grant", grant},
                        {"mac", grantMac(grant, sid, side)},
                        {"side", side}});
}

std::string RendezvousService::grantMac(const std::string& grant, const std::string& sid, int side) const {
    return Hex::encode(Hash::hmac(relaySecret_, Data::view(grant + "|" + sid + "|" + std::to_string(side))));
}

void RendezvousService::connect(const std::shared_ptr<Control>& from, const Obj& m) {
    const std::string to = JSON::string(m, "to", "");
    const std::string sid = JSON::string(m, "sid", "");
    const std::string guest = JSON::string(m, "guest", "");
    const auto fail = [&](const std::string& reason) {
        send(*from, Obj::object({{"t", "connect_fail"}, {"sid", sid}, {"reason", reason}}));
    };
    if (sid.empty() || sid.size() > 128) return fail("denied");
    std::optional<std::pair<std::string, std::string>> scripted;
    {
        std::lock_guard<std::mutex> guard(lock_);
        scripted = refusal_;
    }
    if (scripted) {
        send(*from, Obj::object({{"t", "connect_fail"}, {"sid", sid}, {"reason", scripted->first}, {"detail", scripted->second}}));
        return;
    }
    std::shared_ptr<Control> host;
    Obj incoming;
    std::string refusal;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = controls_.find(to);
        const auto existing = sessions_.find(sid);
        const bool taken = existing != sessions_.end() &&
                           (existing->second->viewer != from->deviceId || existing->second->host != to);
        if (found == controls_.end()) {
            refusal = "offline";
        } else if (to == from->deviceId || taken || (found->second->userId != from->userId && guest.empty())) {
            // Another account's device only with a guest seal, which the host checks.
            refusal = "denied";
        } else {
            host = found->second;
            auto s = std::make_shared<Session>();
            s->viewer = from->deviceId;
            s->host = to;
            s->viewerControl = from;
            s->hostControl = host;
            s->deadline = Clock::ms() + options_.answerMs;
            s->net = net_;
            s->punch = punch_;
            s->up = JSON::bool_(m, "up", false);
            if (const auto& fields = s->up ? upFields_ : firstFields_) {
                if (JSON::has(*fields, "net")) s->net = JSON::string(*fields, "net", "");
                if (JSON::has(*fields, "punch")) s->punch = JSON::dict(*fields, "punch").value_or(Obj::object());
            }
            // A pair that no punch can join goes to the relay at once, instead of after the
            // viewer's punching time (or the probes' refusal).
            auto facts = [&](const std::string& device) {
                return NatFacts{nat_.contains(device) ? nat_[device] : std::vector<NatSeen>{},
                                egress_.contains(device) ? egress_[device] : "",
                                egress6_.contains(device) ? egress6_[device] : ""};
            };
            if (s->net.empty() && onlyTheRelay(facts(from->deviceId), facts(to))) s->net = "relay";
            if (assist_.running() && s->net != "relay" && !JSON::has(s->punch, "v2")) {
                // One token for both ends: the probes pair the two sides by it.
                Obj probes = Obj::array();
                for (const int p : punchPortsBound_) probes.push(punchHost_ + ":" + std::to_string(p));
                s->punch.set("v2", Obj::object({{"token", Hex::encode(assist_.issue())}, {"probes", probes}}));
            }
            if (options_.grants) s->grant = Random::hex(16);
            sessions_[sid] = s;
            const Obj info = infos_.contains(from->deviceId) ? infos_[from->deviceId] : cleanInfo(Obj::object());
            incoming = Obj::object({{"t", "incoming"},
                                    {"sid", sid},
                                    {"from", from->deviceId},
                                    {"pub", JSON::string(m, "pub", "")},
                                    {"mode", JSON::string(m, "mode", "")},
                                    {"guest", guest},
                                    {"net", s->net},
                                    {"punch", s->punch},
                                    {"udp", egress_.contains(from->deviceId) ? egress_[from->deviceId] : ""},
                                    {"udp6", egress6_.contains(from->deviceId) ? egress6_[from->deviceId] : ""},
                                    {"udp_port", JSON::int_(info, "udp", 0)},
                                    {"v6", JSON::array(info, "v6")},
                                    {"lan", JSON::array(info, "lan")}});
            if (JSON::bool_(m, "up", false)) incoming.set("up", true);
            if (!s->grant.empty()) incoming.set("relay", grantLocked(s->grant, sid, 0));
        }
    }
    Log::write("[服务] 连接请求 " + from->deviceId + " -> " + loggedId(to) + "：" + (host ? "转给被控端" : refusal));
    if (!host) return fail(refusal);
    if (!send(*host, incoming)) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            sessions_.erase(sid);
        }
        fail("offline");
    }
}

void RendezvousService::answer(const std::shared_ptr<Control>& from, const Obj& m, bool accepted) {
    const std::string sid = JSON::string(m, "sid", "");
    std::shared_ptr<Control> viewer;
    Obj reply;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = sessions_.find(sid);
        // Only the host the request went to answers it, and only once.
        if (found == sessions_.end() || !found->second->pending || found->second->host != from->deviceId) return;
        const auto s = found->second;
        viewer = s->viewerControl;
        if (accepted) {
            s->pending = false;
            s->deadline = Clock::ms() + kSessionMs;
            const Obj info = infos_.contains(s->host) ? infos_[s->host] : cleanInfo(Obj::object());
            reply = Obj::object({{"t", "connect_ok"},
                                 {"sid", sid},
                                 {"pub", JSON::string(m, "pub", "")},
                                 {"net", s->net},
                                 {"punch", s->punch},
                                 {"udp", egress_.contains(s->host) ? egress_[s->host] : ""},
                                 {"udp6", egress6_.contains(s->host) ? egress6_[s->host] : ""},
                                 {"udp_port", JSON::int_(info, "udp", 0)},
                                 {"v6", JSON::array(info, "v6")},
                                 {"lan", JSON::array(info, "lan")},
                                 {"tcp", JSON::int_(info, "tcp", 0)}});
            if (!s->grant.empty()) reply.set("relay", grantLocked(s->grant, sid, 1));
            if (lanRoute_) {
                JSON::Value lan = JSON::Value::array();
                for (const auto& address : *lanRoute_) lan.push(address);
                reply.set("lan", lan);
            }
            if (tcpRoute_) reply.set("tcp", *tcpRoute_);
            if (const auto& fields = s->up ? upFields_ : firstFields_) {
                for (const auto& key : fields->keys()) reply.set(key, *JSON::value(*fields, key));
            }
        } else {
            sessions_.erase(found);
            reply = Obj::object({{"t", "connect_fail"},
                                 {"sid", sid},
                                 {"reason", "rejected"},
                                 {"detail", JSON::string(m, "reason", "")}});
        }
    }
    send(*viewer, reply);
}

void RendezvousService::wake(const std::shared_ptr<Control>& from, const Obj& m) {
    const std::string to = JSON::string(m, "to", "");
    const std::string gw = JSON::string(m, "gw", "");
    const Obj order = Obj::object({{"t", "wake_send"}, {"for", to}, {"nics", JSON::array(m, "nics")}});
    std::vector<std::shared_ptr<Control>> helpers;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto devices = accounts_.devicesOf(from->userId);
        const bool mine = std::find(devices.begin(), devices.end(), to) != devices.end();
        for (const auto& [id, c] : controls_) {
            if (!mine || gw.empty() || c->userId != from->userId || id == from->deviceId || id == to) continue;
            const auto info = infos_.find(id);
            if (info == infos_.end() || JSON::string(info->second, "gw", "") != gw) continue;
            const auto caps = JSON::strings(info->second, "caps");
            if (std::find(caps.begin(), caps.end(), "wake1") != caps.end()) helpers.push_back(c);
        }
    }
    int sent = 0;
    for (const auto& c : helpers) sent += send(*c, order) ? 1 : 0;
    Log::write("[服务] 设备 " + from->deviceId + " 要叫醒 " + loggedId(to) + "，帮手 " + std::to_string(sent));
    send(*from, sent > 0 ? Obj::object({{"t", "wake_ok"}, {"reason", ""}, {"helpers", sent}})
                         : Obj::object({{"t", "wake_fail"}, {"reason", "no_helper"}, {"helpers", 0}}));
}

void RendezvousService::timerLoop() {
    while (running_.load()) {
        std::vector<std::pair<std::shared_ptr<Control>, Obj>> notices;
        {
            std::unique_lock<std::mutex> guard(lock_);
            changed_.wait_for(guard, std::chrono::milliseconds(200), [this] { return !running_.load(); });
            const int64_t now = Clock::ms();
            for (auto it = sessions_.begin(); it != sessions_.end();) {
                if (it->second->deadline <= now) {
                    // An unanswered request fails; a session nobody closed is forgotten.
                    if (it->second->pending) {
                        notices.emplace_back(it->second->viewerControl,
                                             Obj::object({{"t", "connect_fail"}, {"sid", it->first}, {"reason", "timeout"}}));
                    }
                    it = sessions_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& [to, message] : notices) send(*to, message);
    }
}

// --- Relay ----------------------------------------------------------------------------------

bool RendezvousService::attachThroughRendezvous(const std::shared_ptr<TcpSocket>& socket, ByteView body, uint64_t id) {
    const Obj m = JSON::parseObject(body).value_or(Obj::object());
    const std::string sid = JSON::string(m, "sid", "");
    std::string device;
    int64_t kbps = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto control = byProbe_.find(JSON::string(m, "probe", ""));
        const auto session = sessions_.find(sid);
        if (control != byProbe_.end() && session != sessions_.end() &&
            (session->second->viewer == control->second->deviceId || session->second->host == control->second->deviceId) &&
            sameText(JSON::string(m, "mac", ""), Rec::relayMac(control->second->connKey, sid))) {
            device = control->second->deviceId;
            kbps = relayKbpsLocked(sid);
        }
    }
    if (device.empty()) {
        socket->writeWithTimeout(Bytes{0}, kWriteMs);
        return false;
    }
    connections_.settle(id);
    return pairAndSplice("rv|" + sid, device, socket, kbps);
}

bool RendezvousService::attachWithGrant(const std::shared_ptr<TcpSocket>& socket, ByteView body, uint64_t id) {
    const Obj m = JSON::parseObject(body).value_or(Obj::object());
    const std::string grant = JSON::string(m, "grant", "");
    const std::string sid = JSON::string(m, "sid", "");
    const int64_t side = JSON::int_(m, "side", 0);
    if (grant.empty() || (side != 0 && side != 1) || !sameText(JSON::string(m, "mac", ""), grantMac(grant, sid, int(side)))) {
        socket->writeWithTimeout(Bytes{0}, kWriteMs);
        return false;
    }
    connections_.settle(id);
    int64_t kbps = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        kbps = relayKbpsLocked(sid);
    }
    return pairAndSplice("grant|" + grant + "|" + sid, std::to_string(side), socket, kbps);
}

int64_t RendezvousService::relayKbpsLocked(const std::string& sid) {
    const auto found = sessions_.find(sid);
    if (found == sessions_.end()) return 0;
    int64_t kbps = 0;
    for (const auto& control : {found->second->viewerControl, found->second->hostControl}) {
        const int64_t plan = control ? accounts_.planKbps(control->userId) : 0;
        if (plan > 0 && (kbps == 0 || plan < kbps)) kbps = plan;
    }
    return kbps;
}

bool RendezvousService::pairAndSplice(const std::string& key, const std::string& side,
                                      const std::shared_ptr<TcpSocket>& socket, int64_t kbps) {
    std::shared_ptr<TcpSocket> partner;
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (const auto found = waiting_.find(key); found != waiting_.end()) {
            const auto other = found->second;
            waiting_.erase(found);
            if (other->side != side) {
                // The waiting side splices; this thread's work is done.
                other->partner = socket;
                changed_.notify_all();
                return true;
            }
            // The same side again: the newer attachment replaces the older.
            other->done = true;
            other->socket->close();
            changed_.notify_all();
        }
        auto mine = std::make_shared<Waiting>();
        mine->side = side;
        mine->socket = socket;
        waiting_[key] = mine;
        changed_.wait_for(guard, std::chrono::milliseconds(options_.pairMs),
                          [&] { return mine->partner || mine->done || !running_.load(); });
        if (auto found = waiting_.find(key); found != waiting_.end() && found->second == mine) waiting_.erase(found);
        partner = mine->partner;
    }
    if (!partner) return false;
    const Bytes attached{1};
    if (socket->writeWithTimeout(attached, kWriteMs) && partner->writeWithTimeout(attached, kWriteMs)) {
        ++spliced_;
        Log::write("[服务] 中继接通" + (kbps > 0 ? "，限速 " + std::to_string(kbps) + " kbit/s" : std::string()));
        splice(*socket, *partner, kbps);
    }
    partner->close();
    return false;
}

void RendezvousService::splice(TcpSocket& a, TcpSocket& b, int64_t kbps) {
    using Steady = std::chrono::steady_clock;
    TcpSocket* ends[2] = {&a, &b};
    // The rate as a debt per direction: a direction whose reads ran ahead of its rate is not read
    // again until the time they cost has passed, and TCP holds its sender back meanwhile.
    const double bytesPerSecond = double(kbps) * 125.0;
    const size_t chunkMax = kbps > 0 ? std::clamp<size_t>(size_t(bytesPerSecond / 20), 1500, 65536) : 65536;
    Steady::time_point readyAt[2] = {Steady::now(), Steady::now()};
    while (running_.load()) {
        const auto now = Steady::now();
        int timeout = 500;
        pollfd fds[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
        for (int i = 0; i < 2; ++i) {
            if (kbps <= 0 || readyAt[i] <= now) continue;
            fds[i].events = 0;  // still hangs up and errors, not input
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(readyAt[i] - now).count() + 1;
            timeout = std::min<int>(timeout, int(wait));
        }
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) return;
        if (a.isClosed() || b.isClosed()) return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            if (!(fds[i].revents & POLLIN) && fds[i].events == 0) {
                if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
                continue;
            }
            const auto chunk = ends[i]->read(chunkMax, 0);
            if (!chunk) return;
            if (!chunk->empty() && !ends[1 - i]->writeWithTimeout(*chunk, kIdleMs)) return;
            if (kbps > 0 && !chunk->empty()) {
                const auto cost = std::chrono::duration<double>(double(chunk->size()) / bytesPerSecond);
                readyAt[i] = std::max(readyAt[i], Steady::now() - std::chrono::milliseconds(100)) +
                             std::chrono::duration_cast<Steady::duration>(cost);
            }
        }
    }
}

// --- UDP probes -----------------------------------------------------------------------------


void RendezvousService::probeLoop() {
    std::vector<pollfd> fds;
    for (const auto& p : probes_) fds.push_back({p->fd, POLLIN, 0});
    uint8_t buffer[2048];
    while (running_.load()) {
        if (::poll(fds.data(), fds.size(), 250) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            const ProbeSocket& socket = *probes_[i];
            UdpReceived request;
            const ssize_t n = request.receive(socket.fd, buffer, sizeof buffer);
            if (n <= 0) continue;
            const sockaddr_storage& from = request.from;
            const auto probe = Dgram::parseProbe(ByteView(buffer, size_t(n)));
            if (!probe) continue;
            Bytes address;
            int port = 0;
            char text[INET6_ADDRSTRLEN] = {};
            if (from.ss_family == AF_INET) {
                const auto& a = reinterpret_cast<const sockaddr_in&>(from);
                address.assign(reinterpret_cast<const uint8_t*>(&a.sin_addr), reinterpret_cast<const uint8_t*>(&a.sin_addr) + 4);
                port = ntohs(a.sin_port);
                inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
            } else if (from.ss_family == AF_INET6) {
                const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
                address.assign(reinterpret_cast<const uint8_t*>(&a.sin6_addr), reinterpret_cast<const uint8_t*>(&a.sin6_addr) + 16);
                port = ntohs(a.sin6_port);
                inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
            } else {
                continue;
            }
            const bool v6 = address.size() == 16;
            Bytes reply;
            {
                std::lock_guard<std::mutex> guard(lock_);
                const auto control = byProbe_.find(Hex::encode(probe->token));
                if (control == byProbe_.end()) continue;  // unknown tokens get no answer
                const std::string& device = control->second->deviceId;
                if (probe->kind == Dgram::kRegister) {
                    reply = v6 ? Dgram::egress6(address, port) : Dgram::egress(address, port);
                    (v6 ? egress6_ : egress_)[device] = v6 ? "[" + std::string(text) + "]:" + std::to_string(port)
                                                           : std::string(text) + ":" + std::to_string(port);
                } else if (!v6) {
                    reply = Dgram::natAnswer(probe->index, address, port);
                    auto& seen = nat_[device];
                    if (seen.size() >= 16) seen.erase(seen.begin());
                    seen.push_back({socket.port, probe->index, std::string(text) + ":" + std::to_string(port)});
                }
            }
            if (!reply.empty()) request.answer(socket.fd, reply);
        }
    }
}

bool RendezvousService::onlyTheRelay(const NatFacts& viewer, const NatFacts& host) {
    // The latest mapping the router gave the device's socket towards each alt port: two alt
    // ports seen from one public address at different ports mean a router that maps every
    // destination anew. Per alt port, not per probe index: the two probes of a round go out
    // together but may be read one at a time, and a round sends its index 1 to either port, so
    // the latest index 1 and the latest index 2 may both have gone to the same port.
    auto changesPorts = [](const std::vector<NatSeen>& seen) {
        std::map<int, const std::string*> latest;
        for (const auto& s : seen) {
            if (s.index == 1 || s.index == 2) latest[s.altPort] = &s.address;
        }
        if (latest.size() < 2) return false;
        const std::string& first = *latest.begin()->second;
        const size_t colon = first.rfind(':');
        if (colon == std::string::npos) return false;
        bool differs = false;
        for (const auto& entry : latest) {
            const std::string& address = *entry.second;
            if (address.rfind(':') != colon || address.compare(0, colon, first, 0, colon) != 0) return false;
            differs = differs || address != first;
        }
        return differs;
    };
    auto host4 = [](const std::string& egress) { return egress.substr(0, egress.rfind(':')); };
    if (!changesPorts(viewer.seen) || !changesPorts(host.seen)) return false;
    if (viewer.egress.empty() || host.egress.empty() || host4(viewer.egress) == host4(host.egress)) return false;
    return viewer.egress6.empty() || host.egress6.empty();
}

// --- Admin and test views -------------------------------------------------------------------

std::vector<std::string> RendezvousService::online(int64_t userId) {
    std::lock_guard<std::mutex> guard(lock_);
    return JSON::strings(Obj::object({{"o", onlineLocked(userId)}}), "o");
}

std::optional<JSON::Value> RendezvousService::info(const std::string& deviceId) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = infos_.find(deviceId);
    if (found == infos_.end()) return std::nullopt;
    return found->second;
}

std::string RendezvousService::egress(const std::string& deviceId) {
    std::lock_guard<std::mutex> guard(lock_);
    return egress_.contains(deviceId) ? egress_[deviceId] : "";
}

std::string RendezvousService::egress6(const std::string& deviceId) {
    std::lock_guard<std::mutex> guard(lock_);
    return egress6_.contains(deviceId) ? egress6_[deviceId] : "";
}

std::vector<RendezvousService::NatSeen> RendezvousService::natSeen(const std::string& deviceId) {
    std::lock_guard<std::mutex> guard(lock_);
    return nat_.contains(deviceId) ? nat_[deviceId] : std::vector<NatSeen>{};
}

std::vector<JSON::Value> RendezvousService::paths() {
    std::lock_guard<std::mutex> guard(lock_);
    return paths_;
}

bool RendezvousService::refresh(const std::string& deviceId) {
    std::shared_ptr<Control> c;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (auto found = controls_.find(deviceId); found != controls_.end()) c = found->second;
    }
    return c && send(*c, Obj::object({{"t", "refresh"}}));
}

bool RendezvousService::kick(const std::string& deviceId, const std::string& reason) {
    std::shared_ptr<Control> c;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (auto found = controls_.find(deviceId); found != controls_.end()) c = found->second;
    }
    return c && send(*c, Obj::object({{"t", "kick"}, {"reason", reason}}));
}

bool RendezvousService::drop(const std::string& deviceId, const std::string& reason) {
    std::shared_ptr<Control> c;
    std::vector<std::pair<std::shared_ptr<Control>, Obj>> notices;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (auto found = controls_.find(deviceId); found != controls_.end()) c = found->second;
        const auto controlOf = [&](const std::string& id) -> std::shared_ptr<Control> {
            const auto found = controls_.find(id);
            return found == controls_.end() ? nullptr : found->second;
        };
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            const auto& s = it->second;
            if (s->viewer != deviceId && s->host != deviceId) {
                ++it;
                continue;
            }
            const bool mineViews = s->viewer == deviceId;
            const std::string otherId = mineViews ? s->host : s->viewer;
            // Each end hears which device the session was with: its views of that device stop.
            const auto closed = [&](const std::string& peer) {
                return Obj::object({{"t", "closed"}, {"sid", it->first}, {"reason", "revoked"}, {"peer", peer}});
            };
            if (auto other = controlOf(otherId)) {
                const bool waitsForAnswer = s->pending && !mineViews;
                notices.emplace_back(other, waitsForAnswer ? Obj::object({{"t", "connect_fail"}, {"sid", it->first}, {"reason", "offline"}})
                                                           : closed(deviceId));
            }
            if (c) notices.emplace_back(c, closed(otherId));
            it = sessions_.erase(it);
        }
    }
    if (!notices.empty()) Log::write("[服务] 设备 " + deviceId + " 的会话随之结束（" + std::to_string(notices.size()) + " 条通知）");
    for (auto& [to, message] : notices) send(*to, message);
    if (!c) return false;
    send(*c, Obj::object({{"t", "kick"}, {"reason", reason}}));
    c->socket->close();
    return true;
}

void RendezvousService::setNetPolicy(const std::string& net) {
    std::lock_guard<std::mutex> guard(lock_);
    net_ = net;
}

void RendezvousService::setPunch(const JSON::Value& plan) {
    std::lock_guard<std::mutex> guard(lock_);
    punch_ = plan.isObject() ? plan : Obj::object();
}

void RendezvousService::setLanRoute(std::optional<std::vector<std::string>> lan, std::optional<int64_t> tcp) {
    std::lock_guard<std::mutex> guard(lock_);
    lanRoute_ = std::move(lan);
    tcpRoute_ = tcp;
}

void RendezvousService::setRefusal(std::optional<std::pair<std::string, std::string>> refusal) {
    std::lock_guard<std::mutex> guard(lock_);
    refusal_ = std::move(refusal);
}

void RendezvousService::setRouteFields(std::optional<JSON::Value> first, std::optional<JSON::Value> up) {
    std::lock_guard<std::mutex> guard(lock_);
    firstFields_ = first && first->isObject() ? first : std::nullopt;
    upFields_ = up && up->isObject() ? up : std::nullopt;
}

int64_t RendezvousService::received(const std::string& deviceId, const std::string& t) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = received_.find({deviceId, t});
    return found == received_.end() ? 0 : found->second;
}

}  // namespace qxvell::services
