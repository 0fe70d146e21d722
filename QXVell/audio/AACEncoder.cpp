#include "QXVell/audio/AACEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell {

namespace {

constexpr int kOutputRate = 48000;
constexpr int kFrames = 1024;

Locked<int64_t>& audibleAt() {
    static Locked<int64_t> value(0);
    return value;
}

}  // namespace

struct AACEncoder::Codec {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    // Only when the input rate is not 48 kHz: the resampler and the planar samples it gave that
    // do not yet fill a packet's 1024 frames.
    SwrContext* swr = nullptr;
    AVAudioFifo* fifo = nullptr;
    int64_t pts = 0;

    ~Codec() {
        av_audio_fifo_free(fifo);
        swr_free(&swr);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
};

std::unique_ptr<AACEncoder> AACEncoder::create(int64_t kbps, Emit emit, double inputRate, FrameCoder coder) {
    // The library's own messages would go to standard error beside the log; failures are ours to log.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    const bool own = !coder;
    std::unique_ptr<AACEncoder> encoder(new AACEncoder(inputRate, std::move(emit), std::move(coder)));
    auto codec = std::make_unique<Codec>();
    int status = AVERROR_ENCODER_NOT_FOUND;
    const AVCodec* aac = own ? avcodec_find_encoder_by_name("aac") : nullptr;
    const int rate = static_cast<int>(std::lround(inputRate));
    if (!(inputRate >= 1000 && inputRate <= 768000)) {
        status = AVERROR(EINVAL);
    } else if (!own) {
        status = 0;
    } else if (aac && (codec->ctx = avcodec_alloc_context3(aac))) {
        AVCodecContext* c = codec->ctx;
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->sample_rate = kOutputRate;
        av_channel_layout_default(&c->ch_layout, 2);
        c->bit_rate = bitRateFor(kbps);
        c->profile = FF_PROFILE_AAC_LOW;
        c->thread_count = 1;
        status = avcodec_open2(c, aac, nullptr);
    }
    if (status >= 0) {
        codec->frame = av_frame_alloc();
        codec->packet = av_packet_alloc();
        if (!codec->frame || !codec->packet) status = AVERROR(ENOMEM);
    }
    if (status >= 0) {
        AVFrame* f = codec->frame;
        f->format = AV_SAMPLE_FMT_FLTP;
        f->sample_rate = kOutputRate;
        f->nb_samples = kFrames;
        av_channel_layout_default(&f->ch_layout, 2);
        status = av_frame_get_buffer(f, 0);
    }
    if (status >= 0 && rate != kOutputRate) {
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        status = swr_alloc_set_opts2(&codec->swr, &stereo, AV_SAMPLE_FMT_FLTP, kOutputRate, &stereo,
                                     AV_SAMPLE_FMT_FLT, rate, 0, nullptr);
        if (status >= 0) status = swr_init(codec->swr);
        if (status >= 0) {
            codec->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 4 * kFrames);
            if (!codec->fifo) status = AVERROR(ENOMEM);
        }
    }
    if (status < 0) {
        Log::write("[声音] 建不出 AAC 编码器（" + std::to_string(status) + "）");
        return nullptr;
    }
    encoder->bitRate_ = own ? codec->ctx->bit_rate : bitRateFor(kbps);
    encoder->codec_ = std::move(codec);
    return encoder;
}

AACEncoder::AACEncoder(double inputRate, Emit emit, FrameCoder coder)
    : inputRate_(inputRate), emit_(std::move(emit)), coder_(std::move(coder)) {}

AACEncoder::~AACEncoder() = default;

std::optional<std::array<uint8_t, 7>> AACEncoder::adtsHeader(size_t packetLength) {
    if (packetLength < 1 || packetLength > kMaxPacket) return std::nullopt;
    const size_t f = packetLength + 7;
    return std::array<uint8_t, 7>{0xFF,
                                  0xF1,
                                  0x4C,
                                  static_cast<uint8_t>(0x80 | ((f >> 11) & 0x03)),
                                  static_cast<uint8_t>((f >> 3) & 0xFF),
                                  static_cast<uint8_t>(((f & 0x07) << 5) | 0x1F),
                                  0xFC};
}

uint32_t AACEncoder::groupStamp(double ms) {
    // Out of a signed 64-bit integer's range the rounding has no defined answer.
    if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(std::llround(ms)));
}

int64_t AACEncoder::bitRateFor(int64_t kbps) { return std::max<int64_t>(kbps, 32) * 1000; }

int64_t AACEncoder::lastAudibleMs() { return audibleAt().get(); }

void AACEncoder::push(std::span<const float> samples, double stampMs) {
    const double bufferedEnd = pcmStartMs_ + static_cast<double>(pcm_.size() / 2) * 1000.0 / inputRate_;
    if (pcm_.empty() || std::fabs(bufferedEnd - stampMs) > kTimeBaseSlackMs) {
        pcm_.clear();
        pcmStartMs_ = stampMs;
    }
    pcm_.insert(pcm_.end(), samples.begin(), samples.end());
    size_t at = 0;
    while (pcm_.size() - at >= kChunkFloats) {
        const float* chunk = pcm_.data() + at;
        const double chunkStamp = pcmStartMs_;
        pcmStartMs_ += kFrames * 1000.0 / inputRate_;
        float peak = 0;
        for (size_t i = 0; i < kChunkFloats; ++i) peak = std::max(peak, std::fabs(chunk[i]));
        silentChunks_ = peak < kSilentPeak ? silentChunks_ + 1 : 0;
        if (peak >= kAudiblePeak) audibleAt().set(Clock::ms());
        encodeChunk(chunk, chunkStamp);
        at += kChunkFloats;
    }
    pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(at));
}

void AACEncoder::encodeChunk(const float* chunk, double stampMs) {
    Codec& c = *codec_;
    auto encodeFrame = [&] {
        if (coder_) {
            coder_(reinterpret_cast<const float*>(c.frame->data[0]), reinterpret_cast<const float*>(c.frame->data[1]),
                   [&](ByteView data) { packet(data, stampMs); });
            return;
        }
        c.frame->pts = c.pts;
        c.pts += kFrames;
        if (avcodec_send_frame(c.ctx, c.frame) < 0) return;
        while (avcodec_receive_packet(c.ctx, c.packet) >= 0) {
            packet(ByteView(c.packet->data, static_cast<size_t>(c.packet->size)), stampMs);
            av_packet_unref(c.packet);
        }
    };
    if (av_frame_make_writable(c.frame) < 0) return;
    if (!c.swr) {
        auto* left = reinterpret_cast<float*>(c.frame->data[0]);
        auto* right = reinterpret_cast<float*>(c.frame->data[1]);
        for (int i = 0; i < kFrames; ++i) {
            left[i] = chunk[2 * i];
            right[i] = chunk[2 * i + 1];
        }
        encodeFrame();
        return;
    }
    const auto* in = reinterpret_cast<const uint8_t*>(chunk);
    const int room = swr_get_out_samples(c.swr, kFrames);
    if (room <= 0) return;
    std::vector<float> planes(static_cast<size_t>(room) * 2);
    uint8_t* out[2] = {reinterpret_cast<uint8_t*>(planes.data()), reinterpret_cast<uint8_t*>(planes.data() + room)};
    const int got = swr_convert(c.swr, out, room, &in, kFrames);
    if (got > 0) av_audio_fifo_write(c.fifo, reinterpret_cast<void**>(out), got);
    while (av_audio_fifo_size(c.fifo) >= kFrames) {
        if (av_frame_make_writable(c.frame) < 0) return;
        av_audio_fifo_read(c.fifo, reinterpret_cast<void**>(c.frame->data), kFrames);
        encodeFrame();
    }
}

void AACEncoder::packet(ByteView data, double stampMs) {
    const auto header = adtsHeader(data.size());
    if (!header) return;
    if (silentChunks_ > kSilentChunksSent) {
        group_.clear();
        groupCount_ = 0;
        return;
    }
    if (groupCount_ == 0) groupStamp_ = groupStamp(stampMs);
    group_.insert(group_.end(), header->begin(), header->end());
    group_.insert(group_.end(), data.begin(), data.end());
    if (++groupCount_ < 2) return;
    Bytes done;
    done.swap(group_);
    groupCount_ = 0;
    emit_(done, groupStamp_);
}

}  // namespace qxvell
