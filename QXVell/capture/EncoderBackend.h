#pragma once
// The codec library under H264Encoder: one row per encoder tier, and a session per open encoder.
// The real backend is libavcodec; tests script one.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

struct Nv12Frame;

// One entry of the list an encoder is chosen from: the codec library's encoder name and its options.
struct EncoderTier {
    std::string name;     // "hardware, low latency", "hardware" or "any"
    std::string encoder;  // e.g. "libx264", "h264_nvenc"
    bool hardware = false;
    bool lowLatency = false;
    std::vector<std::pair<std::string, std::string>> options;
};

struct EncoderSetup {
    int64_t width = 0, height = 0;
    int64_t fps = 30;
    int64_t bitsPerSecond = 0;
    int64_t bufferBits = 0;  // rate-control buffer: how far one burst may go over the average
    bool hevc = false;
    std::string profile;  // "high", "main" or "baseline" for H.264, "main" for HEVC
};

// What one look at the encoder's output gave.
struct EncoderOutput {
    enum class Kind { nothing, packet, dropped, error };
    Kind kind = Kind::nothing;
    int status = 0;  // for error
    Bytes data;      // for packet
    bool keyframe = false;

    static EncoderOutput none() { return {}; }
};

class EncoderSession {
public:
    virtual ~EncoderSession() = default;
    // 0 when the frame was taken; an error status of the library otherwise.
    virtual int send(const std::shared_ptr<const Nv12Frame>& frame, int64_t ptsMs, bool keyframe) = 0;
    // The next finished output, or nothing when none is ready yet.
    virtual EncoderOutput receive() = 0;
    virtual void setRate(int64_t fps, int64_t bitsPerSecond, int64_t bufferBits) = 0;
    // The encoder really runs on hardware.
    virtual bool hardware() const = 0;
};

class EncoderBackend {
public:
    virtual ~EncoderBackend() = default;
    // A session, or none with the library's status (negative) and, when the encoder opened but
    // refused the configuration, a text saying what it refused.
    virtual std::unique_ptr<EncoderSession> open(const EncoderTier& tier, const EncoderSetup& setup, int& status,
                                                 std::string& refusal) = 0;
    // Whether a hardware encoder of that codec opens at 1280×720 at all.
    virtual bool hardwareAvailable(bool hevc) = 0;
};

// libavcodec; probes are run once per process.
EncoderBackend& libavBackend();

}  // namespace qxvell
