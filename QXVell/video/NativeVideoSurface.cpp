#include "QXVell/video/NativeVideoSurface.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell {

namespace {

constexpr double kFallbackStep = 1.0 / 120;
constexpr double kAheadMin = 0.0015, kAheadLow = 0.002, kAheadMax = 0.022, kAheadHigh = 0.012;

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::string sizeText(int width, int height) { return std::to_string(width) + "×" + std::to_string(height); }

}  // namespace

double NativeVideoSurface::pace(Pacing& pacing, uint32_t stamp, double hostNow, bool first) {
    if (first || !pacing.hasStamp) {
        pacing.hasStamp = true;
        pacing.lastStamp = stamp;
        pacing.nextSeconds = hostNow;
        return hostNow;
    }
    const uint32_t delta = stamp - pacing.lastStamp;
    pacing.lastStamp = stamp;
    const double step = delta >= 2 && delta <= 60 ? double(delta) / 1000 : kFallbackStep;
    double candidate = pacing.nextSeconds + step;
    if (candidate < hostNow + kAheadMin) {
        candidate = hostNow + kAheadLow;
    } else if (candidate > hostNow + kAheadMax) {
        candidate = hostNow + kAheadHigh;
    }
    pacing.nextSeconds = candidate;
    return candidate;
}

NativeVideoSurface::GapStats NativeVideoSurface::gapStats(std::vector<double> gaps) {
    if (gaps.empty()) return {};
    std::sort(gaps.begin(), gaps.end());
    const size_t n = gaps.size();
    GapStats out;
    out.p50 = gaps[n / 2];
    out.p95 = gaps[std::min(n - 1, size_t(std::floor(double(n - 1) * 0.95)))];
    out.max = gaps[n - 1];
    return out;
}

std::shared_ptr<NativeVideoSurface> NativeVideoSurface::create(int64_t slot, Ack ack, KeyRequest key,
                                                               ReadyChanged readyChanged, Environment environment) {
    if (!environment.clockMs) environment.clockMs = [] { return Clock::ms(); };
    if (!environment.hostSeconds) environment.hostSeconds = monotonicSeconds;
    if (!environment.onMain) environment.onMain = [](std::function<void()> work) { work(); };
    std::shared_ptr<NativeVideoSurface> surface(
        new NativeVideoSurface(slot, std::move(ack), std::move(key), std::move(readyChanged), std::move(environment)));
    if (surface->env_.display) surface->env_.display->setHidden(true);
    return surface;
}

NativeVideoSurface::NativeVideoSurface(int64_t slot, Ack ack, KeyRequest key, ReadyChanged readyChanged,
                                       Environment environment)
    : slot_(slot),
      ack_(std::move(ack)),
      key_(std::move(key)),
      readyChanged_(std::move(readyChanged)),
      env_(std::move(environment)),
      queue_("qxvell.native-video") {}

NativeVideoSurface::~NativeVideoSurface() = default;

void NativeVideoSurface::askKeyFrame() {
    const int64_t now = env_.clockMs();
    if (now - lastAsk_.load() < kKeyAskMs) return;
    lastAsk_.store(now);
    if (key_) key_();
}

void NativeVideoSurface::settle(size_t length) {
    std::lock_guard<std::mutex> guard(gate_);
    outstanding_ = std::max<int64_t>(outstanding_ - 1, 0);
    bytes_ = std::max<int64_t>(bytes_ - int64_t(length), 0);
}

bool NativeVideoSurface::submit(ByteView packet) {
    if (packet.size() < kMinPacket || (packet[1] != 1 && packet[1] != 3)) return false;
    const bool key = (packet[0] & 1) != 0;
    const uint32_t stamp = Data::readU32BE(packet, 6);
    const int64_t length = int64_t(packet.size());
    std::unique_lock<std::mutex> lock(gate_);
    if (stopped_ || failed_) return false;
    if (drawMode_) {
        // A video packet: the host has left draw mode.
        drawMode_ = false;
        acceptingKeyOnly_ = true;
    }
    if (acceptingKeyOnly_ && !key) {
        lock.unlock();
        askKeyFrame();
        return false;
    }
    if (key) acceptingKeyOnly_ = false;
    ++received_;
    if (outstanding_ < kMaxOutstanding && bytes_ + length <= kMaxBytes) {
        ++outstanding_;
        bytes_ += length;
        lock.unlock();
        queue_.async([weak = weak_from_this(), copy = Bytes(packet.begin(), packet.end()), stamp,
                      received = env_.hostSeconds()] {
            if (auto self = weak.lock()) {
                self->receivedAt_ = received;
                self->process(copy, stamp);
            }
        });
        return true;
    }
    // Late video is dropped rather than queued; one recovery brings the next key frame.
    ++drops_;
    const bool scheduled = std::exchange(recoveryScheduled_, true);
    lock.unlock();
    if (!scheduled) {
        queue_.async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->recoverAfterDrop();
        });
    }
    if (ack_) ack_(stamp);
    return true;
}

void NativeVideoSurface::recoverAfterDrop() {
    resetDecoder();
    askKeyFrame();
    ++recoveries_;
    std::lock_guard<std::mutex> guard(gate_);
    recoveryScheduled_ = false;
}

void NativeVideoSurface::finish(size_t length, uint32_t stamp, bool askKey) {
    settle(length);
    if (ack_) ack_(stamp);
    if (askKey) askKeyFrame();
}

void NativeVideoSurface::process(const Bytes& packet, uint32_t stamp) {
    const size_t length = packet.size();
    bool ended = false;
    {
        std::lock_guard<std::mutex> guard(gate_);
        ended = stopped_ || drawMode_;
    }
    if (ended) return finish(length, stamp, false);
    const bool key = (packet[0] & 1) != 0;
    const int codec = packet[1];
    const int width = Data::readU16BE(packet, 2);
    const int height = Data::readU16BE(packet, 4);
    const ByteView bitstream = ByteView(packet).subspan(10);
    const bool hevc = codec == 3;
    if (codec != activeCodec_) {
        resetDecoder();
        activeCodec_ = codec;
        if (!key) return finish(length, stamp, true);
    }
    if (!key) {
        if (width == width_ && height == height_) return decode(bitstream, stamp, length, hevc);
        waitingKey_ = true;
        return finish(length, stamp, true);
    }
    const AnnexB::ParameterSets found = AnnexB::parameterSets(bitstream, hevc);
    const auto same = [](const std::optional<Bytes>& offered, const std::optional<Bytes>& held) {
        return !offered || offered == held;
    };
    if (decoder_ && width == width_ && height == height_ && (!hevc || same(found.vps, sets_.vps)) &&
        same(found.sps, sets_.sps) && same(found.pps, sets_.pps)) {
        waitingKey_ = false;
        return decode(bitstream, stamp, length, hevc);
    }
    AnnexB::ParameterSets chosen;
    chosen.vps = found.vps ? found.vps : sets_.vps;
    chosen.sps = found.sps ? found.sps : sets_.sps;
    chosen.pps = found.pps ? found.pps : sets_.pps;
    if (!chosen.sps || !chosen.pps || (hevc && !chosen.vps)) {
        if (decoder_ && width == width_ && height == height_) {
            waitingKey_ = false;
            return decode(bitstream, stamp, length, hevc);
        }
        waitingKey_ = true;
        {
            std::lock_guard<std::mutex> guard(gate_);
            if (decoded_ == 0) acceptingKeyOnly_ = true;
        }
        return finish(length, stamp, true);
    }
    resetDecoder();
    activeCodec_ = codec;
    if (createDecoder(chosen, width, height, hevc)) {
        createFailures_ = 0;
        waitingKey_ = false;
        return decode(bitstream, stamp, length, hevc);
    }
    ++createFailures_;
    bool nowFailed = false;
    {
        std::lock_guard<std::mutex> guard(gate_);
        ++errors_;
        if (createFailures_ >= kCreateFailuresMax && !failed_) {
            failed_ = true;
            nowFailed = true;
        }
        if (decoded_ == 0) acceptingKeyOnly_ = true;
    }
    if (nowFailed) {
        if (readyChanged_) readyChanged_(false);
        env_.onMain([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->hideView();
        });
    }
    finish(length, stamp, true);
}

bool NativeVideoSurface::createDecoder(const AnnexB::ParameterSets& sets, int width, int height, bool hevc) {
    AnnexB::ParameterSets used = sets;
    if (!hevc) used.vps.reset();
    Kept& kept = kept_[hevc ? 1 : 0];
    if (kept.decoder && kept.sets == used) {
        decoder_ = std::move(kept.decoder);
        kept = {};
        sets_ = std::move(used);
        width_ = width;
        height_ = height;
        return true;
    }
    int status = env_.creationFault ? env_.creationFault() : 0;
    VideoDecoder::Failure failure = VideoDecoder::Failure::session;
    std::unique_ptr<VideoDecoder> decoder;
    if (status == 0) decoder = VideoDecoder::create(sets, hevc, status, failure);
    if (!decoder) {
        const std::string slot = "[原生画面] slot=" + std::to_string(slot_) + " ";
        if (failure == VideoDecoder::Failure::parameterSets) {
            Log::write(slot + (hevc ? "H265" : "H264") + " 参数集建格式失败 status=" + std::to_string(status) +
                       " sps=" + std::to_string(sets.sps ? sets.sps->size() : 0) +
                       "B pps=" + std::to_string(sets.pps ? sets.pps->size() : 0) + "B " + sizeText(width, height));
        } else {
            Log::write(slot + "解码会话创建失败 status=" + std::to_string(status) + " " + sizeText(width, height));
        }
        return false;
    }
    decoder_ = std::move(decoder);
    sets_ = std::move(used);
    width_ = width;
    height_ = height;
    return true;
}

void NativeVideoSurface::decode(ByteView bitstream, uint32_t stamp, size_t length, bool hevc) {
    if (waitingKey_ || !decoder_) return finish(length, stamp, true);
    const Bytes sample = AnnexB::sample(bitstream, hevc);
    if (sample.empty()) return finish(length, stamp, false);
    const uint64_t generation = generation_;
    const double t0 = env_.hostSeconds();
    const int sent = decoder_->send(sample, stamp);
    if (sent != 0) {
        if (ack_) ack_(stamp);
        Log::write("[原生画面] slot=" + std::to_string(slot_) + " 提交解码失败 status=" + std::to_string(sent));
        {
            std::lock_guard<std::mutex> guard(gate_);
            ++errors_;
        }
        settle(length);
        resetDecoder();
        askKeyFrame();
        return;
    }
    // The decoder has the frame: the host hears of it before the picture is shown.
    if (ack_) ack_(stamp);
    int status = 0;
    DecodedFramePtr frame = decoder_->receive(status);
    handleDecoded(length, generation, status, std::move(frame), t0, stamp);
}

void NativeVideoSurface::handleDecoded(size_t length, uint64_t generation, int status, DecodedFramePtr frame,
                                       double t0, uint32_t stamp) {
    settle(length);
    bool behind = false;
    {
        std::lock_guard<std::mutex> guard(gate_);
        behind = outstanding_ > 0;
    }
    if (generation != generation_) return;
    if (status != 0) {
        Log::write("[原生画面] slot=" + std::to_string(slot_) + " 解码回调报错 status=" + std::to_string(status));
        {
            std::lock_guard<std::mutex> guard(gate_);
            ++errors_;
        }
        resetDecoder();
        askKeyFrame();
        return;
    }
    if (!frame) return;
    const double now = env_.hostSeconds();
    bool becameReady = false;
    {
        std::lock_guard<std::mutex> guard(gate_);
        ++decoded_;
        const double took = (now - t0) * 1000;
        decodeTotal_ += took;
        decodeMax_ = std::max(decodeMax_, took);
        if (!stopped_ && !reportedReady_ && !failed_ && !drawMode_) {
            reportedReady_ = true;
            becameReady = true;
        }
        if (stopped_ || drawMode_) return;
    }
    // A newer packet is already waiting: this picture would be due at once and replaced by the
    // next before the painter took it, so it only keeps the pacing's place. Converting it would
    // slow the queue that is already behind.
    if (behind && !becameReady) {
        pace(pacing_, stamp, env_.hostSeconds(), !pacing_.hasStamp);
        return;
    }
    enqueue(*frame, stamp, becameReady, now);
}

void NativeVideoSurface::enqueue(const DecodedFrame& frame, uint32_t stamp, bool becameReady, double now) {
    const auto [paintWidth, paintHeight] = env_.display ? env_.display->paintedSize() : std::pair{0, 0};
    std::shared_ptr<BgraPicture> picture = converter_.convert(frame, paintWidth, paintHeight);
    if (!picture) return;
    const double hostNow = env_.hostSeconds();
    const bool first = becameReady || !pacing_.hasStamp;
    const double due = pace(pacing_, stamp, hostNow, first);
    if (env_.display) env_.display->present(std::move(picture), first ? 0 : due);
    {
        std::lock_guard<std::mutex> guard(gate_);
        ++enqueued_;
        if (receivedAt_ > 0) toView_.add((hostNow - receivedAt_) * 1000);
        if (lastShowAt_ > 0) {
            const double gap = (now - lastShowAt_) * 1000;
            if (gap < kGapMaxMs) {
                if (showGaps_.size() >= kGapsKept) showGaps_.pop_front();
                showGaps_.push_back(gap);
            }
        }
        lastShowAt_ = now;
    }
    if (becameReady) {
        env_.onMain([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->reveal();
        });
    }
}

void NativeVideoSurface::reveal() {
    bool show = false;
    {
        std::lock_guard<std::mutex> guard(gate_);
        show = decoded_ >= 1 && !failed_ && !stopped_ && !drawMode_ && !jsHidden_;
    }
    if (show && env_.display) env_.display->setHidden(false);
    if (readyChanged_) readyChanged_(true);
}

void NativeVideoSurface::hideView() {
    if (env_.display) env_.display->setHidden(true);
}

void NativeVideoSurface::resetDecoder() {
    ++generation_;
    decoder_.reset();
    sets_ = {};
    waitingKey_ = true;
    pacing_ = {};
}

void NativeVideoSurface::enterDrawMode() {
    bool was = false, wasReady = false;
    {
        std::lock_guard<std::mutex> guard(gate_);
        was = std::exchange(drawMode_, true);
        acceptingKeyOnly_ = true;
        wasReady = std::exchange(reportedReady_, false);
    }
    if (was) return;
    env_.onMain([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->hideView();
    });
    if (wasReady && readyChanged_) readyChanged_(false);
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->resetDecoder();
    });
}

void NativeVideoSurface::stop() {
    bool wasReady = false;
    {
        std::lock_guard<std::mutex> guard(gate_);
        stopped_ = true;
        wasReady = std::exchange(reportedReady_, false);
    }
    if (wasReady && readyChanged_) readyChanged_(false);
    if (env_.display) env_.display->remove();
    // Held until it has run, so the decoders always go.
    queue_.async([self = shared_from_this()] {
        self->resetDecoder();
        for (Kept& kept : self->kept_) kept = {};
    });
}

void NativeVideoSurface::reset() {
    queue_.sync([this] {
        if (decoder_) {
            decoder_->flush();
            kept_[activeCodec_ == 3 ? 1 : 0] = {std::move(decoder_), sets_};
        }
        resetDecoder();
        activeCodec_ = 1;
        width_ = 0;
        height_ = 0;
        createFailures_ = 0;
        lastAsk_.store(-1000);
        recoveries_.store(0);
        std::lock_guard<std::mutex> guard(gate_);
        outstanding_ = 0;
        bytes_ = 0;
        failed_ = false;
        drawMode_ = false;
        acceptingKeyOnly_ = true;
        reportedReady_ = false;
        jsHidden_ = false;
        recoveryScheduled_ = false;
        maskActive_ = false;
        received_ = decoded_ = enqueued_ = drops_ = errors_ = 0;
        decodeTotal_ = decodeMax_ = lastShowAt_ = 0;
        showGaps_.clear();
        toView_.clear();
    });
    if (env_.display) env_.display->setHidden(true);
}

bool NativeVideoSurface::leaveDrawModeForPlacement() {
    std::lock_guard<std::mutex> guard(gate_);
    if (!drawMode_) return false;
    drawMode_ = false;
    acceptingKeyOnly_ = true;
    return true;
}

bool NativeVideoSurface::applyPageState(bool masked, bool hidden) {
    std::lock_guard<std::mutex> guard(gate_);
    maskActive_ = masked;
    jsHidden_ = hidden;
    return decoded_ >= 1 && !failed_ && !stopped_ && !hidden && !drawMode_;
}

void NativeVideoSurface::onQueueForTesting(std::function<void()> block) { queue_.async(std::move(block)); }

void NativeVideoSurface::waitForQueueForTesting() {
    queue_.sync([] {});
}

JSON::Value NativeVideoSurface::stats() {
    JSON::Value view = env_.display ? env_.display->figures() : JSON::Value();
    std::lock_guard<std::mutex> guard(gate_);
    const GapStats gaps = gapStats(std::vector<double>(showGaps_.begin(), showGaps_.end()));
    JSON::Value decodeMs = decoded_ > 0 ? JSON::Value(decodeTotal_ / double(decoded_)) : JSON::Value(0);
    return JSON::Value::object({{"slot", slot_},
                                {"ready", decoded_ >= 1 && !failed_ && !stopped_ && !drawMode_},
                                {"received", received_},
                                {"decoded", decoded_},
                                {"enqueued", enqueued_},
                                {"drops", drops_},
                                {"errors", errors_},
                                {"pending", outstanding_},
                                {"decodeMs", decodeMs},
                                {"decodeMaxMs", decodeMax_},
                                {"showGapP50Ms", gaps.p50},
                                {"showGapP95Ms", gaps.p95},
                                {"showGapMaxMs", gaps.max},
                                {"toViewP50Ms", toView_.percentile(50)},
                                {"toViewP95Ms", toView_.percentile(95)},
                                {"view", std::move(view)},
                                {"masked", maskActive_},
                                {"drawMode", drawMode_},
                                {"failed", failed_}});
}

}  // namespace qxvell
