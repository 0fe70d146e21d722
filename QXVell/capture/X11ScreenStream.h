#pragma once
// One X monitor as a screen stream: a grab thread takes the monitor's picture when it changed,
// at most fps times a second, as NV12 at the target size (BGRX in draw mode); the encode pump on
// the stream's serial queue paints the mask and encodes, as H.264 or as draw batches; encoded
// frames wait in a short queue for nextFrame. While the session is locked and the grab's picture
// stops, a polling fallback source stands in until the grab delivers again after the unlock.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QXVell/capture/X11Displays.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/host/AgentPlatform.h"

namespace qxvell {

class DrawCapture;
class EncoderBackend;
class FramePool;
class H264Encoder;
class SerialQueue;
struct Nv12Frame;

class X11ScreenStream : public ScreenStream, public std::enable_shared_from_this<X11ScreenStream> {
public:
    // What feeds the stream its pictures: the grab thread, or a test.
    class Source {
    public:
        virtual ~Source() = default;
        // New capture size and rate; the next picture is taken at once, changed or not.
        virtual void setTarget(int64_t width, int64_t height, int64_t fps) = 0;
        // Ends the source's thread; nothing reaches the stream afterwards.
        virtual void stop() = 0;
        // Leaves these top-level windows out of every picture taken after the answer (an empty
        // set: none left out). Waits at most timeoutMs for the source to take it; the error text,
        // empty when taken (or when the source has nothing to take it with).
        virtual std::string exclude(const std::set<uint32_t>& ids, int64_t timeoutMs) {
            (void)ids;
            (void)timeoutMs;
            return {};
        }
    };
    struct Setup {
        std::weak_ptr<X11ScreenStream> stream;
        std::shared_ptr<SerialQueue> queue;  // the stream's capture queue: deliver everything here
        int64_t number = 0;
        X11Displays::Info display;
        int64_t width = 0, height = 0, fps = 0;
        bool bgrx = false;  // draw mode: pictures as BGRX rows, not NV12
        std::set<uint32_t> excluded;  // windows left out from the first picture on
    };
    // A started source, or none with the reason in error.
    using SourceMaker = std::function<std::unique_ptr<Source>(const Setup&, std::string& error)>;
    // Microseconds of each stage of a frame: the read from the server and the conversion on the
    // grab thread, the hand-off to the capture queue, the wait for the encoder to take it, and the
    // encoding; and the frame's stamp.
    struct QueuedTimes {
        int64_t total = 0, grab = 0, convert = 0, handOff = 0, wait = 0, encode = 0;
        uint32_t stamp = 0;
    };
    struct Hooks {
        EncoderBackend* backend = nullptr;  // libavcodec when none
        SourceMaker source;                 // the X11 grab thread when none
        SourceMaker fallback;               // the polling lock-screen fallback when none
        std::function<bool()> locked;       // the session lock state when none
        std::function<int64_t()> clock;     // Clock::ms when none; times the lock-screen switching
        // The windows a new stream leaves out: the privacy shield's when none.
        std::function<std::set<uint32_t>()> shieldIds;
        // Measurement: where the time from taking a picture to its frame being queued went.
        std::function<void(const QueuedTimes&)> onQueued;
    };
    struct Target {
        int64_t width = 0, height = 0, fps = 0;
        bool operator==(const Target&) const = default;
    };

    // Opens a stream of the options' monitor (else the primary) on the X display.
    static std::shared_ptr<X11ScreenStream> open(const StreamOptions& options, const std::string& displayName,
                                                 std::string& error);
    static std::shared_ptr<X11ScreenStream> open(const StreamOptions& options, const std::string& displayName,
                                                 std::string& error, Hooks hooks);
    // Opens a stream of a known monitor; used by open and by tests with their own source.
    static std::shared_ptr<X11ScreenStream> openOn(const StreamOptions& options, const std::string& displayName,
                                                   const X11Displays::Info& display, Hooks hooks, std::string& error);

    // Capture size within the box and the level limits (aspect kept, even, at least 32) and the
    // frame rate the level allows at that size.
    static Target targetFor(int64_t nativeWidth, int64_t nativeHeight, int64_t boxWidth, int64_t boxHeight,
                            bool largeLimits, bool hevcRate, int64_t requestedFps);

    ~X11ScreenStream() override;

    StreamRead nextFrame(int64_t timeoutMs) override;
    void reconfigure(std::optional<int64_t> fps, std::optional<int64_t> bitrate) override;
    void requestKeyframe() override;
    void repairRegions(const std::vector<MaskPixels>& rects) override;
    int64_t defaultBitrate() const override { return defaultBitrate_; }
    bool usingHardware() const override;
    int64_t frameCount() const override;
    JSON::Value stats() const override;
    void close() override;
    void setMask(const std::vector<MaskRect>& rects) override;

    // From the sources, on the capture queue.
    void frameArrived(std::shared_ptr<const Nv12Frame> frame, bool fromFallback = false);
    void displayResized(int64_t width, int64_t height);
    // The primary grab ended for good: while locked the fallback takes over, otherwise the
    // stream breaks.
    void captureStopped(const std::string& reason);
    // Sets the broken reason (replacing an earlier one) unless closed, and wakes the reader.
    void markBroken(const std::string& reason);
    // Every stream opened in this process that still exists, oldest first; the list holds them
    // weakly, so it keeps none alive.
    static std::vector<std::shared_ptr<X11ScreenStream>> allLive();
    // Leaves these windows out of the stream's pictures from the answer on, waiting at most 3 s
    // for the grab to take them: "屏幕采集换过滤器超时", or "屏幕采集换不了过滤器：" and the
    // reason; empty when taken, and for a closed stream.
    std::string updateFilter(const std::set<uint32_t>& ids);
    static constexpr int64_t kFilterWaitMs = 3000;

    const std::string& name() const { return name_; }
    Target target() const;

    X11ScreenStream(const StreamOptions& options, const X11Displays::Info& display, Hooks hooks, int64_t number);

private:
    struct Context;
    struct Worker;

    void schedulePump();
    void pump();
    int64_t lockClock() const;
    bool isLocked() const;
    void check();
    void startFallback();
    bool startOnFallback();
    void restartFallback();
    void stopFallback();
    Setup setupFor(bool bgrx);
    void drawEncode(const std::shared_ptr<const Nv12Frame>& frame, const std::vector<MaskRect>& mask,
                    const std::vector<MaskPixels>& repairs, bool key, uint32_t stamp, int64_t fps, int64_t kbps);
    void scheduleDrawTick(int64_t ms);
    void collect();
    void encoderOutput(const Context& context, int kind, int status, Bytes data, bool keyframe);
    void afterOutput(bool switchToSoftware);
    bool ensureEncoder(const std::shared_ptr<const Nv12Frame>& frame, bool& key);
    std::shared_ptr<const Nv12Frame> maskedCopy(const std::shared_ptr<const Nv12Frame>& frame,
                                                const std::vector<MaskRect>& mask, int64_t margin);
    void warnMask(const std::string& text);
    void releaseInFlight(bool wasKey);
    void dropEncoder();

    // Fixed at opening.
    const std::string name_;
    const int64_t boxWidth_, boxHeight_;
    const bool repeatFrames_;
    const bool profileHigh_;
    const bool draw_;
    const int64_t number_;
    const Hooks hooks_;
    EncoderBackend& backend_;
    std::string hardwareMode_;
    bool wantHevc_ = false;
    int64_t defaultBitrate_ = 0;
    std::shared_ptr<SerialQueue> queue_;
    X11Displays::Info display_;  // capture queue only after opening
    std::unique_ptr<Source> source_;
    std::unique_ptr<Worker> worker_;  // capture queue only
    std::shared_ptr<DrawCapture> drawing_;  // draw mode only; used on the capture queue

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<EncodedFrame> queued_;
    std::shared_ptr<const Nv12Frame> pending_;
    int64_t pendingSinceUs_ = 0;
    uint32_t pendingStamp_ = 0;
    uint32_t lastBufferStamp_ = 0;
    std::shared_ptr<const Nv12Frame> lastBuffer_;
    bool drawPumpScheduled_ = false;
    int64_t inFlight_ = 0;
    bool forceKey_ = true;
    bool recreate_ = false;
    std::optional<std::string> brokenReason_;
    bool closed_ = false;
    int64_t fps_ = 0, requestedFps_ = 0, kbps_ = 0;
    uint32_t lastTs_ = 0;
    bool hasTs_ = false;
    int64_t lastPts_ = -1;
    int64_t lastOutWidth_ = 0, lastOutHeight_ = 0;
    int64_t frameCount_ = 0, captured_ = 0, replaced_ = 0, submitted_ = 0, dropped_ = 0;
    int64_t encodeMsTotal_ = 0, encodeMsMax_ = 0, encodeErrors_ = 0;
    bool usingHardware_ = false;
    int64_t targetWidth_ = 0, targetHeight_ = 0, nativeWidth_ = 0, nativeHeight_ = 0;
    bool repeatDue_ = false;
    int64_t lastSubmitAt_ = 0, lastFreshAt_ = 0, freshGap_ = 0;
    std::vector<MaskRect> mask_;
    bool maskDue_ = false;
    std::set<uint32_t> excluded_;
    std::vector<MaskPixels> repairRects_;
    int64_t checkAt_ = 0;
    // Lock-screen switching, on the lock clock. sckDead_: the primary grab stopped, or never
    // started; lastSCKFrameAt_: its last picture.
    int64_t lastSCKFrameAt_ = 0;
    bool fallbackActive_ = false;
    bool fallbackFailed_ = false;
    bool sckDead_ = false;
    int64_t unlockAt_ = 0;
};

// The last encoder a stream set up, for the reports: {"text", "at"}; empty until the first.
JSON::Value lastEncoderEvent();
void recordEncoderEvent(const std::string& description);

}  // namespace qxvell
