#include "QXVellCore/link/DrawEncoder.h"

#include <algorithm>
#include <cstring>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/Msg.h"

namespace qxvell {

namespace {

constexpr int side = DrawWire::cellSize;
// A cell that changes again within this many ms of its last change counts toward "dynamic".
constexpr uint32_t dynamicWindowMs = 80;
// A video region ends when none of its cells changed for this long.
constexpr uint32_t regionIdleMs = 200;
// Lossy cells are refined once unchanged for longer than this.
constexpr uint32_t refineAfterMs = 199;
constexpr size_t batchCeiling = Msg::maxDrawBatch;
static_assert(batchCeiling == DrawWire::maxBatch + 1);

inline uint64_t rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

// Content hash of a cell: four independent multiply lanes so that hashing keeps up with memcmp.
uint64_t contentHash(const Bytes& p, int w, int h) {
    constexpr uint64_t k1 = 0x9E3779B97F4A7C15ull, k2 = 0xC2B2AE3D27D4EB4Full;
    uint64_t a = k1 ^ uint64_t(w), b = k2 ^ uint64_t(h), c = k1 + k2, d = p.size();
    const uint8_t* s = p.data();
    const size_t n = p.size();
    size_t i = 0;
    auto word = [&](size_t at) {
        uint64_t v;
        std::memcpy(&v, s + at, 8);
        return v;
    };
    for (; i + 32 <= n; i += 32) {
        a = rotl(a ^ (word(i) * k2), 31) * k1;
        b = rotl(b ^ (word(i + 8) * k2), 31) * k1;
        c = rotl(c ^ (word(i + 16) * k2), 31) * k1;
        d = rotl(d ^ (word(i + 24) * k2), 31) * k1;
    }
    uint64_t tail = 0;
    for (size_t shift = 0; i < n; i++, shift = (shift + 8) & 63) {
        tail ^= uint64_t(s[i]) << shift;
        if (shift == 56) a = rotl(a ^ (tail * k2), 31) * k1, tail = 0;
    }
    a = rotl(a ^ (tail * k2), 31) * k1;
    uint64_t hsh = rotl(a, 1) + rotl(b, 7) + rotl(c, 12) + rotl(d, 18);
    hsh ^= hsh >> 33;
    hsh *= k2;
    hsh ^= hsh >> 29;
    return hsh;
}

bool isSolid(const Bytes& p) {
    if (p.size() < 4) return true;
    for (size_t i = 3; i + 2 < p.size(); i += 3)
        if (p[i] != p[0] || p[i + 1] != p[1] || p[i + 2] != p[2]) return false;
    return true;
}

}  // namespace

DrawEncoder::DrawEncoder(int capacity) : capacity_(std::clamp(capacity, 1, DrawWire::cacheSlots)) {}

DrawEncoder::~DrawEncoder() = default;

DrawEncoder::Cell DrawEncoder::cell(int i) const {
    const int x = (i % cols_) * side;
    const int y = (i / cols_) * side;
    return {x, y, std::min(side, width_ - x), std::min(side, height_ - y)};
}

bool DrawEncoder::inRegion(int i) const {
    if (!region_) return false;
    const int x = (i % cols_) * side;
    const int y = (i / cols_) * side;
    return x >= region_->x && x < region_->x + region_->w && y >= region_->y && y < region_->y + region_->h;
}

void DrawEncoder::setLossy(int i, bool on) {
    if (bool(lossy_[size_t(i)]) == on) return;
    lossy_[size_t(i)] = on;
    if (on)
        lossyCount_++;
    else
        lossyCount_--;
}

void DrawEncoder::endRegionEncoder(const Frame& frame) {
    if (frame.encodeRegion) (void)frame.encodeRegion(std::nullopt, false);
}

void DrawEncoder::resetGrid(const Frame& frame) {
    width_ = frame.width;
    height_ = frame.height;
    cols_ = (width_ + side - 1) / side;
    rows_ = (height_ + side - 1) / side;
    const size_t n = size_t(cols_) * size_t(rows_);
    previous_.assign(n, Bytes{});
    previousHash_.assign(n, 0);
    cellVersions_.assign(n, 0);
    budgetAt_.reset();
    mediaCredit_ = 0;
    repairCredit_ = 0;
    wasActive_ = false;
    observed_.assign(n, Bytes{});
    changedAt_.assign(n, 0);
    consecutive_.assign(n, 0);
    lossy_.assign(n, 0);
    lossyCount_ = 0;
    region_.reset();
    regionStarted_ = false;
    videoFrame_ = 0;
    endRegionEncoder(frame);
    cache_.clear();
    cacheIndex_.clear();
}

std::optional<int> DrawEncoder::cacheFind(uint64_t hash, const Bytes& p, int w, int h) const {
    auto [lo, hi] = cacheIndex_.equal_range(hash);
    for (auto it = lo; it != hi; ++it) {
        const Cached& c = cache_[size_t(it->second)];
        if (c.w == w && c.h == h && c.pixels == p) return it->second;
    }
    return std::nullopt;
}

void DrawEncoder::cacheForget(int slot) {
    auto [lo, hi] = cacheIndex_.equal_range(cache_[size_t(slot)].hash);
    for (auto it = lo; it != hi; ++it) {
        if (it->second == slot) {
            cacheIndex_.erase(it);
            return;
        }
    }
}

std::optional<int> DrawEncoder::copyFind(uint64_t hash, const Bytes& p, int w, int h) const {
    auto bucket = copyIndex_.find(hash);
    if (bucket == copyIndex_.end()) return std::nullopt;
    for (int j : bucket->second) {
        const Cell c = cell(j);
        if (c.w == w && c.h == h && previous_[size_t(j)] == p) return j;
    }
    return std::nullopt;
}

std::optional<DrawEncoder::Region> DrawEncoder::findRegion(const std::vector<uint8_t>& dynamic) const {
    const int n = int(dynamic.size());
    if (std::count(dynamic.begin(), dynamic.end(), 1) < 4) return std::nullopt;
    std::vector<uint8_t> visited(size_t(n), 0);
    std::vector<int> stack;
    std::optional<Region> best;
    int bestCount = 0;
    for (int start = 0; start < n; start++) {
        if (!dynamic[size_t(start)] || visited[size_t(start)]) continue;
        int count = 0, c0 = cols_, c1 = -1, r0 = rows_, r1 = -1;
        stack.assign(1, start);
        visited[size_t(start)] = 1;
        while (!stack.empty()) {
            const int i = stack.back();
            stack.pop_back();
            const int col = i % cols_, row = i / cols_;
            count++;
            c0 = std::min(c0, col), c1 = std::max(c1, col);
            r0 = std::min(r0, row), r1 = std::max(r1, row);
            for (int dr = -1; dr <= 1; dr++) {
                for (int dc = -1; dc <= 1; dc++) {
                    const int nr = row + dr, nc = col + dc;
                    if ((dr == 0 && dc == 0) || nr < 0 || nc < 0 || nr >= rows_ || nc >= cols_) continue;
                    const int j = nr * cols_ + nc;
                    if (dynamic[size_t(j)] && !visited[size_t(j)]) {
                        visited[size_t(j)] = 1;
                        stack.push_back(j);
                    }
                }
            }
        }
        const int area = (c1 - c0 + 1) * (r1 - r0 + 1);
        if (count >= 4 && count * 4 >= area && count > bestCount) {
            bestCount = count;
            const int x = c0 * side, y = r0 * side;
            best = Region{x, y, std::min(side * (c1 + 1), width_) - x, std::min(side * (r1 + 1), height_) - y};
        }
    }
    return best;
}

DrawEncoder::Result DrawEncoder::encode(const Frame& f) {
    if (f.width < 1 || f.width > DrawWire::maxSide || f.height < 1 || f.height > DrawWire::maxSide ||
        f.pixels.size() != size_t(f.width) * size_t(f.height) * 3)
        return {std::nullopt, Failure::invalidPixels};
    const uint32_t now = f.now.value_or(f.timestamp);

    const bool reset = f.reset || f.width != width_ || f.height != height_ || previous_.empty();
    if (reset) resetGrid(f);
    const int n = cols_ * rows_;

    // Change detection. After this loop `observed_[i]` holds the cell's current pixels.
    std::vector<uint8_t> dirtyMask;
    const bool useDirty = !reset && f.dirty.has_value();
    if (useDirty) {
        dirtyMask.assign(size_t(n), 0);
        for (int i : *f.dirty)
            if (i >= 0 && i < n) dirtyMask[size_t(i)] = 1;
    }
    std::vector<uint8_t> changed(size_t(n), 0), dynamic(size_t(n), 0);
    std::vector<int> changedList;
    const size_t stride = size_t(f.width) * 3;
    for (int i = 0; i < n; i++) {
        Bytes& obs = observed_[size_t(i)];
        if (!(useDirty && !dirtyMask[size_t(i)] && !obs.empty())) {
            const Cell c = cell(i);
            const size_t row = size_t(c.w) * 3;
            const uint8_t* src = f.pixels.data() + size_t(c.y) * stride + size_t(c.x) * 3;
            bool differs = obs.size() != row * size_t(c.h);
            for (int r = 0; !differs && r < c.h; r++)
                differs = std::memcmp(obs.data() + size_t(r) * row, src + size_t(r) * stride, row) != 0;
            if (differs) {
                const bool wasEmpty = obs.empty();
                if (obs.size() != row * size_t(c.h)) {
                    obs.clear();
                    obs.shrink_to_fit();
                    obs.resize(row * size_t(c.h));
                }
                for (int r = 0; r < c.h; r++) std::memcpy(obs.data() + size_t(r) * row, src + size_t(r) * stride, row);
                changed[size_t(i)] = 1;
                changedList.push_back(i);
                int& k = consecutive_[size_t(i)];
                k = reset ? 0 : wasEmpty ? 1 : uint32_t(now - changedAt_[size_t(i)]) <= dynamicWindowMs ? k + 1 : 1;
                changedAt_[size_t(i)] = now;
            }
        }
        dynamic[size_t(i)] = consecutive_[size_t(i)] >= 2 && uint32_t(now - changedAt_[size_t(i)]) <= dynamicWindowMs;
    }
    if (!changedList.empty()) changedCaptures_++;

    // The batch is built behind room for its header, which is written last.
    Bytes out(DrawWire::batchHeader, 0);
    auto listLength = [&] { return out.size() - DrawWire::batchHeader; };

    // Keep or end the video region.
    if (region_) {
        for (int i : changedList)
            if (inRegion(i)) regionAt_ = now;
        if (!(f.allowVideo && uint32_t(now - regionAt_) < regionIdleMs)) {
            if (regionStarted_) {
                Bytes stop{0, 0};
                Data::appendU32BE(stop, videoFrame_);
                version_ = DrawWire::next(version_);
                DrawWire::appendOp(out, DrawWire::video, region_->x, region_->y, 0, 0, version_, stop);
            }
            region_.reset();
            regionStarted_ = false;
            endRegionEncoder(f);
        }
    }
    if (f.allowVideo && !reset && !region_) {
        region_ = findRegion(dynamic);
        if (region_) {
            regionAt_ = now;
            videoFrame_ = 0;
        }
    }

    uint32_t batchTimestamp = f.timestamp;
    if (region_ && f.encodeRegion) {
        bool changedIn = false;
        for (int i : changedList) changedIn = changedIn || inRegion(i);
        auto output = f.encodeRegion(region_, changedIn);
        if (output && (output->key || regionStarted_)) {
            Bytes data{0, uint8_t(output->key ? 1 : 0)};
            Data::appendU32BE(data, videoFrame_);
            Data::append(data, output->bytes);
            if (data.size() + listLength() + DrawWire::batchHeader + DrawWire::opHeader > DrawWire::maxBatch) {
                // The region stays; its video starts over with a key frame in a later batch.
                regionStarted_ = false;
                endRegionEncoder(f);
            } else {
                version_ = DrawWire::next(version_);
                DrawWire::appendOp(out, DrawWire::video, region_->x, region_->y, region_->w, region_->h, version_, data);
                if (output->timestamp && int32_t(*output->timestamp - f.timestamp) < 0)
                    batchTimestamp = *output->timestamp;
                videoFrame_++;
                regionStarted_ = true;
                for (int i = 0; i < n; i++)
                    if (inRegion(i)) setLossy(i, true);
            }
        }
    }

    int dynamicCount = 0;
    bool anyDynamic = false;
    for (int i = 0; i < n; i++) {
        anyDynamic = anyDynamic || dynamic[size_t(i)];
        if (dynamic[size_t(i)] || inRegion(i)) dynamicCount++;
    }
    const bool active = anyDynamic || region_.has_value();
    dynamicFraction_ = double(dynamicCount) / double(std::max(n, 1));

    const bool budgeted = f.kbps >= 1;
    if (budgeted) {
        const double rate = double(f.kbps) * 125.0;
        const double elapsed =
            budgetAt_ ? std::min(double(uint32_t(now - *budgetAt_)) / 1000.0, 1.0) : 1.0 / double(std::max(f.fps, 1));
        if (active && !wasActive_) repairCredit_ = 0;
        const double repairRate = active ? rate * 0.1 : rate;
        mediaCredit_ = std::min(mediaCredit_ + elapsed * rate, std::max(rate * 0.1, 16384.0));
        repairCredit_ = std::min(repairCredit_ + elapsed * repairRate, std::max(repairRate * 0.1, 16384.0));
        mediaCredit_ = std::max(mediaCredit_ - double(listLength()), 0.0);
    }
    budgetAt_ = now;
    wasActive_ = active;

    copyIndex_.clear();
    if (!reset && !regionStarted_ && !changedList.empty() && !previous_.empty()) {
        for (int j = 0; j < n; j++) {
            if (previous_[size_t(j)].empty() || lossy_[size_t(j)]) continue;
            auto& bucket = copyIndex_[previousHash_[size_t(j)]];
            const Cell cj = cell(j);
            bool replaced = false;
            for (int& k : bucket) {
                const Cell ck = cell(k);
                if (ck.w == cj.w && ck.h == cj.h && previous_[size_t(k)] == previous_[size_t(j)]) {
                    k = j;
                    replaced = true;
                    break;
                }
            }
            if (!replaced) bucket.push_back(j);
        }
    }

    needsRefinement_ = region_.has_value();
    std::vector<int> order = changedList;
    order.reserve(size_t(n));
    for (int i = 0; i < n; i++)
        if (!changed[size_t(i)]) order.push_back(i);
    const double quality = budgeted && f.kbps < 4000 ? 0.5 : 0.8;
    const bool unlimited = !budgeted || reset;

    for (int i : order) {
        const Cell c = cell(i);
        const Bytes& p = observed_[size_t(i)];
        if (regionStarted_ && region_ && inRegion(i)) continue;
        const bool refine = lossy_[size_t(i)] && !changed[size_t(i)];
        const bool same = previous_[size_t(i)] == p;
        if (same && !refine) continue;
        if (refine && uint32_t(now - changedAt_[size_t(i)]) <= refineAfterMs) {
            needsRefinement_ = true;
            continue;
        }

        const uint64_t hash = contentHash(p, c.w, c.h);
        Bytes& data = scratch_;
        data.clear();
        uint8_t code = 0;
        int slot = -1;
        bool lossyOp = false;
        if (auto s = cacheFind(hash, p, c.w, c.h)) {
            code = DrawWire::cached;
            Data::appendU16BE(data, uint64_t(*s));
            Data::appendU32BE(data, cache_[size_t(*s)].version);
            clock_++;
            cache_[size_t(*s)].used = clock_;
        } else if (auto j = copyFind(hash, p, c.w, c.h); j && *j != i && !lossy_[size_t(*j)]) {
            code = DrawWire::copy;
            Data::appendU16BE(data, uint64_t(side * (*j % cols_)));
            Data::appendU16BE(data, uint64_t(side * (*j / cols_)));
            Data::appendU32BE(data, DrawWire::copyTag(cellVersions_[size_t(*j)]));
        } else if (isSolid(p)) {
            code = DrawWire::solid;
            data = {p[0], p[1], p[2], 0xFF};
        } else {
            const bool jpegWanted = !reset && !refine && (dynamic[size_t(i)] || 4 * changedList.size() >= size_t(n));
            if (jpegWanted && f.jpegCell) {
                if (auto jpeg = f.jpegCell(p, c.w, c.h, quality)) {
                    code = DrawWire::jpeg;
                    data = std::move(*jpeg);
                    lossyOp = true;
                }
            }
            if (!lossyOp) {
                if (cache_.size() < size_t(capacity_)) {
                    slot = int(cache_.size());
                } else {
                    slot = 0;
                    for (size_t s = 1; s < cache_.size(); s++)
                        if (cache_[s].used < cache_[size_t(slot)].used) slot = int(s);
                }
                code = DrawWire::lossless | DrawWire::storeFlag;
                Data::appendU16BE(data, uint64_t(slot));
                DrawWire::filterCell(p, c.w, c.h, filtered_);
                deflater_.compress(filtered_, data);
            }
        }

        const size_t size = data.size() + DrawWire::opHeader;
        bool hold = false;
        if (!unlimited) hold = double(size) > mediaCredit_ || (refine && double(size) > repairCredit_);
        if (!reset && listLength() + size + DrawWire::batchHeader >= batchCeiling) hold = true;
        if (hold) {
            needsRefinement_ = true;
            continue;
        }

        version_ = DrawWire::next(version_);
        DrawWire::appendOp(out, code, c.x, c.y, c.w, c.h, version_, data);
        if (slot >= 0) {
            clock_++;
            Cached entry{p, c.w, c.h, version_, clock_, hash};
            if (size_t(slot) == cache_.size()) {
                cache_.push_back(std::move(entry));
            } else {
                cacheForget(slot);
                cache_[size_t(slot)] = std::move(entry);
            }
            cacheIndex_.emplace(hash, slot);
        }
        previous_[size_t(i)] = p;
        previousHash_[size_t(i)] = hash;
        cellVersions_[size_t(i)] = version_;
        if (budgeted) {
            mediaCredit_ = std::max(mediaCredit_ - double(size), 0.0);
            if (refine) repairCredit_ = std::max(repairCredit_ - double(size), 0.0);
        }
        if (lossyOp) {
            setLossy(i, true);
            needsRefinement_ = true;
        } else {
            setLossy(i, false);
            if (refine) refinementBytes_ += size;
        }
    }

    auto writeHeader = [&](uint32_t timestamp, bool isReset) {
        batch_ = DrawWire::next(batch_);
        Data::writeU32BE(out, batch_, 0);
        Data::writeU32BE(out, timestamp, 4);
        Data::writeU16BE(out, uint64_t(width_), 8);
        Data::writeU16BE(out, uint64_t(height_), 10);
        out[12] = isReset ? 1 : 0;
    };

    if (reset && listLength() + DrawWire::batchHeader >= batchCeiling) {
        // Too much for one batch: stand in with one JPEG of the whole frame, refined cell by cell later.
        cache_.clear();
        cacheIndex_.clear();
        for (Bytes& b : previous_) b = Bytes{};
        auto jpeg = f.jpegFrame ? f.jpegFrame() : std::nullopt;
        if (!jpeg || jpeg->size() + DrawWire::batchHeader + DrawWire::opHeader > DrawWire::maxBatch)
            return {std::nullopt, Failure::resetTooLarge};
        for (int i = 0; i < n; i++) setLossy(i, true);
        needsRefinement_ = true;
        out.resize(DrawWire::batchHeader);
        version_ = DrawWire::next(version_);
        DrawWire::appendOp(out, DrawWire::jpeg, 0, 0, width_, height_, version_, *jpeg);
        writeHeader(f.timestamp, true);
        return {std::move(out), std::nullopt};
    }

    if (lossyCount_ > 0) needsRefinement_ = true;
    if (listLength() == 0) return {};
    writeHeader(batchTimestamp, reset);
    return {std::move(out), std::nullopt};
}

void DrawEncoder::invalidate(std::span<const Region> regions) {
    if (width_ == 0 || height_ == 0 || previous_.empty()) return;
    for (const Region& r : regions) {
        if (r.w <= 0 || r.h <= 0) continue;
        const int64_t x = std::max(r.x, 0), y = std::max(r.y, 0);
        const int64_t c0 = x / side, c1 = std::min<int64_t>((x + r.w - 1) / side, cols_ - 1);
        const int64_t r0 = y / side, r1 = std::min<int64_t>((y + r.h - 1) / side, rows_ - 1);
        for (int64_t row = r0; row <= r1; row++) {
            for (int64_t col = c0; col <= c1; col++) {
                const int i = int(row * cols_ + col);
                previous_[size_t(i)].clear();
                setLossy(i, false);
            }
        }
    }
}

}  // namespace qxvell
