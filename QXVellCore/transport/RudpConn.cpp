// The connection: construction, packets and keys, opening, and timers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/transport/RudpClock.h"
#include "QXVellCore/transport/RudpConn.h"
#include "QXVellCore/transport/RudpConnShared.h"

namespace qxvell {

using namespace RudpWire;
using namespace rudpconn;

std::shared_ptr<RudpConn> RudpConn::init(std::shared_ptr<RudpOutput> out, uint64_t conv, ByteView key) {
    return std::make_shared<RudpConn>(std::move(out), conv, key);
}

RudpConn::RudpConn(std::shared_ptr<RudpOutput> output, uint64_t conv, ByteView key)
    : out(std::move(output)), convKey(conv), macBase(key) {
    txStore.reset(new uint8_t[size_t(kTxSlots) * kMaxPacket]());
    tx = txStore.get();
    ring.resize(64);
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
    MutableByteView b(tx, kMaxPacket);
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
    macTx->writeTag(MutableByteView(tx, kMaxPacket), n);
    ++sentPkts;
    sentBytes += n + kTagBytes;
    if (!txBatching) {
        out->sendPacket(via.get(), peerAddr, ByteView(tx, n + kTagBytes));
        return;
    }
    txLen[txCount++] = uint16_t(n + kTagBytes);
    if (txCount == kTxSlots) flushBatch();
    tx = txStore.get() + size_t(txCount) * kMaxPacket;
}

void RudpConn::flushBatch() {
    if (txCount > 0) out->sendBatch(via.get(), peerAddr, txStore.get(), kMaxPacket, txLen, txCount);
    txCount = 0;
    tx = txStore.get();
}

void RudpConn::sendControl(int type, int64_t now) {
    size_t n = buildHeader(type, 0, now);
    if (type == kReset) {
        std::memset(tx + n, 0, 6);
        n += 6;
    }
    sendPacket(n, now);
}

size_t RudpConn::buildHello(bool echo, uint32_t echoed, int64_t now) {
    MutableByteView b(tx, kMaxPacket);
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
    out->sendHello(sock, to, ByteView(tx, kHelloBytes), ttl);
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
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mu);
        ackTimers(RudpClock::nowUs());
        reschedule();
        wake = wakeDue;
        wakeDue = false;
    }
    // Once per batch of input, and outside the lock the woken reader or writer takes first.
    if (wake) wakeAll();
}

bool RudpConn::lingering() {
    std::lock_guard<std::mutex> lock(mu);
    return state == RudpState::open && appClosed;
}

RudpState RudpConn::currentState() {
    std::lock_guard<std::mutex> lock(mu);
    return state;
}

}  // namespace qxvell
