#include "QXVellCore/link/DrawReceive.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/DrawWire.h"

namespace qxvell::DrawReceive {

namespace {

bool sizeOk(int w, int h) {
    return w >= 1 && h >= 1 && w <= DrawWire::maxSide && h <= DrawWire::maxSide &&
           int64_t(w) * h <= DrawWire::maxArea;
}

// Inflates a raw DEFLATE stream into at most `capacity` bytes; none when the stream is broken,
// truncated, empty or would not fit.
std::optional<Bytes> inflateRaw(ByteView data, size_t capacity) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    Bytes out(capacity + 1, 0);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const size_t produced = out.size() - z.avail_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END || produced == 0 || produced > capacity) return std::nullopt;
    out.resize(produced);
    return out;
}

uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return uint8_t(a);
    if (pb <= pc) return uint8_t(b);
    return uint8_t(c);
}

std::optional<Bytes> unfilterRows(ByteView payload, int w, int h, Bytes& rgba) {
    const size_t row = size_t(w) * 3;
    if (payload.size() <= size_t(h) * (row + 1)) return std::nullopt;
    Bytes above(row, 0), cur(row, 0);
    for (int r = 0; r < h; r++) {
        const uint8_t* in = payload.data() + 1 + size_t(r) * (row + 1);
        const uint8_t filter = in[0];
        in++;
        if (filter > 4) return std::nullopt;
        for (size_t i = 0; i < row; i++) {
            const int a = i >= 3 ? cur[i - 3] : 0;
            const int b = above[i];
            const int c = i >= 3 ? above[i - 3] : 0;
            int pred = 0;
            switch (filter) {
                case 0: pred = 0; break;
                case 1: pred = a; break;
                case 2: pred = b; break;
                case 3: pred = (a + b) / 2; break;
                default: pred = paeth(a, b, c); break;
            }
            cur[i] = uint8_t(in[i] + pred);
        }
        uint8_t* o = rgba.data() + size_t(r) * size_t(w) * 4;
        for (int px = 0; px < w; px++) {
            o[4 * px] = cur[3 * px];
            o[4 * px + 1] = cur[3 * px + 1];
            o[4 * px + 2] = cur[3 * px + 2];
        }
        std::swap(above, cur);
    }
    return std::move(rgba);
}

std::optional<Bytes> unpalette(ByteView payload, int w, int h, Bytes& rgba) {
    if (payload.size() < 2) return std::nullopt;
    const int b = payload[1];
    const int bits = b < 2 ? 1 : b < 4 ? 2 : b < 16 ? 4 : 8;
    const size_t rowLen = (size_t(w) * bits + 7) / 8;
    const size_t start = size_t(3 * b + 5);
    if (payload.size() < start + size_t(h) * rowLen) return std::nullopt;
    const int mask = (1 << bits) - 1;
    for (int r = 0; r < h; r++) {
        const uint8_t* in = payload.data() + start + size_t(r) * rowLen;
        uint8_t* o = rgba.data() + size_t(r) * size_t(w) * 4;
        for (int px = 0; px < w; px++) {
            const size_t bit = size_t(px) * bits;
            const int index = (in[bit / 8] >> (8 - bits - int(bit % 8))) & mask;
            if (index > b) return std::nullopt;
            const uint8_t* colour = payload.data() + 2 + 3 * index;
            o[4 * px] = colour[0];
            o[4 * px + 1] = colour[1];
            o[4 * px + 2] = colour[2];
        }
    }
    return std::move(rgba);
}

}  // namespace

std::optional<std::vector<Op>> parseOps(ByteView bytes) {
    std::vector<Op> ops;
    size_t f = 0;
    while (f < bytes.size()) {
        const size_t remaining = bytes.size() - f;
        if (remaining < DrawWire::opHeader) return std::nullopt;
        const uint8_t code = bytes[f];
        const int x = Data::readU16BE(bytes, f + 1);
        const int y = Data::readU16BE(bytes, f + 3);
        const int w = Data::readU16BE(bytes, f + 5);
        const int h = Data::readU16BE(bytes, f + 7);
        const uint32_t version = Data::readU32BE(bytes, f + 9);
        const uint32_t length = Data::readU32BE(bytes, f + 13);
        if (remaining - DrawWire::opHeader < length) return std::nullopt;
        if (w > DrawWire::maxSide || h > DrawWire::maxSide || int64_t(w) * h > DrawWire::maxArea)
            return std::nullopt;
        Op op;
        op.code = code & 0x7F;
        op.version = version;
        op.rect = {x, y, w, h};
        size_t dataStart = f + DrawWire::opHeader;
        if (code & DrawWire::storeFlag) {
            if ((op.code != DrawWire::lossless && op.code != DrawWire::jpeg) || length < 2) return std::nullopt;
            if (bytes[dataStart] > 3) return std::nullopt;
            op.store = Data::readU16BE(bytes, dataStart);
            dataStart += 2;
        }
        const size_t end = f + DrawWire::opHeader + length;
        op.data.assign(bytes.begin() + ptrdiff_t(dataStart), bytes.begin() + ptrdiff_t(end));
        ops.push_back(std::move(op));
        f = end;
    }
    return ops;
}

std::optional<Batch> parse(ByteView batch) {
    if (batch.size() < DrawWire::batchHeader || batch.size() > DrawWire::maxBatch) return std::nullopt;
    Batch b;
    b.width = Data::readU16BE(batch, 8);
    b.height = Data::readU16BE(batch, 10);
    if (!sizeOk(b.width, b.height)) return std::nullopt;
    auto ops = parseOps(batch.subspan(DrawWire::batchHeader));
    if (!ops) return std::nullopt;
    b.id = Data::readU32BE(batch, 0);
    b.timestamp = Data::readU32BE(batch, 4);
    b.reset = (batch[12] & 1) != 0;
    b.ops = std::move(*ops);
    return b;
}

std::optional<Bytes> decode(ByteView data, int w, int h) {
    if (!sizeOk(w, h) || data.empty()) return std::nullopt;
    const size_t filtered = size_t(h) * (3 * size_t(w) + 1) + 1;
    const size_t palette = size_t(w) * size_t(h) + 770;
    auto payload = inflateRaw(data, std::max(filtered, palette));
    if (!payload) return std::nullopt;
    return unfilter(*payload, w, h);
}

std::optional<Bytes> unfilter(ByteView payload, int w, int h) {
    if (!sizeOk(w, h) || payload.empty()) return std::nullopt;
    Bytes rgba(size_t(w) * size_t(h) * 4, 255);
    switch (payload[0]) {
        case 1: return unfilterRows(payload, w, h, rgba);
        case 0: return unpalette(payload, w, h, rgba);
        default: return std::nullopt;
    }
}

Grid::Grid(int width, int height, int64_t top)
    : width_(width),
      height_(height),
      cols_((std::max(width, 0) + DrawWire::cellSize - 1) / DrawWire::cellSize),
      top_(top),
      versions_(size_t(cols_) * size_t((std::max(height, 0) + DrawWire::cellSize - 1) / DrawWire::cellSize), 0) {}

int64_t Grid::unwrap(uint32_t version) {
    int64_t result;
    if (top_ == 0) {
        result = version == 0 ? 1 : int64_t(version);
    } else {
        result = top_ + int64_t(int32_t(version - uint32_t(top_)));
    }
    top_ = std::max(top_, result);
    return result;
}

std::optional<uint32_t> Grid::checksum(int x, int y, int w, int h) const {
    if (w < 1 || h < 1 || x < 0 || y < 0 || int64_t(x) + w > width_ || int64_t(y) + h > height_)
        return std::nullopt;
    uint32_t value = 0x811C9DC5u;
    for (int row = y / 64; row <= (y + h - 1) / 64; row++)
        for (int col = x / 64; col <= (x + w - 1) / 64; col++)
            value = (value ^ uint32_t(versions_[size_t(row) * cols_ + col])) * 0x01000193u;
    return value;
}

std::vector<Rect> Grid::apply(int x, int y, int w, int h, int64_t version) {
    std::vector<Rect> out;
    const int x0 = std::max(x, 0);
    const int x1 = int(std::min<int64_t>(int64_t(x) + w, width_));
    const int y0 = std::max(y, 0);
    const int y1 = int(std::min<int64_t>(int64_t(y) + h, height_));
    if (x0 >= x1 || y0 >= y1) return out;
    for (int row = y0 / 64; row <= (y1 - 1) / 64; row++) {
        const int top = std::max(64 * row, y0);
        const int bottom = std::min(64 * row + 64, y1);
        int runStart = -1;
        for (int col = x0 / 64; col <= (x1 - 1) / 64; col++) {
            int64_t& v = versions_[size_t(row) * cols_ + col];
            if (v < version) {
                v = version;
                if (runStart < 0) runStart = std::max(64 * col, x0);
            } else if (runStart >= 0) {
                out.push_back({runStart, top, std::min(64 * col, x1) - runStart, bottom - top});
                runStart = -1;
            }
        }
        if (runStart >= 0) out.push_back({runStart, top, x1 - runStart, bottom - top});
    }
    return out;
}

}  // namespace qxvell::DrawReceive
