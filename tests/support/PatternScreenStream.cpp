#include "support/PatternScreenStream.h"

#include <algorithm>

#include "QXVell/capture/H264Encoder.h"
#include "QXVell/capture/Nv12Frame.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/link/DrawEncoder.h"
#include "QXVellCore/link/DrawJpeg.h"
#include "QXVellCore/link/DrawReceive.h"

namespace qxvell::test {

namespace {

int even(int64_t v) { return int(std::max<int64_t>(2, v & ~int64_t(1))); }

uint8_t clip(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// Limited-range BT.601, as decoders assume for a stream that names no colour space.
void toNv12(const Bytes& rgb, int w, int h, Nv12Frame& out) {
    out.width = w;
    out.height = h;
    out.data.resize(Nv12Frame::bytesFor(w, h));
    uint8_t* luma = out.luma();
    uint8_t* chroma = out.chroma();
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &rgb[size_t(3) * (size_t(y) * w + x)];
            luma[size_t(y) * w + x] = clip(((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8) + 16);
        }
    }
    for (int y = 0; y < h; y += 2) {
        for (int x = 0; x < w; x += 2) {
            const uint8_t* p = &rgb[size_t(3) * (size_t(y) * w + x)];
            const int r = p[0], g = p[1], b = p[2];
            uint8_t* c = &chroma[size_t(y / 2) * w + x];
            c[0] = clip(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
            c[1] = clip(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
        }
    }
}

}  // namespace

namespace {

std::array<uint8_t, 3> background(int width, int height, int x, int y) {
    const bool right = x >= width / 2;
    const bool bottom = y >= height / 2;
    if (!right && !bottom) return {200, 40, 40};
    if (right && !bottom) return {40, 200, 40};
    if (!right && bottom) return {40, 40, 200};
    return {uint8_t((x * 3) ^ (y * 5)), uint8_t(x + y), uint8_t((x * y) >> 3)};
}

struct Bar {
    int x, w, band;
};

Bar barAt(int width, int height, int64_t step) {
    const int w = std::max(8, width / 16);
    return {int((step * 8) % std::max(1, width - w)), w, std::max(8, height / 8)};
}

Bytes backgroundPicture(int width, int height) {
    Bytes out(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto p = background(width, height, x, y);
            uint8_t* at = &out[3 * (size_t(y) * width + x)];
            at[0] = p[0];
            at[1] = p[1];
            at[2] = p[2];
        }
    }
    return out;
}

void paintBar(Bytes& picture, int width, int height, int64_t step) {
    const Bar bar = barAt(width, height, step);
    for (int y = 0; y < std::min(bar.band, height); ++y) {
        std::fill_n(&picture[3 * (size_t(y) * width + bar.x)], 3 * size_t(std::min(bar.w, width - bar.x)), uint8_t(0));
    }
}

}  // namespace

std::array<uint8_t, 3> PatternScreenStream::pixel(int width, int height, int64_t step, int x, int y) {
    const Bar bar = barAt(width, height, step);
    if (y < bar.band && x >= bar.x && x < bar.x + bar.w) return {0, 0, 0};
    return background(width, height, x, y);
}

Bytes PatternScreenStream::picture(int width, int height, int64_t step) {
    Bytes out = backgroundPicture(width, height);
    paintBar(out, width, height, step);
    return out;
}

PatternScreenStream::PatternScreenStream(StreamOptions options)
    : options_(options),
      width_(even(options.width > 0 ? options.width : options.monitor.w)),
      height_(even(options.height > 0 ? options.height : options.monitor.h)),
      draw_(options.render == "draw"),
      fps_(std::clamp<int64_t>(options.fps, 1, 240)) {
    startedMs_ = Clock::ms();
    if (draw_) {
        drawEncoder_ = std::make_unique<DrawEncoder>(int(std::clamp<int64_t>(options.cache, 1, 1024)));
        jpeg_ = std::make_unique<DrawJpeg>();
    } else {
        std::string error;
        encoder_ = H264Encoder::make(width_, height_, fps_, kbps_, "off", true, false, error);
    }
}

PatternScreenStream::~PatternScreenStream() = default;

void PatternScreenStream::freeze() {
    std::lock_guard<std::mutex> lock(mu_);
    frozen_ = true;
}

int64_t PatternScreenStream::step() const {
    std::lock_guard<std::mutex> lock(mu_);
    return step_;
}

int64_t PatternScreenStream::framesMade() const {
    std::lock_guard<std::mutex> lock(mu_);
    return made_;
}

int64_t PatternScreenStream::jpegCells() const {
    std::lock_guard<std::mutex> lock(mu_);
    return jpegCells_;
}

bool PatternScreenStream::closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
}

int64_t PatternScreenStream::frameCount() const { return framesMade(); }

JSON::Value PatternScreenStream::stats() const {
    return JSON::Value::object({{"frames", framesMade()}, {"render", options_.render}});
}

void PatternScreenStream::reconfigure(std::optional<int64_t> fps, std::optional<int64_t> bitrate) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fps && *fps >= 1) fps_ = std::min<int64_t>(*fps, 240);
    if (bitrate && *bitrate >= 1) kbps_ = *bitrate;
    if (encoder_) encoder_->setRate(fps_, kbps_);
}

void PatternScreenStream::requestKeyframe() {
    std::lock_guard<std::mutex> lock(mu_);
    keyWanted_ = true;
}

void PatternScreenStream::repairRegions(const std::vector<MaskPixels>& rects) {
    std::lock_guard<std::mutex> lock(mu_);
    if (repairs_.size() + rects.size() > 256) repairs_.clear();
    repairs_.insert(repairs_.end(), rects.begin(), rects.end());
}

void PatternScreenStream::close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
}

StreamRead PatternScreenStream::nextFrame(int64_t timeoutMs) {
    bool key = false;
    int64_t step = 0;
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (closed_) return StreamRead::ofBroken("closed");
        const int64_t now = Clock::ms();
        if (nextDue_ == 0) nextDue_ = now;
        if (now < nextDue_) {
            cv_.wait_for(lock, std::chrono::milliseconds(std::min(timeoutMs, nextDue_ - now)), [&] { return closed_; });
            if (closed_) return StreamRead::ofBroken("closed");
            if (Clock::ms() < nextDue_) return StreamRead::ofTimeout();
        }
        nextDue_ = std::max(nextDue_ + 1000 / fps_, Clock::ms() - 100);
        key = keyWanted_;
        keyWanted_ = false;
        if (!frozen_) ++step_;
        step = step_;
    }
    auto frame = makeFrame(key, step);
    if (!frame) return draw_ ? StreamRead::ofTimeout() : StreamRead::ofBroken("the encoder gave nothing");
    std::lock_guard<std::mutex> lock(mu_);
    ++made_;
    return StreamRead::ofFrame(std::move(*frame));
}

std::optional<EncodedFrame> PatternScreenStream::makeFrame(bool key, int64_t step) {
    if (background_.empty()) background_ = backgroundPicture(width_, height_);
    Bytes rgb = background_;
    paintBar(rgb, width_, height_, step);
    const uint32_t stamp = uint32_t(Clock::ms() - startedMs_ + 1);
    if (draw_) {
        std::vector<MaskPixels> repairs;
        {
            std::lock_guard<std::mutex> lock(mu_);
            repairs.swap(repairs_);
        }
        std::vector<DrawEncoder::Region> regions;
        for (const auto& r : repairs) regions.push_back({int(r.x), int(r.y), int(r.w), int(r.h)});
        if (!regions.empty()) drawEncoder_->invalidate(regions);
        DrawEncoder::Frame f;
        f.pixels = rgb;
        f.width = width_;
        f.height = height_;
        f.timestamp = stamp;
        f.reset = key;
        f.fps = int(fps_);
        f.jpegCell = [this](ByteView pixels, int w, int h, double quality) { return jpeg_->encode(pixels, w, h, quality); };
        const auto result = drawEncoder_->encode(f);
        if (!result.batch) return std::nullopt;
        if (const auto batch = DrawReceive::parse(*result.batch)) {
            const auto jpegs = std::count_if(batch->ops.begin(), batch->ops.end(), [](const auto& op) { return op.code == 0x4A; });
            std::lock_guard<std::mutex> lock(mu_);
            jpegCells_ += jpegs;
        }
        EncodedFrame frame(*result.batch, key, false, width_, height_, stamp, 0);
        frame.messageKind = 120;
        return frame;
    }
    if (!encoder_) return std::nullopt;
    auto nv12 = std::make_shared<Nv12Frame>();
    toNv12(rgb, width_, height_, *nv12);
    if (encoder_->send(nv12, int64_t(stamp), key) != 0) return std::nullopt;
    for (int i = 0; i < 8; ++i) {
        EncoderOutput out = encoder_->receive();
        if (out.kind == EncoderOutput::Kind::packet) {
            return EncodedFrame(std::move(out.data), out.keyframe, out.keyframe, width_, height_, stamp, 1);
        }
        if (out.kind != EncoderOutput::Kind::nothing) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace qxvell::test
