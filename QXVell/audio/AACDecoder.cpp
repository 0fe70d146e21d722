#include "QXVell/audio/AACDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell {

namespace {

constexpr size_t kHeader = 7;
constexpr size_t kBodyHead = 5;
// The rates an ADTS header can name.
constexpr int kMinRate = 7350, kMaxRate = 96000;

}  // namespace

struct AACDecoder::Codec {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;

    ~Codec() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
};

std::optional<AACDecoder::Packet> AACDecoder::parse(ByteView body) {
    if (body.size() < kBodyHead + kHeader || body[0] != 1) return std::nullopt;
    Packet packet;
    packet.stamp = Data::readU32BE(body, 1);
    size_t at = kBodyHead;
    while (body.size() - at >= kHeader && packet.frames.size() < kMaxFrames) {
        const uint8_t* h = body.data() + at;
        // The sync word, MPEG-4 or MPEG-2, layer 0.
        if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) break;
        const size_t length = (size_t(h[3] & 0x03) << 11) | (size_t(h[4]) << 3) | (h[5] >> 5);
        const size_t header = (h[1] & 0x01) ? kHeader : kHeader + 2;
        if (length <= header || length > body.size() - at) break;
        packet.frames.push_back(body.subspan(at, length));
        at += length;
    }
    if (packet.frames.empty()) return std::nullopt;
    return packet;
}

AACDecoder::AACDecoder() = default;
AACDecoder::~AACDecoder() = default;

std::unique_ptr<AACDecoder> AACDecoder::create() {
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    std::unique_ptr<AACDecoder> decoder(new AACDecoder());
    auto codec = std::make_unique<Codec>();
    const AVCodec* aac = avcodec_find_decoder(AV_CODEC_ID_AAC);
    int status = AVERROR_DECODER_NOT_FOUND;
    if (aac && (codec->ctx = avcodec_alloc_context3(aac))) {
        codec->ctx->thread_count = 1;
        status = avcodec_open2(codec->ctx, aac, nullptr);
    }
    if (status >= 0) {
        codec->frame = av_frame_alloc();
        codec->packet = av_packet_alloc();
        if (!codec->frame || !codec->packet) status = AVERROR(ENOMEM);
    }
    if (status < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(status, text, sizeof text);
        Log::write("[声音] 开不了 AAC 解码器：" + std::string(text));
        return nullptr;
    }
    decoder->codec_ = std::move(codec);
    return decoder;
}

bool AACDecoder::decode(ByteView frame, std::vector<float>& pcm, Format& format) {
    Codec& c = *codec_;
    if (frame.empty() || frame.size() > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return false;
    if (av_new_packet(c.packet, int(frame.size())) < 0) return false;
    std::memcpy(c.packet->data, frame.data(), frame.size());
    const int sent = avcodec_send_packet(c.ctx, c.packet);
    av_packet_unref(c.packet);
    if (sent < 0) return false;
    bool any = false;
    // One packet gives at most one frame; whatever more there is is drained all the same.
    while (avcodec_receive_frame(c.ctx, c.frame) == 0) {
        const AVFrame& f = *c.frame;
        const int channels = f.ch_layout.nb_channels;
        const bool planar = f.format == AV_SAMPLE_FMT_FLTP;
        const bool usable = (planar || f.format == AV_SAMPLE_FMT_FLT) && channels > 0 && f.nb_samples > 0 &&
                            f.sample_rate >= kMinRate && f.sample_rate <= kMaxRate;
        if (usable && !any) {
            const int kept = std::min(channels, kMaxChannels);
            const Format now{f.sample_rate, kept};
            const size_t start = pcm.size();
            pcm.resize(start + size_t(f.nb_samples) * size_t(kept));
            float* out = pcm.data() + start;
            for (int i = 0; i < f.nb_samples; ++i) {
                for (int ch = 0; ch < kept; ++ch) {
                    const float v = planar ? reinterpret_cast<const float*>(f.extended_data[ch])[i]
                                           : reinterpret_cast<const float*>(f.extended_data[0])[size_t(i) * size_t(channels) + size_t(ch)];
                    out[size_t(i) * size_t(kept) + size_t(ch)] = v;
                }
            }
            format = now;
            any = true;
        }
        av_frame_unref(c.frame);
    }
    return any;
}

size_t AACDecoder::decodePacket(ByteView body, const Out& out) {
    const auto packet = parse(body);
    if (!packet) return 0;
    size_t decoded = 0;
    Format runFormat;
    run_.clear();
    for (const ByteView frame : packet->frames) {
        Format format;
        const size_t before = run_.size();
        if (!decode(frame, run_, format)) continue;
        ++decoded;
        if (before > 0 && !(format == runFormat)) {
            // A change of format within the packet: what came before goes out on its own.
            std::vector<float> rest(run_.begin() + std::ptrdiff_t(before), run_.end());
            run_.resize(before);
            out(runFormat, run_);
            run_ = std::move(rest);
        }
        runFormat = format;
    }
    if (!run_.empty()) out(runFormat, run_);
    run_.clear();
    return decoded;
}

void AACDecoder::flush() { avcodec_flush_buffers(codec_->ctx); }

}  // namespace qxvell
