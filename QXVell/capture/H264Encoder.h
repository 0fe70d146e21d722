#pragma once
// One video encoder: H.264 (or HEVC on hardware) with a fixed low-latency configuration, rate
// setting with a burst limit, and Annex B output with 4-byte start codes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXVell/capture/EncoderBackend.h"

namespace qxvell {

class H264Encoder {
public:
    // Level limits: H.264 level 5.2, and HEVC.
    static constexpr int64_t kH264Side = 4096, kH264Area = 9437184, kH264MbRate = 2073600;
    static constexpr int64_t kHevcSide = 8192, kHevcArea = 33554432, kHevcMbRate = 8355840;
    static constexpr int64_t kMaxFps = 240;

    // Tries the tiers of the hardware mode ("on", "off", anything else: automatic) in order; none
    // with the reason in error when no tier gives an encoder.
    static std::unique_ptr<H264Encoder> make(int64_t width, int64_t height, int64_t fps, int64_t kbps,
                                             const std::string& hardwareMode, bool profileHigh, bool hevc,
                                             std::string& error, EncoderBackend& backend = libavBackend());
    static std::vector<EncoderTier> tiers(const std::string& hardwareMode, bool hevc);

    // The default bit rate in kbit/s for a frame size and rate.
    static int64_t suggestedKbps(int64_t width, int64_t height, int64_t fps);
    // The frame rate the level allows for that size, within 1..240.
    static int64_t expectedFps(int64_t width, int64_t height, int64_t fps, bool hevc);
    // The burst limit in bytes for a bit rate (kbit/s): 22 % of a second's bytes, at least 48,000.
    static int64_t burstBytes(int64_t kbps);
    // Rewrites an Annex B access unit with every start code 4 bytes long; none when it holds no
    // NAL unit.
    static std::optional<Bytes> annexB(ByteView unit);

    static bool hardwareH264Available(EncoderBackend& backend = libavBackend());
    static bool hardwareHevcAvailable(EncoderBackend& backend = libavBackend());

    void setRate(int64_t fps, int64_t kbps);
    int send(const std::shared_ptr<const Nv12Frame>& frame, int64_t ptsMs, bool keyframe);
    // The next output, its data already in Annex B form; a packet without NAL units is an error
    // with status -1.
    EncoderOutput receive();

    const int64_t width, height;
    const bool isHevc;
    bool hardware = false;
    bool lowLatency = false;
    std::string profileName;

    H264Encoder(int64_t width, int64_t height, bool hevc) : width(width), height(height), isHevc(hevc) {}

private:
    std::unique_ptr<EncoderSession> session_;
};

}  // namespace qxvell
