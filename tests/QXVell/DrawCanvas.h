#pragma once
// A viewer's picture rebuilt from draw batches with the reference reader: exact cells (solid,
// copy, cache, lossless), JPEG cells decoded, video regions decoded as H.264. Knows which cells
// hold exact pixels.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <map>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/DrawReceive.h"
#include "QXVellCore/link/DrawWire.h"
#include "tests/QXVell/Decoder.h"

namespace qxvell::test {

class DrawCanvas {
public:
    enum Cell : uint8_t { unknown, exact, lossy };

    int width = 0, height = 0, cols = 0, rows = 0;
    Bytes rgb;
    std::vector<uint8_t> cells;
    std::map<uint8_t, int> ops;  // operations seen, by code
    int videoPictures = 0;       // region frames that decoded
    int videoFailures = 0;       // region frames that did not

    DrawCanvas() : jpeg_(tjInitDecompress()) {}
    ~DrawCanvas() {
        if (jpeg_) tjDestroy(jpeg_);
    }
    DrawCanvas(const DrawCanvas&) = delete;
    DrawCanvas& operator=(const DrawCanvas&) = delete;

    // Paints one batch; false (with a test failure) when it cannot be read.
    bool apply(ByteView batch) {
        auto b = DrawReceive::parse(batch);
        EXPECT_TRUE(b) << "unreadable batch";
        if (!b) return false;
        if (b->reset) {
            width = b->width, height = b->height;
            cols = (width + 63) / 64, rows = (height + 63) / 64;
            rgb.assign(size_t(width) * size_t(height) * 3, 0);
            cells.assign(size_t(cols * rows), unknown);
            cache_.clear();
            video_.reset();
        }
        EXPECT_EQ(b->width, width);
        EXPECT_EQ(b->height, height);
        if (b->width != width || b->height != height) return false;
        for (const DrawReceive::Op& op : b->ops) {
            ++ops[op.code];
            const DrawReceive::Rect& r = op.rect;
            switch (op.code) {
                case DrawWire::solid:
                    for (int y = r.y; y < r.y + r.h; ++y)
                        for (int x = r.x; x < r.x + r.w; ++x) std::memcpy(at(x, y), op.data.data(), 3);
                    mark(r, exact);
                    break;
                case DrawWire::copy: {
                    const int sx = int(Data::readU16BE(op.data, 0)), sy = int(Data::readU16BE(op.data, 2));
                    Bytes block;
                    for (int y = 0; y < r.h; ++y)
                        block.insert(block.end(), at(sx, sy + y), at(sx, sy + y) + size_t(r.w) * 3);
                    paintRgb(r, block);
                    mark(r, exact);
                    break;
                }
                case DrawWire::cached: {
                    auto slot = cache_.find(int(Data::readU16BE(op.data, 0)));
                    EXPECT_NE(slot, cache_.end());
                    if (slot == cache_.end()) return false;
                    paintRgba(r, slot->second);
                    mark(r, exact);
                    break;
                }
                case DrawWire::lossless: {
                    auto rgba = DrawReceive::decode(op.data, r.w, r.h);
                    EXPECT_TRUE(rgba);
                    if (!rgba) return false;
                    paintRgba(r, *rgba);
                    if (op.store >= 0) cache_[op.store] = *rgba;
                    mark(r, exact);
                    break;
                }
                case DrawWire::jpeg: {
                    Bytes out(size_t(r.w) * size_t(r.h) * 3);
                    const bool ok = jpeg_ && tjDecompress2(jpeg_, op.data.data(), static_cast<unsigned long>(op.data.size()),
                                                           out.data(), r.w, 0, r.h, TJPF_RGB, 0) == 0;
                    EXPECT_TRUE(ok) << "a JPEG cell that does not decode";
                    if (!ok) return false;
                    paintRgb(r, out);
                    mark(r, lossy);
                    break;
                }
                case DrawWire::video:
                    if (r.w > 0 && op.data.size() > 6) {
                        if (!video_) video_ = std::make_unique<Decoder>();
                        if (video_->decode(ByteView(op.data).subspan(6)))
                            ++videoPictures;
                        else
                            ++videoFailures;
                        mark(r, lossy);
                    }
                    break;
                default:
                    ADD_FAILURE() << "unexpected operation " << int(op.code);
                    return false;
            }
        }
        return true;
    }

    const uint8_t* at(int x, int y) const { return rgb.data() + (size_t(y) * size_t(width) + size_t(x)) * 3; }
    uint8_t* at(int x, int y) { return rgb.data() + (size_t(y) * size_t(width) + size_t(x)) * 3; }

    // Exact cells whose pixels differ from `reference` (RGB of the same size).
    int wrongExactCells(const Bytes& reference) const { return count(reference, exact); }
    int cellsIn(Cell state) const { return int(std::count(cells.begin(), cells.end(), uint8_t(state))); }

    // Peak signal to noise over the cells in that state, in dB (infinite when equal).
    double psnr(const Bytes& reference, Cell state) const {
        double sum = 0;
        size_t n = 0;
        forCells(state, [&](int x, int y, int w) {
            const uint8_t* a = at(x, y);
            const uint8_t* b = reference.data() + (size_t(y) * size_t(width) + size_t(x)) * 3;
            for (int i = 0; i < w * 3; ++i) sum += double(a[i] - b[i]) * double(a[i] - b[i]);
            n += size_t(w) * 3;
            return false;
        });
        if (n == 0 || sum == 0) return INFINITY;
        return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
    }

private:
    void paintRgb(const DrawReceive::Rect& r, const Bytes& block) {
        for (int y = 0; y < r.h; ++y) std::memcpy(at(r.x, r.y + y), block.data() + size_t(y) * size_t(r.w) * 3, size_t(r.w) * 3);
    }
    void paintRgba(const DrawReceive::Rect& r, const Bytes& rgba) {
        for (int y = 0; y < r.h; ++y)
            for (int x = 0; x < r.w; ++x) std::memcpy(at(r.x + x, r.y + y), rgba.data() + (size_t(y) * size_t(r.w) + size_t(x)) * 4, 3);
    }
    void mark(const DrawReceive::Rect& r, Cell state) {
        for (int row = r.y / 64; row * 64 < r.y + r.h && row < rows; ++row)
            for (int col = r.x / 64; col * 64 < r.x + r.w && col < cols; ++col) cells[size_t(row * cols + col)] = state;
    }
    // Calls f(x, y, w) for every pixel row of every cell in that state; stops at a true answer.
    template <typename F>
    void forCells(Cell state, F f) const {
        for (int i = 0; i < cols * rows; ++i) {
            if (cells[size_t(i)] != state) continue;
            const int x = (i % cols) * 64, y0 = (i / cols) * 64;
            const int w = std::min(64, width - x), h = std::min(64, height - y0);
            for (int y = y0; y < y0 + h; ++y)
                if (f(x, y, w)) break;
        }
    }
    int count(const Bytes& reference, Cell state) const {
        int wrong = 0;
        for (int i = 0; i < cols * rows; ++i) {
            if (cells[size_t(i)] != state) continue;
            const int x = (i % cols) * 64, y0 = (i / cols) * 64;
            const int w = std::min(64, width - x), h = std::min(64, height - y0);
            for (int y = y0; y < y0 + h; ++y)
                if (std::memcmp(at(x, y), reference.data() + (size_t(y) * size_t(width) + size_t(x)) * 3, size_t(w) * 3) != 0) {
                    ++wrong;
                    break;
                }
        }
        return wrong;
    }

    tjhandle jpeg_;
    std::map<int, Bytes> cache_;
    std::unique_ptr<Decoder> video_;
};

}  // namespace qxvell::test
