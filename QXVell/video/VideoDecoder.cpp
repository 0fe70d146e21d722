#include "QXVell/video/VideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qxvell {

struct DecodedFrame {
    AVFrame* frame = nullptr;
};

void DecodedFrameFree::operator()(DecodedFrame* frame) const {
    if (!frame) return;
    av_frame_free(&frame->frame);
    delete frame;
}

struct VideoDecoder::Context {
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    ~Context() {
        av_packet_free(&packet);
        avcodec_free_context(&codec);
    }
};

std::unique_ptr<VideoDecoder> VideoDecoder::create(const AnnexB::ParameterSets& sets, bool hevc, int& status,
                                                   Failure& failure) {
    status = 0;
    failure = Failure::session;
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) {
        status = AVERROR_DECODER_NOT_FOUND;
        return nullptr;
    }
    std::unique_ptr<VideoDecoder> out(new VideoDecoder());
    out->context_ = std::make_unique<Context>();
    Context& c = *out->context_;
    c.codec = avcodec_alloc_context3(codec);
    c.packet = av_packet_alloc();
    if (!c.codec || !c.packet) {
        status = AVERROR(ENOMEM);
        return nullptr;
    }
    // The parameter sets reach the decoder as its extra data, in Annex B form.
    Bytes extra;
    for (const auto* set : {&sets.vps, &sets.sps, &sets.pps}) {
        if (!*set || (set == &sets.vps && !hevc)) continue;
        extra.insert(extra.end(), {0, 0, 0, 1});
        extra.insert(extra.end(), (*set)->begin(), (*set)->end());
    }
    c.codec->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c.codec->extradata) {
        status = AVERROR(ENOMEM);
        return nullptr;
    }
    std::memcpy(c.codec->extradata, extra.data(), extra.size());
    c.codec->extradata_size = int(extra.size());
    c.codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // The picture size comes from the peer's parameter sets: nothing larger than the largest
    // picture the encoder levels allow (8192 × 4352) is decoded, so a frame never asks for
    // gigabytes.
    c.codec->max_pixels = kMaxPixels;
    // Slices (the host's encoder cuts each picture into one per thread) decode side by side;
    // frame threads would hold pictures back, so they stay off.
    c.codec->thread_count = 2;
    c.codec->thread_type = FF_THREAD_SLICE;
    const int opened = avcodec_open2(c.codec, codec, nullptr);
    if (opened < 0) {
        status = opened;
        failure = Failure::parameterSets;
        return nullptr;
    }
    failure = Failure::none;
    return out;
}

VideoDecoder::~VideoDecoder() = default;

int VideoDecoder::send(ByteView sample, uint32_t stamp) {
    Context& c = *context_;
    const int made = av_new_packet(c.packet, int(sample.size()));
    if (made < 0) return made;
    std::memcpy(c.packet->data, sample.data(), sample.size());
    c.packet->pts = stamp;
    const int sent = avcodec_send_packet(c.codec, c.packet);
    av_packet_unref(c.packet);
    return sent;
}

DecodedFramePtr VideoDecoder::receive(int& status) {
    AVFrame* frame = av_frame_alloc();
    if (!frame) {
        status = AVERROR(ENOMEM);
        return nullptr;
    }
    const int got = avcodec_receive_frame(context_->codec, frame);
    if (got < 0) {
        av_frame_free(&frame);
        status = got == AVERROR(EAGAIN) ? 0 : got;
        return nullptr;
    }
    status = 0;
    return DecodedFramePtr(new DecodedFrame{frame});
}

void VideoDecoder::flush() { avcodec_flush_buffers(context_->codec); }

int VideoDecoder::width(const DecodedFrame& frame) { return frame.frame->width; }
int VideoDecoder::height(const DecodedFrame& frame) { return frame.frame->height; }

struct PictureConverter::Scaler {
    SwsContext* context = nullptr;
    int width = 0, height = 0, format = -1, range = -1, outWidth = 0, outHeight = 0;
    ~Scaler() { sws_freeContext(context); }
};

PictureConverter::PictureConverter() : scaler_(std::make_unique<Scaler>()) {}
PictureConverter::~PictureConverter() = default;

// Writing into pages the process already holds is a plain copy; fresh pages cost a fault each,
// which on a virtual machine came to 12 ms for a 720p picture and 22 ms for a 1080p one, every few
// pictures as the allocator handed memory back and took it again. A late picture moves the pacing
// and is shown late, so pictures the view has let go of are written again, whatever their size
// was, while their memory is large enough.
std::shared_ptr<BgraPicture> PictureConverter::freePicture(int width, int height) {
    const size_t bytes = size_t(width) * 4 * size_t(height);
    std::shared_ptr<BgraPicture> picture;
    for (const std::shared_ptr<BgraPicture>& kept : kept_) {
        if (kept.use_count() == 1 && kept->pixels.capacity() >= bytes) {
            // The last holder let go on another thread; its reads come before our writes.
            std::atomic_thread_fence(std::memory_order_acquire);
            picture = kept;
            break;
        }
    }
    if (!picture) {
        picture = std::make_shared<BgraPicture>();
        // A free picture here is too small for this size: the new one takes its place.
        const auto free = std::find_if(kept_.begin(), kept_.end(), [](const auto& kept) { return kept.use_count() == 1; });
        if (free != kept_.end()) {
            *free = picture;
        } else if (kept_.size() < kKept) {
            kept_.push_back(picture);
        }
    }
    picture->width = width;
    picture->height = height;
    picture->stride = width * 4;
    picture->pixels.resize(bytes);
    return picture;
}

std::shared_ptr<BgraPicture> PictureConverter::convert(const DecodedFrame& decoded, int width, int height) {
    const AVFrame* frame = decoded.frame;
    if (frame->width <= 0 || frame->height <= 0) return nullptr;
    // A view never needs more pixels than the largest picture the decoder makes.
    if (width <= 0 || height <= 0 || int64_t(width) * height > VideoDecoder::kMaxPixels) {
        width = frame->width;
        height = frame->height;
    }
    Scaler& s = *scaler_;
    const int fullRange = frame->color_range == AVCOL_RANGE_JPEG || frame->format == AV_PIX_FMT_YUVJ420P ? 1 : 0;
    if (!s.context || s.width != frame->width || s.height != frame->height || s.format != frame->format ||
        s.range != fullRange || s.outWidth != width || s.outHeight != height) {
        sws_freeContext(s.context);
        // Scaling here, in the pass that converts anyway, leaves the painter a plain copy.
        const bool same = width == frame->width && height == frame->height;
        s.context = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), width, height,
                                   AV_PIX_FMT_BGRA, same ? SWS_POINT : SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (!s.context) return nullptr;
        // BT.709 whatever the stream says: the host encodes its screen that way.
        const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(s.context, coefficients, fullRange, coefficients, 1, 0, 1 << 16, 1 << 16);
        s.width = frame->width;
        s.height = frame->height;
        s.format = frame->format;
        s.range = fullRange;
        s.outWidth = width;
        s.outHeight = height;
    }
    const std::shared_ptr<BgraPicture> picture = freePicture(width, height);
    uint8_t* planes[4] = {picture->pixels.data(), nullptr, nullptr, nullptr};
    int strides[4] = {picture->stride, 0, 0, 0};
    const int rows = sws_scale(s.context, frame->data, frame->linesize, 0, frame->height, planes, strides);
    if (rows != height) return nullptr;
    return picture;
}

}  // namespace qxvell
