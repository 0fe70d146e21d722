#pragma once
// One region of one X monitor as a stream of pictures for the feedback recorder: its own X
// connection and thread, the tool's own windows left out, only the newest picture kept, handed
// out as BGRA or as JPEG.
//
// Beside the agreed shape: `source` is relative to the monitor's top-left corner; outputSide
// tells the size a requested side becomes; encodes() counts JPEG encodings; Hooks hold a test on
// the grab thread before it reports running.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class RegionGrabber {
public:
    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Rect&) const = default;
    };
    // One captured frame at the output size, tightly packed BGRA (stride = width * 4).
    struct Frame {
        int width = 0, height = 0;
        std::vector<uint8_t> bgra;
    };
    struct Hooks {
        // Runs on the grab thread once it is connected, before start() learns that it runs.
        std::function<void()> beforeRunning;
    };

    // The side a requested output side becomes: even, at least 2 (1 -> 2, 641 -> 640).
    static int outputSide(int requested);

    RegionGrabber();
    explicit RegionGrabber(Hooks hooks);
    ~RegionGrabber();  // stop() and join
    RegionGrabber(const RegionGrabber&) = delete;
    RegionGrabber& operator=(const RegionGrabber&) = delete;

    // display: X display name ("" = $DISPLAY). monitor: the picked monitor in root device pixels
    // (must match one RandR monitor, else "找不到这块屏"). source: the region in device pixels
    // relative to the monitor's top-left corner, clipped to the monitor. exclude: top-level X
    // window ids left out of the picture. Starts the thread "feedback-grab" (own X connection,
    // at most 30 pictures a second, scaled to outputSide(outWidth) x outputSide(outHeight)) and
    // waits at most 10 s for it to run. Answers "" or "找不到这块屏", "开屏幕采集超时",
    // "开不了屏幕采集：" + reason. After stop() (also one during start) nothing is captured and
    // start answers "" with the stream discarded. Called once.
    std::string start(const std::string& display, Rect monitor, int outWidth, int outHeight,
                      const std::vector<unsigned long>& exclude, Rect source);
    // The newest frame as JPEG (quality 0.8), waiting up to waitMs for a first frame; each frame
    // is encoded at most once. None when stopped, or failed with no frame.
    std::optional<Bytes> jpeg(int waitMs);
    // The newest frame (never modified after publication) and its sequence number (frames
    // received so far); null when none yet or stopped.
    std::shared_ptr<const Frame> newest(uint64_t* seq = nullptr) const;
    // "" or the last failure text (a start failure, or "屏幕采集停了：" + reason).
    std::string failure() const;
    // Any thread, any time, idempotent; waits for the grab thread unless called on it. A grab
    // blocked on a server that stopped answering is cut off after a few seconds.
    void stop();

    // JPEG encodings made so far.
    int64_t encodes() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qxvell
