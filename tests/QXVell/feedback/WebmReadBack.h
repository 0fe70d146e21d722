#pragma once
// What libavformat and libavcodec make of a recorded file: its stream, length, packets and the
// last picture's luma.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <string>
#include <vector>

namespace qxvell::test {

struct WebmReadBack {
    bool opened = false;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0, height = 0;
    int64_t durationMs = -1;
    int packets = 0;
    int64_t firstPts = -1;
    bool rising = true;  // every packet's time after the one before
    // The last decoded picture's luma plane, width x height, rows packed.
    int pictureWidth = 0, pictureHeight = 0;
    std::vector<uint8_t> luma;
    int lumaAt(int x, int y) const {
        return luma[static_cast<size_t>(y) * static_cast<size_t>(pictureWidth) + static_cast<size_t>(x)];
    }
};

inline WebmReadBack readWebm(const std::string& path) {
    WebmReadBack out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return out;
    out.opened = avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams == 1;
    if (!out.opened) {
        avformat_close_input(&format);
        return out;
    }
    AVStream* stream = format->streams[0];
    out.codec = stream->codecpar->codec_id;
    out.width = stream->codecpar->width;
    out.height = stream->codecpar->height;
    if (format->duration != AV_NOPTS_VALUE) out.durationMs = format->duration / 1000;
    const AVCodec* decoder = avcodec_find_decoder(out.codec);
    AVCodecContext* ctx = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    if (ctx) {
        avcodec_parameters_to_context(ctx, stream->codecpar);
        if (avcodec_open2(ctx, decoder, nullptr) < 0) avcodec_free_context(&ctx);
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int64_t last = INT64_MIN;
    auto take = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            out.pictureWidth = frame->width;
            out.pictureHeight = frame->height;
            out.luma.resize(static_cast<size_t>(frame->width) * static_cast<size_t>(frame->height));
            for (int y = 0; y < frame->height; ++y)
                std::copy_n(frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0], frame->width,
                            out.luma.begin() + static_cast<ptrdiff_t>(y) * frame->width);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        if (out.packets == 0) out.firstPts = packet->pts;
        if (packet->pts <= last) out.rising = false;
        last = packet->pts;
        ++out.packets;
        if (ctx && avcodec_send_packet(ctx, packet) == 0) take();
        av_packet_unref(packet);
    }
    if (ctx && avcodec_send_packet(ctx, nullptr) == 0) take();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    avformat_close_input(&format);
    return out;
}

}  // namespace qxvell::test
