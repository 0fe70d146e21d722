#include "QXVellCore/link/DgramReasm.h"

#include <algorithm>
#include <cmath>

#include "QXVellCore/foundation/Data.h"

namespace qxvell {

namespace {
int32_t serial32(uint32_t a, uint32_t b) { return int32_t(a - b); }

Bytes frameNumberBody(int64_t n) {
    Bytes body;
    Data::appendU32BE(body, uint64_t(n) & 0xffffffffu);
    return body;
}
}  // namespace

// ---- timing -------------------------------------------------------------------------------

int64_t DgramReasm::rttEstimateMs() const {
    double est = std::min(std::max(rttMs_, double(turn8_ / 8)), rttCapMs);
    return int64_t(std::ceil(est));
}

int64_t DgramReasm::slackMs() const {
    int64_t x = int64_t(std::ceil(rttMinMs_ / 4));
    int64_t c = gap8_ / 4 + 1;
    if (x > 4) return std::min<int64_t>(std::max(x, c), 30);
    return std::min<int64_t>(gap8_ < 16 ? 5 : c, 30);
}

int64_t DgramReasm::expireAfterMs() const { return std::clamp<int64_t>(2 * rttEstimateMs() + 40, 80, 250); }

int64_t DgramReasm::nackRetryMs() const { return rttEstimateMs() + slackMs(); }

int64_t DgramReasm::expiresAt(const DgramFrame& f) const {
    return std::min(f.firstAt + maxWaitMs, f.lastAt + expireAfterMs());
}

void DgramReasm::setRtt(double rtt, double rttMin) {
    rttMs_ = rtt > 0 ? rtt : 0;
    rttMinMs_ = rttMin > 0 ? rttMin : 0;
}

bool DgramReasm::keyInTable() const {
    for (const auto& [n, f] : frames_)
        if (f.key) return true;
    return false;
}

// ---- fragments ----------------------------------------------------------------------------

std::vector<DgramReasm::Out> DgramReasm::add(ByteView payload, int64_t now, bool defer) {
    std::vector<Out> out;
    auto frag = VFrag::parse(payload);
    if (!frag) {
        ++stats_.badPieces;
        return out;
    }
    // Frame numbers are 32 bits on the wire; extend them around the highest frame seen.
    int64_t n = ref_ ? *ref_ + serial32(frag->frame, uint32_t(*ref_)) : int64_t(frag->frame);

    uint32_t e = frag->epoch & 0xff;
    if (!epoch_) {
        newEpoch(e, now);
    } else {
        uint32_t d = (e - *epoch_) & 0xff;
        if (d >= 128) {
            ++stats_.oldEpoch;
            return out;
        }
        if (d >= 1) newEpoch(e, now);
    }
    if (n <= floor_) {
        ++stats_.late;
        return out;
    }
    if (!frames_.contains(n) && !openFrame(n, now)) return out;
    if (!ref_ || *ref_ < n) ref_ = n;

    DgramFrame& f = frames_.at(n);
    bool hadTs = f.ts.has_value();
    int recoveredBefore = f.recovered;
    const size_t heldBefore = f.footprint();
    const DgramFrame::Add added = f.add(*frag);
    held_ += f.footprint() - heldBefore;
    switch (added) {
        case DgramFrame::Add::dup: ++stats_.dupPieces; return out;
        case DgramFrame::Add::bad: ++stats_.badPieces; return out;
        case DgramFrame::Add::added: break;
    }
    ++stats_.pieces;
    stats_.fec += f.recovered - recoveredBefore;
    f.lastAt = now;

    if (!frag->isParity()) {
        noteTurn(f, now);
        if (lastNo_ == n && now - lastPieceAt_ >= 0 && now - lastPieceAt_ <= 199)
            gap8_ = gap8_ - gap8_ / 8 + (now - lastPieceAt_);
        lastNo_ = n;
        lastPieceAt_ = now;
    }

    if (hold_ && !hadTs && f.ts) {
        if (serial32(*f.ts, *hold_) <= 0) {
            stats_.cleared += dropThrough(n);
        } else {
            hold_.reset();
            needSince_ = now;
        }
    }
    // Over budget the oldest frames are given up, this one too if it is the oldest.
    while (held_ > maxHeldBytes && !frames_.empty()) giveUpThrough(frames_.begin()->first, now);

    deliver(now, out);
    if (!defer) timeSteps(now, out);
    return out;
}

void DgramReasm::newEpoch(uint32_t e, int64_t now) {
    epoch_ = e;
    clearFrames();
    floor_ = farPast;
    seenAny_ = false;
    low_ = top_ = 0;
    next_.reset();
    lost_.reset();
    flostNow_ = flostSent_ = false;
    hold_.reset();
    needSince_ = now;
    ++stats_.epochs;
}

bool DgramReasm::openFrame(int64_t n, int64_t now) {
    if (!seenAny_) {
        seenAny_ = true;
        low_ = top_ = n;
    }
    if (n > top_) {
        if (n - top_ <= window) {
            for (int64_t i = std::max(top_ + 1, floor_ + 1); i < n; ++i) placeFrame(i, now);
            top_ = n;
            // The table spans at most the window: frames that fell out of it are given up.
            if (!frames_.empty() && frames_.begin()->first < n - window) giveUpThrough(n - window - 1, now);
        } else {
            // The sender is far ahead: whatever is pending can no longer be shown in order.
            stats_.lost += int64_t(frames_.size());
            clearFrames();
            floor_ = n - 1;
            low_ = top_ = n;
            next_.reset();
            if (!hold_) {
                needSince_ = now;
                lost_ = std::max(lost_.value_or(n - 1), n - 1);
                flostNow_ = true;
            }
        }
    }
    if (n < low_) {
        // Measured from the newest frame, not from the lowest: a falling series of numbers must
        // not stretch the table further down with every fragment.
        if (top_ - n > window) {
            ++stats_.badPieces;
            return false;
        }
        for (int64_t i = std::max(n + 1, floor_ + 1); i < low_; ++i) placeFrame(i, now);
        low_ = n;
    }
    placeFrame(n, now);
    return true;
}

void DgramReasm::placeFrame(int64_t n, int64_t now) {
    auto [it, made] = frames_.try_emplace(n, n, now);
    if (made) held_ += it->second.footprint();
}

std::map<int64_t, DgramFrame>::iterator DgramReasm::eraseFrame(std::map<int64_t, DgramFrame>::iterator it) {
    held_ -= it->second.footprint();
    return frames_.erase(it);
}

void DgramReasm::clearFrames() {
    frames_.clear();
    held_ = 0;
}

// Frames through n are given up because the table has no room for them, like frames that
// expired: counted lost, with a frame-lost notice when the order broke.
void DgramReasm::giveUpThrough(int64_t n, int64_t now) {
    const bool inOrder = next_.has_value() && *next_ <= n;
    const int64_t dropped = dropThrough(n);
    stats_.lost += dropped;
    low_ = std::max(low_, n + 1);
    if (dropped == 0 || hold_) return;
    const bool first = !lost_;
    lost_ = std::max(lost_.value_or(n), n);
    if (inOrder) {
        next_.reset();
        needSince_ = now;
        flostNow_ = true;
    } else if (first) {
        flostNow_ = true;
    }
}

void DgramReasm::noteTurn(DgramFrame& f, int64_t now) {
    if (!f.turnDue) return;
    f.turnDue = false;
    int64_t d = now - f.nackAt;
    if (d > staleMs) return;
    turn8_ = turn8_ == 0 ? d * 8 : turn8_ + d - turn8_ / 8;
}

// Frames through n are finished: dropped now, and any late fragment of them counts as late
// instead of opening the frame again.
int64_t DgramReasm::dropThrough(int64_t n) {
    int64_t dropped = 0;
    while (!frames_.empty() && frames_.begin()->first <= n) {
        eraseFrame(frames_.begin());
        ++dropped;
    }
    floor_ = std::max(floor_, n);
    return dropped;
}

// ---- delivery -----------------------------------------------------------------------------

void DgramReasm::deliver(int64_t now, std::vector<Out>& out) {
    if (hold_) return;
    if (!next_) {
        std::optional<int64_t> start;
        for (const auto& [n, f] : frames_) {
            if (f.key && f.isComplete()) {
                start = n;
                break;
            }
        }
        if (!start) return;
        while (frames_.begin()->first < *start) {
            eraseFrame(frames_.begin());
            ++stats_.skipped;
        }
        emit(*start, now, out);
        floor_ = *start;
        next_ = *start + 1;
        lost_.reset();
        flostNow_ = flostSent_ = false;
    }
    for (;;) {
        auto it = frames_.find(*next_);
        if (it == frames_.end() || !it->second.isComplete()) return;
        int64_t i = *next_;
        emit(i, now, out);
        floor_ = i;
        next_ = i + 1;
    }
}

void DgramReasm::emit(int64_t number, int64_t now, std::vector<Out>& out) {
    auto it = frames_.find(number);
    std::optional<Bytes> bytes = it->second.assemble();
    eraseFrame(it);
    if (!bytes || bytes->size() < 10) {
        ++stats_.badPieces;
        return;
    }
    uint32_t ts = Data::readU32BE(*bytes, 6);
    bool key = ((*bytes)[0] & 1) != 0;
    if (lastTs_ && now - lastAt_ <= staleMs) {
        int32_t d = serial32(ts, *lastTs_);
        if (d < 0 || (d == 0 && !key && !lastDgram_)) {
            ++stats_.stale;
            return;
        }
    }
    lastTs_ = ts;
    lastAt_ = now;
    lastDgram_ = true;
    ++stats_.frames;
    out.push_back({Out::Kind::video, std::move(*bytes)});
}

// ---- time-driven steps --------------------------------------------------------------------

std::vector<DgramReasm::Out> DgramReasm::tick(int64_t now) {
    std::vector<Out> out;
    if (!epoch_) return out;
    deliver(now, out);
    timeSteps(now, out);
    return out;
}

void DgramReasm::timeSteps(int64_t now, std::vector<Out>& out) {
    if (expire(now)) deliver(now, out);
    if (hold_) return;
    sendNacks(now, out);
    requestKey(now, out);
    reportLost(now, out);
}

bool DgramReasm::expire(int64_t now) {
    bool gaveUp = false;
    if (hold_) {
        std::optional<int64_t> through;
        for (const auto& [n, f] : frames_)
            if (expiresAt(f) <= now) through = n;
        if (!through) return false;
        dropThrough(*through);
        if (next_ && *next_ <= *through + 1) next_.reset();
        return true;
    }
    if (!next_) {
        std::vector<int64_t> numbers;
        numbers.reserve(frames_.size());
        for (const auto& [n, f] : frames_) numbers.push_back(n);
        for (int64_t n : numbers) {
            auto it = frames_.find(n);
            if (it == frames_.end() || expiresAt(it->second) > now) continue;
            bool key = it->second.key;
            stats_.lost += dropThrough(n);
            bool first = !lost_;
            if (key) needSince_ = now;
            lost_ = std::max(lost_.value_or(n), n);
            if (first || key) flostNow_ = true;
            gaveUp = true;
        }
        return gaveUp;
    }
    int64_t d = *next_;
    auto it = frames_.find(d);
    if (it == frames_.end() || it->second.isComplete() || expiresAt(it->second) > now) return false;
    eraseFrame(it);
    floor_ = std::max(floor_, d);
    ++stats_.lost;
    needSince_ = now;
    next_.reset();
    lost_ = std::max(lost_.value_or(d), d);
    flostNow_ = true;
    return true;
}

DgramReasm::NackPlan DgramReasm::nackPlan(const DgramFrame& f, int64_t slack, int64_t retry) const {
    NackPlan p{0, 0, false, {}};
    int64_t tailWait = slack;
    if (f.number == top_ && f.seen && f.count >= 7 && f.have >= 6 && f.maxDataIndex >= 0) {
        int gap = f.count - 1 - f.maxDataIndex;
        if (gap > 0) {
            // The newest frame is still arriving: ask early only for holes behind the newest
            // piece, and give the tail time to come in.
            p.tail = true;
            p.partial = f.missingThrough(f.maxDataIndex);
            tailWait = gap >= 50 ? 45 : std::max<int64_t>(gap / 2 + 20, slack);
        }
    }
    int64_t firstWait = p.partial.empty() ? tailWait : slack;
    if (f.nacks == 0) {
        p.due = f.lastAt + firstWait;
        p.partialUntil = f.lastAt + tailWait;
    } else {
        p.due = std::max(f.nackAt + retry, f.lastAt + firstWait);
        p.partialUntil = std::max(f.nackAt + retry, f.lastAt + tailWait);
    }
    return p;
}

void DgramReasm::sendNacks(int64_t now, std::vector<Out>& out) {
    int64_t slack = slackMs(), retry = nackRetryMs();
    // Only frames that can still be shown are worth asking for: those after a delivered frame,
    // key frames, and frames nothing is known of yet.
    bool eligible = next_.has_value();
    for (auto& [n, f] : frames_) {
        bool fe = eligible || f.key || !f.seen;
        if (f.isComplete()) {
            eligible = fe;
            continue;
        }
        if (!fe) {
            eligible = false;
            continue;
        }
        if (f.nacks >= maxNacksPerFrame) {
            eligible = true;
            continue;
        }
        NackPlan plan = nackPlan(f, slack, retry);
        if (now < plan.due) {
            eligible = true;
            continue;
        }
        Bytes body = frameNumberBody(n);
        if (f.seen) {
            const std::vector<int>& list = plan.tail && now < plan.partialUntil ? plan.partial : f.missing();
            if (!list.empty() && list.size() <= maxNackPieces) {
                for (int i : list) Data::appendU16BE(body, uint64_t(i));
                stats_.nackPieces += int64_t(list.size());
            } else {
                stats_.nackPieces += f.count;
            }
        } else {
            stats_.nackPieces += 1;
        }
        if (f.nacks > 0) ++stats_.nackRepeats;
        ++f.nacks;
        f.nackAt = now;
        f.turnDue = true;
        ++stats_.nacks;
        out.push_back({Out::Kind::nack, std::move(body)});
        eligible = true;
    }
}

void DgramReasm::requestKey(int64_t now, std::vector<Out>& out) {
    if (next_) return;
    if (now - needSince_ < keyAskMs || now - keyAskAt_ < keyAskMs || keyInTable()) return;
    keyAskAt_ = now;
    ++stats_.keyAsks;
    out.push_back({Out::Kind::keyframe, {}});
}

void DgramReasm::reportLost(int64_t now, std::vector<Out>& out) {
    if (next_ || !lost_) return;
    int64_t number;
    if (flostNow_ || !flostSent_) {
        number = *lost_;
    } else if (now >= flostAt_ + maxWaitMs && !keyInTable()) {
        number = std::max(*lost_, top_);
    } else {
        return;
    }
    out.push_back({Out::Kind::flost, frameNumberBody(number)});
    ++stats_.flosts;
    flostAt_ = now;
    flostNow_ = false;
    flostSent_ = true;
}

int64_t DgramReasm::nextDue(int64_t now) const {
    int64_t due = now + 250;
    if (!epoch_) return due;
    for (const auto& [n, f] : frames_) {
        bool canExpire = hold_ || !next_ || (n == *next_ && !f.isComplete());
        if (canExpire) due = std::min(due, expiresAt(f));
    }
    // While holding none of the requests below run, so none of their times are due.
    if (!hold_) {
        int64_t slack = slackMs(), retry = nackRetryMs();
        bool eligible = next_.has_value();
        for (const auto& [n, f] : frames_) {
            bool fe = eligible || f.key || !f.seen;
            if (f.isComplete()) {
                eligible = fe;
                continue;
            }
            if (!fe) {
                eligible = false;
                continue;
            }
            eligible = true;
            if (f.nacks >= maxNacksPerFrame) continue;
            due = std::min(due, nackPlan(f, slack, retry).due);
        }
        if (!next_) {
            bool key = keyInTable();
            if (lost_ && (flostNow_ || !flostSent_)) due = std::min(due, now);
            if (lost_ && flostSent_ && !key) due = std::min(due, flostAt_ + maxWaitMs);
            if (!key) due = std::min(due, std::max(needSince_, keyAskAt_) + keyAskMs);
        }
    }
    return std::max(due, now);
}

// ---- link media ---------------------------------------------------------------------------

void DgramReasm::stopOrder(int64_t now) {
    next_.reset();
    needSince_ = now;
    lost_.reset();
    flostNow_ = flostSent_ = false;
}

bool DgramReasm::noteStreamFrame(uint32_t ts, bool key, int64_t now) {
    if (lastDgram_ && lastTs_ && now - lastAt_ <= staleMs) {
        int32_t d = serial32(ts, *lastTs_);
        if (d < 0 || (d == 0 && !key)) {
            ++stats_.streamStale;
            return false;
        }
    }
    lastTs_ = ts;
    lastAt_ = now;
    lastDgram_ = false;
    ++stats_.streamFrames;
    if (!epoch_) return true;

    std::optional<int64_t> through;
    bool newer = false;
    for (const auto& [n, f] : frames_) {
        if (!f.ts) continue;
        if (serial32(*f.ts, ts) <= 0)
            through = n;
        else
            newer = true;
    }
    if (through) stats_.cleared += dropThrough(*through);
    stopOrder(now);
    if (!newer) hold_ = ts;
    return true;
}

void DgramReasm::holdForStream(int64_t now) {
    if (!epoch_ || hold_) return;
    stats_.cleared += int64_t(frames_.size());
    clearFrames();
    stopOrder(now);
    hold_ = lastTs_.value_or(0);
}

JSON::Value DgramReasm::statsDictionary() const {
    const Stats& s = stats_;
    return JSON::Value::object({
        {"frames", s.frames},
        {"pieces", s.pieces},
        {"dupPieces", s.dupPieces},
        {"badPieces", s.badPieces},
        {"fec", s.fec},
        {"nacks", s.nacks},
        {"nackPieces", s.nackPieces},
        {"nackRepeats", s.nackRepeats},
        {"flosts", s.flosts},
        {"keyAsks", s.keyAsks},
        {"lost", s.lost},
        {"skipped", s.skipped},
        {"stale", s.stale},
        {"oldEpoch", s.oldEpoch},
        {"late", s.late},
        {"epochs", s.epochs},
        {"streamFrames", s.streamFrames},
        {"streamStale", s.streamStale},
        {"cleared", s.cleared},
        {"pending", int64_t(frames_.size())},
        {"waitingKey", !next_.has_value()},
        {"holding", hold_.has_value()},
        {"rtt", rttMs_},
        {"rttMin", rttMinMs_},
        {"windowMs", slackMs()},
        {"turn", rttEstimateMs()},
    });
}

}  // namespace qxvell
