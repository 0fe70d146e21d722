#pragma once
// Interleaved stereo float PCM with millisecond stamps in; AAC-LC at 48 kHz stereo out, in groups
// of two ADTS frames with the stamp of the chunk that brought out the first. The groups and their
// stamps are what viewers receive. Long silence is not sent, and the time sound was last audible
// is kept for the whole process.
//
// One thread uses an encoder at a time; it has no lock of its own.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class AACEncoder {
public:
    using Emit = std::function<void(ByteView group, uint32_t stamp)>;

    // 1024 stereo frames of input.
    static constexpr size_t kChunkFloats = 2048;
    // A chunk whose peak stays below this is silent; from the 25th silent chunk in a row on,
    // nothing is sent.
    static constexpr float kSilentPeak = 0.00001f;
    static constexpr int kSilentChunksSent = 24;
    // A chunk whose peak reaches this is audible.
    static constexpr float kAudiblePeak = 0.001f;
    // A stamp further than this from the end of the buffered samples starts a new time base.
    static constexpr double kTimeBaseSlackMs = 200;
    static constexpr size_t kMaxPacket = 8184;

    // Makes the packets of one frame: 1024 samples of each channel at 48 kHz, left and right
    // apart, handing each packet that is ready to `out`. Without one, libavcodec's AAC-LC encoder
    // does it; a fuzz target gives a stand-in that costs nothing to make, so that it can run the
    // rest of the encoder on many buffers.
    using FrameCoder = std::function<void(const float* left, const float* right, const std::function<void(ByteView)>& out)>;

    // None when the codec cannot be opened (logged).
    static std::unique_ptr<AACEncoder> create(int64_t kbps, Emit emit, double inputRate, FrameCoder coder = {});
    ~AACEncoder();
    AACEncoder(const AACEncoder&) = delete;
    AACEncoder& operator=(const AACEncoder&) = delete;

    // An even count of floats; the stamp is that of their first frame.
    void push(std::span<const float> samples, double stampMs);

    double inputRate() const { return inputRate_; }
    // Bits per second the codec was opened with.
    int64_t bitRate() const { return bitRate_; }

    // The 7-byte header of a frame holding a packet of that length; none outside 1..8184 bytes,
    // whose frame length would not fit the header's 13 bits.
    static std::optional<std::array<uint8_t, 7>> adtsHeader(size_t packetLength);
    // Nearest whole millisecond, halves away from zero, low 32 bits.
    static uint32_t groupStamp(double ms);
    static int64_t bitRateFor(int64_t kbps);
    // Clock::ms of the last audible chunk any encoder measured; 0 until one was.
    static int64_t lastAudibleMs();

    struct Codec;

private:
    AACEncoder(double inputRate, Emit emit, FrameCoder coder);
    void encodeChunk(const float* chunk, double stampMs);
    void packet(ByteView data, double stampMs);

    const double inputRate_;
    const Emit emit_;
    const FrameCoder coder_;
    int64_t bitRate_ = 0;
    std::unique_ptr<Codec> codec_;
    std::vector<float> pcm_;
    double pcmStartMs_ = 0;
    Bytes group_;
    int groupCount_ = 0;
    uint32_t groupStamp_ = 0;
    int silentChunks_ = 0;
};

}  // namespace qxvell
