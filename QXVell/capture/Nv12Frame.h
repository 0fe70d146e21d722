#pragma once
// One captured picture, and a pool that reuses them. NV12 (4:2:0, a full-size luma plane followed
// by interleaved Cb/Cr pairs at half width and height, both planes with a stride of the width) for
// video; draw mode takes BGRX rows (blue, green, red, a byte unused) of `stride` bytes as they are.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {

struct Nv12Frame {
    enum class Format { nv12, bgrx };
    Format format = Format::nv12;
    int64_t width = 0, height = 0;
    int64_t stride = 0;  // bytes per row of a BGRX picture
    Bytes data;
    int64_t grabbedUs = 0;    // monotonic microseconds when the picture was asked for
    int64_t readUs = 0;       // when its pixels were read from the server
    int64_t convertedUs = 0;  // and when it was handed on as NV12
    // This program's own windows in the picture, as fractions of it: masked in every frame made
    // of it, whatever mask the stream was given.
    std::vector<MaskRect> hidden;

    uint8_t* luma() { return data.data(); }
    const uint8_t* luma() const { return data.data(); }
    uint8_t* chroma() { return data.data() + width * height; }
    const uint8_t* chroma() const { return data.data() + width * height; }
    static size_t bytesFor(int64_t width, int64_t height) { return static_cast<size_t>(width * height * 3 / 2); }
    static size_t bytesFor(Format format, int64_t width, int64_t height) {
        return format == Format::bgrx ? static_cast<size_t>(width * height * 4) : bytesFor(width, height);
    }
};

// BGRX rows (blue, green, red, a byte unused; `stride` bytes apart) into the NV12 frame `out` of the
// same even size, BT.709 in video range, each chroma sample from the mean of its 2×2 pixels.
void bgrxToNv12(const uint8_t* bgrx, int64_t stride, Nv12Frame& out);

// Hands out frames of one size and format; a released frame goes back to the pool while the pool
// exists. Frames of another size or format (after a resize) are simply freed.
class FramePool {
public:
    FramePool() : state_(std::make_shared<State>()) {}

    // A frame of that size with unspecified contents; even sizes only for NV12. BGRX rows are
    // packed (stride = 4 × width).
    std::shared_ptr<Nv12Frame> take(int64_t width, int64_t height, Nv12Frame::Format format = Nv12Frame::Format::nv12);

private:
    struct State {
        std::mutex lock;
        int64_t width = 0, height = 0;
        Nv12Frame::Format format = Nv12Frame::Format::nv12;
        std::vector<std::unique_ptr<Nv12Frame>> spare;
    };
    std::shared_ptr<State> state_;
};

}  // namespace qxvell
