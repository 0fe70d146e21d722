// The encoder tiers on libavcodec.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

#include <mutex>

#include "QXVell/capture/EncoderBackend.h"
#include "QXVell/capture/Nv12Frame.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell {

namespace {

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

void keepFrame(void* opaque, uint8_t*) { delete static_cast<std::shared_ptr<const Nv12Frame>*>(opaque); }

class LibavSession : public EncoderSession {
public:
    LibavSession(std::unique_ptr<AVCodecContext, CodecContextFree> ctx, bool hardware)
        : ctx_(std::move(ctx)), packet_(av_packet_alloc()), hardware_(hardware) {}

    int send(const std::shared_ptr<const Nv12Frame>& frame, int64_t ptsMs, bool keyframe) override {
        if (!frame || frame->width != ctx_->width || frame->height != ctx_->height) return AVERROR(EINVAL);
        std::unique_ptr<AVFrame, FrameFree> f(av_frame_alloc());
        if (!f) return AVERROR(ENOMEM);
        f->format = AV_PIX_FMT_NV12;
        f->width = static_cast<int>(frame->width);
        f->height = static_cast<int>(frame->height);
        f->color_range = AVCOL_RANGE_MPEG;
        f->colorspace = AVCOL_SPC_BT709;
        f->color_primaries = AVCOL_PRI_BT709;
        f->color_trc = AVCOL_TRC_BT709;
        // The frame's pixels are lent, not copied: the buffer keeps the pooled frame alive until
        // the encoder lets go of it.
        auto* hold = new std::shared_ptr<const Nv12Frame>(frame);
        f->buf[0] = av_buffer_create(const_cast<uint8_t*>(frame->data.data()), static_cast<int>(frame->data.size()),
                                     keepFrame, hold, AV_BUFFER_FLAG_READONLY);
        if (!f->buf[0]) {
            delete hold;
            return AVERROR(ENOMEM);
        }
        f->data[0] = const_cast<uint8_t*>(frame->luma());
        f->data[1] = const_cast<uint8_t*>(frame->chroma());
        f->linesize[0] = static_cast<int>(frame->width);
        f->linesize[1] = static_cast<int>(frame->width);
        f->pts = ptsMs;
        f->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        return avcodec_send_frame(ctx_.get(), f.get());
    }

    EncoderOutput receive() override {
        EncoderOutput out;
        if (!packet_) return out;
        const int r = avcodec_receive_packet(ctx_.get(), packet_.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return out;
        if (r < 0) {
            out.kind = EncoderOutput::Kind::error;
            out.status = r;
            return out;
        }
        out.kind = EncoderOutput::Kind::packet;
        out.data.assign(packet_->data, packet_->data + packet_->size);
        out.keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(packet_.get());
        return out;
    }

    void setRate(int64_t fps, int64_t bitsPerSecond, int64_t bufferBits) override {
        // libx264 picks the new rate and buffer up with the next frame.
        ctx_->bit_rate = bitsPerSecond;
        ctx_->rc_max_rate = bitsPerSecond;
        ctx_->rc_buffer_size = static_cast<int>(bufferBits);
        ctx_->framerate = AVRational{static_cast<int>(fps), 1};
    }

    bool hardware() const override { return hardware_; }

private:
    std::unique_ptr<AVCodecContext, CodecContextFree> ctx_;
    std::unique_ptr<AVPacket, PacketFree> packet_;
    bool hardware_;
};

class LibavBackend : public EncoderBackend {
public:
    std::unique_ptr<EncoderSession> open(const EncoderTier& tier, const EncoderSetup& setup, int& status,
                                         std::string& /*refusal*/) override {
        quietLibrary();
        const AVCodec* codec = avcodec_find_encoder_by_name(tier.encoder.c_str());
        if (!codec) {
            status = AVERROR_ENCODER_NOT_FOUND;
            return nullptr;
        }
        std::unique_ptr<AVCodecContext, CodecContextFree> ctx(avcodec_alloc_context3(codec));
        if (!ctx) {
            status = AVERROR(ENOMEM);
            return nullptr;
        }
        ctx->width = static_cast<int>(setup.width);
        ctx->height = static_cast<int>(setup.height);
        ctx->pix_fmt = AV_PIX_FMT_NV12;
        // Presentation times are milliseconds; rate control follows them, not a fixed frame rate.
        ctx->time_base = AVRational{1, 1000};
        ctx->framerate = AVRational{static_cast<int>(setup.fps), 1};
        ctx->bit_rate = setup.bitsPerSecond;
        ctx->rc_max_rate = setup.bitsPerSecond;
        ctx->rc_buffer_size = static_cast<int>(setup.bufferBits);
        ctx->max_b_frames = 0;
        ctx->gop_size = 3600;  // key frames only when asked for
        ctx->thread_count = 2;
        ctx->color_range = AVCOL_RANGE_MPEG;
        ctx->colorspace = AVCOL_SPC_BT709;
        ctx->color_primaries = AVCOL_PRI_BT709;
        ctx->color_trc = AVCOL_TRC_BT709;
        AVDictionary* options = nullptr;
        for (const auto& [key, value] : tier.options) av_dict_set(&options, key.c_str(), value.c_str(), 0);
        av_dict_set(&options, "profile", setup.profile.c_str(), 0);
        const int r = avcodec_open2(ctx.get(), codec, &options);
        av_dict_free(&options);
        if (r < 0) {
            status = r;
            return nullptr;
        }
        status = 0;
        return std::make_unique<LibavSession>(std::move(ctx), tier.hardware);
    }

    bool hardwareAvailable(bool hevc) override {
        std::call_once(hevc ? hevcOnce_ : h264Once_, [&] {
            EncoderSetup setup;
            setup.width = 1280;
            setup.height = 720;
            setup.fps = 30;
            setup.bitsPerSecond = 2000000;
            setup.bufferBits = 48000 * 8;
            setup.hevc = hevc;
            setup.profile = "main";
            EncoderTier tier{"hardware", hevc ? "hevc_nvenc" : "h264_nvenc", true, false, {}};
            int status = 0;
            std::string refusal;
            const bool ok = open(tier, setup, status, refusal) != nullptr;
            (hevc ? hevc_ : h264_) = ok;
            if (!ok && !hevc)
                Log::write("[画面] 没有能用的硬件 H.264 编码器（" + std::to_string(status) + "），用软件编码");
        });
        return hevc ? hevc_ : h264_;
    }

private:
    static void quietLibrary() {
        // The library's own messages would go to standard error past the log; failures come
        // back as statuses and are logged in the program's words.
        static std::once_flag once;
        std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
    }

    std::once_flag h264Once_, hevcOnce_;
    bool h264_ = false, hevc_ = false;
};

}  // namespace

EncoderBackend& libavBackend() {
    // Never destroyed: encoders and probes may still run on other threads while the process ends.
    static LibavBackend* backend = new LibavBackend();
    return *backend;
}

}  // namespace qxvell
