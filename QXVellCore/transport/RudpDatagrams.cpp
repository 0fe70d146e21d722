// The unreliable datagram channel beside the stream.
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
    std::memcpy(tx + h + 1, dgOut.frontData(), n);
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
    MutableByteView b(tx, kMaxPacket);
    put48(b, h, base);
    Data::writeU16BE(b, uint16_t(bits), h + 6);
    Data::writeU32BE(b, uint32_t(dackList[first].at), h + 8);
    std::memset(tx + h + 12, 0, mapBytes);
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
    const auto deadline = deadlineAfter(timeoutMs);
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
