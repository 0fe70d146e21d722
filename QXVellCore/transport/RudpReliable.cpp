// Reliable delivery: sending segments, acknowledgements both ways, loss detection, the tail probe and the timeout.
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

void RudpConn::pump(int64_t now) {
    if (state != RudpState::open) return;
    txBatching = true;
    pumpBatched(now);
    txBatching = false;
    flushBatch();
}

void RudpConn::pumpBatched(int64_t now) {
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
    put48(MutableByteView(tx, kMaxPacket), n, s->seq);
    std::memcpy(tx + n + 6, s->data.get(), size_t(s->len));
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
    uint64_t highestListed = A;
    if (ranges > 0) {
        if (flags & kFlagRanges) ++partialAcks;
        for (int r = 0; r < ranges; ++r) {
            const uint64_t start = A + Data::readU32BE(p, 36 + 8 * size_t(r));
            const uint64_t end = start + Data::readU32BE(p, 40 + 8 * size_t(r));
            highestListed = std::max(highestListed, end);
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
    // A receiver holding more ranges than it lists names each of them within a few
    // acknowledgements, far sooner than the reordering window: below the highest range listed, an
    // unacknowledged segment is missing, not merely unlisted. Above it the receiver said nothing.
    if (newHighest) rackCover = (flags & kFlagRanges) ? highestListed : kUnlimited;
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
        if (writers > 0 && canWrite(writeRoom())) wakeDue = true;
    }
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

// ---------------------------------------------------------------------------------------------
// Loss detection and timeouts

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
// Acknowledging

void RudpConn::sendAck(int64_t now) {
    const size_t total = rangeStart.size();
    const size_t n = buildHeader(kAck, total > size_t(kMaxAckRanges) ? kFlagRanges : 0, now);
    size_t list[kMaxAckRanges];
    size_t count = 0;
    if (total <= size_t(kMaxAckRanges)) {
        for (size_t i = 0; i < total; ++i) list[count++] = i;
    } else {
        // More ranges than one acknowledgement holds: the range at the cumulative point, the one
        // holding the newest data, and the others in turn, so that every range the receiver holds
        // is listed within a few acknowledgements and the sender never takes data that arrived
        // for missing. Listed in ascending order: the last one listed is the highest.
        const size_t after = size_t(std::upper_bound(rangeStart.begin(), rangeStart.end(), recentSeq) - rangeStart.begin());
        const size_t recent = after > 0 ? after - 1 : 0;
        list[count++] = 0;
        if (recent != 0) list[count++] = recent;
        size_t i = ackRotate >= 1 && ackRotate < total ? ackRotate : 1;
        while (count < size_t(kMaxAckRanges)) {
            if (i != recent) list[count++] = i;
            i = i + 1 < total ? i + 1 : 1;
        }
        ackRotate = i;
        std::sort(list, list + count);
    }
    MutableByteView b(tx, kMaxPacket);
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

}  // namespace qxvell
