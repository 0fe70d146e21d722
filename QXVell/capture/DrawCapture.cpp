#include "QXVell/capture/DrawCapture.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "QXVell/capture/EncoderBackend.h"
#include "QXVell/capture/H264Encoder.h"
#include "QXVell/capture/Nv12Frame.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/SerialQueue.h"

namespace qxvell {

namespace {

constexpr int kCell = 64;
// A region frame whose output has not come this long after it was sent counts as lost.
constexpr int64_t kRegionOutputMs = 2000;
constexpr uint8_t kMaskRed = 238, kMaskGreen = 242, kMaskBlue = 244;

void appendNumber(std::string& out, double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Identifies a mask list: differs whenever a rectangle does.
std::string maskKeyOf(const std::vector<MaskRect>& masks) {
    std::string key;
    for (size_t i = 0; i < masks.size(); ++i) {
        const MaskRect& m = masks[i];
        if (i > 0) key += ';';
        appendNumber(key, m.x);
        key += ',';
        appendNumber(key, m.y);
        key += ',';
        appendNumber(key, m.x + m.w);
        key += ',';
        appendNumber(key, m.y + m.h);
    }
    return key;
}

// An RGB picture (rows of 3w bytes) as NV12 of an even size; an odd last column or row is repeated.
std::shared_ptr<Nv12Frame> rgbToNv12(const Bytes& rgb, int w, int h, FramePool& pool) {
    const int ew = (w + 1) & ~1, eh = (h + 1) & ~1;
    Bytes padded;
    const uint8_t* src = rgb.data();
    if (ew != w || eh != h) {
        padded.resize(static_cast<size_t>(ew) * static_cast<size_t>(eh) * 3);
        for (int y = 0; y < eh; ++y) {
            const uint8_t* row = rgb.data() + static_cast<size_t>(std::min(y, h - 1)) * static_cast<size_t>(w) * 3;
            uint8_t* out = padded.data() + static_cast<size_t>(y) * static_cast<size_t>(ew) * 3;
            std::memcpy(out, row, static_cast<size_t>(w) * 3);
            if (ew != w) std::memcpy(out + static_cast<size_t>(w) * 3, row + static_cast<size_t>(w - 1) * 3, 3);
        }
        src = padded.data();
    }
    SwsContext* sws = sws_getContext(ew, eh, AV_PIX_FMT_RGB24, ew, eh, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws) return nullptr;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    auto frame = pool.take(ew, eh);
    const uint8_t* in[4] = {src, nullptr, nullptr, nullptr};
    const int inStride[4] = {ew * 3, 0, 0, 0};
    uint8_t* out[4] = {frame->luma(), frame->chroma(), nullptr, nullptr};
    const int outStride[4] = {ew, ew, 0, 0};
    sws_scale(sws, in, inStride, 0, eh, out, outStride);
    sws_freeContext(sws);
    return frame;
}

}  // namespace

struct DrawCapture::Job {
    uint64_t generation = 0;
    DrawEncoder::Region region;
    int64_t fps = 0, kbps = 0;
    Bytes rgb;
    uint32_t timestamp = 0;
};

std::shared_ptr<DrawCapture> DrawCapture::make(int64_t capacity, bool allowVideo, std::string hardware,
                                               EncoderBackend* backend) {
    return std::make_shared<DrawCapture>(capacity, allowVideo, std::move(hardware),
                                         backend ? *backend : libavBackend());
}

DrawCapture::DrawCapture(int64_t capacity, bool allowVideo, std::string hardware, EncoderBackend& backend)
    : encoder_(static_cast<int>(std::clamp<int64_t>(capacity, 1, 1024))),
      allowVideo_(allowVideo),
      hardware_(std::move(hardware)),
      backend_(backend),
      videoQueue_(std::make_unique<SerialQueue>("qxvell.draw.video")) {}

DrawCapture::~DrawCapture() {
    // The queue's blocks hold this capture weakly; joining it here lets none run on a half-gone one.
    videoQueue_.reset();
    if (sws_) sws_freeContext(sws_);
}

DrawEncoder::Result DrawCapture::encodeFrame(const Nv12Frame& frame, const std::vector<MaskRect>& masks, bool force,
                                             uint32_t timestamp, int64_t fps, int64_t kbps) {
    const int w = static_cast<int>(std::clamp<int64_t>(frame.width, 0, DrawWire::maxSide + 1));
    const int h = static_cast<int>(std::clamp<int64_t>(frame.height, 0, DrawWire::maxSide + 1));
    if (w != frame.width || h != frame.height) return {std::nullopt, DrawEncoder::Failure::invalidPixels};
    std::string key = maskKeyOf(masks);
    const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
    bool full = force || w != cacheWidth_ || h != cacheHeight_ || key != maskKey_;
    if (!full) full = rawCache_.size() != pixels * 4;
    cacheWidth_ = w;
    cacheHeight_ = h;
    maskKey_ = std::move(key);
    if (rgbCache_.size() != pixels * 3) rgbCache_.assign(pixels * 3, 0);
    if (rawCache_.size() != pixels * 4) rawCache_.assign(pixels * 4, 0);
    changed_.clear();

    if (frame.format == Nv12Frame::Format::bgrx) {
        // Never read past the picture: its rows must hold the width and the buffer every row.
        const int64_t stride = frame.stride;
        if (w > 0 && h > 0 &&
            (stride < static_cast<int64_t>(w) * 4 ||
             frame.data.size() < static_cast<size_t>(stride) * static_cast<size_t>(h - 1) + static_cast<size_t>(w) * 4))
            return {std::nullopt, DrawEncoder::Failure::invalidPixels};
        if (w > 0 && h > 0) copyCells(frame.data.data(), stride, w, h, full);
    } else {
        if (!convertOther(frame)) return {std::nullopt, DrawEncoder::Failure::invalidPixels};
        rawCache_.clear();
        const int cells = ((w + kCell - 1) / kCell) * ((h + kCell - 1) / kCell);
        for (int i = 0; i < cells; ++i) changed_.push_back(i);
    }
    paintMasks(masks, w, h);
    bool videoAllowed = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        videoAllowed = allowVideo_ && !videoBroken_;
    }
    DrawEncoder::Frame f;
    f.pixels = rgbCache_;
    f.width = w;
    f.height = h;
    f.timestamp = timestamp;
    f.reset = force;
    f.now = static_cast<uint32_t>(static_cast<uint64_t>(Clock::uptimeMs()));
    f.kbps = static_cast<int>(std::clamp<int64_t>(kbps, 0, INT32_MAX));
    f.fps = static_cast<int>(std::clamp<int64_t>(fps, 1, 1000));
    f.dirty = std::span<const int>(changed_);
    f.allowVideo = videoAllowed;
    f.encodeRegion = [this, timestamp, fps, kbps](const std::optional<DrawEncoder::Region>& region, bool changed) {
        return videoRegion(region, changed, timestamp, fps, kbps);
    };
    f.jpegCell = [this](ByteView rgb, int cw, int ch, double quality) { return jpegCells(rgb, cw, ch, quality); };
    f.jpegFrame = [this] { return jpegFrame(); };
    return encoder_.encode(f);
}

void DrawCapture::copyCells(const uint8_t* base, int64_t stride, int w, int h, bool full) {
    const int cols = (w + kCell - 1) / kCell;
    const size_t rawRow = static_cast<size_t>(w) * 4, rgbRow = static_cast<size_t>(w) * 3;
    for (int y0 = 0; y0 < h; y0 += kCell) {
        const int rows = std::min(kCell, h - y0);
        if (!full) {
            // A still band costs one compare per row, not one per cell.
            bool same = true;
            for (int r = 0; same && r < rows; ++r)
                same = std::memcmp(base + static_cast<size_t>(y0 + r) * static_cast<size_t>(stride),
                                   rawCache_.data() + static_cast<size_t>(y0 + r) * rawRow, rawRow) == 0;
            if (same) continue;
        }
        for (int x0 = 0; x0 < w; x0 += kCell) {
            const int cw = std::min(kCell, w - x0);
            const size_t bytes = static_cast<size_t>(cw) * 4;
            if (!full) {
                bool same = true;
                for (int r = 0; same && r < rows; ++r) {
                    const uint8_t* src = base + static_cast<size_t>(y0 + r) * static_cast<size_t>(stride) + static_cast<size_t>(x0) * 4;
                    same = std::memcmp(src, rawCache_.data() + static_cast<size_t>(y0 + r) * rawRow + static_cast<size_t>(x0) * 4, bytes) == 0;
                }
                if (same) continue;
            }
            changed_.push_back(x0 / kCell + cols * (y0 / kCell));
            for (int r = 0; r < rows; ++r) {
                const uint8_t* src = base + static_cast<size_t>(y0 + r) * static_cast<size_t>(stride) + static_cast<size_t>(x0) * 4;
                std::memcpy(rawCache_.data() + static_cast<size_t>(y0 + r) * rawRow + static_cast<size_t>(x0) * 4, src, bytes);
                uint8_t* rgb = rgbCache_.data() + static_cast<size_t>(y0 + r) * rgbRow + static_cast<size_t>(x0) * 3;
                for (int x = 0; x < cw; ++x) {
                    rgb[3 * x] = src[4 * x + 2];
                    rgb[3 * x + 1] = src[4 * x + 1];
                    rgb[3 * x + 2] = src[4 * x];
                }
            }
        }
    }
}

bool DrawCapture::convertOther(const Nv12Frame& frame) {
    const int w = static_cast<int>(frame.width), h = static_cast<int>(frame.height);
    if (w < 2 || h < 2 || (w & 1) || (h & 1) || frame.data.size() != Nv12Frame::bytesFor(w, h)) return false;
    if (!sws_ || swsKey_[0] != w || swsKey_[1] != h) {
        if (sws_) sws_freeContext(sws_);
        sws_ = sws_getContext(w, h, AV_PIX_FMT_NV12, w, h, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
        swsKey_[0] = w;
        swsKey_[1] = h;
        if (!sws_) return false;
        // The captures' NV12 is BT.709 in video range.
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(sws_, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
    }
    const uint8_t* in[4] = {frame.luma(), frame.chroma(), nullptr, nullptr};
    const int inStride[4] = {w, w, 0, 0};
    uint8_t* out[4] = {rgbCache_.data(), nullptr, nullptr, nullptr};
    const int outStride[4] = {w * 3, 0, 0, 0};
    sws_scale(sws_, in, inStride, 0, h, out, outStride);
    return true;
}

void DrawCapture::paintMasks(const std::vector<MaskRect>& masks, int w, int h) {
    for (const MaskRect& m : masks) {
        const double x0d = std::floor(m.x * w) - 2, y0d = std::floor(m.y * h) - 2;
        const double x1d = std::ceil((m.x + m.w) * w) + 2, y1d = std::ceil((m.y + m.h) * h) + 2;
        // Clamped as doubles first: a rectangle far outside the frame must not overflow an int.
        const int x0 = static_cast<int>(std::clamp(x0d, 0.0, static_cast<double>(w)));
        const int y0 = static_cast<int>(std::clamp(y0d, 0.0, static_cast<double>(h)));
        const int x1 = static_cast<int>(std::clamp(x1d, 0.0, static_cast<double>(w)));
        const int y1 = static_cast<int>(std::clamp(y1d, 0.0, static_cast<double>(h)));
        for (int y = y0; y < y1; ++y) {
            uint8_t* p = rgbCache_.data() + (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x0)) * 3;
            for (int x = x0; x < x1; ++x, p += 3) {
                p[0] = kMaskRed;
                p[1] = kMaskGreen;
                p[2] = kMaskBlue;
            }
        }
    }
}

std::optional<DrawEncoder::VideoOutput> DrawCapture::videoRegion(const std::optional<DrawEncoder::Region>& region,
                                                                  bool changed, uint32_t timestamp, int64_t fps,
                                                                  int64_t kbps) {
    const int64_t k = regionKbps(kbps);
    Job job;
    bool image = false;
    if (region) {
        const DrawEncoder::Region r = *region;
        if (r.x >= 0 && r.y >= 0 && r.w > 0 && r.h > 0 && r.x + r.w <= cacheWidth_ && r.y + r.h <= cacheHeight_) {
            job.rgb.resize(static_cast<size_t>(r.w) * static_cast<size_t>(r.h) * 3);
            for (int y = 0; y < r.h; ++y)
                std::memcpy(job.rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(r.w) * 3,
                            rgbCache_.data() + (static_cast<size_t>(r.y + y) * static_cast<size_t>(cacheWidth_) +
                                                static_cast<size_t>(r.x)) * 3,
                            static_cast<size_t>(r.w) * 3);
            image = true;
        }
    }
    std::unique_lock<std::mutex> lock(lock_);
    if (wanted_ != region) {
        wanted_ = region;
        ++generation_;
        output_.reset();
        busy_ = false;
        idle_.notify_all();
        videoDirty_ = region.has_value();
    }
    if (region && image) {
        std::optional<DrawEncoder::VideoOutput> taken = std::move(output_);
        output_.reset();
        videoDirty_ = videoDirty_ || changed;
        if (videoDirty_ && !busy_ && !videoBroken_) {
            busy_ = true;
            videoDirty_ = false;
            job.generation = generation_;
            job.region = *region;
            job.fps = fps;
            job.kbps = k;
            job.timestamp = timestamp;
            lock.unlock();
            videoQueue_->async([w = weak_from_this(), job = std::move(job)] {
                if (auto self = w.lock()) self->encodeRegion(job);
            });
        }
        return taken;
    }
    lock.unlock();
    videoQueue_->async([w = weak_from_this()] {
        if (auto self = w.lock()) self->dropVideoEncoder();
    });
    return std::nullopt;
}

void DrawCapture::dropVideoEncoder() { videoEncoder_.reset(); }

void DrawCapture::encodeRegion(const Job& job) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (job.generation != generation_ || !wanted_ || *wanted_ != job.region) return;
    }
    const DrawEncoder::Region& r = job.region;
    const int64_t rate = encoderKbps(job.kbps);
    if (job.generation != videoGeneration_ || !videoEncoder_) {
        videoEncoder_.reset();
        videoGeneration_ = job.generation;
        videoNeedsKeyframe_ = true;
        std::string error;
        videoEncoder_ = H264Encoder::make((r.w + 1) & ~1, (r.h + 1) & ~1, job.fps, rate, hardware_, false, false, error,
                                          backend_);
        if (!videoEncoder_) {
            regionFailed(job.generation);
            return;
        }
    }
    videoEncoder_->setRate(job.fps, rate);
    auto frame = rgbToNv12(job.rgb, r.w, r.h, regionPool_);
    if (!frame) {
        regionFailed(job.generation);
        return;
    }
    int64_t pts = Clock::ms();
    if (pts <= lastPts_) pts = lastPts_ + 1;
    lastPts_ = pts;
    if (videoEncoder_->send(frame, pts, videoNeedsKeyframe_) != 0) {
        regionFailed(job.generation);
        return;
    }
    videoNeedsKeyframe_ = false;
    collectRegion(job.generation, job.timestamp, Clock::ms());
}

void DrawCapture::collectRegion(uint64_t generation, uint32_t timestamp, int64_t sentAt) {
    if (!videoEncoder_ || videoGeneration_ != generation) {
        regionFailed(generation);
        return;
    }
    EncoderOutput out = videoEncoder_->receive();
    if (out.kind == EncoderOutput::Kind::nothing) {
        if (Clock::ms() - sentAt >= kRegionOutputMs) {
            regionFailed(generation);
            return;
        }
        // An encoder that holds a frame back gives it with a later look.
        videoQueue_->asyncAfter(2, [w = weak_from_this(), generation, timestamp, sentAt] {
            if (auto self = w.lock()) self->collectRegion(generation, timestamp, sentAt);
        });
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_) return;
    busy_ = false;
    idle_.notify_all();
    if (out.kind != EncoderOutput::Kind::packet || out.data.empty()) {
        videoBroken_ = true;
        output_.reset();
        return;
    }
    output_ = DrawEncoder::VideoOutput{std::move(out.data), out.keyframe, timestamp};
}

void DrawCapture::regionFailed(uint64_t generation) {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_) return;
    busy_ = false;
    idle_.notify_all();
    output_.reset();
    videoBroken_ = true;
}

bool DrawCapture::videoBroken() const {
    std::lock_guard<std::mutex> guard(lock_);
    return videoBroken_;
}

bool DrawCapture::settle(int64_t ms) {
    videoQueue_->sync([] {});
    std::unique_lock<std::mutex> lock(lock_);
    return idle_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !busy_; });
}

std::optional<Bytes> DrawCapture::jpegCells(ByteView rgb, int w, int h, double quality) {
    return jpeg_.encode(rgb, w, h, quality);
}

std::optional<Bytes> DrawCapture::jpegFrame() { return jpeg_.encode(rgbCache_, cacheWidth_, cacheHeight_, 0.6); }

}  // namespace qxvell
