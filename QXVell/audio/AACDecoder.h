#pragma once
// The device's sound packets ([1][stamp u32][ADTS AAC frames], big-endian) decoded with
// libavcodec's AAC decoder into interleaved float samples of at most two channels. The packets
// come from a peer: any bytes are refused or decoded, never trusted.
//
// One thread uses a decoder at a time; it has no lock of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class AACDecoder {
public:
    // Channels beyond these are left out (their frames still decode).
    static constexpr int kMaxChannels = 2;
    // A packet carries at most this many frames; the rest of a longer one is dropped.
    static constexpr size_t kMaxFrames = 16;

    struct Format {
        int rate = 0;
        int channels = 0;
        bool operator==(const Format&) const = default;
    };
    struct Packet {
        uint32_t stamp = 0;
        std::vector<ByteView> frames;
    };
    // The packet's whole ADTS frames, in order; none when it is not a sound packet. Frames after
    // the first that does not parse are dropped.
    static std::optional<Packet> parse(ByteView body);

    // None when the library has no AAC decoder (logged).
    static std::unique_ptr<AACDecoder> create();
    ~AACDecoder();
    AACDecoder(const AACDecoder&) = delete;
    AACDecoder& operator=(const AACDecoder&) = delete;

    // Decodes one ADTS frame and appends its samples to `pcm` (interleaved, `format.channels` per
    // frame); false when it gave no sound. `format` is that of the samples appended.
    bool decode(ByteView frame, std::vector<float>& pcm, Format& format);

    // Every frame of a packet; `out` runs once for each run of frames of one format, with their
    // samples. Frames that do not decode are skipped; answers how many did.
    using Out = std::function<void(const Format& format, std::span<const float> samples)>;
    size_t decodePacket(ByteView body, const Out& out);

    // Forgets what came before: the next frame decodes as the first of a stream.
    void flush();

    struct Codec;

private:
    AACDecoder();
    std::unique_ptr<Codec> codec_;
    std::vector<float> run_;
};

}  // namespace qxvell
