#pragma once
// Real H.264 (libx264) and HEVC (libx265) streams made in the test from known pictures, as the host
// sends them: one Annex B access unit per frame, parameter sets in every key frame, no reordering,
// wrapped in kind-18 bodies ([flags][codec][width][height][stamp][bitstream]).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::test {

struct TestStream {
    int width = 0, height = 0;
    std::vector<Bytes> units;      // Annex B, one per frame
    std::vector<bool> keys;
    std::vector<Bytes> sourceBgra;  // width × height × 4, the pictures encoded
};

// A picture that moves with n: smooth gradients and a bright square, so that a decoded copy is
// close to it and a wrong frame is not.
inline Bytes patternBgra(int width, int height, int n) {
    Bytes out(size_t(width) * size_t(height) * 4);
    const int sx = (n * 7) % std::max(1, width - width / 8), sy = (n * 3) % std::max(1, height - height / 8);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &out[(size_t(y) * size_t(width) + size_t(x)) * 4];
            const bool square = x >= sx && x < sx + width / 8 && y >= sy && y < sy + height / 8;
            p[0] = square ? 240 : uint8_t(40 + 160 * x / width);
            p[1] = square ? 240 : uint8_t(30 + 150 * y / height);
            p[2] = square ? 60 : uint8_t(120 + (n * 2) % 100);
            p[3] = 255;
        }
    }
    return out;
}

inline Bytes solidBgra(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
    Bytes out(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < out.size(); i += 4) {
        out[i] = b;
        out[i + 1] = g;
        out[i + 2] = r;
        out[i + 3] = 255;
    }
    return out;
}

// `pictures(n)` gives frame n as BGRA; a key frame every `keyEvery` frames. Empty on failure.
// `keepSources` false keeps only the encoded units (long streams).
template <typename Pictures>
TestStream encodeStream(bool hevc, int width, int height, int frames, int keyEvery, Pictures pictures,
                        bool keepSources = true) {
    TestStream out;
    out.width = width;
    out.height = height;
    const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (!codec) return out;
    av_log_set_level(AV_LOG_ERROR);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 60};
    ctx->framerate = AVRational{60, 1};
    ctx->gop_size = keyEvery;
    ctx->max_b_frames = 0;
    ctx->colorspace = AVCOL_SPC_BT709;
    ctx->color_range = AVCOL_RANGE_MPEG;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "crf", "18", 0);
    const std::string gop = std::to_string(keyEvery);
    if (hevc) {
        av_opt_set(ctx->priv_data, "x265-params",
                   ("log-level=error:repeat-headers=1:bframes=0:scenecut=0:keyint=" + gop + ":min-keyint=" + gop).c_str(),
                   0);
    } else {
        av_opt_set(ctx->priv_data, "x264-params", ("scenecut=0:keyint=" + gop + ":min-keyint=" + gop).c_str(), 0);
    }
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return out;
    }
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P, SWS_POINT,
                                     nullptr, nullptr, nullptr);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    const auto drain = [&] {
        while (avcodec_receive_packet(ctx, packet) == 0) {
            out.units.emplace_back(packet->data, packet->data + packet->size);
            out.keys.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
            av_packet_unref(packet);
        }
    };
    for (int n = 0; n < frames; ++n) {
        Bytes bgra = pictures(n);
        av_frame_make_writable(frame);
        const uint8_t* src[4] = {bgra.data(), nullptr, nullptr, nullptr};
        const int srcStride[4] = {width * 4, 0, 0, 0};
        sws_scale(sws, src, srcStride, 0, height, frame->data, frame->linesize);
        frame->pts = n;
        frame->pict_type = n % keyEvery == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (keepSources) out.sourceBgra.push_back(std::move(bgra));
        if (avcodec_send_frame(ctx, frame) < 0) break;
        drain();
    }
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    sws_freeContext(sws);
    avcodec_free_context(&ctx);
    return out;
}

// One kind-18 body: the video header, then the Annex B unit.
inline Bytes videoBody(ByteView unit, bool key, bool hevc, int width, int height, uint32_t stamp) {
    Bytes body{uint8_t(key ? 1 : 0),
               uint8_t(hevc ? 3 : 1),
               uint8_t(width >> 8),
               uint8_t(width),
               uint8_t(height >> 8),
               uint8_t(height),
               uint8_t(stamp >> 24),
               uint8_t(stamp >> 16),
               uint8_t(stamp >> 8),
               uint8_t(stamp)};
    body.insert(body.end(), unit.begin(), unit.end());
    return body;
}

// Peak signal to noise of two BGRA pictures of one size over the colour channels, dB.
inline double psnr(ByteView a, ByteView b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    size_t count = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3) continue;
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
        ++count;
    }
    const double mse = sum / double(count);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace qxvell::test
