#include "QXVell/capture/X11ScreenStream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "QXVell/capture/DrawCapture.h"
#include "QXVell/capture/FallbackCapture.h"
#include "QXVell/capture/FrameMask.h"
#include "QXVell/capture/H264Encoder.h"
#include "QXVell/capture/Nv12Frame.h"
#include "QXVell/capture/X11Connection.h"
#include "QXVell/capture/X11Grabber.h"
#include "QXVell/capture/PrivacyShield.h"
#include "QXVell/system/SessionLock.h"
#include "QXVellCore/agent/MaskMath.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/SerialQueue.h"

namespace qxvell {

namespace {

Locked<int64_t>& streamCounter() {
    static Locked<int64_t> counter(0);
    return counter;
}

Locked<JSON::Value>& encoderEvent() {
    static Locked<JSON::Value> value(JSON::Value::object({}));
    return value;
}

uint32_t uptimeStamp() { return static_cast<uint32_t>(static_cast<uint64_t>(Clock::uptimeMs())); }

int64_t monotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t macroblocks(int64_t w, int64_t h) { return ((w + 15) / 16) * ((h + 15) / 16); }

// More draw-mode repair rectangles than this waiting are sent as one full batch instead.
constexpr size_t kMaxRepairRects = 256;
// Lock-screen switching: how often it is decided, how long the grab may be silent while locked,
// and how long after an unlock the fallback waits for the grab's next picture.
constexpr int64_t kCheckMs = 250;
constexpr int64_t kSilentMs = 1000;
constexpr int64_t kUnlockWaitMs = 3000;
constexpr const char* kReopen = "解锁了，屏幕采集重开";

// The H.264 level's rate at that size, within the requested rate.
int64_t h264Rate(int64_t w, int64_t h, int64_t requested) {
    const int64_t mbs = macroblocks(w, h);
    if (mbs > H264Encoder::kH264MbRate) return 1;
    return std::max<int64_t>(1, std::min(H264Encoder::kH264MbRate / std::max<int64_t>(mbs, 1), requested));
}


}  // namespace

JSON::Value lastEncoderEvent() { return encoderEvent().get(); }

void recordEncoderEvent(const std::string& description) {
    const int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    encoderEvent().set(JSON::Value::object({{"text", description}, {"at", at}}));
}

struct X11ScreenStream::Context {
    bool key = false;
    uint8_t codecId = 1;
    uint32_t timestamp = 0;
    int64_t width = 0, height = 0;
    int64_t submitAt = 0;
    int64_t grabbedUs = 0, readUs = 0, convertedUs = 0, arrivedUs = 0, submitUs = 0;
};

struct X11ScreenStream::Worker {
    std::unique_ptr<H264Encoder> encoder;
    std::unique_ptr<Source> fallback;
    bool softwareOnly = false;
    bool hevcFailed = false;  // HEVC could not be made once: H.264 from then on
    std::string hevcError;
    FramePool maskPool;
    bool maskWarned = false;
    std::deque<Context> inEncoder;  // submitted frames whose output has not come yet, oldest first
    bool collectScheduled = false;
};

X11ScreenStream::Target X11ScreenStream::targetFor(int64_t nativeWidth, int64_t nativeHeight, int64_t boxWidth,
                                                   int64_t boxHeight, bool largeLimits, bool hevcRate,
                                                   int64_t requestedFps) {
    const double W = static_cast<double>(std::max<int64_t>(nativeWidth, 2));
    const double H = static_cast<double>(std::max<int64_t>(nativeHeight, 2));
    double s = 1;
    if (boxWidth > 0) s = std::min(s, static_cast<double>(boxWidth) / W);
    if (boxHeight > 0) s = std::min(s, static_cast<double>(boxHeight) / H);
    const double side = static_cast<double>(largeLimits ? H264Encoder::kHevcSide : H264Encoder::kH264Side);
    const double area = static_cast<double>(largeLimits ? H264Encoder::kHevcArea : H264Encoder::kH264Area);
    s = std::min({s, side / W, side / H});
    if (W * H * s * s > area) s *= std::sqrt(area / (W * H * s * s));
    // The slack keeps a size that the box gives exactly (1000 of 2880 × 1000/2880) from losing a
    // pixel to rounding.
    const auto scaled = [s](double v) {
        int64_t n = static_cast<int64_t>(v * s + 1e-7);
        n &= ~int64_t{1};
        return std::max<int64_t>(n, 32);
    };
    Target t;
    t.width = scaled(W);
    t.height = scaled(H);
    const int64_t requested = std::clamp<int64_t>(requestedFps, 1, H264Encoder::kMaxFps);
    const int64_t level = hevcRate ? H264Encoder::kHevcMbRate : H264Encoder::kH264MbRate;
    const int64_t mbs = macroblocks(t.width, t.height);
    t.fps = mbs > level ? 1 : std::min(level / std::max<int64_t>(mbs, 1), requested);
    return t;
}

X11ScreenStream::X11ScreenStream(const StreamOptions& options, const X11Displays::Info& display, Hooks hooks,
                                 int64_t number)
    : name_("屏幕流 " + std::to_string(number)),
      boxWidth_(std::max<int64_t>(options.width, 0)),
      boxHeight_(std::max<int64_t>(options.height, 0)),
      repeatFrames_(options.repeatFrames && options.render != "draw"),
      profileHigh_(options.profileHigh),
      draw_(options.render == "draw"),
      number_(number),
      hooks_(std::move(hooks)),
      backend_(hooks_.backend ? *hooks_.backend : libavBackend()),
      queue_(std::make_shared<SerialQueue>("qxvell.capture." + std::to_string(number))),
      display_(display),
      worker_(std::make_unique<Worker>()) {
    lastSCKFrameAt_ = lockClock();
    requestedFps_ = std::clamp<int64_t>(options.fps, 1, H264Encoder::kMaxFps);
    const bool hevcAsked = options.codec == "h265" || options.codec == "hevc";
    wantHevc_ = hevcAsked && options.hardware != "off" && H264Encoder::hardwareHevcAvailable(backend_);
    hardwareMode_ = options.hardware;
    if (hardwareMode_ == "on" && !(wantHevc_ ? H264Encoder::hardwareHevcAvailable(backend_)
                                             : H264Encoder::hardwareH264Available(backend_)))
        hardwareMode_ = "auto";
    nativeWidth_ = display.w;
    nativeHeight_ = display.h;
    const Target t =
        targetFor(display.w, display.h, boxWidth_, boxHeight_, wantHevc_ || draw_, wantHevc_, requestedFps_);
    targetWidth_ = t.width;
    targetHeight_ = t.height;
    // Draw batches have no level to keep to: the rate asked for stands.
    fps_ = draw_ ? requestedFps_ : t.fps;
    defaultBitrate_ = H264Encoder::suggestedKbps(targetWidth_, targetHeight_, fps_);
    kbps_ = options.bitrate > 0 ? options.bitrate : defaultBitrate_;
    if (draw_) drawing_ = DrawCapture::make(options.cache, options.drawVideo, options.hardware, &backend_);
    SessionLock::streamOpened();
}

std::shared_ptr<X11ScreenStream> X11ScreenStream::open(const StreamOptions& options, const std::string& displayName,
                                                       std::string& error) {
    return open(options, displayName, error, Hooks{});
}

std::shared_ptr<X11ScreenStream> X11ScreenStream::open(const StreamOptions& options, const std::string& displayName,
                                                       std::string& error, Hooks hooks) {
    std::optional<X11Displays::Info> display;
    {
        auto conn = X11Connection::open(displayName);
        if (!conn) {
            error = "打不开 X 显示（" + X11Connection::describe(displayName) + "）";
            return nullptr;
        }
        const auto all = X11Displays::query(conn->display());
        for (const auto& d : all)
            if (d.id == options.monitor.platformId) display = d;
        if (!display && !all.empty()) display = all.front();
    }
    if (!display) {
        error = "找不到要采的这块屏";
        return nullptr;
    }
    return openOn(options, displayName, *display, std::move(hooks), error);
}

namespace {

Locked<std::vector<std::weak_ptr<X11ScreenStream>>>& liveStreams() {
    static Locked<std::vector<std::weak_ptr<X11ScreenStream>>> streams;
    return streams;
}

}  // namespace

std::vector<std::shared_ptr<X11ScreenStream>> X11ScreenStream::allLive() {
    return liveStreams().withLock([](std::vector<std::weak_ptr<X11ScreenStream>>& streams) {
        std::vector<std::shared_ptr<X11ScreenStream>> live;
        std::erase_if(streams, [&](const std::weak_ptr<X11ScreenStream>& weak) {
            auto stream = weak.lock();
            if (!stream) return true;
            live.push_back(std::move(stream));
            return false;
        });
        return live;
    });
}

std::shared_ptr<X11ScreenStream> X11ScreenStream::openOn(const StreamOptions& options, const std::string& displayName,
                                                         const X11Displays::Info& display, Hooks hooks,
                                                         std::string& error) {
    const int64_t number = streamCounter().withLock([](int64_t& n) { return ++n; });
    if (!hooks.source) {
        hooks.source = [displayName](const Setup& setup, std::string& err) -> std::unique_ptr<Source> {
            return X11Grabber::start(displayName, setup, err);
        };
    }
    if (!hooks.fallback) {
        hooks.fallback = [displayName](const Setup& setup, std::string& err) -> std::unique_ptr<Source> {
            return FallbackCapture::start(displayName, setup, err);
        };
    }
    if (!hooks.shieldIds) hooks.shieldIds = [] { return PrivacyShield::shared().ids.get(); };
    auto stream = std::make_shared<X11ScreenStream>(options, display, std::move(hooks), number);
    const std::set<uint32_t> excluded = stream->hooks_.shieldIds();
    {
        std::lock_guard<std::mutex> guard(stream->mu_);
        stream->excluded_ = excluded;
    }
    const Setup setup = stream->setupFor(stream->draw_);
    // Set on the capture queue, which the source's first deliveries wait behind.
    stream->queue_->sync([&] { stream->source_ = stream->hooks_.source(setup, error); });
    if (!stream->source_) {
        // Locked, the grab may be refused where polling still works; such a stream ends with the lock.
        if (stream->isLocked() && stream->startOnFallback()) {
            Log::write("[画面] 锁屏中主采集开不了（" + error + "），先用备用采集");
            error.clear();
            return stream;
        }
        stream->close();
        return nullptr;
    }
    // The shield sets its windows before it goes through the live streams: a stream that joins
    // the list after that walk reads the new set here and takes it before it is handed out.
    const std::set<uint32_t> now = liveStreams().withLock([&](std::vector<std::weak_ptr<X11ScreenStream>>& streams) {
        streams.push_back(stream);
        return stream->hooks_.shieldIds();
    });
    if (now != excluded) {
        const std::string filterError = stream->updateFilter(now);
        if (!filterError.empty()) {
            stream->close();
            error = filterError;
            return nullptr;
        }
    }
    Log::write("[画面] " + stream->name_ + "：第 " + std::to_string(display.id) + " 号屏 " + std::to_string(display.w) +
               "×" + std::to_string(display.h) + " → " + std::to_string(setup.width) + "×" +
               std::to_string(setup.height) + " @" + std::to_string(setup.fps) + "，码率 " +
               std::to_string(stream->kbps_) + " kbps");
    if (setup.fps != stream->requestedFps_)
        Log::write("[画面] " + stream->name_ + "：请求 " + std::to_string(stream->requestedFps_) +
                   " 帧，按 H.264 5.2 的尺寸 / 帧率上限采 " + std::to_string(setup.fps) + " 帧，避免连续丢帧");
    return stream;
}

X11ScreenStream::~X11ScreenStream() {
    close();
    if (source_) source_->stop();
    SessionLock::streamClosed();
}

X11ScreenStream::Setup X11ScreenStream::setupFor(bool bgrx) {
    Setup setup;
    setup.stream = weak_from_this();
    setup.queue = queue_;
    setup.number = number_;
    setup.display = display_;
    {
        std::lock_guard<std::mutex> guard(mu_);
        setup.width = targetWidth_;
        setup.height = targetHeight_;
        setup.fps = fps_;
        setup.excluded = excluded_;
    }
    setup.bgrx = bgrx;
    return setup;
}

std::string X11ScreenStream::updateFilter(const std::set<uint32_t>& ids) {
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (closed_) return {};
        excluded_ = ids;
    }
    return source_ ? source_->exclude(ids, kFilterWaitMs) : std::string();
}

int64_t X11ScreenStream::lockClock() const { return hooks_.clock ? hooks_.clock() : Clock::ms(); }

bool X11ScreenStream::isLocked() const { return hooks_.locked ? hooks_.locked() : SessionLock::isLocked(Clock::ms()); }

X11ScreenStream::Target X11ScreenStream::target() const {
    std::lock_guard<std::mutex> guard(mu_);
    return {targetWidth_, targetHeight_, fps_};
}

void X11ScreenStream::schedulePump() {
    queue_->async([w = weak_from_this()] {
        if (auto s = w.lock()) s->pump();
    });
}

void X11ScreenStream::frameArrived(std::shared_ptr<const Nv12Frame> frame, bool fromFallback) {
    const int64_t now = Clock::ms();
    const int64_t lockNow = lockClock();
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (closed_) return;
        // Locked on the fallback only its pictures count; after the unlock both do until the
        // grab is back; otherwise only the grab's.
        if (!fromFallback) {
            lastSCKFrameAt_ = lockNow;
            if (fallbackActive_ && unlockAt_ == 0) return;
        } else if (!fallbackActive_) {
            return;
        }
        ++captured_;
        if (pending_) ++replaced_;
        pending_ = std::move(frame);
        pendingSinceUs_ = monotonicUs();
        pendingStamp_ = uptimeStamp();
        if (lastFreshAt_ > 0) freshGap_ = std::min<int64_t>(now - lastFreshAt_, 10000);
        lastFreshAt_ = now;
    }
    SessionLock::setLastFrame(Clock::ms());
    pump();
}

void X11ScreenStream::displayResized(int64_t width, int64_t height) {
    Target t;
    bool changed = false, restart = false;
    display_.w = width;
    display_.h = height;
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (closed_) return;
        changed = width != nativeWidth_ || height != nativeHeight_;
        nativeWidth_ = width;
        nativeHeight_ = height;
        // A changed size is fitted within H.264's limits whatever the codec; draw mode keeps its own.
        t = targetFor(width, height, boxWidth_, boxHeight_, draw_, false, requestedFps_);
        if (t.width != targetWidth_ || t.height != targetHeight_) {
            targetWidth_ = t.width;
            targetHeight_ = t.height;
            if (!draw_) fps_ = t.fps;
            restart = fallbackActive_;
        }
        t = {targetWidth_, targetHeight_, fps_};
    }
    if (changed) Log::write("[画面] " + name_ + "：屏幕分辨率变了 → " + std::to_string(width) + "×" + std::to_string(height));
    // Always answered: the sources wait for the size to take their next picture at.
    if (source_) source_->setTarget(t.width, t.height, t.fps);
    if (restart)
        restartFallback();
    else if (worker_->fallback)
        worker_->fallback->setTarget(t.width, t.height, t.fps);
}

void X11ScreenStream::captureStopped(const std::string& reason) {
    const bool locked = isLocked();
    bool start = false;
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (closed_) return;
        if (locked) {
            sckDead_ = true;
            if (!fallbackActive_) {
                fallbackActive_ = true;
                start = true;
            }
        } else {
            brokenReason_ = "屏幕采集停了：" + reason;
            cv_.notify_all();
        }
    }
    Log::write("[画面] " + name_ + "：主采集停了（" + reason + "）" + (locked ? "，锁屏中，换备用采集" : ""));
    if (start) startFallback();
}

void X11ScreenStream::check() {
    const int64_t now = lockClock();
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (now - checkAt_ < kCheckMs) return;
        checkAt_ = now;
        if (closed_) return;
    }
    const bool locked = isLocked();
    bool start = false, back = false;
    {
        std::lock_guard<std::mutex> guard(mu_);
        const auto reopen = [this] {
            if (sckDead_ && !brokenReason_) {
                brokenReason_ = kReopen;
                cv_.notify_all();
            }
        };
        if (locked) {
            unlockAt_ = 0;
            if (!fallbackActive_ && !fallbackFailed_ && (now - lastSCKFrameAt_ > kSilentMs || sckDead_)) {
                fallbackActive_ = true;
                start = true;
            }
        } else if (fallbackActive_) {
            if (unlockAt_ == 0) unlockAt_ = std::max<int64_t>(now, 1);
            const bool stay = lastSCKFrameAt_ <= unlockAt_ && now - unlockAt_ <= kUnlockWaitMs && !sckDead_;
            if (!stay) {
                fallbackActive_ = false;
                unlockAt_ = 0;
                back = true;
                reopen();
            }
        } else {
            fallbackFailed_ = false;
            reopen();
        }
    }
    if (start) {
        Log::write("[画面] " + name_ + "：锁屏了、画面停了，换备用采集");
        queue_->async([w = weak_from_this()] {
            if (auto s = w.lock()) s->startFallback();
        });
    }
    if (back) {
        Log::write("[画面] " + name_ + "：解锁了，换回主采集");
        queue_->async([w = weak_from_this()] {
            if (auto s = w.lock()) s->stopFallback();
        });
    }
}

void X11ScreenStream::startFallback() {
    if (worker_->fallback) return;
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (!fallbackActive_ || closed_) return;
    }
    const Setup setup = setupFor(false);
    std::string error;
    worker_->fallback = hooks_.fallback(setup, error);
    if (worker_->fallback) return;
    Log::write("[画面] " + name_ + "：备用采集开不了，锁屏时看到的是锁屏前的最后一帧");
    std::lock_guard<std::mutex> guard(mu_);
    fallbackActive_ = false;
    fallbackFailed_ = true;
}

bool X11ScreenStream::startOnFallback() {
    {
        std::lock_guard<std::mutex> guard(mu_);
        sckDead_ = true;
        fallbackActive_ = true;
    }
    bool started = false;
    queue_->sync([&] {
        startFallback();
        started = worker_->fallback != nullptr;
    });
    return started;
}

void X11ScreenStream::restartFallback() {
    stopFallback();
    startFallback();
}

void X11ScreenStream::stopFallback() {
    std::unique_ptr<Source> fallback = std::move(worker_->fallback);
    if (fallback) fallback->stop();
}

void X11ScreenStream::markBroken(const std::string& reason) {
    std::lock_guard<std::mutex> guard(mu_);
    if (closed_) return;
    brokenReason_ = reason;
    cv_.notify_all();
}

StreamRead X11ScreenStream::nextFrame(int64_t timeoutMs) {
    check();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0));
    std::unique_lock<std::mutex> lock(mu_);
    const int64_t interval = fps_ > 1000 ? 1 : 1000 / std::max<int64_t>(fps_, 1);
    const int64_t now = Clock::ms();
    bool consider = repeatFrames_;
    if (freshGap_ > 0 && 3 * interval >= 2 * freshGap_) consider = repeatFrames_ && now - lastFreshAt_ > 2 * interval;
    if (consider && !closed_ && !brokenReason_ && !repeatDue_ && queued_.empty() && inFlight_ == 0 && !pending_ &&
        lastBuffer_ && now - lastSubmitAt_ >= interval) {
        repeatDue_ = true;
        schedulePump();
    }
    for (;;) {
        if (brokenReason_) return StreamRead::ofBroken(*brokenReason_);
        if (closed_) return StreamRead::ofBroken("屏幕流已经关了");
        if (!queued_.empty()) {
            EncodedFrame frame = std::move(queued_.front());
            queued_.pop_front();
            lock.unlock();
            schedulePump();
            return StreamRead::ofFrame(std::move(frame));
        }
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && queued_.empty() && !brokenReason_ && !closed_)
            return StreamRead::ofTimeout();
    }
}

void X11ScreenStream::reconfigure(std::optional<int64_t> fps, std::optional<int64_t> bitrate) {
    bool newRate = false;
    Target t;
    int64_t kbps = 0;
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (fps && *fps > 0) {
            requestedFps_ = std::min<int64_t>(*fps, H264Encoder::kMaxFps);
            const int64_t effective = draw_ ? requestedFps_ : h264Rate(targetWidth_, targetHeight_, requestedFps_);
            if (effective != fps_) {
                fps_ = effective;
                newRate = true;
            }
        }
        if (bitrate && *bitrate > 0) kbps_ = *bitrate;
        t = {targetWidth_, targetHeight_, fps_};
        kbps = kbps_;
    }
    queue_->async([w = weak_from_this(), fps = t.fps, kbps] {
        auto s = w.lock();
        if (s && s->worker_->encoder) s->worker_->encoder->setRate(fps, kbps);
    });
    if (newRate && source_) source_->setTarget(t.width, t.height, t.fps);
}

void X11ScreenStream::requestKeyframe() {
    {
        std::lock_guard<std::mutex> guard(mu_);
        forceKey_ = true;
    }
    schedulePump();
}

void X11ScreenStream::repairRegions(const std::vector<MaskPixels>& rects) {
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (draw_ && !rects.empty()) {
            repairRects_.insert(repairRects_.end(), rects.begin(), rects.end());
            if (repairRects_.size() > kMaxRepairRects) {
                repairRects_.clear();
                forceKey_ = true;
            }
        } else {
            // Video has no regions to repair: a key frame repairs everything.
            forceKey_ = true;
        }
    }
    schedulePump();
}

void X11ScreenStream::setMask(const std::vector<MaskRect>& rects) {
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (closed_ || rects == mask_) return;
        mask_ = rects;
        maskDue_ = true;
    }
    schedulePump();
}

bool X11ScreenStream::usingHardware() const {
    std::lock_guard<std::mutex> guard(mu_);
    return usingHardware_;
}

int64_t X11ScreenStream::frameCount() const {
    std::lock_guard<std::mutex> guard(mu_);
    return frameCount_;
}

JSON::Value X11ScreenStream::stats() const {
    std::lock_guard<std::mutex> guard(mu_);
    return JSON::Value::object({{"captured", captured_},
                                {"replaced", replaced_},
                                {"submitted", submitted_},
                                {"encoded", frameCount_},
                                {"dropped", dropped_},
                                {"encodeMsTotal", encodeMsTotal_},
                                {"encodeMsMax", encodeMsMax_},
                                {"inFlight", inFlight_},
                                {"queued", static_cast<int64_t>(queued_.size())},
                                {"fps", fps_},
                                {"requestedFps", requestedFps_},
                                {"hardware", usingHardware_}});
}

void X11ScreenStream::close() {
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (closed_) return;
        closed_ = true;
        pending_.reset();
        lastBuffer_.reset();
        repeatDue_ = false;
        queued_.clear();
        cv_.notify_all();
    }
    if (source_) source_->stop();
    queue_->async([w = weak_from_this()] {
        if (auto s = w.lock()) {
            s->worker_->encoder.reset();
            s->worker_->inEncoder.clear();
            s->stopFallback();
        }
    });
}

void X11ScreenStream::dropEncoder() {
    worker_->encoder.reset();
    // Frames still inside it never come out: they leave the in-flight count as drops.
    while (!worker_->inEncoder.empty()) {
        const bool key = worker_->inEncoder.front().key;
        worker_->inEncoder.pop_front();
        {
            std::lock_guard<std::mutex> guard(mu_);
            ++dropped_;
        }
        releaseInFlight(key);
    }
}

void X11ScreenStream::releaseInFlight(bool wasKey) {
    std::lock_guard<std::mutex> guard(mu_);
    inFlight_ = std::max<int64_t>(inFlight_ - 1, 0);
    if (wasKey) forceKey_ = true;
}

void X11ScreenStream::scheduleDrawTick(int64_t ms) {
    // Under mu_: at most one delayed run waits.
    if (drawPumpScheduled_) return;
    drawPumpScheduled_ = true;
    queue_->asyncAfter(ms, [w = weak_from_this()] {
        if (auto s = w.lock()) {
            {
                std::lock_guard<std::mutex> guard(s->mu_);
                s->drawPumpScheduled_ = false;
            }
            s->pump();
        }
    });
}

void X11ScreenStream::pump() {
    std::shared_ptr<const Nv12Frame> frame;
    std::vector<MaskRect> mask;
    std::vector<MaskPixels> repairs;
    bool key = false, rebuild = false;
    uint32_t stamp = 0;
    int64_t pts = 0, nativeWidth = 0, arrivedUs = 0, fps = 0, kbps = 0;
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (closed_ || brokenReason_) return;
        const int64_t limit = draw_ ? 1 : fps_ >= 61 ? 3 : 2;
        if (static_cast<int64_t>(queued_.size()) + inFlight_ >= limit) return;
        if (!draw_ && inFlight_ >= limit - 1) return;
        if (draw_) {
            // One batch per frame interval.
            const int64_t elapsed = Clock::ms() - lastSubmitAt_;
            const int64_t interval = fps_ > 1000 ? 0 : 1000 / std::max<int64_t>(fps_, 1);
            if (fps_ > 1000 ? elapsed <= 0 : elapsed < interval) {
                scheduleDrawTick(std::max<int64_t>(interval - elapsed, 1));
                return;
            }
        }
        if (pending_) {
            frame = std::move(pending_);
            pending_.reset();
            stamp = pendingStamp_;
            arrivedUs = pendingSinceUs_;
        } else if (lastBuffer_ && (forceKey_ || repeatDue_ || !repairRects_.empty() || maskDue_)) {
            frame = lastBuffer_;
            stamp = lastBufferStamp_;
        } else {
            repeatDue_ = false;
            return;
        }
        repeatDue_ = false;
        maskDue_ = false;
        repairs.swap(repairRects_);
        mask = mask_;
        nativeWidth = nativeWidth_;
        key = forceKey_;
        rebuild = recreate_;
        forceKey_ = false;
        recreate_ = false;
        ++inFlight_;
        lastBuffer_ = frame;
        lastSubmitAt_ = Clock::ms();
        if (!draw_) {
            // Video timestamps rise strictly, repeated frames included.
            uint32_t ts = uptimeStamp();
            if (hasTs_ && static_cast<int32_t>(ts - lastTs_) <= 0) ts = lastTs_ + 1;
            lastTs_ = ts;
            hasTs_ = true;
            stamp = ts;
        }
        lastBufferStamp_ = stamp;
        pts = Clock::ms();
        if (lastPts_ >= pts) pts = lastPts_ + 1;
        lastPts_ = pts;
        fps = fps_;
        kbps = kbps_;
    }
    mask.insert(mask.end(), frame->hidden.begin(), frame->hidden.end());
    if (draw_) {
        // Draw mode spends 85 % of the stream's rate.
        drawEncode(frame, mask, repairs, key, stamp, fps, kbps * 85 / 100);
        return;
    }
    if (rebuild) dropEncoder();
    if (!ensureEncoder(frame, key)) return;
    H264Encoder& encoder = *worker_->encoder;

    std::shared_ptr<const Nv12Frame> toEncode = frame;
    if (!mask.empty()) {
        toEncode = maskedCopy(frame, mask, frame->width < nativeWidth ? 1 : 0);
        if (!toEncode) {
            // A frame whose mask cannot be painted is never sent bare.
            {
                std::lock_guard<std::mutex> guard(mu_);
                ++dropped_;
            }
            releaseInFlight(key);
            return;
        }
    }
    Context context;
    context.key = key;
    context.codecId = encoder.isHevc ? 3 : 1;
    context.timestamp = stamp;
    context.width = encoder.width;
    context.height = encoder.height;
    context.submitAt = Clock::ms();
    context.grabbedUs = frame->grabbedUs;
    context.readUs = frame->readUs;
    context.convertedUs = frame->convertedUs;
    context.arrivedUs = arrivedUs;
    context.submitUs = monotonicUs();
    {
        std::lock_guard<std::mutex> guard(mu_);
        ++submitted_;
    }
    const int status = encoder.send(toEncode, pts, key);
    if (status != 0) {
        encoderOutput(context, static_cast<int>(EncoderOutput::Kind::error), status, {}, false);
        return;
    }
    worker_->inEncoder.push_back(context);
    collect();
}

void X11ScreenStream::drawEncode(const std::shared_ptr<const Nv12Frame>& frame, const std::vector<MaskRect>& mask,
                                 const std::vector<MaskPixels>& repairs, bool key, uint32_t stamp, int64_t fps,
                                 int64_t kbps) {
    DrawCapture& drawing = *drawing_;
    if (!repairs.empty() && !key) {
        std::vector<DrawEncoder::Region> regions;
        regions.reserve(repairs.size());
        for (const MaskPixels& r : repairs)
            regions.push_back({static_cast<int>(std::clamp<int64_t>(r.x, INT32_MIN / 2, INT32_MAX / 2)),
                               static_cast<int>(std::clamp<int64_t>(r.y, INT32_MIN / 2, INT32_MAX / 2)),
                               static_cast<int>(std::clamp<int64_t>(r.w, 0, INT32_MAX / 2)),
                               static_cast<int>(std::clamp<int64_t>(r.h, 0, INT32_MAX / 2))});
        drawing.encoder().invalidate(regions);
    }
    const auto started = Clock::ms();
    DrawEncoder::Result result = drawing.encodeFrame(*frame, mask, key, stamp, fps, kbps);
    const int64_t took = std::max<int64_t>(Clock::ms() - started, 0);
    std::lock_guard<std::mutex> guard(mu_);
    inFlight_ = std::max<int64_t>(inFlight_ - 1, 0);
    ++submitted_;
    encodeMsTotal_ += took;
    encodeMsMax_ = std::max(encodeMsMax_, took);
    if (result.failure) {
        brokenReason_ = std::string("自绘编码失败：") +
                        (*result.failure == DrawEncoder::Failure::invalidPixels ? "invalidPixels" : "resetTooLarge");
        cv_.notify_all();
        return;
    }
    if (result.batch && !closed_) {
        Bytes& batch = *result.batch;
        const bool reset = batch.size() > 12 && (batch[12] & 1) != 0;
        const bool sizeChanged = frame->width != lastOutWidth_ || frame->height != lastOutHeight_;
        EncodedFrame out(std::move(batch), reset, sizeChanged, frame->width, frame->height, stamp, 1);
        out.messageKind = 120;
        queued_.push_back(std::move(out));
        lastOutWidth_ = frame->width;
        lastOutHeight_ = frame->height;
        ++frameCount_;
        cv_.notify_all();
    }
    // Lossy cells are refined by a later batch of the same picture.
    if (drawing.encoder().needsRefinement()) {
        repeatDue_ = true;
        scheduleDrawTick(fps_ < 1 ? 1000 : fps_ > 1000 ? 1 : 1000 / fps_);
    }
}

bool X11ScreenStream::ensureEncoder(const std::shared_ptr<const Nv12Frame>& frame, bool& key) {
    Worker& w = *worker_;
    if (w.encoder && w.encoder->width == frame->width && w.encoder->height == frame->height) return true;
    dropEncoder();
    int64_t fps = 0, kbps = 0;
    {
        std::lock_guard<std::mutex> guard(mu_);
        fps = fps_;
        kbps = kbps_;
    }
    const std::string mode = w.softwareOnly ? "off" : hardwareMode_;
    std::string error1, error2;
    if (wantHevc_ && !w.softwareOnly && !w.hevcFailed) {
        w.encoder = H264Encoder::make(frame->width, frame->height, fps, kbps, mode, profileHigh_, true, error1, backend_);
        if (!w.encoder) {
            // Remembered: the capture size is fitted to H.264's limits once, aspect kept, rather
            // than squeezing every frame into a distorted encoder.
            w.hevcFailed = true;
            w.hevcError = error1;
            Target t;
            bool resized = false;
            {
                std::lock_guard<std::mutex> guard(mu_);
                t = targetFor(nativeWidth_, nativeHeight_, boxWidth_, boxHeight_, false, false, requestedFps_);
                if (t.width != targetWidth_ || t.height != targetHeight_ || t.fps != fps_) {
                    targetWidth_ = t.width;
                    targetHeight_ = t.height;
                    fps_ = t.fps;
                    resized = t.width != frame->width || t.height != frame->height;
                }
                fps = fps_;
            }
            if (resized) {
                Log::write("[画面] " + name_ + "：" + error1 + "，改用 H.264 " + std::to_string(t.width) + "×" +
                           std::to_string(t.height));
                w.encoder = H264Encoder::make(t.width, t.height, fps, kbps, mode, profileHigh_, false, error2, backend_);
                if (w.encoder) {
                    // This picture has the old size: the source takes the next one at the new size.
                    std::lock_guard<std::mutex> guard(mu_);
                    usingHardware_ = w.encoder->hardware;
                    encodeErrors_ = 0;
                } else {
                    const std::string text = error1 + "；" + error2;
                    Log::write("[画面] " + name_ + "：" + text);
                    markBroken(text);
                }
                releaseInFlight(true);
                if (source_) source_->setTarget(t.width, t.height, fps);
                return false;
            }
        }
    }
    if (!w.encoder) {
        w.encoder = H264Encoder::make(frame->width, frame->height, fps, kbps, mode, profileHigh_, false, error2, backend_);
    }
    if (!w.encoder) {
        const std::string first = error1.empty() ? w.hevcError : error1;
        const std::string text = first.empty() ? error2 : first + "；" + error2;
        Log::write("[画面] " + name_ + "：" + text);
        {
            std::lock_guard<std::mutex> guard(mu_);
            inFlight_ = std::max<int64_t>(inFlight_ - 1, 0);
            if (!closed_) brokenReason_ = text;
            cv_.notify_all();
        }
        return false;
    }
    const H264Encoder& e = *w.encoder;
    key = true;
    {
        std::lock_guard<std::mutex> guard(mu_);
        usingHardware_ = e.hardware;
        encodeErrors_ = 0;
    }
    const std::string codec = e.isHevc ? "H.265" : "H.264";
    const std::string size = std::to_string(e.width) + "×" + std::to_string(e.height);
    Log::write("[画面] " + name_ + "：编码器 " + size + " " + codec + " " + e.profileName + "，" +
               (e.hardware ? "硬件" : "软件") + (e.lowLatency ? "（低延迟码控）" : ""));
    recordEncoderEvent(size + " " + codec + " " + e.profileName + " " + (e.hardware ? "硬件" : "软件") +
                       (e.lowLatency ? "（低延迟码控）" : "") + "，" + std::to_string(fps) + " 帧 / " +
                       std::to_string(kbps) + " kbps（" + name_ + "）");
    return true;
}

void X11ScreenStream::collect() {
    Worker& w = *worker_;
    if (!w.encoder) return;
    for (;;) {
        EncoderOutput out = w.encoder->receive();
        if (out.kind == EncoderOutput::Kind::nothing) break;
        if (w.inEncoder.empty()) continue;  // output of a frame nobody waits for any more
        const Context context = w.inEncoder.front();
        w.inEncoder.pop_front();
        encoderOutput(context, static_cast<int>(out.kind), out.status, std::move(out.data), out.keyframe);
    }
    // An encoder that holds a frame back gives it with a later look; keep looking meanwhile.
    if (!w.inEncoder.empty() && !w.collectScheduled) {
        w.collectScheduled = true;
        queue_->asyncAfter(2, [wk = weak_from_this()] {
            if (auto s = wk.lock()) {
                s->worker_->collectScheduled = false;
                s->collect();
            }
        });
    }
}

void X11ScreenStream::encoderOutput(const Context& context, int kind, int status, Bytes data, bool keyframe) {
    std::string message;
    bool recreate = false;
    QueuedTimes times;
    bool measured = false;
    {
        std::lock_guard<std::mutex> guard(mu_);
        const int64_t took = std::max<int64_t>(Clock::ms() - context.submitAt, 0);
        encodeMsTotal_ += took;
        encodeMsMax_ = std::max(encodeMsMax_, took);
        inFlight_ = std::max<int64_t>(inFlight_ - 1, 0);
        if (closed_) return;
        if (kind != static_cast<int>(EncoderOutput::Kind::packet)) {
            ++dropped_;
            if (context.key) forceKey_ = true;
            if (kind == static_cast<int>(EncoderOutput::Kind::error)) {
                ++encodeErrors_;
                if (encodeErrors_ == 10 && usingHardware_) {
                    recreate_ = true;
                    message = "硬件编码器连着出错（" + std::to_string(status) + "），换成软件编码";
                } else if (encodeErrors_ >= 40) {
                    brokenReason_ = "编码一直出错（" + std::to_string(status) + "）";
                    cv_.notify_all();
                }
            }
        } else {
            encodeErrors_ = 0;
            const bool sizeChanged =
                lastOutWidth_ != 0 && (context.width != lastOutWidth_ || context.height != lastOutHeight_);
            EncodedFrame frame(std::move(data), keyframe, sizeChanged, context.width, context.height,
                               context.timestamp, context.codecId);
            frame.messageKind = 18;
            queued_.push_back(std::move(frame));
            lastOutWidth_ = context.width;
            lastOutHeight_ = context.height;
            ++frameCount_;
            cv_.notify_all();
            if (context.grabbedUs > 0 && context.arrivedUs > 0) {
                const int64_t now = monotonicUs();
                times.total = now - context.grabbedUs;
                times.grab = context.readUs - context.grabbedUs;
                times.convert = context.convertedUs - context.readUs;
                times.handOff = context.arrivedUs - context.convertedUs;
                times.wait = context.submitUs - context.arrivedUs;
                times.encode = now - context.submitUs;
                times.stamp = context.timestamp;
                measured = true;
            }
        }
        recreate = recreate_;
    }
    if (measured && hooks_.onQueued) hooks_.onQueued(times);
    if (!message.empty()) Log::write("[画面] " + name_ + "：" + message);
    // Outputs are collected on the capture queue, so the worker is ours here: the next frame,
    // whenever it comes, finds the switch already made.
    if (!message.empty() && recreate) worker_->softwareOnly = true;
    queue_->async([w = weak_from_this()] {
        if (auto s = w.lock()) s->afterOutput(false);
    });
}

void X11ScreenStream::afterOutput(bool switchToSoftware) {
    if (switchToSoftware) worker_->softwareOnly = true;
    pump();
}

std::shared_ptr<const Nv12Frame> X11ScreenStream::maskedCopy(const std::shared_ptr<const Nv12Frame>& frame,
                                                             const std::vector<MaskRect>& mask, int64_t margin) {
    const auto rects = MaskMath::pixelRects(mask, frame->width, frame->height, margin);
    if (rects.empty()) return frame;
    if (frame->width < 2 || frame->height < 2 || frame->data.size() != Nv12Frame::bytesFor(frame->width, frame->height)) {
        warnMask("画面不是 NV12（" + std::to_string(frame->width) + "×" + std::to_string(frame->height) + "），遮挡涂不了");
        return nullptr;
    }
    auto copy = worker_->maskPool.take(frame->width, frame->height);
    if (!copy || copy->data.size() != frame->data.size()) {
        warnMask("遮挡用的画面池拿不出新的一张");
        return nullptr;
    }
    std::memcpy(copy->data.data(), frame->data.data(), frame->data.size());
    copy->grabbedUs = frame->grabbedUs;
    FrameMask::fillRects(*copy, rects, FrameMask::kLuma, FrameMask::kCb, FrameMask::kCr);
    return copy;
}

void X11ScreenStream::warnMask(const std::string& text) {
    if (worker_->maskWarned) return;
    worker_->maskWarned = true;
    Log::write("[画面] " + name_ + "：" + text + "，这一路画面不发");
}

}  // namespace qxvell
