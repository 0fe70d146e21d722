#pragma once
// One picture in NV12 (4:2:0, a full-size luma plane followed by interleaved Cb/Cr pairs at half
// width and height, both planes with a stride of the width), and a pool that reuses them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

struct Nv12Frame {
    int64_t width = 0, height = 0;
    Bytes data;
    int64_t grabbedUs = 0;    // monotonic microseconds when the picture was taken
    int64_t convertedUs = 0;  // and when it was handed on as NV12

    uint8_t* luma() { return data.data(); }
    const uint8_t* luma() const { return data.data(); }
    uint8_t* chroma() { return data.data() + width * height; }
    const uint8_t* chroma() const { return data.data() + width * height; }
    static size_t bytesFor(int64_t width, int64_t height) { return static_cast<size_t>(width * height * 3 / 2); }
};

// Hands out frames of one size; a released frame goes back to the pool while the pool exists.
// Frames of another size (after a resize) are simply freed.
class FramePool {
public:
    FramePool() : state_(std::make_shared<State>()) {}

    // A frame of that size with unspecified contents; even sizes only.
    std::shared_ptr<Nv12Frame> take(int64_t width, int64_t height);

private:
    struct State {
        std::mutex lock;
        int64_t width = 0, height = 0;
        std::vector<std::unique_ptr<Nv12Frame>> spare;
    };
    std::shared_ptr<State> state_;
};

}  // namespace qxvell
