// Congestion control: delivery-rate samples, round ends, the window and pacing.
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

}  // namespace qxvell
