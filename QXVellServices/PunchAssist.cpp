#include "QXVellServices/PunchAssist.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/transport/RudpWire.h"
#include "QXVellServices/SameBytes.h"
#include "QXVellServices/UdpAnswer.h"

namespace qxvell::services {

namespace {

// The transport's message: magic, conversation id, token, then these.
constexpr size_t kTokenAt = 9;
constexpr size_t kKindAt = 49;
constexpr size_t kRoundAt = 50;
constexpr size_t kArgAt = 51;
constexpr size_t kPayloadAt = 52;
using namespace RudpWire;
static_assert(kPunchBytes == PunchAssist::kMessageBytes && kPunchTokenBytes == PunchAssist::kTokenBytes);

using Message = PunchAssist::Message;

// A reply echoes the request's conversation id and token (the same for both sides of a session)
// and the round of the side it goes to.
Message replyTo(ByteView request, uint8_t round, uint8_t kind, uint8_t arg) {
    Message out{};
    std::memcpy(out.data(), request.data(), kKindAt);
    out[kKindAt] = kind;
    out[kRoundAt] = round;
    out[kArgAt] = arg;
    return out;
}

void put16(Message& m, size_t at, uint16_t v) {
    m[at] = uint8_t(v >> 8);
    m[at + 1] = uint8_t(v);
}

void put32(Message& m, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// One port for every probe: the router keeps a socket's mapping whatever the destination, so the
// port probe 0 saw is the one to aim at. A client hands in all four receipts; one that did not
// hold (0) proves nothing, and such a side is treated as one whose router changes ports.
bool keepsItsPort(const std::array<int, 4>& ports) {
    return ports[0] != 0 && std::all_of(ports.begin(), ports.end(), [&](int p) { return p == ports[0]; });
}

// The distance between the ports of consecutive destinations when a router hands them out in
// order; 0 when they show no order.
int portStep(const std::array<int, 4>& ports) {
    if (std::find(ports.begin(), ports.end(), 0) != ports.end()) return 0;
    const int step = ports[1] - ports[0];
    if (step == 0 || std::abs(step) > 1024) return 0;
    return ports[2] - ports[1] == step && ports[3] - ports[2] == step ? step : 0;
}

}  // namespace

// --- The exchange ---------------------------------------------------------------------------

PunchAssist::Table::Table() : secret_(Random::bytes(32)) {}

void PunchAssist::Table::issue(ByteView token, int64_t nowMs) {
    if (token.size() != kTokenBytes) return;
    if (tokens_.size() >= kTokensMax) {
        std::erase_if(tokens_, [&](const auto& entry) { return entry.second.expiresMs <= nowMs; });
        if (tokens_.size() >= kTokensMax) {
            tokens_.erase(std::min_element(tokens_.begin(), tokens_.end(), [](const auto& a, const auto& b) {
                return a.second.expiresMs < b.second.expiresMs;
            }));
        }
    }
    tokens_[std::string(token.begin(), token.end())] = Exchange{nowMs + kTokenMs, {}};
}

std::array<uint8_t, 15> PunchAssist::Table::receiptMac(ByteView token, int probe, Endpoint seen) const {
    Bytes message(token.begin(), token.end());
    message.push_back(uint8_t(probe));
    Data::appendU32BE(message, seen.ip);
    Data::appendU16BE(message, seen.port);
    const Bytes mac = Hash::hmac(secret_, message);
    std::array<uint8_t, 15> out{};
    std::copy_n(mac.begin(), out.size(), out.begin());
    return out;
}

void PunchAssist::Table::plan(const Side& me, const Side& other, uint8_t& mode, int& step, int& fans) {
    const bool mine = keepsItsPort(me.ports);
    const bool theirs = keepsItsPort(other.ports);
    // Both plain: hellos to the addresses meet. Facing a router that changes ports: spray where
    // its next ports are likely while that side opens many sockets towards this one's single
    // port, so some mapping meets a sprayed port. A router that counted in steps is sprayed along
    // them; one that showed no order, next to its last port in the way its ports drifted and then
    // at random: a shared router that counts up between other users' ports lands there, and for
    // one that picks at random those ports are as good as any, in a longer list that the
    // transport paces over the same time, so more of them go out per second.
    mode = 0;
    step = 0;
    fans = 0;
    if (mine && theirs) return;
    if (!mine) {
        mode = 1;
        fans = kFanCount;
        return;
    }
    step = portStep(other.ports);
    mode = step != 0 ? 4 : 2;
    const bool genuine = std::find(other.ports.begin(), other.ports.end(), 0) == other.ports.end();
    if (step == 0 && genuine) step = other.ports[3] >= other.ports[0] ? 1 : -1;
}

PunchAssist::Message PunchAssist::Table::peerReply(ByteView request, const Side& me, const Side& other) {
    uint8_t mode = 0;
    int step = 0;
    int fans = 0;
    plan(me, other, mode, step, fans);
    Message r = replyTo(request, me.round, kPeerReply, mode);
    put32(r, kPayloadAt, other.address.ip);
    put16(r, kPayloadAt + 4, other.address.port);
    put16(r, kPayloadAt + 6, uint16_t(int16_t(step)));
    put16(r, kPayloadAt + 8, uint16_t(fans));
    return r;
}

std::vector<PunchAssist::Reply> PunchAssist::Table::handle(int probe, Endpoint from, ByteView d, int64_t nowMs) {
    std::vector<Reply> out;
    if (probe < 0 || probe > 3 || d.size() != kMessageBytes || d[0] != kPunchMagic || from.port == 0) return out;
    const ByteView token = d.subspan(kTokenAt, kTokenBytes);
    const auto found = tokens_.find(std::string(token.begin(), token.end()));
    if (found == tokens_.end()) return out;
    if (found->second.expiresMs <= nowMs) {
        tokens_.erase(found);
        return out;
    }
    const uint8_t kind = d[kKindAt];
    const uint8_t round = d[kRoundAt];
    const auto send = [&](Endpoint to, int fromProbe, const Message& m) { out.push_back(Reply{fromProbe, to, m}); };

    if (kind == kReceiptRequest) {
        if (d[kArgAt] != probe) return out;
        Message r = replyTo(d, round, kReceiptReply, uint8_t(probe));
        r[kPayloadAt] = uint8_t(probe);
        put32(r, kPayloadAt + 1, from.ip);
        put16(r, kPayloadAt + 5, from.port);
        const auto mac = receiptMac(token, probe, from);
        std::copy(mac.begin(), mac.end(), r.begin() + kPayloadAt + 7);
        send(from, probe, r);
        return out;
    }
    if (probe != 0) return out;

    Exchange& exchange = found->second;
    auto& sides = exchange.sides;
    // A side polls every 100 ms; one silent for longer has moved to a fresh socket or gone.
    std::erase_if(sides, [&](const Side& s) { return !(s.address == from) && nowMs - s.seenMs > kSideSilentMs; });
    const auto mine = std::find_if(sides.begin(), sides.end(), [&](const Side& s) { return s.address == from; });
    Side* me = mine != sides.end() ? &*mine : nullptr;

    if (kind == kRelease) {
        // A side releases only when its connect has ended without opening: nothing will answer the
        // other side's punching any more, and a punch that goes on would keep that device's one
        // exchange busy for a next session. The other side is refused now, or when it comes.
        if (me) sides.erase(mine);
        exchange.refused = true;
        for (const Side& other : sides) send(other.address, 0, replyTo(d, other.round, kRefusalReply, 0));
        return out;
    }
    if (kind != kRendezvousRequest && kind != kReadyPoll) return out;
    // Once refused, refused for good: a side that asks again (its refusal lost, or it restarted)
    // hears it at once instead of waiting for a partner that has already gone to the relay.
    if (exchange.refused) {
        send(from, 0, replyTo(d, round, kRefusalReply, 0));
        return out;
    }
    if (!me && kind == kReadyPoll) return out;
    if (!me) {
        // A side that restarts comes back from a fresh socket with a later round, through the same
        // router: it takes its old place instead of being paired with itself.
        const auto old = std::find_if(sides.begin(), sides.end(), [&](const Side& s) {
            return s.address.ip == from.ip && s.round < round;
        });
        if (old != sides.end()) {
            *old = Side();
            old->address = from;
            me = &*old;
        } else {
            if (sides.size() >= 2) {
                sides.erase(std::min_element(sides.begin(), sides.end(),
                                             [](const Side& a, const Side& b) { return a.seenMs < b.seenMs; }));
            }
            me = &sides.emplace_back();
            me->address = from;
        }
    }
    me->seenMs = nowMs;
    me->round = round;
    Side* other = nullptr;
    for (auto& s : sides) {
        if (&s != me) other = &s;
    }

    if (kind == kRendezvousRequest) {
        for (int i = 0; i < 4; ++i) {
            const ByteView receipt = d.subspan(kPayloadAt + size_t(i) * kReceiptBytes, kReceiptBytes);
            const Endpoint seen{Data::readU32BE(receipt, 1), Data::readU16BE(receipt, 5)};
            const auto mac = receiptMac(token, i, seen);
            const bool genuine = receipt[0] == i && sameBytes(mac, receipt.subspan(7, mac.size()));
            me->ports[size_t(i)] = genuine ? seen.port : 0;
        }
        me->polled = false;
        if (!other) return out;
        // Two routers that both change ports: each side's packets leave through mappings the other
        // never aimed at, and their filters drop them. Both are refused at once, the one that
        // asked first too, so both ends take the relay now instead of after their punching time.
        if (!keepsItsPort(me->ports) && !keepsItsPort(other->ports)) {
            exchange.refused = true;
            send(from, 0, replyTo(d, round, kRefusalReply, 0));
            send(other->address, 0, replyTo(d, other->round, kRefusalReply, 0));
            return out;
        }
        send(from, 0, peerReply(d, *me, *other));
        // The side that asked first hears of its partner now, not at its next poll.
        if (!(other->told == me->address)) send(other->address, 0, peerReply(d, *other, *me));
        me->told = other->address;
        other->told = me->address;
        return out;
    }
    // A ready poll. Both polled: both start together, the one that polled first too.
    const bool first = !me->polled;
    me->polled = true;
    if (other && other->polled) {
        send(from, 0, replyTo(d, round, kStartReply, 0));
        if (first) send(other->address, 0, replyTo(d, other->round, kStartReply, 0));
    }
    return out;
}

// --- The sockets ----------------------------------------------------------------------------

PunchAssist::~PunchAssist() { stop(); }

bool PunchAssist::start(const std::string& address, const std::vector<int>& ports) {
    if (running_.load() || ports.size() != 4) return running_.load();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
    for (size_t i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        fds_[i] = fd;
        const int one = 1;
        a.sin_port = htons(uint16_t(ports[i]));
        if (fd < 0 || setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (ports_[i] = socketLocalPort(fd)) <= 0) {
            stop();
            return false;
        }
    }
    running_ = true;
    thread_ = NamedThread("svc-punch", [this] { loop(); });
    if (!thread_.joinable()) {
        stop();
        return false;
    }
    return true;
}

void PunchAssist::stop() {
    running_ = false;
    thread_.join();
    for (int& fd : fds_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ports_ = {};
}

std::vector<int> PunchAssist::ports() const {
    if (!running_.load()) return {};
    return {ports_.begin(), ports_.end()};
}

Bytes PunchAssist::issue() {
    Bytes token = Random::bytes(kTokenBytes);
    std::lock_guard<std::mutex> guard(lock_);
    table_.issue(token, Clock::ms());
    return token;
}

void PunchAssist::loop() {
    std::array<pollfd, 4> polled{};
    for (size_t i = 0; i < 4; ++i) polled[i] = {fds_[i], POLLIN, 0};
    uint8_t buffer[512];
    while (running_.load()) {
        if (::poll(polled.data(), polled.size(), 250) <= 0) continue;
        for (size_t i = 0; i < 4; ++i) {
            if (!(polled[i].revents & POLLIN)) continue;
            UdpReceived request;
            const ssize_t n = request.receive(fds_[i], buffer, sizeof buffer);
            if (n != ssize_t(kMessageBytes) || request.from.ss_family != AF_INET) continue;
            const auto& source = reinterpret_cast<const sockaddr_in&>(request.from);
            const Endpoint sender{ntohl(source.sin_addr.s_addr), ntohs(source.sin_port)};
            std::vector<Reply> replies;
            {
                std::lock_guard<std::mutex> guard(lock_);
                replies = table_.handle(int(i), sender, ByteView(buffer, size_t(n)), Clock::ms());
            }
            // Every answer leaves from the probe it names and the address the request came to.
            for (const Reply& reply : replies) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(reply.to.ip);
                to.sin_port = htons(reply.to.port);
                request.answer(fds_[size_t(reply.probe)], reply.bytes, to);
            }
        }
    }
}

}  // namespace qxvell::services
