#pragma once
// The host side of draw mode for one screen stream: keeps an RGB copy of the screen (masks painted
// in) and the raw BGRX pixels of the last capture, finds the 64×64 cells that changed, and hands
// both to the stream's DrawEncoder. It also serves the encoder's callbacks: JPEG of a cell or of
// the whole frame, and the H.264 video of the one busy region the encoder picks, coded by a private
// H264Encoder on its own serial queue so that a frame never waits for the video.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QXVell/capture/Nv12Frame.h"
#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/host/PlatformTypes.h"
#include "QXVellCore/link/DrawEncoder.h"
#include "QXVellCore/link/DrawJpeg.h"

struct SwsContext;

namespace qxvell {

class EncoderBackend;
class H264Encoder;
class SerialQueue;

class DrawCapture : public std::enable_shared_from_this<DrawCapture> {
public:
    // `backend`: the codec library of the region video (libavcodec when none); it must outlive
    // the capture.
    static std::shared_ptr<DrawCapture> make(int64_t capacity, bool allowVideo, std::string hardware,
                                             EncoderBackend* backend = nullptr);
    ~DrawCapture();
    DrawCapture(const DrawCapture&) = delete;
    DrawCapture& operator=(const DrawCapture&) = delete;

    // One captured frame to a draw batch (none when nothing is to be sent), or the failure. BGRX
    // frames are compared cell by cell with the last one; any other picture counts as changed
    // everywhere. One call at a time.
    DrawEncoder::Result encodeFrame(const Nv12Frame& frame, const std::vector<MaskRect>& masks, bool force,
                                    uint32_t timestamp, int64_t fps, int64_t kbps);

    // The encoder's callbacks (public for the tests): the region video runs one call behind.
    std::optional<DrawEncoder::VideoOutput> videoRegion(const std::optional<DrawEncoder::Region>& region, bool changed,
                                                        uint32_t timestamp, int64_t fps, int64_t kbps);
    std::optional<Bytes> jpegCells(ByteView rgb, int w, int h, double quality);
    std::optional<Bytes> jpegFrame();

    DrawEncoder& encoder() { return encoder_; }
    // Cells the last frame reported changed.
    size_t changedCells() const { return changed_.size(); }
    bool videoBroken() const;
    // Waits (at most `ms`) until the region video has nothing queued or being coded.
    bool settle(int64_t ms);

    // The region's bit rate for a stream rate, and the encoder's rate for a region rate (kbit/s).
    static int64_t regionKbps(int64_t kbps) { return kbps > 0 ? kbps : 8000; }
    static int64_t encoderKbps(int64_t regionKbps) { return regionKbps < 125 ? 100 : regionKbps * 8 / 10; }

    DrawCapture(int64_t capacity, bool allowVideo, std::string hardware, EncoderBackend& backend);

private:
    struct Job;

    void copyCells(const uint8_t* base, int64_t stride, int w, int h, bool full);
    bool convertOther(const Nv12Frame& frame);
    void paintMasks(const std::vector<MaskRect>& masks, int w, int h);
    void encodeRegion(const Job& job);
    void collectRegion(uint64_t generation, uint32_t timestamp, int64_t sentAt);
    void regionFailed(uint64_t generation);
    void dropVideoEncoder();

    DrawEncoder encoder_;
    DrawJpeg jpeg_;
    Bytes rgbCache_;
    Bytes rawCache_;
    int cacheWidth_ = 0, cacheHeight_ = 0;
    std::string maskKey_;
    const bool allowVideo_;
    const std::string hardware_;
    EncoderBackend& backend_;
    std::vector<int> changed_;
    SwsContext* sws_ = nullptr;  // NV12 to RGB for pictures that are not BGRX
    int swsKey_[2] = {0, 0};
    std::unique_ptr<SerialQueue> videoQueue_;

    mutable std::mutex lock_;
    std::condition_variable idle_;  // busy_ went false
    std::optional<DrawEncoder::Region> wanted_;
    uint64_t generation_ = 0;
    bool busy_ = false;
    bool videoDirty_ = false;
    std::optional<DrawEncoder::VideoOutput> output_;
    bool videoBroken_ = false;

    // The video queue's alone.
    std::unique_ptr<H264Encoder> videoEncoder_;
    uint64_t videoGeneration_ = 0;
    bool videoNeedsKeyframe_ = true;
    int64_t lastPts_ = -1;
    FramePool regionPool_;
};

}  // namespace qxvell
