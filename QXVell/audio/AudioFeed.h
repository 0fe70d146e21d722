#pragma once
// Captured sound on its way to the encoder: checks each buffer's format (the first refused one
// is logged), makes stereo of it, cleans its samples, stamps it and feeds the encoder, which is
// made on the first usable buffer and again when the rate changes. Used by one thread at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "QXVell/audio/AACEncoder.h"
#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

// One buffer as the sound server hands it: interleaved frames of `channels` samples.
struct SoundBuffer {
    uint32_t format = 0;   // the server's sample format code, logged when refused
    bool float32 = false;  // 32-bit float samples in the machine's byte order
    uint32_t bits = 0;
    uint32_t channels = 0;
    double rate = 0;
    ByteView bytes;
    std::optional<double> stampMs;  // none: the uptime is used
};

class AudioFeed {
public:
    using Emit = std::function<void(ByteView group, uint32_t stamp)>;
    static constexpr int64_t kBitrateKbps = 128;

    // Without a coder, the encoders it makes use libavcodec's (AACEncoder::FrameCoder).
    explicit AudioFeed(Emit emit, AACEncoder::FrameCoder coder = {});
    ~AudioFeed();

    void handle(const SoundBuffer& buffer);
    // Drops the encoder with whatever it buffered.
    void reset();

    // Left/right pairs of the buffer's first two channels (one channel goes to both sides);
    // samples that are not finite become 0 and the rest are held to -1..1. A trailing partial
    // frame is left out. Empty when the format is not one the encoder can take.
    static std::vector<float> stereo(const SoundBuffer& buffer);
    static bool accepted(const SoundBuffer& buffer);

private:
    const Emit emit_;
    const AACEncoder::FrameCoder coder_;
    std::unique_ptr<AACEncoder> encoder_;
    bool formatWarned_ = false;
};

}  // namespace qxvell
