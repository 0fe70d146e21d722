#pragma once
// One video slot of one window decoded here instead of by its page. It takes the slot's kind-18
// packets ([flags][codec][width u16][height u16][stamp u32][Annex B], big-endian), decodes H.264
// (codec 1) and HEVC (codec 3) with libavcodec on its own serial queue and hands the pictures,
// paced on the monotonic clock, to its display. Every packet it takes is acknowledged exactly
// once; a packet it refuses (nothing decodable yet, stopped, failed) goes to the page instead.
//
// Threads: `submit` and `enterDrawMode` on the thread that received the packet; the decoder and
// the pacing on the queue "qxvell.native-video"; `stop`, the page's placement state and the
// display's visibility on the main thread; `stats` anywhere. `gate` is held only for bookkeeping,
// never while a callback, the decoder or the display runs.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "QXVell/video/AnnexB.h"
#include "QXVell/video/RecentTimes.h"
#include "QXVell/video/VideoDecoder.h"
#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/SerialQueue.h"

namespace qxvell {

// What shows a surface's pictures: the view in a window, or a test's recorder.
class VideoDisplay {
public:
    virtual ~VideoDisplay() = default;
    // Any thread: a picture due at `dueSeconds` on the monotonic clock; 0 shows it at once.
    virtual void present(std::shared_ptr<const BgraPicture> picture, double dueSeconds) = 0;
    // Any thread: the size in pixels at which pictures are painted (the surface scales them to it
    // on its own queue, so the painter only copies); 0 × 0 keeps the pictures' own size.
    virtual std::pair<int, int> paintedSize() const { return {0, 0}; }
    // Any thread: where the painting of pictures spends its time, for the statistics document;
    // null when the display does not say.
    virtual JSON::Value figures() const { return JSON::Value(); }
    // Main thread.
    virtual void setHidden(bool hidden) = 0;
    // Main thread: taken out of the window for good.
    virtual void remove() = 0;
};

class NativeVideoSurface : public std::enable_shared_from_this<NativeVideoSurface> {
public:
    static constexpr size_t kMinPacket = 11;
    static constexpr int64_t kMaxOutstanding = 64;
    static constexpr int64_t kMaxBytes = 25165824;
    static constexpr int64_t kKeyAskMs = 400;
    static constexpr size_t kGapsKept = 240;
    static constexpr double kGapMaxMs = 500;
    static constexpr int kCreateFailuresMax = 3;

    using Ack = std::function<void(uint32_t stamp)>;
    using KeyRequest = std::function<void()>;
    using ReadyChanged = std::function<void(bool ready)>;

    // What the surface runs on; every member has a default but the display.
    struct Environment {
        // None: pictures are decoded and counted but shown nowhere.
        std::shared_ptr<VideoDisplay> display;
        // The key-request throttle's clock, ms (Clock::ms).
        std::function<int64_t()> clockMs;
        // The pacing clock, seconds of CLOCK_MONOTONIC (the frame clock's time base).
        std::function<double()> hostSeconds;
        // Runs work on the main thread later (the window's owner gives MainThread::post); at once
        // when not given.
        std::function<void(std::function<void()>)> onMain;
        // Tests: a status other than 0 makes the next decoder creation fail with it.
        std::function<int()> creationFault;
    };

    // The presentation clock of one surface: where the last picture was put.
    struct Pacing {
        bool hasStamp = false;
        uint32_t lastStamp = 0;
        double nextSeconds = 0;
    };
    // The due time of a picture with `stamp` at `hostNow`; `first` shows it at once (and answers
    // hostNow). Otherwise the step is the stamps' distance when it is 2..60 ms (stamps wrap at
    // 2^32), else 1/120 s; a due time under 1.5 ms ahead is pulled to 2 ms, one over 22 ms ahead to
    // 12 ms.
    static double pace(Pacing& pacing, uint32_t stamp, double hostNow, bool first);
    struct GapStats {
        double p50 = 0, p95 = 0, max = 0;
    };
    static GapStats gapStats(std::vector<double> gaps);

    // Main thread: a new surface, its display hidden.
    static std::shared_ptr<NativeVideoSurface> create(int64_t slot, Ack ack, KeyRequest key, ReadyChanged readyChanged,
                                                      Environment environment);
    ~NativeVideoSurface();
    NativeVideoSurface(const NativeVideoSurface&) = delete;
    NativeVideoSurface& operator=(const NativeVideoSurface&) = delete;

    // True when taken (queued, or dropped and acknowledged); false when the page must show it.
    bool submit(ByteView packet);
    // The host streams this slot in draw mode: hidden until a key frame after the next packet.
    void enterDrawMode();
    // The statistics document.
    JSON::Value stats();
    // Main thread: the surface ends; final.
    void stop();
    // Main thread, on a surface not stopped: back to how `create` left it, once every packet
    // already taken has been handled (and acknowledged). Nothing counted, hidden, waiting for a
    // key frame; the key-request throttle and a failed surface start over. Lets a slot, or a fuzz
    // target, take a new stream without a new queue thread. The decoder is flushed and kept: the
    // next decoder of its codec, when made from the same parameter sets, is this one instead of a
    // newly opened one (opening costs more than decoding a small frame). The picture scaler, made
    // again whenever a picture's size or format differs from the last, stays.
    void reset();

    // Main thread, by the page bridge. Placed again while in draw mode: draw mode ends and only a
    // key frame is taken next; true when the caller must then ask for one.
    bool leaveDrawModeForPlacement();
    // The page's clip and visibility; answers whether the view is to be shown now.
    bool applyPageState(bool masked, bool hidden);
    VideoDisplay* display() const { return env_.display.get(); }
    int64_t slot() const { return slot_; }

    // Tests: runs `block` on the surface's queue, after everything queued so far.
    void onQueueForTesting(std::function<void()> block);
    // Tests: returns once everything queued so far has run.
    void waitForQueueForTesting();
    // Tests: recoveries after drops that have run.
    int64_t recoveriesForTesting() const { return recoveries_.load(); }

private:
    NativeVideoSurface(int64_t slot, Ack ack, KeyRequest key, ReadyChanged readyChanged, Environment environment);
    void askKeyFrame();
    void settle(size_t length);
    void recoverAfterDrop();
    void process(const Bytes& packet, uint32_t stamp);
    void finish(size_t length, uint32_t stamp, bool askKey);
    bool createDecoder(const AnnexB::ParameterSets& sets, int width, int height, bool hevc);
    void decode(ByteView bitstream, uint32_t stamp, size_t length, bool hevc);
    void handleDecoded(size_t length, uint64_t generation, int status, DecodedFramePtr frame, double t0,
                       uint32_t stamp);
    void enqueue(const DecodedFrame& frame, uint32_t stamp, bool becameReady, double now);
    void resetDecoder();
    void reveal();
    void hideView();

    const int64_t slot_;
    const Ack ack_;
    const KeyRequest key_;
    const ReadyChanged readyChanged_;
    const Environment env_;

    std::mutex gate_;
    // Under gate_.
    int64_t outstanding_ = 0;
    int64_t bytes_ = 0;
    bool stopped_ = false;
    bool failed_ = false;
    bool drawMode_ = false;
    bool acceptingKeyOnly_ = true;
    bool reportedReady_ = false;
    bool jsHidden_ = false;
    bool recoveryScheduled_ = false;
    bool maskActive_ = false;
    int64_t received_ = 0;
    int64_t decoded_ = 0;
    int64_t enqueued_ = 0;
    int64_t drops_ = 0;
    int64_t errors_ = 0;
    double decodeTotal_ = 0;
    double decodeMax_ = 0;
    double lastShowAt_ = 0;
    std::deque<double> showGaps_;
    // From a packet's arrival to its picture handed to the display (the queue, decoding, the
    // conversion).
    RecentTimes toView_;

    // Queue only.
    std::unique_ptr<VideoDecoder> decoder_;
    // Per codec (H.264, HEVC), the decoder a reset flushed and kept, with the sets it was made
    // from, until a decoder for those sets is needed or a reset keeps another.
    struct Kept {
        std::unique_ptr<VideoDecoder> decoder;
        AnnexB::ParameterSets sets;
    };
    Kept kept_[2];
    PictureConverter converter_;
    int activeCodec_ = 1;
    AnnexB::ParameterSets sets_;
    int width_ = 0, height_ = 0;
    uint64_t generation_ = 0;
    int createFailures_ = 0;
    bool waitingKey_ = true;
    Pacing pacing_;
    // When the packet being processed arrived.
    double receivedAt_ = 0;

    // Read and written by the submitting thread and the queue; a lost update only moves the next
    // allowed request.
    std::atomic<int64_t> lastAsk_{-1000};
    std::atomic<int64_t> recoveries_{0};

    // Last: its worker runs blocks that use the fields above until it is joined.
    SerialQueue queue_;
};

}  // namespace qxvell
