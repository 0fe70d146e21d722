#pragma once
// A screen stream that shows a known picture: four coloured quarters (the lower right one
// textured) and a bar that moves along the top. "video" streams are H.264 in Annex B form from
// the program's own encoder (libavcodec with libx264); "draw" streams are batches of DrawEncoder,
// with JPEG cells where the picture moves (refined to lossless once it stands still).
// Key frames on request. No test framework here: benchmarks use it too.
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {
class DrawEncoder;
class DrawJpeg;
class H264Encoder;
}  // namespace qxvell

namespace qxvell::test {

class PatternScreenStream : public ScreenStream {
public:
    explicit PatternScreenStream(StreamOptions options);
    ~PatternScreenStream() override;

    // RGB pixels of the picture at a step of the moving bar (width x height x 3).
    static Bytes picture(int width, int height, int64_t step);
    // The colour the picture has at a point (R, G, B).
    static std::array<uint8_t, 3> pixel(int width, int height, int64_t step, int x, int y);

    // Stops the bar where it is: every later frame equals the last one.
    void freeze();
    // The step the picture shows now.
    int64_t step() const;
    int width() const { return width_; }
    int height() const { return height_; }
    int64_t framesMade() const;
    bool closed() const;
    // JPEG cells in the draw batches made so far.
    int64_t jpegCells() const;

    StreamRead nextFrame(int64_t timeoutMs) override;
    void reconfigure(std::optional<int64_t> fps, std::optional<int64_t> bitrate) override;
    void requestKeyframe() override;
    void repairRegions(const std::vector<MaskPixels>& rects) override;
    int64_t defaultBitrate() const override { return 8000; }
    bool usingHardware() const override { return false; }
    int64_t frameCount() const override;
    JSON::Value stats() const override;
    void close() override;
    void setMask(const std::vector<MaskRect>&) override {}

private:
    std::optional<EncodedFrame> makeFrame(bool key, int64_t step);

    const StreamOptions options_;
    const int width_, height_;
    const bool draw_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
    bool keyWanted_ = true;
    bool frozen_ = false;
    int64_t step_ = 0;
    int64_t fps_;
    int64_t kbps_ = 8000;
    int64_t made_ = 0;
    int64_t jpegCells_ = 0;
    int64_t nextDue_ = 0;
    int64_t startedMs_ = 0;
    std::vector<MaskPixels> repairs_;
    Bytes background_;  // used by the stream's reader only
    std::unique_ptr<H264Encoder> encoder_;
    std::unique_ptr<DrawEncoder> drawEncoder_;
    std::unique_ptr<DrawJpeg> jpeg_;
};

}  // namespace qxvell::test
