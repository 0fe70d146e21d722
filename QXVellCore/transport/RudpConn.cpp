#include "QXVellCore/transport/RudpConn.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/transport/RudpClock.h"

namespace qxvell {

using namespace RudpWire;

namespace {

// Enters the derivation of both direction keys; the same in every installation.
constexpr char kKeyLabel[17] = "qxvell-rudp-key1";
static_assert(sizeof kKeyLabel == 17);

constexpr int kHelloTtl[5] = {2, 3, 4, 6, 9};
constexpr uint64_t kSegBytes = kMaxPayload;
constexpr int64_t kDeadUs = 15'000'000;
constexpr int64_t kKeepAliveUs = 1'000'000;

const char* const kTextClosed = "连接已经关了";
const char* const kTextPeerClosed = "对方已经关闭了连接";
const char* const kTextReset = "对方放弃了这条连接（重置）";
const char* const kTextDead = "十几秒收不到对方的包（判死）";

using SteadyClock = std::chrono::steady_clock;

std::optional<SteadyClock::time_point> deadlineFor(int64_t timeoutMs) {
    if (timeoutMs < 0) return std::nullopt;
    return SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
}

// How much the round's best RTT may exceed the base before it counts as a queue.
int64_t queueThreshold(int64_t minRtt) { return minRtt <= 19'999 ? 5000 : std::min<int64_t>(minRtt / 4, 30'000); }

void earliest(int64_t& t, int64_t v) {
    if (v > 0 && v < t) t = v;
}

}  // namespace

std::shared_ptr<RudpConn> RudpConn::init(std::shared_ptr<RudpOutput> out, uint64_t conv, ByteView key) {
    return std::make_shared<RudpConn>(std::move(out), conv, key);
}

RudpConn::RudpConn(std::shared_ptr<RudpOutput> output, uint64_t conv, ByteView key)
    : out(std::move(output)), convKey(conv), macBase(key), tx(new uint8_t[kMaxPacket]()), ring(64) {
    uint8_t r[8];
    Random::fill(MutableByteView(r, 8));
    myNonce = Data::readU64BE(ByteView(r, 8), 0);
    if (myNonce == 0) myNonce = uint64_t(1) << 56;
}

RudpConn::~RudpConn() {
    // A connection dropped without being ended still lets the next one punch.
    if (p2Lease) releasePunchLease(false, 0);
}

// ---------------------------------------------------------------------------------------------
// Packet layer

size_t RudpConn::buildHeader(int type, uint8_t flags, int64_t now) {
    MutableByteView b(tx.get(), kMaxPacket);
    b[0] = kMagic;
    Data::writeU64BE(b, convKey, 1);
    ++pnNext;
    put48(b, 10, pnNext);
    Data::writeU32BE(b, uint32_t(now), 16);
    if (echoValid && now - echoAt >= 0 && now - echoAt <= 60'000) {
        Data::writeU32BE(b, echoTs, 20);
        Data::writeU16BE(b, uint16_t(now - echoAt), 24);
        flags |= kFlagEcho;
    } else {
        std::memset(b.data() + 20, 0, 6);
    }
    if (type != kAck && !rangeStart.empty()) flags |= kFlagRanges;
    const uint32_t window = advertisedWindow();
    lastAdvWnd = window;
    lastAdvRight = rcvNxt + window;
    Data::writeU16BE(b, window / 1024, 26);
    put48(b, 28, rcvNxt);
    b[9] = uint8_t(flags | (finDone ? kFlagFinDone : 0) | type);
    return kHeaderBytes;
}

uint32_t RudpConn::advertisedWindow() const {
    const uint64_t unread = rcvNxt - readPos;
    const uint64_t free = unread >= kRecvWindow ? 0 : kRecvWindow - unread;
    if (free < 2400) return 0;
    return uint32_t(free & ~uint64_t(1023));
}

void RudpConn::sendPacket(size_t n, int64_t now) {
    lastSendAt = now;
    if (!macTx) return;
    macTx->writeTag(MutableByteView(tx.get(), kMaxPacket), n);
    out->sendPacket(via.get(), peerAddr, ByteView(tx.get(), n + kTagBytes));
    ++sentPkts;
    sentBytes += n + kTagBytes;
}

void RudpConn::sendControl(int type, int64_t now) {
    size_t n = buildHeader(type, 0, now);
    if (type == kReset) {
        std::memset(tx.get() + n, 0, 6);
        n += 6;
    }
    sendPacket(n, now);
}

size_t RudpConn::buildHello(bool echo, uint32_t echoed, int64_t now) {
    MutableByteView b(tx.get(), kMaxPacket);
    b[0] = kMagic;
    Data::writeU64BE(b, convKey, 1);
    b[9] = uint8_t(kHello | (echo ? kFlagEcho : 0) | (out->datagramsDisabled() ? 0 : kHelloFlagDatagrams));
    b[10] = 1;
    Data::writeU64BE(b, myNonce, 11);
    Data::writeU64BE(b, havePeerNonce ? peerNonce : 0, 19);
    Data::writeU32BE(b, uint32_t(now), 27);
    Data::writeU32BE(b, echo ? echoed : 0, 31);
    b[35] = b[36] = 0;
    macBase.writeTag(b, 37);
    return kHelloBytes;
}

bool RudpConn::sendHello(const RudpAddr& to, int ttl, const RudpFan* fan) {
    if (!p2Token.empty() && state == RudpState::connecting && !punchRateAllows(RudpClock::nowUs())) return false;
    const RudpFan* sock = fan;
    if (!sock && (tx[9] & kFlagEcho) == 0 && !p2Direct && p2Base) sock = p2Base.get();
    out->sendHello(sock, to, ByteView(tx.get(), kHelloBytes), ttl);
    ++sentPkts;
    sentBytes += kHelloBytes;
    ++hellosSent;
    return true;
}

void RudpConn::deriveKeys(uint64_t peer, std::unique_ptr<RudpMac>& send, std::unique_ptr<RudpMac>& accept) const {
    uint8_t input[41];
    std::memcpy(input, kKeyLabel, 16);
    MutableByteView v(input, 41);
    Data::writeU64BE(v, convKey, 16);
    Data::writeU64BE(v, std::min(myNonce, peer), 24);
    Data::writeU64BE(v, std::max(myNonce, peer), 32);
    input[40] = 0;
    auto d0 = macBase.digest(ByteView(input, 41));
    input[40] = 1;
    auto d1 = macBase.digest(ByteView(input, 41));
    auto key0 = std::make_unique<RudpMac>(ByteView(d0.data(), 32));
    auto key1 = std::make_unique<RudpMac>(ByteView(d1.data(), 32));
    if (myNonce < peer) {
        send = std::move(key0);
        accept = std::move(key1);
    } else {
        send = std::move(key1);
        accept = std::move(key0);
    }
}

int RudpConn::replayCheck(uint64_t p) {
    auto bitOf = [this](uint64_t q) -> std::pair<uint64_t&, uint64_t> {
        return {replayBits[(q % 4096) / 64], uint64_t(1) << (q % 64)};
    };
    if (p == 0) return 0;
    if (p > maxPn) {
        if (p - maxPn < 4096) {
            for (uint64_t q = maxPn + 1; q < p; ++q) {
                auto [word, bit] = bitOf(q);
                word &= ~bit;
            }
        } else {
            std::memset(replayBits, 0, sizeof replayBits);
        }
        auto [word, bit] = bitOf(p);
        word |= bit;
        maxPn = p;
        return 2;
    }
    if (maxPn - p > 4095) return 0;
    auto [word, bit] = bitOf(p);
    if (word & bit) return 0;
    word |= bit;
    return 1;
}

void RudpConn::handlePacket(const RudpAddr& from, const RudpFanRef& fan, ByteView bytes) {
    std::unique_lock<std::mutex> lock(mu);
    handlePacketLocked(from, fan, bytes, RudpClock::nowUs());
}

void RudpConn::handlePacketLocked(const RudpAddr& from, const RudpFanRef& fan, ByteView bytes, int64_t now) {
    const size_t L = bytes.size();
    if (L < 11) {
        ++bad;
        return;
    }
    const int type = bytes[9] & 0x0F;
    if (type == kHello) {
        handleHello(from, fan, bytes, now);
        return;
    }
    bool tagChecked = false;
    if (state == RudpState::connecting && !keyed) {
        if (L < kMinPacket || !havePeerNonce) {
            ++badMac;
            return;
        }
        std::unique_ptr<RudpMac> send, accept;
        deriveKeys(peerNonce, send, accept);
        if (!accept->checkTag(bytes, L - kTagBytes)) {
            ++badMac;
            return;
        }
        macTx = std::move(send);
        macRx = std::move(accept);
        keyed = true;
        tagChecked = true;
        becomeOpen(from, fan, now);
    } else if (!keyed || !macRx || L < kMinPacket) {
        ++badMac;
        return;
    }
    if (!tagChecked && !macRx->checkTag(bytes, L - kTagBytes)) {
        ++badMac;
        return;
    }
    const int fresh = replayCheck(get48(bytes, 10));
    if (fresh == 0) {
        ++replayed;
        return;
    }
    if (!bodyFits(type, bytes, !out->datagramsDisabled())) {
        ++bad;
        return;
    }
    ++recvPkts;
    recvBytes += L;
    lastRecvAt = now;
    if (fresh == 2) {
        if (!(from == peerAddr) || fan != via) {
            peerAddr = from;
            via = fan;
            ++migrations;
        }
        echoTs = Data::readU32BE(bytes, 16);
        echoAt = now;
        echoValid = true;
    }
    if (state == RudpState::reset || state == RudpState::dead || state == RudpState::gone) {
        if (type == kReset) return;
        if (now - lastStrayAt > 99'999) {
            lastStrayAt = now;
            if (type == kFin) {
                finDone = true;
                clearRanges();
                sendAck(now);
            } else {
                sendControl(kReset, now);
            }
        }
        return;
    }
    if (type == kReset) {
        if (state == RudpState::open) {
            state = RudpState::reset;
            emptySendSide();
            wakeAll();
            if (appClosed) becomeGone(now);
        }
        return;
    }
    if ((bytes[9] & kFlagFinDone) && state == RudpState::open && appClosed) finAcked = true;
    processAck(bytes, type, fresh == 2, now);
    switch (type) {
        case kData: receiveData(get48(bytes, 34), bytes.data() + 40, L - 40 - kTagBytes, now); break;
        case kProbe: ackNow = true; break;
        case kFin:
            peerFin = true;
            peerFinSeq = get48(bytes, 34);
            ackNow = true;
            break;
        case kDatagram: receiveDatagramPacket(bytes, L, now); break;
        default: break;
    }
    checkFinComplete(now);
    if (state == RudpState::open) {
        if (appClosed && finAcked) {
            becomeGone(now);
        } else {
            pump(now);
        }
    }
}

void RudpConn::addCandidate(const RudpAddr& a) {
    if (candidates.size() >= 32) return;
    if (std::find(candidates.begin(), candidates.end(), a) != candidates.end()) return;
    candidates.push_back(a);
}

void RudpConn::handleHello(const RudpAddr& from, const RudpFanRef& fan, ByteView bytes, int64_t now) {
    if (!p2Token.empty() && state == RudpState::connecting && fan &&
        std::find(fans.begin(), fans.end(), fan) == fans.end()) {
        return;
    }
    if (bytes.size() != kHelloBytes || bytes[10] != 1) {
        ++bad;
        return;
    }
    if (!macBase.checkTag(bytes, 37)) {
        ++badMac;
        ++hellosBadMac;
        return;
    }
    const uint64_t sender = Data::readU64BE(bytes, 11);
    if (sender == 0 || sender == myNonce) return;
    ++recvPkts;
    recvBytes += kHelloBytes;
    ++hellosRecv;
    helloFrom = from;
    helloVia = fan;
    const bool knewMe = Data::readU64BE(bytes, 19) == myNonce;
    if (knewMe) helloKnewMe = true;
    const uint32_t theirTime = Data::readU32BE(bytes, 27);
    auto answer = [&] {
        buildHello(true, theirTime, now);
        sendHello(from, 0, fan.get());
    };
    if (state == RudpState::connecting) {
        peerNonce = sender;
        havePeerNonce = true;
        peerDgram = (bytes[9] & kHelloFlagDatagrams) != 0;
        addCandidate(from);
        if (knewMe) {
            deriveKeys(peerNonce, macTx, macRx);
            keyed = true;
            if (bytes[9] & kFlagEcho) {
                const int64_t sample =
                    int64_t(uint32_t(uint32_t(now) - Data::readU32BE(bytes, 31))) - Data::readU16BE(bytes, 35);
                if (sample >= 1 && sample <= 59'999'999) rttSample(sample, now);
            }
            becomeOpen(from, fan, now);
        }
        answer();
        return;
    }
    if (state == RudpState::open || state == RudpState::peerClosed) {
        if (sender == peerNonce && !knewMe && now - lastHelloReplyAt >= 20'000) {
            lastHelloReplyAt = now;
            answer();
        }
    }
}

void RudpConn::becomeOpen(const RudpAddr& from, const RudpFanRef& fan, int64_t now) {
    if (p2Lease) releasePunchLease(false, now);
    peerAddr = from;
    via = fan;
    state = RudpState::open;
    if (fan) out->tuneFan(*fan);
    std::vector<RudpFanRef> others;
    for (auto& f : fans) {
        if (f != fan) others.push_back(f);
    }
    if (!others.empty()) out->dropFans(others);
    fans.clear();
    if (fan) fans.push_back(fan);
    haveFans = fan != nullptr;
    fanTo.clear();
    spray.clear();
    sprayAt = 0;
    lastRecvAt = lastSendAt = paceLast = now;
    sndWndRight = 262'144;
    candidates.clear();
    wakeAll();
    sendControl(kProbe, now);
}

// ---------------------------------------------------------------------------------------------
// Opening

void RudpConn::sendHelloRound(int64_t now) {
    if (!p2Token.empty() && !punchAssistStep(now)) return;
    const int ttl = helloRound < 5 ? kHelloTtl[helloRound] : 0;
    buildHello(false, 0, now);
    for (const auto& c : candidates) sendHello(c, ttl, nullptr);
    if (haveFans && !fanTo.empty() && (helloRound < 5 || helloRound % 2 == 1)) {
        for (const auto& f : fans) {
            for (const auto& t : fanTo) sendHello(t, ttl, f.get());
        }
    }
    ++helloRound;
    helloAt = now + (helloRound < 5 ? 60'000 : 150'000);
}

void RudpConn::sprayStep(int64_t now) {
    if (spray.empty()) {
        sprayAt = 0;
        return;
    }
    buildHello(false, 0, now);
    const bool paced = !p2Token.empty();
    if (paced) {
        // One pass over the list takes 2.3 s from the start signal, whatever the timer's lateness.
        const int64_t n = int64_t(spray.size());
        const int64_t due = std::min(n * std::max<int64_t>(now - p2RunAt, 0) / 2'300'000 + 1, 2 * n);
        sprayChunk = int(std::clamp<int64_t>(due - int64_t(spraySent), 0, 32));
    }
    for (int k = 0; k < sprayChunk && sprayIdx < spray.size(); ++k) {
        if (!sendHello(spray[sprayIdx], 0, nullptr) && paced) break;
        ++sprayIdx;
        ++spraySent;
    }
    if (sprayIdx >= spray.size()) {
        sprayIdx = 0;
        ++sprayPass;
        if (sprayPass >= sprayPasses) {
            sprayAt = 0;
            return;
        }
    }
    sprayAt = now + sprayGapUs;
}

std::string RudpConn::punchReport() const {
    std::string r;
    if (hellosRecv > 0) {
        r = "发了 " + std::to_string(hellosSent) + " 个握手包，收到对方 " + std::to_string(hellosRecv) + " 个（来自 " +
            (helloFrom ? helloFrom->text() : std::string("-")) + (helloVia ? "，多开的端口" : "") + "）";
        if (!helloKnewMe) r += "，但对方一直没收到这边的：这边出去的包到不了对方（对称型 NAT / 多线路出口）";
    } else {
        r = "往 " + std::to_string(candidates.size()) + " 个地址发了 " + std::to_string(hellosSent) +
            " 个握手包，一个都没收到对方的";
        if (hellosBadMac >= 1) r += "（收到过校验不过的包）";
    }
    if (!p2Token.empty()) {
        r += "; punch2 stage=" + std::to_string(p2Stage) + " round=" + std::to_string(p2Round) +
             " strategy=" + std::to_string(p2Mode) + " packets=" + std::to_string(p2Sent);
    }
    if (fanCount >= 1 || spraySent >= 1) {
        r += "；多开 " + std::to_string(fanCount) + " 个端口、撒了 " + std::to_string(spraySent) + " 个端口";
    }
    return r;
}

std::vector<RudpFanRef> RudpConn::takeFans() {
    std::lock_guard<std::mutex> lock(mu);
    if (p2Lease) releasePunchLease(true, RudpClock::nowUs());
    std::vector<RudpFanRef> taken = std::move(fans);
    fans.clear();
    haveFans = false;
    return taken;
}

// ---------------------------------------------------------------------------------------------
// Timers

void RudpConn::reschedule() {
    int64_t t = kNever;
    switch (state) {
        case RudpState::connecting:
            earliest(t, helloAt);
            earliest(t, sprayAt);
            break;
        case RudpState::open:
            t = lastRecvAt + kDeadUs;
            earliest(t, lastSendAt + kKeepAliveUs);
            if (ackPending) earliest(t, ackAt);
            earliest(t, rtoAt);
            earliest(t, tlpAt);
            earliest(t, reoAt);
            earliest(t, paceAt);
            earliest(t, persistAt);
            if (dackPending) earliest(t, dackAt);
            earliest(t, dackRepeatAt);
            if (const RudpDgSent* d = oldestDatagram()) earliest(t, d->sentAt + datagramLimit());
            if (appClosed) {
                earliest(t, finAt);
                earliest(t, lingerUntil);
                if (finAcked) t = 1;
            }
            break;
        case RudpState::peerClosed:
            if (ackPending) earliest(t, ackAt);
            if (dackPending) earliest(t, dackAt);
            earliest(t, dackRepeatAt);
            break;
        case RudpState::reset:
        case RudpState::dead: break;
        case RudpState::gone: earliest(t, tombUntil); break;
    }
    out->schedule(*this, t);
}

bool RudpConn::tick() {
    std::lock_guard<std::mutex> lock(mu);
    const bool finished = tickLocked(RudpClock::nowUs());
    reschedule();
    return finished;
}

bool RudpConn::tickLocked(int64_t now) {
    switch (state) {
        case RudpState::connecting:
            if (helloAt > 0 && now >= helloAt) sendHelloRound(now);
            if (sprayAt > 0 && now >= sprayAt) sprayStep(now);
            return false;
        case RudpState::open: break;
        case RudpState::peerClosed: ackTimers(now); return false;
        case RudpState::reset:
        case RudpState::dead: return false;
        case RudpState::gone:
            if (now >= tombUntil) {
                tombUntil = 0;  // never due again; the endpoint removes it now
                return true;
            }
            return false;
    }
    if (now - lastRecvAt >= kDeadUs) {
        state = RudpState::dead;
        emptySendSide();
        wakeAll();
        if (appClosed) becomeGone(now);
        return false;
    }
    if (appClosed) {
        if (finAcked) {
            becomeGone(now);
            return false;
        }
        if (now >= lingerUntil) {
            if (sndUna < finSeq) {
                sendControl(kReset, now);
                sendControl(kReset, now);
            }
            becomeGone(now);
            return false;
        }
        if (now >= finAt) {
            sendFin(now);
            finIv = std::min<int64_t>(2 * finIv, 1'000'000);
            finAt = now + finIv;
        }
    }
    if (rtoAt > 0 && now >= rtoAt) retransmitTimeout(now);
    if (tlpAt > 0 && now >= tlpAt) fireTailProbe(now);
    if (reoAt > 0 && now >= reoAt) detectLosses(now);
    if (const RudpDgSent* d = oldestDatagram(); d && now >= d->sentAt + datagramLimit()) datagramTimeouts(now);
    if (persistAt > 0 && now >= persistAt) {
        sendControl(kProbe, now);
        persistIv = std::min<int64_t>(2 * persistIv, 1'000'000);
        persistAt = now + persistIv;
    }
    pump(now);
    ackTimers(now);
    if (now - lastSendAt >= kKeepAliveUs) sendControl(kProbe, now);
    return false;
}

void RudpConn::flushAfterInput() {
    std::lock_guard<std::mutex> lock(mu);
    ackTimers(RudpClock::nowUs());
    reschedule();
}

bool RudpConn::lingering() {
    std::lock_guard<std::mutex> lock(mu);
    return state == RudpState::open && appClosed;
}

RudpState RudpConn::currentState() {
    std::lock_guard<std::mutex> lock(mu);
    return state;
}

// ---------------------------------------------------------------------------------------------
// Send side

std::unique_ptr<RudpSeg> RudpConn::takeSegment() {
    std::unique_ptr<RudpSeg> s;
    if (!pool.empty()) {
        s = std::move(pool.back());
        pool.pop_back();
        auto data = std::move(s->data);
        *s = RudpSeg{};
        s->data = std::move(data);
    } else {
        s = std::make_unique<RudpSeg>();
        s->data.reset(new uint8_t[kSegBytes]);
    }
    return s;
}

void RudpConn::recycleSegment(std::unique_ptr<RudpSeg> s) {
    s->prev = s->next = s->lostPrev = s->lostNext = nullptr;
    if (pool.size() < 128) pool.push_back(std::move(s));
}

void RudpConn::pushSegment(std::unique_ptr<RudpSeg> s) {
    if (segCount == ring.size()) {
        std::vector<std::unique_ptr<RudpSeg>> grown(ring.size() * 2);
        for (size_t i = 0; i < segCount; ++i) grown[i] = std::move(ring[(ringHead + i) & (ring.size() - 1)]);
        ring = std::move(grown);
        ringHead = 0;
    }
    ring[(ringHead + segCount) & (ring.size() - 1)] = std::move(s);
    ++segCount;
}

void RudpConn::popHeadSegment() {
    std::unique_ptr<RudpSeg> s = std::move(ring[ringHead]);
    ringHead = (ringHead + 1) & (ring.size() - 1);
    --segCount;
    if (unsentIdx > 0) --unsentIdx;
    recycleSegment(std::move(s));
}

void RudpConn::flightAppend(RudpSeg* s) {
    s->next = nullptr;
    s->prev = flightTail;
    if (flightTail) {
        flightTail->next = s;
    } else {
        flightHead = s;
    }
    flightTail = s;
}

void RudpConn::flightRemove(RudpSeg* s) {
    if (s->prev) {
        s->prev->next = s->next;
    } else {
        flightHead = s->next;
    }
    if (s->next) {
        s->next->prev = s->prev;
    } else {
        flightTail = s->prev;
    }
    s->prev = s->next = nullptr;
}

void RudpConn::lostInsert(RudpSeg* s) {
    RudpSeg* after = lostTail;
    while (after && after->seq > s->seq) after = after->lostPrev;
    s->lostPrev = after;
    s->lostNext = after ? after->lostNext : lostHead;
    if (s->lostNext) {
        s->lostNext->lostPrev = s;
    } else {
        lostTail = s;
    }
    if (after) {
        after->lostNext = s;
    } else {
        lostHead = s;
    }
}

void RudpConn::lostRemove(RudpSeg* s) {
    if (s->lostPrev) {
        s->lostPrev->lostNext = s->lostNext;
    } else {
        lostHead = s->lostNext;
    }
    if (s->lostNext) {
        s->lostNext->lostPrev = s->lostPrev;
    } else {
        lostTail = s->lostPrev;
    }
    s->lostPrev = s->lostNext = nullptr;
}

size_t RudpConn::firstSentAtOrAfter(uint64_t offset) const {
    size_t lo = 0, hi = unsentIdx;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (seg(mid)->seq < offset) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

uint64_t RudpConn::unsentStart() const { return unsentIdx < segCount ? seg(unsentIdx)->seq : sndEnd; }

size_t RudpConn::appendToSendStream(const uint8_t* bytes, size_t n) {
    size_t placed = 0;
    if (unsentIdx < segCount) {
        RudpSeg* last = seg(segCount - 1);
        const size_t k = std::min<size_t>(kSegBytes - size_t(last->len), n);
        std::memcpy(last->data.get() + last->len, bytes, k);
        last->len += int(k);
        placed = k;
    }
    while (placed < n) {
        auto s = takeSegment();
        const size_t k = std::min<size_t>(kSegBytes, n - placed);
        s->seq = sndEnd + placed;
        s->len = int(k);
        std::memcpy(s->data.get(), bytes + placed, k);
        pushSegment(std::move(s));
        placed += k;
    }
    sndEnd += n;
    sndBufBytes += int64_t(n);
    dataSent += n;
    return n;
}

int64_t RudpConn::writeRoom() const {
    if (segCount > size_t(kMaxQueuedSegs)) return 0;
    return std::clamp<int64_t>(2 * cwnd, 32'768, 4'194'304) - sndBufBytes;
}

bool RudpConn::canWrite(int64_t room) const {
    if (room > 16'383) return true;
    return room > 0 && sndEnd - unsentStart() < 4800;
}

void RudpConn::pump(int64_t now) {
    if (state != RudpState::open) return;
    refillPacing(now);
    paceAt = 0;
    // Also while the window is full: that is exactly when queued datagrams grow old.
    dropStaleDatagrams(now);
    for (;;) {
        RudpSeg* candidate = nullptr;
        bool pacedRetransmission = false;
        bool datagram = false;
        bool segmentReady = false;
        if (lostHead && (pipe < cwnd || retxCredit > 0)) {
            if (retxCredit > 0) {
                --retxCredit;
                RudpSeg* s = lostHead;
                lostRemove(s);
                s->lost = false;
                s->judged = true;
                transmitSegment(s, now, true);
                continue;
            }
            candidate = lostHead;
            pacedRetransmission = true;
        } else if (pipe >= cwnd) {
            break;
        } else {
            RudpSeg* next = unsentIdx < segCount ? seg(unsentIdx) : nullptr;
            const bool mayGo = next && next->end() <= sndWndRight;
            if (next && !mayGo && !lostHead && pipe - dgPipe == 0 && persistAt == 0) persistAt = now + persistIv;
            // Datagrams take turns with the stream, at most four in a row while both are ready.
            if (dgOut.count > 0 && dgFlight.size() - dgFlightHead < 8192 && !(mayGo && dgRun > 3)) {
                datagram = true;
                segmentReady = mayGo;
            } else if (mayGo) {
                candidate = next;
            } else {
                if (!next && !lostHead && dgOut.count == 0)
                    appLimitedUntil = delivered + uint64_t(pipe) == 0 ? 1 : delivered + uint64_t(pipe);
                break;
            }
        }
        if (paceRate > 0 && paceTokens <= 0) {
            paceAt = now + std::clamp<int64_t>(int64_t((1200 - paceTokens) / paceRate), 1'000, 50'000);
            break;
        }
        if (datagram) {
            dgRun = segmentReady ? dgRun + 1 : 0;
            sendOneDatagram(now);
        } else if (pacedRetransmission) {
            lostRemove(candidate);
            candidate->lost = false;
            candidate->judged = true;
            transmitSegment(candidate, now, true);
        } else {
            ++unsentIdx;
            dgRun = 0;
            candidate->judged = false;
            transmitSegment(candidate, now, false);
        }
    }
    roundMaxPipe = std::max(roundMaxPipe, pipe);
}

void RudpConn::transmitSegment(RudpSeg* s, int64_t now, bool retransmission) {
    const size_t n = buildHeader(kData, 0, now);
    put48(MutableByteView(tx.get(), kMaxPacket), n, s->seq);
    std::memcpy(tx.get() + n + 6, s->data.get(), size_t(s->len));
    sendPacket(n + 6 + size_t(s->len), now);
    if (pipe == 0) firstSentTime = deliveredTime = now;
    s->sentAt = now;
    ++s->xmits;
    s->dAtSend = delivered;
    s->dTimeAtSend = deliveredTime;
    s->firstSentAtSend = firstSentTime;
    s->appLimited = appLimitedUntil != 0;
    if (s->inFlight) {
        flightRemove(s);
    } else {
        s->inFlight = true;
        pipe += s->len;
    }
    flightAppend(s);
    paceTokens -= s->len;
    if (retransmission) {
        ++retxPkts;
        retxBytes += uint64_t(s->len);
    }
    if (rtoAt == 0) rtoAt = now + std::min<int64_t>(rto * rtoBackoff, 4'000'000);
    armTailProbe(now);
    if (rangeStart.empty()) {
        ackNow = ackPending = false;
        unackedPkts = 0;
    }
}

void RudpConn::processAck(ByteView p, int type, bool newHighest, int64_t now) {
    const uint64_t A = get48(p, 28);
    const uint64_t W = uint64_t(Data::readU16BE(p, 26)) * 1024;
    const uint8_t flags = p[9];
    if (A > unsentStart()) return;
    if (A + W > sndWndRight) {
        sndWndRight = A + W;
        persistAt = 0;
        persistIv = 100'000;
    }
    if (flags & kFlagEcho) {
        const uint32_t echoed = Data::readU32BE(p, 20);
        const int64_t echoDelay = Data::readU16BE(p, 24);
        const int64_t d = int64_t(uint32_t(uint32_t(now) - echoed));
        const int64_t s = now - d;
        if (s > lastEchoT) {
            lastEchoT = s;
            rttSample(std::max<int64_t>(d - echoDelay, 1), now);
        }
        if (s > rackT) {
            rackT = s;
            rackRtt = d;
        }
        if (cwnd < rtoSavedCwnd && rtoCollapseAt > 0 && s > 0 && s < rtoCollapseAt) {
            ++spurious;
            cwnd = rtoSavedCwnd;
            ssthresh = rtoSavedSsthresh;
            rtoSavedCwnd = rtoCollapseAt = 0;
        }
    }
    rsValid = rsNewRound = false;
    const uint64_t deliveredBefore = delivered;
    bool streamProgress = false;
    // After a first timeout, segments retransmitted since then only repair holes one at a time;
    // their delivery does not show that the flight outstanding at the expiry is getting through.
    // Counting it as progress would keep the second expiry, which clears a stale flight, from
    // ever coming while the window stays blocked by segments that are long gone.
    bool freshProgress = false;
    const auto progressed = [&](const RudpSeg* s) {
        streamProgress = true;
        if (rtoCount != 1 || s->xmits < 2 || s->sentAt < rtoFirstAt) freshProgress = true;
    };
    while (unsentIdx > 0 && seg(0)->end() <= A) {
        RudpSeg* s = seg(0);
        if (!s->sacked) {
            onDelivered(s, now);
            sndBufBytes -= s->len;
            progressed(s);
        }
        if (s->inFlight) {
            pipe -= s->len;
            flightRemove(s);
        }
        if (s->lost) lostRemove(s);
        popHeadSegment();
    }
    sndUna = std::max(sndUna, A);
    const int ranges = type == kAck ? p[34] : 0;
    uint64_t lastRangeEnd = A;
    if (ranges > 0) {
        if (flags & kFlagRanges) ++partialAcks;
        for (int r = 0; r < ranges; ++r) {
            const uint64_t start = A + Data::readU32BE(p, 36 + 8 * size_t(r));
            const uint64_t end = start + Data::readU32BE(p, 40 + 8 * size_t(r));
            lastRangeEnd = end;
            for (size_t i = firstSentAtOrAfter(start); i < unsentIdx; ++i) {
                RudpSeg* s = seg(i);
                if (s->end() > end) break;
                if (s->sacked) continue;
                s->sacked = true;
                sndBufBytes -= s->len;
                onDelivered(s, now);
                progressed(s);
                if (s->inFlight) {
                    s->inFlight = false;
                    pipe -= s->len;
                    flightRemove(s);
                }
                if (s->lost) {
                    s->lost = false;
                    lostRemove(s);
                }
            }
        }
    }
    if (newHighest) rackCover = (flags & kFlagRanges) ? lastRangeEnd : kUnlimited;
    if (type == kDatagramAck) onDatagramAck(p.subspan(kHeaderBytes, p.size() - kMinPacket), now);
    if (appLimitedUntil != 0 && delivered > appLimitedUntil) appLimitedUntil = 0;
    if (rsValid) takeRateSample(now);
    if (rsNewRound) {
        nextRoundDelivered = delivered;
        ++roundCount;
        roundEnd(now);
    }
    detectLosses(now);
    const bool outstanding = pipe - dgPipe > 0 || lostHead;
    if (streamProgress && !freshProgress && outstanding) {
        // Only the timeout's own repairs were delivered: the timers run on.
    } else if (streamProgress) {
        rtoBackoff = 1;
        rtoCount = tlpCount = 0;
        rtoSavedCwnd = 0;
        rtoCollapseAt = 0;
        armTailProbe(now);
        if (appClosed) lingerUntil = std::min(now + 3'000'000, lingerHardUntil);
        rtoAt = outstanding ? now + rto : 0;
    } else if (!outstanding) {
        rtoAt = tlpAt = 0;
    }
    if (delivered > deliveredBefore) {
        growWindow(delivered - deliveredBefore);
        if (writers > 0 && canWrite(writeRoom())) wakeAll();
    }
}

void RudpConn::emptySendSide() {
    for (size_t i = 0; i < segCount; ++i) {
        RudpSeg* s = seg(i);
        s->prev = s->next = s->lostPrev = s->lostNext = nullptr;
    }
    for (auto& slot : ring) slot.reset();
    flightHead = flightTail = lostHead = lostTail = nullptr;
    ringHead = segCount = unsentIdx = 0;
    pool.clear();
    clearDatagramSend();
    pipe = sndBufBytes = 0;
    sndUna = sndEnd;
    rtoAt = reoAt = paceAt = persistAt = tlpAt = 0;
}

void RudpConn::sendFin(int64_t now) {
    const size_t n = buildHeader(kFin, 0, now);
    put48(MutableByteView(tx.get(), kMaxPacket), n, finSeq);
    sendPacket(n + 6, now);
}

void RudpConn::becomeGone(int64_t now) {
    state = RudpState::gone;
    clearDatagramReceive();
    tombUntil = now + 20'000'000;
    emptySendSide();
    readPos = rcvNxt;
    rbuf.reset();
    rcap = 0;
    clearRanges();
    ackNow = ackPending = false;
    wakeAll();
}

// ---------------------------------------------------------------------------------------------
// Loss recovery

void RudpConn::rttSample(int64_t r, int64_t now) {
    lastRtt = r;
    if (srtt == 0) {
        srtt = r;
        rttvar = r / 2;
    } else {
        rttvar = (3 * rttvar + std::abs(srtt - r)) / 4;
        srtt = (7 * srtt + r) / 8;
    }
    rto = std::min<int64_t>(std::max<int64_t>(srtt + std::max<int64_t>(4 * rttvar, 1000) + 10'000, 100'000), 4'000'000);
    if (minCur > 0 && now - minBucketAt < 5'000'000) {
        minCur = std::min(minCur, r);
    } else {
        minPrev = minCur;
        minCur = r;
        minBucketAt = now;
    }
    minRtt = (minPrev > 0 && minPrev < minCur) ? minPrev : minCur;
    roundMinRtt = std::min(roundMinRtt, r);
    ++roundSamples;
    // Leave slow start as soon as the round's best sample shows a standing queue.
    if (cwnd < ssthresh && roundSamples >= 8 && minRtt > 0 && now >= delayMutedUntil &&
        roundMinRtt > minRtt + queueThreshold(minRtt))
        ssthresh = cwnd;
}

void RudpConn::onDelivered(RudpSeg* s, int64_t now) {
    delivered += uint64_t(s->len);
    deliveredTime = now;
    if (s->judged && minRtt > 0 && now - s->sentAt < minRtt / 2) {
        ++spurious;
        if (cwnd < rtoSavedCwnd) {
            cwnd = rtoSavedCwnd;
            ssthresh = rtoSavedSsthresh;
            rtoSavedCwnd = 0;
        }
        reoMult = std::min<int64_t>(reoMult + 1, 8);
        reoRaisedRound = roundCount;
    }
    sampleDelivery(s->dAtSend, s->dTimeAtSend, s->sentAt, s->firstSentAtSend, s->appLimited);
}

void RudpConn::sampleDelivery(uint64_t dAtSend, int64_t dTimeAtSend, int64_t sentAt, int64_t firstSentAtSend,
                              bool wasAppLimited) {
    if (!rsValid || rsPriorDelivered < dAtSend) {
        rsValid = true;
        rsPriorDelivered = dAtSend;
        rsPriorTime = dTimeAtSend;
        rsSendElapsed = sentAt - firstSentAtSend;
        rsAppLimited = wasAppLimited;
        firstSentTime = sentAt;
    }
    if (dAtSend >= nextRoundDelivered) rsNewRound = true;
}

void RudpConn::roundEnd(int64_t now) {
    if (roundSamples > 2 && minRtt > 0 && now >= delayMutedUntil && recoveryRound + 1 < roundCount) {
        const int64_t queue = roundMinRtt - minRtt;
        if (queue > queueThreshold(minRtt)) {
            if (roundCount - lastDelayRound > 3 || 4 * queue < 3 * lastDelayQueue) {
                delayIneffective = 0;
                lastDelayRound = roundCount;
                lastDelayQueue = queue;
                congestionEvent();
            } else {
                ++delayIneffective;
                lastDelayRound = roundCount;
                lastDelayQueue = queue;
                if (delayIneffective < 3) {
                    congestionEvent();
                } else {
                    // Cutting did not drain the queue, so it is not ours: stop reacting to it
                    // for a while and take today's delay as the base.
                    delayIneffective = 0;
                    delayMutedUntil = now + 10'000'000;
                    minPrev = 0;
                    minRtt = minCur = roundMinRtt;
                    minBucketAt = now;
                }
            }
        }
    }
    datagramLossRate();
    if (reoMult > 1 && roundCount - reoRaisedRound >= 32) {
        --reoMult;
        reoRaisedRound = roundCount;
    }
    if (recoveryRound < roundCount - 1) ++cleanRounds;
    roundMinRtt = std::numeric_limits<int64_t>::max();
    roundSamples = 0;
    prevRoundMaxPipe = roundMaxPipe;
    roundMaxPipe = pipe;
    if (bwRoundFull) {
        bwIdx = (bwIdx + 1) % 10;
        bwRing[bwIdx] = 0;
        bwRoundFull = false;
    }
}

double RudpConn::maxBandwidth() const {
    double m = 0;
    for (double v : bwRing) m = std::max(m, v);
    return m;
}

void RudpConn::takeRateSample(int64_t now) {
    const int64_t interval = std::max(now - rsPriorTime, rsSendElapsed);
    if (interval <= 0 || interval < minRtt) return;
    const double rate = double(delivered - rsPriorDelivered) * 1'000'000.0 / double(interval);
    if (rsAppLimited && rate < maxBandwidth()) return;
    bwRing[bwIdx] = std::max(bwRing[bwIdx], rate);
    if (!rsAppLimited) bwRoundFull = true;
}

void RudpConn::congestionEvent() {
    if (recoveryRound >= roundCount) return;
    recoveryRound = roundCount;
    // Datagram acknowledgements arrive late on purpose; allow for that in the delay product.
    int64_t c = 0;
    if (dgPipe > 0 && pipe > 0) {
        const int64_t f = srtt == 0 ? 5000 : srtt < 8000 ? 1000 : std::min<int64_t>(srtt / 8, 5000);
        c = dgPipe * f / pipe;
    }
    const int64_t b = minRtt == 0 ? 0 : int64_t(maxBandwidth() * double(c + minRtt) / 1'000'000.0);
    const int64_t floor = 7 * cwnd >= 48'010 ? 7 * cwnd / 10 : kMinWindow;
    cwnd = std::min(cwnd, std::max(b, floor));
    ssthresh = cwnd;
    caAcc = 0;
    cleanRounds = 0;
    ++congestion;
}

void RudpConn::growWindow(uint64_t a) {
    if (recoveryRound >= roundCount) return;
    const int64_t m = std::max(roundMaxPipe, prevRoundMaxPipe);
    if (cwnd < ssthresh) {
        if (2 * m >= cwnd) cwnd += int64_t(a);
    } else if (m + 2400 >= cwnd) {
        const int64_t k = std::min<int64_t>(std::max<int64_t>(cwnd / 9600, 1), cleanRounds / 4 + 1);
        caAcc += int64_t(a) * k;
        while (caAcc >= cwnd) {
            caAcc -= cwnd;
            cwnd += 1200;
        }
    }
    cwnd = std::min(cwnd, kMaxWindow);
}

void RudpConn::refillPacing(int64_t now) {
    if (srtt == 0) {
        paceRate = 0;
    } else {
        paceRate = double(cwnd) * (cwnd < ssthresh ? 2.0 : 1.25) / double(srtt);
        paceTokens = std::min(paceTokens + double(now - paceLast) * paceRate, std::max(2000 * paceRate, 19'200.0));
    }
    paceLast = now;
}

void RudpConn::armTailProbe(int64_t now) {
    tlpAt = (srtt > 0 && pipe - dgPipe > 0 && tlpCount < 2) ? now + 2 * srtt + 10'000 : 0;
}

void RudpConn::fireTailProbe(int64_t now) {
    tlpAt = 0;
    if (!flightTail) return;
    ++tlpCount;
    ++tlps;
    RudpSeg* s = flightTail;
    s->judged = false;
    transmitSegment(s, now, true);
}

void RudpConn::markLost(RudpSeg* s) {
    s->lost = true;
    s->inFlight = false;
    pipe -= s->len;
    flightRemove(s);
    lostInsert(s);
    ++lostPkts;
}

void RudpConn::detectLosses(int64_t now) {
    reoAt = 0;
    int64_t w = srtt < 1000 ? 1000 : std::min(std::max<int64_t>(minRtt / 4 * reoMult, 1000), srtt);
    bool any = false;
    if (rackT != 0) {
        RudpSeg* s = flightHead;
        while (s) {
            RudpSeg* next = s->next;
            if (s->sentAt >= rackT) break;
            const int64_t deadline = s->sentAt + rackRtt + w;
            if (now < deadline) {
                reoAt = deadline;
                break;
            }
            if (s->seq < rackCover) {
                markLost(s);
                any = true;
            }
            s = next;
        }
    }
    if (any) {
        retxCredit = std::max(retxCredit, 1);
        congestionEvent();
    }
    datagramDetectLosses(now, w);
}

void RudpConn::retransmitTimeout(int64_t now) {
    if (pipe - dgPipe == 0 && !lostHead) {
        rtoAt = 0;
        return;
    }
    if (++rtoCount == 1) rtoFirstAt = now;
    ++rtos;
    if (rtoCount >= 2) {
        // One expiry may be a delayed acknowledgement; two in a row mean the path is gone, and
        // the saved window lets a late echo undo the collapse.
        if (rtoCount == 2 && cwnd > kMinWindow) {
            rtoSavedCwnd = cwnd;
            rtoSavedSsthresh = ssthresh;
            rtoCollapseAt = now;
        }
        while (RudpSeg* s = flightHead) markLost(s);
        ssthresh = cwnd < 9602 ? kMinWindow : cwnd / 2;
        cwnd = kMinWindow;
        caAcc = 0;
        recoveryRound = roundCount;
    }
    for (size_t i = 0; i < unsentIdx; ++i) {
        RudpSeg* s = seg(i);
        if (s->sacked) continue;
        if (s->lost) {
            lostRemove(s);
            s->lost = false;
        }
        s->judged = rtoCount > 1;
        transmitSegment(s, now, true);
        break;
    }
    if (rtoBackoff < 64) rtoBackoff *= 2;
    rtoAt = now + std::min<int64_t>(rto * rtoBackoff, 4'000'000);
}

// ---------------------------------------------------------------------------------------------
// Receive side

void RudpConn::clearRanges() {
    rangeStart.clear();
    rangeEnd.clear();
}

void RudpConn::growReceiveBuffer(uint64_t end) {
    const uint64_t need = end - readPos;
    if (rbuf && rcap >= need) return;
    uint64_t cap = std::max<uint64_t>(rcap, 65'536);
    while (cap < need) cap *= 2;
    std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);
    if (rbuf) {
        uint64_t held = rcvNxt;
        if (!rangeEnd.empty()) held = std::max(held, rangeEnd.back());
        for (uint64_t o = readPos; o < held;) {
            const uint64_t from = o & (rcap - 1), to = o & (cap - 1);
            const uint64_t k = std::min({held - o, rcap - from, cap - to});
            std::memcpy(grown.get() + to, rbuf.get() + from, k);
            o += k;
        }
    }
    rbuf = std::move(grown);
    rcap = cap;
}

void RudpConn::storeReceived(uint64_t offset, const uint8_t* bytes, size_t n) {
    while (n > 0) {
        const uint64_t at = offset & (rcap - 1);
        const size_t k = size_t(std::min<uint64_t>(n, rcap - at));
        std::memcpy(rbuf.get() + at, bytes, k);
        bytes += k;
        offset += k;
        n -= k;
    }
}

void RudpConn::copyReceived(uint64_t offset, uint8_t* dst, size_t n) const {
    if (!rbuf) return;
    while (n > 0) {
        const uint64_t at = offset & (rcap - 1);
        const size_t k = size_t(std::min<uint64_t>(n, rcap - at));
        std::memcpy(dst, rbuf.get() + at, k);
        dst += k;
        offset += k;
        n -= k;
    }
}

void RudpConn::advanceReceived(uint64_t end) {
    if (end <= rcvNxt) return;
    dataRecv += end - rcvNxt;
    rcvNxt = end;
    if (appClosed) {
        readPos = rcvNxt;
    } else if (readers > 0) {
        wakeAll();
    }
}

void RudpConn::addRange(uint64_t start, uint64_t end) {
    // First range that ends at or after start (touching counts), last that starts at or before end.
    size_t i = size_t(std::lower_bound(rangeEnd.begin(), rangeEnd.end(), start) - rangeEnd.begin());
    size_t j = i;
    while (j < rangeStart.size() && rangeStart[j] <= end) {
        start = std::min(start, rangeStart[j]);
        end = std::max(end, rangeEnd[j]);
        ++j;
    }
    rangeStart.erase(rangeStart.begin() + long(i), rangeStart.begin() + long(j));
    rangeEnd.erase(rangeEnd.begin() + long(i), rangeEnd.begin() + long(j));
    rangeStart.insert(rangeStart.begin() + long(i), start);
    rangeEnd.insert(rangeEnd.begin() + long(i), end);
    maxRanges = std::max<uint64_t>(maxRanges, rangeStart.size());
}

void RudpConn::mergeRanges() {
    size_t k = 0;
    uint64_t end = rcvNxt;
    while (k < rangeStart.size() && rangeStart[k] <= rcvNxt) {
        end = std::max(end, rangeEnd[k]);
        ++k;
    }
    if (k == 0) return;
    rangeStart.erase(rangeStart.begin(), rangeStart.begin() + long(k));
    rangeEnd.erase(rangeEnd.begin(), rangeEnd.begin() + long(k));
    advanceReceived(end);
}

void RudpConn::receiveData(uint64_t s, const uint8_t* payload, size_t n, int64_t now) {
    const uint64_t e = s + n;
    auto duplicate = [this] {
        ++dupCount;
        ++dupPkts;
        ackNow = true;
    };
    if (e <= rcvNxt) {
        duplicate();
        return;
    }
    if (e > readPos + kRecvWindow) {
        ++overWindow;
        ackNow = true;
        return;
    }
    const bool hadRanges = !rangeStart.empty();
    if (s <= rcvNxt) {
        if (!appClosed) {
            const uint64_t skip = rcvNxt - s;
            growReceiveBuffer(e);
            storeReceived(rcvNxt, payload + skip, size_t(n - skip));
        }
        advanceReceived(e);
        mergeRanges();
    } else {
        const size_t after = size_t(std::upper_bound(rangeStart.begin(), rangeStart.end(), s) - rangeStart.begin());
        if (after > 0 && rangeEnd[after - 1] >= e) {
            duplicate();
            return;
        }
        if (!appClosed) {
            growReceiveBuffer(e);
            storeReceived(s, payload, n);
        }
        addRange(s, e);
        recentSeq = s;
    }
    if (hadRanges || !rangeStart.empty()) {
        ackNow = true;
        return;
    }
    ++unackedPkts;
    if (unackedPkts == 1) {
        if (!ackPending) {
            ackPending = true;
            int64_t delay = 10'000;
            if (srtt > 0 && srtt < 4'000) {
                delay = 1'000;
            } else if (srtt > 0 && srtt < 40'000) {
                delay = srtt / 4;
            }
            ackAt = now + delay;
        }
    } else {
        ackNow = true;
    }
}

void RudpConn::checkFinComplete(int64_t now) {
    if (!peerFin || finDone || rcvNxt < peerFinSeq) return;
    finDone = true;
    if (state == RudpState::open) {
        state = RudpState::peerClosed;
        emptySendSide();
        wakeAll();
        if (appClosed) {
            sendAck(now);
            becomeGone(now);
        }
    }
}

void RudpConn::sendAck(int64_t now) {
    const size_t total = rangeStart.size();
    const size_t n = buildHeader(kAck, total > size_t(kMaxAckRanges) ? kFlagRanges : 0, now);
    size_t list[kMaxAckRanges];
    size_t count = 0;
    if (total <= size_t(kMaxAckRanges)) {
        for (size_t i = 0; i < total; ++i) list[count++] = i;
    } else {
        const size_t after = size_t(std::upper_bound(rangeStart.begin(), rangeStart.end(), recentSeq) - rangeStart.begin());
        const size_t recent = after > 0 ? after - 1 : 0;
        if (recent >= size_t(kMaxAckRanges - 1)) {
            list[count++] = recent;
            for (size_t i = 0; i < size_t(kMaxAckRanges - 1); ++i) list[count++] = i;
        } else {
            for (size_t i = 0; i < size_t(kMaxAckRanges); ++i) list[count++] = i;
        }
    }
    MutableByteView b(tx.get(), kMaxPacket);
    b[n] = uint8_t(count);
    b[n + 1] = dupCount;
    for (size_t k = 0; k < count; ++k) {
        const size_t i = list[k];
        Data::writeU32BE(b, uint32_t(rangeStart[i] - rcvNxt), n + 2 + 8 * k);
        Data::writeU32BE(b, uint32_t(rangeEnd[i] - rangeStart[i]), n + 6 + 8 * k);
    }
    sendPacket(n + 2 + 8 * count, now);
    ackNow = ackPending = false;
    unackedPkts = 0;
}

void RudpConn::ackTimers(int64_t now) {
    if (state == RudpState::open || state == RudpState::peerClosed) {
        if (dackPending && now >= dackAt) sendDatagramAck(now, false);
        if (dackRepeatAt > 0 && now >= dackRepeatAt) sendDatagramAck(now, true);
        if (ackNow || (ackPending && now >= ackAt)) sendAck(now);
    } else {
        ackNow = ackPending = dackPending = false;
        dackRepeatAt = 0;
    }
}

void RudpConn::afterRead(int64_t now) {
    const uint64_t right = rcvNxt + advertisedWindow();
    if (right <= lastAdvRight) return;
    const uint64_t gain = right - lastAdvRight;
    if (gain >= 524'288 || (gain >= 32'768 && lastAdvWnd <= 131'071)) {
        sendAck(now);
        reschedule();
    }
}

size_t RudpConn::copyOut(uint8_t* dst, size_t k, int64_t now) {
    const size_t n = size_t(std::min<uint64_t>(k, rcvNxt - readPos));
    if (n < 1) return 0;
    copyReceived(readPos, dst, n);
    readPos += n;
    if (readPos == rcvNxt && rangeStart.empty() && rcap > 1'048'576) {
        rbuf.reset();
        rcap = 0;
    }
    if (state == RudpState::open) afterRead(now);
    return n;
}

// ---------------------------------------------------------------------------------------------
// Byte stream

bool RudpConn::write(ByteView bytes) {
    if (bytes.empty()) return true;
    std::unique_lock<std::mutex> lock(mu);
    size_t written = 0;
    for (;;) {
        if (appClosed || state != RudpState::open) return false;
        int64_t room = writeRoom();
        if (room > 0) {
            const size_t k = size_t(std::min<int64_t>(int64_t(bytes.size() - written), room));
            appendToSendStream(bytes.data() + written, k);
            written += k;
            pump(RudpClock::nowUs());
            reschedule();
            if (written == bytes.size()) return true;
            continue;
        }
        do {
            ++writers;
            cv.wait(lock);
            --writers;
            if (appClosed || state != RudpState::open) return false;
            room = writeRoom();
        } while (!(room > 0 && canWrite(room)));
    }
}

std::optional<Bytes> RudpConn::readExactly(size_t n, int64_t timeoutMs) {
    if (n == 0) return Bytes{};
    const auto deadline = deadlineFor(timeoutMs);
    Bytes result(n);
    size_t filled = 0;
    std::unique_lock<std::mutex> lock(mu);
    while (filled < n) {
        if (appClosed) return std::nullopt;
        if (rcvNxt > readPos) {
            filled += copyOut(result.data() + filled, n - filled, RudpClock::nowUs());
            continue;
        }
        if (state != RudpState::open) return std::nullopt;
        ++readers;
        if (!deadline) {
            cv.wait(lock);
        } else if (SteadyClock::now() >= *deadline) {
            --readers;
            return std::nullopt;
        } else {
            cv.wait_until(lock, *deadline);
        }
        --readers;
    }
    return result;
}

std::optional<Bytes> RudpConn::readSome(size_t n, int64_t timeoutMs) {
    if (n < 1) return Bytes{};
    const auto deadline = deadlineFor(timeoutMs);
    std::unique_lock<std::mutex> lock(mu);
    if (appClosed) return std::nullopt;
    for (;;) {
        if (rcvNxt > readPos) {
            Bytes result(size_t(std::min<uint64_t>(uint64_t(n), rcvNxt - readPos)));
            copyOut(result.data(), result.size(), RudpClock::nowUs());
            return result;
        }
        if (state != RudpState::open) return std::nullopt;
        ++readers;
        if (!deadline) {
            cv.wait(lock);
        } else if (SteadyClock::now() >= *deadline) {
            --readers;
            return Bytes{};
        } else {
            cv.wait_until(lock, *deadline);
        }
        --readers;
        if (appClosed) return std::nullopt;
    }
}

void RudpConn::close() {
    std::lock_guard<std::mutex> lock(mu);
    if (appClosed) return;
    const int64_t now = RudpClock::nowUs();
    appClosed = true;
    dgIn.clear();
    dgOut.clear();
    wakeAll();
    readPos = rcvNxt;
    rbuf.reset();
    rcap = 0;
    switch (state) {
        case RudpState::open:
            finSeq = sndEnd;
            lingerUntil = now + 3'000'000;
            lingerHardUntil = now + 60'000'000;
            finIv = std::clamp<int64_t>(rto, 100'000, 1'000'000);
            finAt = now + finIv;
            sendFin(now);
            break;
        case RudpState::connecting:
            state = RudpState::gone;
            tombUntil = now;
            break;
        default: becomeGone(now); break;
    }
    reschedule();
}

bool RudpConn::isClosed() const {
    std::lock_guard<std::mutex> lock(mu);
    if (appClosed) return true;
    switch (state) {
        case RudpState::connecting:
        case RudpState::open: return false;
        case RudpState::peerClosed: return readPos >= rcvNxt;
        default: return true;
    }
}

std::optional<std::string> RudpConn::closeReason() {
    std::lock_guard<std::mutex> lock(mu);
    // A closed connection says so even while its FIN is still lingering in the open state.
    if (appClosed) return std::string(kTextClosed);
    if (state == RudpState::open) return std::nullopt;
    if (state == RudpState::peerClosed && rcvNxt > readPos) return std::nullopt;
    if (broken) return broken;
    switch (state) {
        case RudpState::peerClosed: return std::string(kTextPeerClosed);
        case RudpState::reset: return std::string(kTextReset);
        case RudpState::dead: return std::string(kTextDead);
        default: return std::string(kTextClosed);
    }
}

std::string RudpConn::peerText() {
    std::lock_guard<std::mutex> lock(mu);
    return peerAddr.text();
}

bool RudpConn::peerIsIPv6() {
    std::lock_guard<std::mutex> lock(mu);
    return !peerAddr.isIPv4Mapped();
}

void RudpConn::fail(const std::optional<std::string>& text) {
    std::lock_guard<std::mutex> lock(mu);
    const int64_t now = RudpClock::nowUs();
    if (text && !broken) broken = text;
    if (state == RudpState::open && keyed) {
        if (appClosed && sndUna >= finSeq) {
            if (!finAcked) sendFin(now);
        } else {
            sendControl(kReset, now);
            sendControl(kReset, now);
        }
    }
    state = RudpState::gone;
    tombUntil = now;
    emptySendSide();
    readPos = rcvNxt;
    rbuf.reset();
    rcap = 0;
    clearRanges();
    clearDatagramReceive();
    out->schedule(*this, kNever);
    wakeAll();
}

}  // namespace qxvell

// ---------------------------------------------------------------------------------------------
// Statistics

namespace qxvell {

const char* RudpConn::stateName() const {
    switch (state) {
        case RudpState::connecting: return "connecting";
        case RudpState::open: return appClosed ? "closing" : "open";
        case RudpState::peerClosed: return "peer_closed";
        case RudpState::reset: return "reset";
        case RudpState::dead: return "dead";
        case RudpState::gone: return "closed";
    }
    return "closed";
}

std::string RudpConn::formatFixed(int decimals, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

bool RudpConn::peerIsPrivate() {
    std::lock_guard<std::mutex> lock(mu);
    return keyed && peerAddr.isPrivate();
}

namespace {

std::string ms(int64_t us, int decimals) { return RudpConn::formatFixed(decimals, double(us) / 1000.0); }

void jsonString(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += char(ch);
        } else if (ch < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += char(ch);
        }
    }
    out += '"';
}

// Builds an object whose members keep the order they were added in.
struct OrderedJson {
    std::string text = "{";
    void key(const char* k) {
        if (text.size() > 1) text += ',';
        jsonString(text, k);
        text += ':';
    }
    void num(const char* k, uint64_t v) { key(k), text += std::to_string(v); }
    void num(const char* k, int64_t v) { key(k), text += std::to_string(v); }
    void raw(const char* k, const std::string& v) { key(k), text += v; }
    void str(const char* k, const std::string& v) { key(k), jsonString(text, v); }
    void boolean(const char* k, bool v) { key(k), text += v ? "true" : "false"; }
    std::string done() { return text + "}"; }
};

}  // namespace

std::string RudpConn::statsJSON() {
    std::lock_guard<std::mutex> lock(mu);
    const double bw = maxBandwidth();
    uint64_t outOfOrder = 0;
    for (size_t i = 0; i < rangeStart.size(); ++i) outOfOrder += rangeEnd[i] - rangeStart[i];
    const bool dgUsable = datagramsUsable();
    OrderedJson j;
    j.str("state", stateName());
    j.str("peer", keyed ? peerAddr.text() : ":0");
    j.raw("rtt", ms(srtt, 3));
    j.raw("rttMin", ms(minRtt, 3));
    j.raw("rttVar", ms(rttvar, 3));
    j.raw("rto", ms(rto, 1));
    j.num("cwnd", cwnd);
    j.num("ssthresh", ssthresh == std::numeric_limits<int64_t>::max() ? int64_t(-1) : ssthresh);
    j.num("inflight", pipe);
    j.num("unacked", sndEnd - sndUna);
    j.num("sendBuffered", sndBufBytes);
    j.num("unsent", unsentIdx < segCount ? sndEnd - seg(unsentIdx)->seq : uint64_t(0));
    j.num("sendLimit", std::clamp<int64_t>(2 * cwnd, 32'768, 4'194'304));
    j.num("recvBuffered", rcvNxt - readPos);
    j.num("recvOutOfOrder", outOfOrder);
    j.num("peerWindow", sndWndRight > sndUna ? sndWndRight - sndUna : uint64_t(0));
    j.raw("rate", formatFixed(0, bw));
    j.num("sentPackets", sentPkts);
    j.num("sentBytes", sentBytes);
    j.num("recvPackets", recvPkts);
    j.num("recvBytes", recvBytes);
    j.num("retransPackets", retxPkts);
    j.num("retransBytes", retxBytes);
    j.num("lostPackets", lostPkts);
    j.num("dupPackets", dupPkts);
    j.num("dataSent", dataSent);
    j.num("dataRecv", dataRecv);
    j.num("badMac", badMac);
    j.num("replayed", replayed);
    j.num("malformed", bad);
    j.num("rtos", rtos);
    j.num("tailProbes", tlps);
    j.num("spuriousRetrans", spurious);
    j.num("congestionEvents", congestion);
    j.num("migrations", migrations);
    j.boolean("dgram", peerDgram);
    j.num("dgramMax", int64_t(dgUsable ? 1200 : 0));
    j.num("dgramSent", dgSent);
    j.num("dgramSentBytes", dgSentBytes);
    j.num("dgramAcked", dgAcked);
    j.num("dgramLost", dgLost);
    j.num("dgramLate", dgLate);
    j.num("dgramStale", dgStale);
    j.num("dgramFull", dgFull);
    j.num("dgramQueued", uint64_t(dgOut.count));
    j.num("dgramInflight", dgInFlight);
    j.num("dgramRecv", dgRecv);
    j.num("dgramRecvBytes", dgRecvBytes);
    j.num("dgramRecvDropped", dgRecvDropped);
    j.num("dgramRecvQueued", uint64_t(dgIn.count));
    j.num("dackSent", dackSent);
    j.num("dackRecv", dackRecv);
    j.raw("deliveryRate", formatFixed(0, bw));
    j.boolean("appLimited", appLimitedUntil != 0);
    j.raw("pacingRate", formatFixed(0, paceRate * 1'000'000.0));
    j.num("txFailed", out->txFailedCount());
    if (!p2Token.empty()) {
        OrderedJson p;
        p.num("round", int64_t(p2Round));
        p.num("stage", int64_t(p2Stage));
        p.num("strategy", int64_t(p2Mode));
        p.num("sent", p2Sent);
        p.num("received", hellosRecv);
        p.num("sockets", int64_t(std::max(fanCount, 1)));
        j.raw("punch2", p.done());
    }
    return j.done();
}

std::string RudpConn::statsText() {
    std::lock_guard<std::mutex> lock(mu);
    auto n = [](auto v) { return std::to_string(v); };
    auto kb = [](int64_t v) { return std::to_string(v / 1024); };
    const int64_t peerWindow = sndWndRight > sndUna ? int64_t(sndWndRight - sndUna) : 0;
    std::string t = stateName();
    t += " " + peerAddr.text();
    t += " rtt " + ms(srtt, 1);
    t += "ms（最小 " + ms(minRtt, 1);
    t += "）cwnd " + kb(cwnd);
    t += "KB 在途 " + kb(pipe);
    t += "KB 对方窗口 " + kb(peerWindow);
    t += "KB 待读 " + n(rcvNxt - readPos);
    t += "；流：发 " + n(dataSent);
    t += " / 收 " + n(dataRecv);
    t += " 字节；包：发 " + n(sentPkts);
    t += " / 收 " + n(recvPkts);
    t += "，重传 " + n(retxPkts);
    t += "，判丢 " + n(lostPkts);
    t += "，收到重复的 " + n(dupPkts);
    t += "，RTO " + n(rtos);
    t += "，尾部探测 " + n(tlps);
    t += "；丢掉：校验不过 " + n(badMac);
    t += "、重放 " + n(replayed);
    t += "、格式不对 " + n(bad);
    t += "；对方换地址 " + n(migrations);
    t += " 次";
    if (dgSent + dgRecv >= 1) {
        t += "；数据报：发 " + n(dgSent);
        t += " / 确认 " + n(dgAcked);
        t += " / 判丢 " + n(dgLost);
        t += " / 过时 " + n(dgStale);
        t += "，收 " + n(dgRecv);
        t += "（挤掉 " + n(dgRecvDropped);
        t += "）";
    }
    return t;
}

}  // namespace qxvell

// ---------------------------------------------------------------------------------------------
// Datagrams

namespace qxvell {

bool RudpDgRing::push(int64_t at, uint8_t ch, const uint8_t* data, size_t n) {
    if (count >= kSlots || n == 0 || n > kSlotBytes) return false;
    if (!buf) {
        buf = std::make_unique<uint8_t[]>(kSlots * kSlotBytes);
        slotAt.assign(kSlots, 0);
        slotLen.assign(kSlots, 0);
        slotCh.assign(kSlots, 0);
    }
    const size_t i = (head + count) % kSlots;
    slotAt[i] = at;
    slotLen[i] = uint16_t(n);
    slotCh[i] = ch;
    std::memcpy(buf.get() + i * kSlotBytes, data, n);
    ++count;
    return true;
}

std::pair<int, Bytes> RudpDgRing::pop() {
    const uint8_t* p = buf.get() + head * kSlotBytes;
    std::pair<int, Bytes> out{slotCh[head], Bytes(p, p + slotLen[head])};
    head = (head + 1) % kSlots;
    --count;
    return out;
}

void RudpDgRing::clear() {
    buf.reset();
    slotAt.clear();
    slotLen.clear();
    slotCh.clear();
    head = count = 0;
}

void RudpDgRing::drop() {
    head = (head + 1) % kSlots;
    --count;
}

bool RudpConn::datagramsUsable() const {
    return state == RudpState::open && !appClosed && !out->datagramsDisabled() &&
           (peerDgram || out->datagramsForced());
}

int RudpConn::datagramMax() {
    std::lock_guard<std::mutex> lock(mu);
    return datagramsUsable() ? int(RudpDgRing::kSlotBytes) : 0;
}

int RudpConn::sendDatagram(int channel, ByteView data) {
    if (channel < 0 || channel > 255 || data.empty() || data.size() > RudpDgRing::kSlotBytes) return -1;
    std::lock_guard<std::mutex> lock(mu);
    if (appClosed || state != RudpState::open || !datagramsUsable()) return -1;
    const int64_t now = RudpClock::nowUs();
    dropStaleDatagrams(now);
    if (dgOut.count >= RudpDgRing::kSlots) {
        ++dgFull;
        return 0;
    }
    dgOut.push(now, uint8_t(channel), data.data(), data.size());
    pump(now);
    reschedule();
    return 1;
}

void RudpConn::dropStaleDatagrams(int64_t now) {
    // Media that waited this long behind a full window is worth less than the next frame.
    while (dgOut.count > 0 && now - dgOut.frontAt() > 100'000) {
        dgOut.drop();
        ++dgStale;
    }
}

void RudpConn::sendOneDatagram(int64_t now) {
    const size_t n = dgOut.frontLen();
    const size_t h = buildHeader(kDatagram, 0, now);
    tx[h] = dgOut.frontChannel();
    std::memcpy(tx.get() + h + 1, dgOut.frontData(), n);
    sendPacket(h + 1 + n, now);
    ++dgSent;
    dgSentBytes += n;
    dgOut.drop();
    if (pipe == 0) firstSentTime = deliveredTime = now;
    RudpDgSent r;
    r.pn = pnNext;
    r.sentAt = now;
    r.len = int64_t(n) + 1;
    r.appLimited = appLimitedUntil != 0;
    r.dAtSend = delivered;
    r.dTimeAtSend = deliveredTime;
    r.firstSentAtSend = firstSentTime;
    dgFlight.push_back(r);
    ++dgInFlight;
    pipe += r.len;
    dgPipe += r.len;
    paceTokens -= double(r.len);
    if (rangeStart.empty()) {
        ackNow = ackPending = false;
        unackedPkts = 0;
    }
}

int64_t RudpConn::datagramAckDelay() const {
    if (srtt == 0) return 5000;
    if (srtt < 8000) return 1000;
    if (srtt < 40'000) return srtt / 8;
    return 5000;
}

int64_t RudpConn::datagramLimit() const {
    const int64_t l = srtt == 0 ? 500'000 : 2 * srtt + 20'000;
    return std::min(std::max<int64_t>(l, 20'000), rto);
}

const RudpDgSent* RudpConn::oldestDatagram() const {
    for (size_t i = dgFlightHead; i < dgFlight.size(); ++i) {
        if (!dgFlight[i].done) return &dgFlight[i];
    }
    return nullptr;
}

void RudpConn::receiveDatagramPacket(ByteView p, size_t length, int64_t now) {
    const size_t n = length - kHeaderBytes - 1 - kTagBytes;
    ++dgRecv;
    dgRecvBytes += n;
    if (!appClosed) {
        // A reader that falls behind loses the oldest media, never the newest.
        if (dgIn.count >= RudpDgRing::kSlots) {
            dgIn.drop();
            ++dgRecvDropped;
        }
        if (!dgIn.push(now, p[kHeaderBytes], p.data() + kHeaderBytes + 1, n)) ++dgRecvDropped;
        if (dgWaiters > 0) wakeAll();
    }
    dgNew.push_back(RudpDgSeen{get48(p, 10), now});
    if (dgNew.size() <= 31) {
        if (!dackPending) {
            dackPending = true;
            dackAt = now + datagramAckDelay();
        }
    } else {
        sendDatagramAck(now, false);
    }
}

void RudpConn::sendDatagramAck(int64_t now, bool repeat) {
    size_t count = 0;
    auto take = [&](const std::vector<RudpDgSeen>& from) {
        for (const auto& e : from) {
            if (count == 64) break;
            dackList[count++] = e;
        }
    };
    if (repeat) {
        dackRepeatAt = 0;
        if (!dgNew.empty() || dgPrev.empty()) return;
        take(dgPrev);
    } else {
        dackPending = false;
        if (dgNew.empty()) return;
        take(dgPrev);
        take(dgNew);
    }
    for (size_t i = 1; i < count; ++i) {
        const RudpDgSeen e = dackList[i];
        size_t j = i;
        for (; j > 0 && dackList[j - 1].pn > e.pn; --j) dackList[j] = dackList[j - 1];
        dackList[j] = e;
    }
    const uint64_t highest = dackList[count - 1].pn;
    size_t first = 0;
    while (highest - dackList[first].pn > 1023) ++first;
    const uint64_t base = dackList[first].pn;
    const size_t bits = size_t(highest - base + 1);
    const size_t mapBytes = (bits + 7) / 8;

    const size_t h = buildHeader(kDatagramAck, 0, now);
    MutableByteView b(tx.get(), kMaxPacket);
    put48(b, h, base);
    Data::writeU16BE(b, uint16_t(bits), h + 6);
    Data::writeU32BE(b, uint32_t(dackList[first].at), h + 8);
    std::memset(tx.get() + h + 12, 0, mapBytes);
    size_t pos = h + 12 + mapBytes;
    int64_t written = 0;  // sum of the steps so far, in 250 µs units
    for (size_t k = first; k < count; ++k) {
        const size_t i = size_t(dackList[k].pn - base);
        tx[h + 12 + i / 8] |= uint8_t(0x80 >> (i % 8));
        if (k == first) continue;
        const int64_t d = dackList[k].at - dackList[first].at;
        const int64_t units = d >= 0 ? (d + 125) / 250 : -((-d + 125) / 250);
        const int64_t step = std::clamp<int64_t>(units - written, -32768, 32767);
        Data::writeU16BE(b, uint16_t(int16_t(step)), pos);
        pos += 2;
        written += step;
    }
    sendPacket(pos, now);
    ++dackSent;
    if (repeat) {
        dgPrev.clear();
    } else {
        dgPrev.swap(dgNew);
        dgNew.clear();
        dackRepeatAt = now + datagramAckDelay();
    }
    if (rangeStart.empty()) {
        ackNow = ackPending = false;
        unackedPkts = 0;
    }
}

void RudpConn::onDatagramAck(ByteView body, int64_t now) {
    ++dackRecv;
    const uint64_t base = get48(body, 0);
    const size_t bits = Data::readU16BE(body, 6);
    for (size_t i = 0; i < bits; ++i) {
        if ((body[12 + i / 8] & (0x80 >> (i % 8))) == 0) continue;
        const uint64_t pn = base + i;
        auto rec = std::lower_bound(dgFlight.begin() + long(dgFlightHead), dgFlight.end(), pn,
                                    [](const RudpDgSent& r, uint64_t v) { return r.pn < v; });
        if (rec != dgFlight.end() && rec->pn == pn && !rec->done) {
            datagramAcked(size_t(rec - dgFlight.begin()), now);
            continue;
        }
        auto late = std::lower_bound(dgLostRecent.begin(), dgLostRecent.end(), pn);
        if (late == dgLostRecent.end() || *late != pn) continue;
        // Declared lost too early: the path reorders more than we allowed for.
        dgLostRecent.erase(late);
        if (dgLost > 0) --dgLost;
        ++dgAcked;
        ++dgLate;
        dgBlackout = dgBlackoutAt = 0;
        dgProgressAt = now;
        if (dgLost == 0 && cwnd < dgSavedCwnd) {
            cwnd = dgSavedCwnd;
            ssthresh = dgSavedSsthresh;
            dgSavedCwnd = 0;
        }
        if (dgSigLost > 0) {
            --dgSigLost;
            ++dgSigOk;
        }
        reoMult = std::min<int64_t>(reoMult + 1, 8);
        reoRaisedRound = roundCount;
    }
    compactDatagramRecords();
}

void RudpConn::datagramAcked(size_t i, int64_t now) {
    RudpDgSent& r = dgFlight[i];
    r.done = true;
    --dgInFlight;
    pipe -= r.len;
    dgPipe -= r.len;
    ++dgAcked;
    ++dgSigOk;
    dgBlackout = dgBlackoutAt = dgSavedCwnd = 0;
    dgProgressAt = now;
    delivered += uint64_t(r.len);
    deliveredTime = now;
    sampleDelivery(r.dAtSend, r.dTimeAtSend, r.sentAt, r.firstSentAtSend, r.appLimited);
    if (r.sentAt > dgRackT) {
        dgRackT = r.sentAt;
        dgRackRtt = now - r.sentAt;
    }
}

void RudpConn::datagramLost(size_t i) {
    RudpDgSent& r = dgFlight[i];
    r.done = true;
    --dgInFlight;
    pipe -= r.len;
    dgPipe -= r.len;
    ++dgLost;
    ++dgSigLost;
    dgLostRecent.push_back(r.pn);
    if (dgLostRecent.size() > 1024) dgLostRecent.pop_front();
}

void RudpConn::datagramDetectLosses(int64_t now, int64_t w) {
    if (dgRackT == 0) return;
    for (size_t i = dgFlightHead; i < dgFlight.size(); ++i) {
        const RudpDgSent& r = dgFlight[i];
        if (r.done) continue;
        if (r.sentAt >= dgRackT) break;
        const int64_t deadline = r.sentAt + dgRackRtt + w;
        if (now < deadline) {
            reoAt = reoAt == 0 ? deadline : std::min(reoAt, deadline);
            break;
        }
        datagramLost(i);
    }
    compactDatagramRecords();
}

void RudpConn::datagramTimeouts(int64_t now) {
    const int64_t l = datagramLimit();
    bool any = false;
    for (size_t i = dgFlightHead; i < dgFlight.size(); ++i) {
        if (dgFlight[i].done) continue;
        if (now < dgFlight[i].sentAt + l) break;
        datagramLost(i);
        any = true;
    }
    compactDatagramRecords();
    if (!any) return;
    if (dgProgressAt > 0 && now - dgProgressAt < l) return;
    if (dgBlackoutAt > 0 && now - dgBlackoutAt < std::max<int64_t>(l, 200'000)) return;
    dgBlackoutAt = now;
    ++dgBlackout;
    if (dgBlackout == 1) {
        congestionEvent();
        return;
    }
    // Nothing gets through at all: treat it like a second retransmission timeout.
    if (dgBlackout == 2 && cwnd > kMinWindow) {
        dgSavedCwnd = cwnd;
        dgSavedSsthresh = ssthresh;
    }
    if (cwnd > kMinWindow) ssthresh = cwnd < 9602 ? kMinWindow : cwnd / 2;
    cwnd = kMinWindow;
    caAcc = 0;
    recoveryRound = roundCount;
}

void RudpConn::datagramLossRate() {
    const uint64_t total = dgSigLost + dgSigOk;
    if (total < 20) return;
    const double e = double(dgSigLost) / double(total);
    dgLossAvg = dgLossAvg < 0 ? e : 0.875 * dgLossAvg + 0.125 * e;
    dgSigLost = dgSigOk = 0;
    if (e >= 0.1 && dgLossAvg >= 0.1) congestionEvent();
}

void RudpConn::compactDatagramRecords() {
    while (dgFlightHead < dgFlight.size() && dgFlight[dgFlightHead].done) ++dgFlightHead;
    if (dgFlightHead == dgFlight.size()) {
        dgFlight.clear();
        dgFlightHead = 0;
    } else if (dgFlightHead >= 1024 && 2 * dgFlightHead >= dgFlight.size()) {
        dgFlight.erase(dgFlight.begin(), dgFlight.begin() + long(dgFlightHead));
        dgFlightHead = 0;
    }
}

void RudpConn::clearDatagramSend() {
    dgOut.clear();
    dgFlight.clear();
    pipe -= dgPipe;
    dgPipe = dgInFlight = 0;
    dgRun = 0;
    dgFlightHead = 0;
}

void RudpConn::clearDatagramReceive() {
    dgIn.clear();
    dgNew.clear();
    dgPrev.clear();
    dackPending = false;
    dackRepeatAt = 0;
}

RudpDgramRecv RudpConn::receiveDatagram(int64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0));
    for (;;) {
        RudpDgramRecv r;
        if (appClosed) {
            r.kind = RudpDgramRecv::Kind::closed;
            return r;
        }
        if (dgIn.count > 0) {
            auto [ch, data] = dgIn.pop();
            r.kind = RudpDgramRecv::Kind::dgram;
            r.channel = ch;
            r.data = std::move(data);
            return r;
        }
        if (state != RudpState::open) {
            r.kind = RudpDgramRecv::Kind::closed;
            return r;
        }
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return r;
        ++dgWaiters;
        if (timeoutMs < 0) {
            cv.wait_for(lock, std::chrono::milliseconds(1000));
        } else {
            cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(1000)));
        }
        --dgWaiters;
    }
}

}  // namespace qxvell
