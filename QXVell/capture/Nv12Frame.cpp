#include "QXVell/capture/Nv12Frame.h"

#include <cstring>

namespace qxvell {

namespace {

// BT.709 in video range, fixed point with 15 fraction bits: luma 16 + 219/255 of Kr R + Kg G + Kb B;
// chroma 128 + 224/255 of the colour difference over its range.
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;
constexpr double kLuma = 219.0 / 255.0, kChroma = 224.0 / 255.0;
constexpr int32_t fixed(double v) { return static_cast<int32_t>(v * 32768.0 + (v < 0 ? -0.5 : 0.5)); }
constexpr int32_t kYR = fixed(kKr * kLuma), kYG = fixed(kKg * kLuma), kYB = fixed(kKb * kLuma);
constexpr int32_t kUR = fixed(-kKr / (2 * (1 - kKb)) * kChroma), kUG = fixed(-kKg / (2 * (1 - kKb)) * kChroma),
                  kUB = fixed(0.5 * kChroma);
constexpr int32_t kVR = fixed(0.5 * kChroma), kVG = fixed(-kKg / (2 * (1 - kKr)) * kChroma),
                  kVB = fixed(-kKb / (2 * (1 - kKr)) * kChroma);

// One pixel's 32 bits; the copy compiles to a plain load, whatever the buffer's type and alignment.
inline uint32_t pixelAt(const uint8_t* row, int64_t x) {
    uint32_t p;
    std::memcpy(&p, row + 4 * x, sizeof p);
    return p;
}

// Plain loops over whole rows, which the compiler turns into vector code.
void lumaRow(const uint8_t* __restrict src, uint8_t* __restrict dst, int64_t width) {
    for (int64_t x = 0; x < width; ++x) {
        const uint32_t p = pixelAt(src, x);
        const int32_t b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
        dst[x] = static_cast<uint8_t>((kYR * r + kYG * g + kYB * b + (16 << 15) + (1 << 14)) >> 15);
    }
}

// Interleaved Cb/Cr from two rows of pixels: the sums of each 2×2 block, scaled by a quarter.
void chromaRow(const uint8_t* __restrict top, const uint8_t* __restrict bottom, uint8_t* __restrict dst,
               int64_t width) {
    for (int64_t x = 0; x < width / 2; ++x) {
        const uint32_t p0 = pixelAt(top, 2 * x), p1 = pixelAt(top, 2 * x + 1);
        const uint32_t p2 = pixelAt(bottom, 2 * x), p3 = pixelAt(bottom, 2 * x + 1);
        const auto sum = [&](int shift) {
            return int32_t((p0 >> shift) & 0xFF) + int32_t((p1 >> shift) & 0xFF) + int32_t((p2 >> shift) & 0xFF) +
                   int32_t((p3 >> shift) & 0xFF);
        };
        const int32_t b = sum(0), g = sum(8), r = sum(16);
        dst[2 * x] = static_cast<uint8_t>((kUR * r + kUG * g + kUB * b + (128 << 17) + (1 << 16)) >> 17);
        dst[2 * x + 1] = static_cast<uint8_t>((kVR * r + kVG * g + kVB * b + (128 << 17) + (1 << 16)) >> 17);
    }
}

// Frames in use are few (pending, last, in the encoder, masked copies); more spares than this are
// not worth the memory.
constexpr size_t kMaxSpare = 6;
}  // namespace

void bgrxToNv12(const uint8_t* bgrx, int64_t stride, Nv12Frame& out) {
    const int64_t w = out.width, h = out.height;
    for (int64_t y = 0; y + 1 < h; y += 2) {
        const uint8_t* top = bgrx + y * stride;
        lumaRow(top, out.luma() + y * w, w);
        lumaRow(top + stride, out.luma() + (y + 1) * w, w);
        chromaRow(top, top + stride, out.chroma() + y / 2 * w, w);
    }
}

std::shared_ptr<Nv12Frame> FramePool::take(int64_t width, int64_t height, Nv12Frame::Format format) {
    std::unique_ptr<Nv12Frame> frame;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->width != width || state_->height != height || state_->format != format) {
            state_->spare.clear();
            state_->width = width;
            state_->height = height;
            state_->format = format;
        }
        if (!state_->spare.empty()) {
            frame = std::move(state_->spare.back());
            state_->spare.pop_back();
        }
    }
    if (!frame) {
        frame = std::make_unique<Nv12Frame>();
        frame->width = width;
        frame->height = height;
        frame->format = format;
        frame->data.resize(Nv12Frame::bytesFor(format, width, height));
    }
    frame->stride = format == Nv12Frame::Format::bgrx ? width * 4 : width;
    std::weak_ptr<State> home = state_;
    return std::shared_ptr<Nv12Frame>(frame.release(), [home](Nv12Frame* f) {
        std::unique_ptr<Nv12Frame> owned(f);
        auto state = home.lock();
        if (!state) return;
        std::lock_guard<std::mutex> guard(state->lock);
        if (owned->width == state->width && owned->height == state->height && owned->format == state->format &&
            state->spare.size() < kMaxSpare)
            state->spare.push_back(std::move(owned));
    });
}

}  // namespace qxvell
