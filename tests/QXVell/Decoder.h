#pragma once
// An in-process H.264 decoder for checking what the encoder and the screen streams produce.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <memory>
#include <optional>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::test {

struct DecodedPicture {
    int width = 0, height = 0;
    Bytes luma;  // width × height
    int profile = 0;
    int hasBFrames = 0;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    bool key = false;

    int lumaAt(int x, int y) const { return luma[static_cast<size_t>(y * width + x)]; }
};

class Decoder {
public:
    Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->thread_count = 1;
        avcodec_open2(ctx_, codec, nullptr);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~Decoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // One access unit in, its picture out (no reordering: output comes with its input).
    std::optional<DecodedPicture> decode(ByteView unit) {
        av_new_packet(packet_, static_cast<int>(unit.size()));
        std::copy(unit.begin(), unit.end(), packet_->data);
        const int sent = avcodec_send_packet(ctx_, packet_);
        av_packet_unref(packet_);
        if (sent < 0) return std::nullopt;
        if (avcodec_receive_frame(ctx_, frame_) < 0) return std::nullopt;
        DecodedPicture p;
        p.width = frame_->width;
        p.height = frame_->height;
        p.luma.resize(static_cast<size_t>(p.width * p.height));
        for (int y = 0; y < p.height; ++y)
            std::copy(frame_->data[0] + y * frame_->linesize[0], frame_->data[0] + y * frame_->linesize[0] + p.width,
                      p.luma.begin() + y * p.width);
        p.profile = ctx_->profile;
        p.hasBFrames = ctx_->has_b_frames;
        p.primaries = frame_->color_primaries;
        p.transfer = frame_->color_trc;
        p.matrix = frame_->colorspace;
        p.range = frame_->color_range;
        p.key = frame_->key_frame != 0;
        av_frame_unref(frame_);
        return p;
    }

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

// NAL unit types in an Annex B unit with 4-byte start codes, in order.
inline std::vector<int> nalTypes(ByteView unit) {
    std::vector<int> types;
    for (size_t i = 0; i + 4 < unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 0 && unit[i + 3] == 1) types.push_back(unit[i + 4] & 0x1F);
    return types;
}

}  // namespace qxvell::test
