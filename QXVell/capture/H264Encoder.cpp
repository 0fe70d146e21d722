#include "QXVell/capture/H264Encoder.h"

#include <algorithm>
#include <cmath>

#include "QXVellCore/foundation/Log.h"

namespace qxvell {

std::vector<EncoderTier> H264Encoder::tiers(const std::string& hardwareMode, bool hevc) {
    const std::string hw = hevc ? "hevc_nvenc" : "h264_nvenc";
    std::vector<EncoderTier> list;
    if (hardwareMode != "off") {
        list.push_back({"hardware, low latency", hw, true, true, {{"tune", "ull"}, {"delay", "0"}, {"zerolatency", "1"}}});
        list.push_back({"hardware", hw, true, false, {{"delay", "0"}}});
    }
    // No software HEVC: at these sizes a software HEVC encoder cannot keep a live rate.
    if (hardwareMode != "on" && !hevc) {
        list.push_back({"any",
                        "libx264",
                        false,
                        false,
                        {{"preset", "superfast"},
                         {"tune", "zerolatency"},
                         {"forced-idr", "1"},
                         {"x264-params", "scenecut=0:sliced-threads=1"}}});
    }
    return list;
}

std::unique_ptr<H264Encoder> H264Encoder::make(int64_t width, int64_t height, int64_t fps, int64_t kbps,
                                               const std::string& hardwareMode, bool profileHigh, bool hevc,
                                               std::string& error, EncoderBackend& backend) {
    int lastStatus = 0;
    std::string configureError;
    for (const EncoderTier& tier : tiers(hardwareMode, hevc)) {
        EncoderSetup setup;
        setup.width = width;
        setup.height = height;
        setup.fps = expectedFps(width, height, fps, hevc);
        const int64_t k = std::max<int64_t>(kbps, 100);
        setup.bitsPerSecond = k * 1000;
        setup.bufferBits = burstBytes(k) * 8;
        setup.hevc = hevc;
        std::string profileName;
        if (hevc) {
            setup.profile = "main";
            profileName = "HEVC Main";
        } else if (profileHigh || width * height >= 3686400) {
            setup.profile = "high";
            profileName = "High";
        } else {
            setup.profile = "main";
            profileName = "Main";
        }
        int status = 0;
        std::string refusal;
        auto session = backend.open(tier, setup, status, refusal);
        if (!session) {
            if (!refusal.empty()) {
                configureError = refusal;
                lastStatus = -1;
            } else {
                lastStatus = status;
            }
            continue;
        }
        auto encoder = std::make_unique<H264Encoder>(width, height, hevc);
        encoder->hardware = session->hardware();
        encoder->lowLatency = tier.lowLatency;
        encoder->profileName = profileName;
        encoder->session_ = std::move(session);
        if (!configureError.empty()) error = configureError;
        return encoder;
    }
    error = std::string("建不出 ") + (hevc ? "H.265" : "H.264") + " 编码器（" + std::to_string(width) + "×" +
            std::to_string(height) + "，" + std::to_string(lastStatus) + "）";
    if (!configureError.empty()) error += "：" + configureError;
    return nullptr;
}

int64_t H264Encoder::expectedFps(int64_t width, int64_t height, int64_t fps, bool hevc) {
    const int64_t mbs = std::max<int64_t>(((std::max<int64_t>(width, 1) + 15) / 16) * ((std::max<int64_t>(height, 1) + 15) / 16), 1);
    const int64_t level = hevc ? kHevcMbRate : kH264MbRate;
    const int64_t largest = mbs > level ? 0 : level / mbs;
    return std::max<int64_t>(1, std::min({fps, kMaxFps, largest}));
}

int64_t H264Encoder::burstBytes(int64_t kbps) {
    const int64_t bytesPerSecond = std::max<int64_t>(kbps, 100) * 125;
    return std::max<int64_t>(48000, bytesPerSecond * 22 / 100);
}

void H264Encoder::setRate(int64_t fps, int64_t kbps) {
    if (!session_) return;
    const int64_t k = std::max<int64_t>(kbps, 100);
    session_->setRate(expectedFps(width, height, fps, isHevc), k * 1000, burstBytes(k) * 8);
}

int64_t H264Encoder::suggestedKbps(int64_t width, int64_t height, int64_t fps) {
    const double pixels = static_cast<double>(std::max<int64_t>(width * height, 1));
    const double size = std::pow(pixels / 2073600.0, 0.7);
    double rate;
    if (fps < 1) {
        rate = std::sqrt(1.0 / 30.0);
    } else if (fps <= 30) {
        rate = std::sqrt(static_cast<double>(fps) / 30.0);
    } else {
        rate = 1.0 + 1.5 * static_cast<double>(fps - 30) / 30.0;
    }
    const double result = size * 2800.0 * rate;
    if (!(result < 50000.0)) return 50000;
    return std::clamp<int64_t>(static_cast<int64_t>(result), 300, 50000);
}

std::optional<Bytes> H264Encoder::annexB(ByteView unit) {
    // Find every start code (00 00 01, possibly behind more zeros) and copy the units between them.
    std::vector<std::pair<size_t, size_t>> units;  // begin, end of each NAL unit's bytes
    const size_t n = unit.size();
    size_t i = 0;
    size_t begin = SIZE_MAX;
    while (i + 2 < n) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            if (begin != SIZE_MAX) {
                size_t end = i;
                while (end > begin && unit[end - 1] == 0) --end;  // trailing zeros belong to the next start code
                if (end > begin) units.emplace_back(begin, end);
            }
            i += 3;
            begin = i;
            continue;
        }
        ++i;
    }
    if (begin != SIZE_MAX && begin < n) units.emplace_back(begin, n);
    if (units.empty()) return std::nullopt;
    Bytes out;
    size_t total = 0;
    for (const auto& [b, e] : units) total += 4 + (e - b);
    out.reserve(total);
    for (const auto& [b, e] : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(b), unit.begin() + static_cast<std::ptrdiff_t>(e));
    }
    return out;
}

bool H264Encoder::hardwareH264Available(EncoderBackend& backend) { return backend.hardwareAvailable(false); }

bool H264Encoder::hardwareHevcAvailable(EncoderBackend& backend) { return backend.hardwareAvailable(true); }

int H264Encoder::send(const std::shared_ptr<const Nv12Frame>& frame, int64_t ptsMs, bool keyframe) {
    if (!session_) return -1;
    return session_->send(frame, ptsMs, keyframe);
}

EncoderOutput H264Encoder::receive() {
    if (!session_) return EncoderOutput::none();
    EncoderOutput out = session_->receive();
    if (out.kind != EncoderOutput::Kind::packet) return out;
    auto unit = annexB(out.data);
    if (!unit) {
        EncoderOutput failed;
        failed.kind = EncoderOutput::Kind::error;
        failed.status = -1;
        return failed;
    }
    out.data = std::move(*unit);
    return out;
}

}  // namespace qxvell
