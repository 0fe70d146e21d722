// The connection's byte stream: the send ring, the receive buffer and its ranges, and the stream calls.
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

namespace {

// Takes a segment out of one of the two lists it can stand in (in flight, lost), each linked
// through its own pair of fields.
template <RudpSeg* RudpSeg::*Prev, RudpSeg* RudpSeg::*Next>
void unlink(RudpSeg* s, RudpSeg*& head, RudpSeg*& tail) {
    if (s->*Prev) {
        (s->*Prev)->*Next = s->*Next;
    } else {
        head = s->*Next;
    }
    if (s->*Next) {
        (s->*Next)->*Prev = s->*Prev;
    } else {
        tail = s->*Prev;
    }
    s->*Prev = s->*Next = nullptr;
}

// One wait of a reader for bytes, counted in `readers` so that what arrives wakes it; false,
// without waiting, once the deadline has passed.
bool readerWait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int& readers,
                const std::optional<SteadyClock::time_point>& deadline) {
    if (deadline && SteadyClock::now() >= *deadline) return false;
    ++readers;
    if (deadline) {
        cv.wait_until(lock, *deadline);
    } else {
        cv.wait(lock);
    }
    --readers;
    return true;
}

}  // namespace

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

void RudpConn::flightRemove(RudpSeg* s) { unlink<&RudpSeg::prev, &RudpSeg::next>(s, flightHead, flightTail); }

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

void RudpConn::lostRemove(RudpSeg* s) { unlink<&RudpSeg::lostPrev, &RudpSeg::lostNext>(s, lostHead, lostTail); }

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
    put48(MutableByteView(tx, kMaxPacket), n, finSeq);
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
        wakeDue = true;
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
        if (!readerWait(cv, lock, readers, deadline)) return std::nullopt;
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
        if (!readerWait(cv, lock, readers, deadline)) return Bytes{};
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
