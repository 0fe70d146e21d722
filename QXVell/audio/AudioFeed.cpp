#include "QXVell/audio/AudioFeed.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "QXVell/audio/AACEncoder.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell {

AudioFeed::AudioFeed(Emit emit, AACEncoder::FrameCoder coder) : emit_(std::move(emit)), coder_(std::move(coder)) {}

AudioFeed::~AudioFeed() = default;

void AudioFeed::reset() { encoder_.reset(); }

bool AudioFeed::accepted(const SoundBuffer& b) {
    // Rates outside what any sound card runs at would only make the resampler fail later.
    return b.float32 && b.bits == 32 && b.channels >= 1 && b.rate >= 8000 && b.rate <= 192000;
}

std::vector<float> AudioFeed::stereo(const SoundBuffer& b) {
    std::vector<float> out;
    if (!accepted(b)) return out;
    const size_t frames = b.bytes.size() / 4 / b.channels;
    out.resize(frames * 2);
    auto sample = [&](size_t index) {
        float v = 0;
        std::memcpy(&v, b.bytes.data() + index * 4, 4);  // the server's buffers need not be aligned
        if (!std::isfinite(v)) return 0.0f;
        // Far past full scale the codec's arithmetic overflows; nothing audible lies out there.
        return std::clamp(v, -1.0f, 1.0f);
    };
    for (size_t i = 0; i < frames; ++i) {
        const size_t first = i * b.channels;
        out[2 * i] = sample(first);
        out[2 * i + 1] = b.channels > 1 ? sample(first + 1) : out[2 * i];
    }
    return out;
}

void AudioFeed::handle(const SoundBuffer& b) {
    if (!accepted(b)) {
        if (!formatWarned_) {
            formatWarned_ = true;
            Log::write("[声音] 采到的格式不认识（" + std::to_string(b.format) + " / " + std::to_string(b.float32 ? 1 : 0) +
                       " / " + std::to_string(b.bits) + " 位）");
        }
        return;
    }
    const std::vector<float> samples = stereo(b);
    if (samples.empty()) return;
    const double stamp = b.stampMs && std::isfinite(*b.stampMs)
                             ? *b.stampMs
                             : static_cast<double>(static_cast<uint32_t>(Clock::uptimeMs()));
    if (!encoder_ || encoder_->inputRate() != b.rate) {
        encoder_ = AACEncoder::create(kBitrateKbps, emit_, b.rate, coder_);
        if (!encoder_) return;
    }
    encoder_->push(samples, stamp);
}

}  // namespace qxvell
