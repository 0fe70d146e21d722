#include "QXVell/capture/Nv12Frame.h"

namespace qxvell {

namespace {
// Frames in use are few (pending, last, in the encoder, masked copies); more spares than this are
// not worth the memory.
constexpr size_t kMaxSpare = 6;
}  // namespace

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
