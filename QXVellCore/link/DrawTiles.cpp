#include "QXVellCore/link/DrawTiles.h"

#include <algorithm>

#include "QXVellCore/foundation/Data.h"

namespace qxvell {

namespace {
constexpr uint8_t flagParity = 0x02;
constexpr uint8_t flagLast = 0x04;
constexpr uint8_t flagLongHeader = 0x08;
// How far past the highest id placeholders for unheard ids are made.
constexpr int64_t placeholderSpan = 65;
}  // namespace

void DrawTiles::reset() {
    pending_.clear();
    seen_.clear();
    order_.clear();
    high_.reset();
}

void DrawTiles::finish(uint32_t id) {
    pending_.erase(id);
    if (order_.size() >= maxSeen) {
        seen_.erase(order_.front());
        order_.pop_front();
    }
    seen_.insert(id);
    order_.push_back(id);
}

void DrawTiles::callNack(uint32_t id, const std::vector<int>& missing, int times) {
    for (int t = 0; t < times && nack; t++) nack(id, missing);
}

void DrawTiles::recover(Pending& p) {
    if (p.k < 2) return;
    for (const auto& [group, parity] : p.parity) {
        const int lo = group * p.k;
        const int hi = std::min(lo + p.k, p.count);
        int missing = -1, missingCount = 0;
        for (int i = lo; i < hi; i++) {
            if (!p.pieces.count(i)) {
                missing = i;
                missingCount++;
            }
        }
        if (missingCount != 1) continue;
        size_t length = Data::readU16BE(parity, 0);
        Bytes bytes(parity.begin() + 2, parity.end());
        for (int i = lo; i < hi; i++) {
            if (i == missing) continue;
            const Bytes& piece = p.pieces.at(i);
            length ^= piece.size();
            const size_t n = std::min(bytes.size(), piece.size());
            for (size_t b = 0; b < n; b++) bytes[b] ^= piece[b];
        }
        if (bytes.size() >= length) {
            bytes.resize(length);
            p.pieces[missing] = std::move(bytes);
        }
    }
}

std::optional<DrawTiles::Message> DrawTiles::receive(ByteView piece, int64_t now) {
    if (piece.size() <= 11) return std::nullopt;
    const uint8_t flags = piece[9];
    const size_t header = (flags & flagLongHeader) ? 15 : 11;
    if (piece.size() <= header || piece.size() - header > maxPayload) return std::nullopt;
    const uint8_t generation = piece[0];
    const uint32_t id = Data::readU32BE(piece, 1);
    const int index = Data::readU16BE(piece, 5);
    const int count = Data::readU16BE(piece, 7);
    const int k = piece[10];
    const bool isParity = (flags & flagParity) != 0;
    const size_t payload = piece.size() - header;
    if (count < 1 || count > maxCount) return std::nullopt;
    if (isParity) {
        if (k < 2 || index >= uint16_t(count + k - 1) / k || payload < 2) return std::nullopt;
    } else if (index >= count) {
        return std::nullopt;
    }
    if (seen_.count(id)) return std::nullopt;

    if (high_) {
        const int64_t gap = int32_t(id - *high_);
        if (gap >= 2) {
            const int64_t upto = std::min(gap, placeholderSpan);
            for (int64_t d = 1; d < upto; d++) {
                const uint32_t missing = uint32_t(*high_ + uint32_t(d));
                if (!pending_.count(missing)) pending_[missing].first = now;
            }
        }
        if (gap > 0) high_ = id;
    } else {
        if (id >= 2 && id <= 64)
            for (uint32_t missing = 1; missing < id; missing++)
                if (!pending_.count(missing)) pending_[missing].first = now;
        high_ = id;
    }

    if (pending_.size() >= maxPending && !pending_.count(id)) {
        auto oldest = pending_.begin();
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (it->second.first < oldest->second.first) oldest = it;
        const uint32_t evicted = oldest->first;
        callNack(evicted, {}, 2);
        finish(evicted);
    }

    auto found = pending_.find(id);
    if (found != pending_.end() && found->second.count > 0) {
        const Pending& p = found->second;
        if (p.count != count || p.k != k || p.generation != generation) return std::nullopt;
    }
    Pending& p = found != pending_.end() ? found->second : pending_[id];
    if (found == pending_.end()) p.first = now;
    if (p.count == 0) {
        p.generation = generation;
        p.count = count;
        p.k = k;
    }
    if (flags & flagLast) p.last = true;
    Bytes body(piece.begin() + ptrdiff_t(header), piece.end());
    (isParity ? p.parity : p.pieces)[index] = std::move(body);
    recover(p);

    if (int(p.pieces.size()) < p.count) return std::nullopt;
    Message m{p.generation, id, {}, p.last};
    for (auto& [i, bytes] : p.pieces) Data::append(m.bytes, bytes);
    finish(id);
    return m;
}

void DrawTiles::tick(int64_t now) {
    const int64_t firstWait = int64_t(std::max(0.25 * rtt, 5.0));
    const int64_t giveUp = int64_t(std::clamp(1.5 * rtt + 30, 60.0, 250.0));
    const int64_t rttMs = int64_t(rtt);
    std::vector<uint32_t> ids;
    ids.reserve(pending_.size());
    for (const auto& entry : pending_) ids.push_back(entry.first);
    for (uint32_t id : ids) {
        auto it = pending_.find(id);
        if (it == pending_.end()) continue;
        Pending& p = it->second;
        const int64_t age = now - p.first;
        if (age < giveUp) {
            if (age < firstWait) continue;
            if (p.nacks > 0 && now - p.asked < rttMs + firstWait) continue;
        }
        std::vector<int> missing;
        for (int i = 0; i < p.count; i++)
            if (!p.pieces.count(i)) missing.push_back(i);
        const int times = age < giveUp ? (p.nacks < 2 ? 1 : 0) : std::max(2 - p.nacks, 0);
        p.nacks += times;
        p.asked = now;
        const bool done = age >= giveUp;
        callNack(id, missing, times);
        if (done) finish(id);
    }
}

}  // namespace qxvell
