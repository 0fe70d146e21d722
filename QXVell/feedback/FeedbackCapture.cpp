#include "QXVell/feedback/FeedbackCapture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"

namespace qxvell {

namespace {

constexpr const char* kRegionPage = "feedback-region.html";
constexpr const char* kRecorderPage = "feedback-recorder.html";
// Every WebM file begins with the EBML header's magic.
constexpr uint8_t kEbmlMagic[] = {0x1A, 0x45, 0xDF, 0xA3};
// A route name from a page goes into the log no longer than this.
constexpr size_t kLogNameChars = 64;

JSON::Value failure(const std::string& error, const std::string& message) {
    return JSON::Value::object({{"success", false}, {"error", error}, {"message", message}});
}

JSON::Value success() { return JSON::Value::object({{"success", true}}); }

JSON::Value recorderStatus(const char* status) {
    return JSON::Value::object({{"success", true}, {"status", status}});
}

JSON::Value captureFailed(const std::string& failureText) {
    return failure("capture_failed", failureText.empty() ? "截不到画面" : failureText);
}

int even(int v) { return v - v % 2; }

int clampInt(int64_t v, int64_t low, int64_t high) { return static_cast<int>(std::min(std::max(v, low), high)); }

std::string trimmed(std::string_view piece) {
    const size_t first = piece.find_first_not_of(" \t");
    if (first == std::string_view::npos) return "";
    const size_t last = piece.find_last_not_of(" \t");
    return std::string(piece.substr(first, last - first + 1));
}

double number(const std::string& text) {
    if (text.empty()) return 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return 0;
    return v;
}

}  // namespace

FeedbackCapture::FeedbackCapture(std::unique_ptr<Desktop> desktop, bool dev, Clock clock)
    : desktop_(std::move(desktop)), devBuild_(dev), clock_(std::move(clock)) {}

FeedbackCapture::~FeedbackCapture() {
    // The windows go with the tool; nobody is told, as the platform that asked is going too.
    update_ = nullptr;
    desktop_->stopWatch();
    regions_.clear();
    // A frame worker may still hold the stream: it stops now, not when that worker lets go.
    encoder_.reset();
    if (grabber_) grabber_->stop();
}

JSON::Value FeedbackCapture::overlayReply(int status, const JSON::Value& object) {
    return JSON::Value::object({{"status", int64_t{status}},
                                {"contentType", "application/json; charset=utf-8"},
                                {"body", JSON::text(object)}});
}

// ---- entry points

void FeedbackCapture::begin(const std::string& mode, Update update) {
    desktop_->post([weak = weak_from_this(), mode, update = std::move(update)]() mutable {
        if (auto self = weak.lock()) self->startPick(mode, std::move(update));
    });
}

void FeedbackCapture::requestStop() {
    desktop_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && self->stage_ == "record") self->stopRecordingAt(self->clock_());
    });
}

void FeedbackCapture::startPick(const std::string& mode, Update update) {
    if (!stage_.empty()) finish("cancel", std::nullopt, 0, "");
    // X lets every client of the display read the screen: there is no permission to ask for.
    mode_ = mode;
    update_ = std::move(update);
    id_ = Random::hex(6);
    since_ = clock_();
    ready_ = false;
    bytes_ = startedAt_ = stopAt_ = 0;
    minimized_ = false;
    mainWasVisible_ = desktop_->mainWindowVisible();
    stage_ = "pick";
    startWatch();

    const char* overrideValue = devBuild_ ? std::getenv("QXVELL_FEEDBACK_REGION") : nullptr;
    dev_ = overrideValue && *overrideValue;
    if (!dev_) return openRegions();
    const auto monitors = desktop_->monitors();
    if (monitors.empty()) return finish("error", std::nullopt, 0, "region_page_failed");
    const Monitor& first = monitors.front();
    const auto n = parseRegionOverride(overrideValue);
    auto px = [&](double v) { return static_cast<int>(std::clamp(v * first.scale, -1e9, 1e9)); };
    // As a picked region, without the overlays and with the main window left as it is.
    regionPicked(first, px(n[0]), px(n[1]), px(n[2]), px(n[3]));
}

void FeedbackCapture::openRegions() {
    desktop_->hideMainWindow();
    pickScreens_ = desktop_->monitors();
    const auto pointer = desktop_->pointer();
    size_t key = 0;
    for (size_t i = 0; i < pickScreens_.size(); ++i) {
        const Monitor& m = pickScreens_[i];
        const std::string query =
            "qxWindow=feedback-region&mode=" + mode_ + "&id=" + id_ + "&mon=" + std::to_string(i);
        std::weak_ptr<FeedbackCapture> weak = weak_from_this();
        auto hook = [weak](const JSON::Value& request, Reply reply) {
            if (auto self = weak.lock()) {
                self->handleOverlayBridge(kRegionWindow, request, reply);
            } else {
                reply(overlayReply(200, failure("not_picking", "不在框选")));
            }
            return true;
        };
        auto escape = [weak] {
            auto self = weak.lock();
            return self && self->handleEscape();
        };
        auto overlay = desktop_->openOverlay(m, kRegionPage, query, hook, escape);
        if (!overlay) continue;
        if (pointer && pointer->first >= m.x && pointer->first < m.x + m.width && pointer->second >= m.y &&
            pointer->second < m.y + m.height)
            key = regions_.size();
        regions_.push_back(std::move(overlay));
    }
    if (regions_.empty()) return finish("error", std::nullopt, 0, "region_page_failed");
    regions_[key]->takeKeyboard();
}

void FeedbackCapture::regionPicked(const Monitor& monitor, int x, int y, int w, int h) {
    if (stage_ != "pick") return;
    applyRegion(monitor, x, y, w, h);
    closeRegions();
    since_ = clock_();
    ready_ = false;
    if (mode_ == "shot") {
        stage_ = "shoot";
        startShot();
    } else {
        stage_ = "record";
        startRecording();
    }
}

void FeedbackCapture::startRecording() {
    pageEncodes_ = pageDone_ = false;
    std::string why;
    file_ = desktop_->createRecordingFile(id_, &why);
    if (!file_) {
        Log::write("[问题反馈] 录屏临时文件：" + why);
        return finish("error", std::nullopt, 0, "写不了临时文件");
    }
    writable_ = true;
    if (monitor_.width <= 0 || monitor_.height <= 0) return finish("error", std::nullopt, 0, "region_missing");
    const Rect r = screenRect();
    std::weak_ptr<FeedbackCapture> weak = weak_from_this();
    auto hook = [weak](const JSON::Value& request, Reply reply) {
        if (auto self = weak.lock()) {
            self->handleOverlayBridge(kRecorderWindow, request, reply);
        } else {
            reply(overlayReply(200, recorderStatus("missing")));
        }
        return true;
    };
    bar_ = desktop_->openRecorderBar(barFrame(monitor_, r), kRecorderPage, "qxWindow=feedback-recorder&id=" + id_,
                                     hook);
    if (!bar_) return finish("error", std::nullopt, 0, "recorder_page_failed");
    std::vector<unsigned long> exclude;
    if (const unsigned long bar = bar_->windowId()) exclude.push_back(bar);
    if (!dev_) {
        border_ = desktop_->openBorder(
            Rect{r.x - kBorderWidth, r.y - kBorderWidth, r.width + 2 * kBorderWidth, r.height + 2 * kBorderWidth});
        if (border_) {
            for (const unsigned long w : border_->windowIds()) exclude.push_back(w);
        }
        if (mainWasVisible_) minimized_ = desktop_->iconifyMainWindow();
    }
    grabber_ = desktop_->makeGrabber();
    const int scale = std::max(monitor_.scale, 1);
    const Rect monitorRect{monitor_.x * scale, monitor_.y * scale, monitor_.width * scale, monitor_.height * scale};
    // runGrab: the worker holds copies only and comes back for a failure alone.
    auto job = [grabber = grabber_, monitorRect, w = outWidth_, h = outHeight_, exclude, source = region_, weak,
                id = id_]() -> std::function<void()> {
        std::string failureText = grabber->start(monitorRect, w, h, exclude, source);
        if (failureText.empty()) return [] {};
        return [weak, id, failureText = std::move(failureText)] {
            if (auto self = weak.lock()) self->grabFailed(id, failureText);
        };
    };
    if (!desktop_->work("feedback-grab", std::move(job))) grabFailed(id_, "开不了屏幕采集：线程起不来");
}

void FeedbackCapture::grabFailed(const std::string& id, const std::string& failureText) {
    if (stage_ != "record" || id_ != id) return;
    Log::write("[问题反馈] 录屏采不了画面：" + failureText);
    finish("error", std::nullopt, 0, failureText);
}

void FeedbackCapture::cancelPick() {
    if (stage_ == "pick") finish("cancel", std::nullopt, 0, "");
}

bool FeedbackCapture::handleEscape() {
    if (stage_ != "pick") return false;
    Log::write("[问题反馈] 框选时按了 Esc");
    // On a later turn: the key's own window is still handling the key.
    desktop_->post([weak = weak_from_this(), id = id_] {
        auto self = weak.lock();
        if (self && self->stage_ == "pick" && self->id_ == id) self->finish("cancel", std::nullopt, 0, "");
    });
    return true;
}

void FeedbackCapture::finish(const std::string& status, std::optional<Bytes> bytes, int64_t ms,
                             const std::string& code) {
    if (stage_.empty()) return;
    stage_.clear();
    desktop_->stopWatch();
    // The keyboard grab ends with the overlay that holds it.
    closeRegions();
    bar_.reset();
    border_.reset();
    // The encoder first: it reads the grabber's frames and writes the file.
    encoder_.reset();
    if (grabber_) grabber_->stop();
    grabber_.reset();
    writable_ = false;
    // Closes and removes the file; the result's bytes were read before.
    file_.reset();
    if (!dev_ && (mainWasVisible_ || minimized_)) desktop_->showMainWindow();
    minimized_ = false;
    Update update = std::move(update_);
    update_ = nullptr;
    if (update) update(status, std::move(bytes), ms, code);
}

void FeedbackCapture::startWatch() {
    desktop_->startWatch([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->watchTick();
    });
}

void FeedbackCapture::watchTick() {
    const int64_t now = clock_();
    const int64_t elapsed = now - since_;
    if (stage_ == "pick") {
        if (!ready_ && elapsed > kPageReadyMs) return finish("error", std::nullopt, 0, "region_page_failed");
        if (elapsed > kPickMs) return finish("cancel", std::nullopt, 0, "");
    } else if (stage_ == "shoot") {
        if (elapsed > kShootMs) return finish("error", std::nullopt, 0, "截图超时");
    } else if (stage_ == "record") {
        watchRecording(now, elapsed);
    }
}

void FeedbackCapture::watchRecording(int64_t now, int64_t elapsed) {
    if (!ready_ && elapsed > kPageReadyMs) return finish("error", std::nullopt, 0, "recorder_page_failed");
    if (startedAt_ == 0 && elapsed > kStartMs) return finish("error", std::nullopt, 0, "recorder_start_timeout");
    // The encoder's file grows between the page's calls: the size rule is watched here too.
    if (bytes() > kMaxRecordingBytes) stopRecordingAt(now);
    if (startedAt_ > 0 && stopAt_ == 0 && now - startedAt_ > kForcedStopMs) stopRecordingAt(now);
    // A stop set on this tick is acted on by a later one.
    else if (stopAt_ > 0 && now - stopAt_ > kStopSilenceMs) finishRecording(0, "");
}

// ---- pages

void FeedbackCapture::handleOverlayBridge(const std::string& windowId, const JSON::Value& request,
                                          const Reply& reply) {
    const std::string path = JSON::string(request, "path", "");
    const JSON::Value body = JSON::parseObjectText(JSON::string(request, "body", "")).value_or(JSON::Value::object());
    const std::string from = JSON::string(request, "windowId", "");
    if (from != windowId) {
        Log::write("[问题反馈] " + windowId + " 收到别的窗口的请求 " + from.substr(0, kLogNameChars) + " " +
                   path.substr(0, kLogNameChars));
        return reply(overlayReply(403, failure(windowId + "_window_required", "不是这个窗口的接口")));
    }
    if (path.starts_with(kRegionPrefix) && windowId == kRegionWindow)
        return reply(overlayReply(200, handleRegionRoute(path, body)));
    if (path.starts_with(kRecorderPrefix) && windowId == kRecorderWindow) return handleRecorderRoute(path, body, reply);
    reply(overlayReply(404, failure("not_found", path)));
}

JSON::Value FeedbackCapture::handleRegionRoute(const std::string& path, const JSON::Value& body) {
    const std::string name = path.substr(std::min(path.size(), std::string_view(kRegionPrefix).size()));
    const std::string logName = name.substr(0, kLogNameChars);
    if (stage_ != "pick" || JSON::string(body, "id", "") != id_) {
        Log::write("[问题反馈] 框选页 " + logName + "：不在框选（" + (stage_.empty() ? "已收尾" : stage_) + "）");
        return failure("not_picking", "不在框选");
    }
    const int64_t mon = JSON::int_(body, "mon", 0);
    if (name != "ready") Log::write("[问题反馈] 框选页 " + logName + " 第 " + std::to_string(mon) + " 块屏");
    if (name == "ready") {
        ready_ = true;
        if (driveScript_ && mon == 0 && !regions_.empty()) {
            const std::string script = std::move(*driveScript_);
            driveScript_.reset();
            regions_.front()->evaluate(script);
        }
        return success();
    }
    if (name == "done") {
        if (pickScreens_.empty()) {
            // On a later turn, as every end a page asks for: the page's own window is still answering.
            desktop_->post([weak = weak_from_this(), id = id_] {
                auto self = weak.lock();
                if (self && self->stage_ == "pick" && self->id_ == id)
                    self->finish("error", std::nullopt, 0, "region_missing");
            });
            return success();
        }
        const size_t last = pickScreens_.size() - 1;
        const size_t index = mon <= 0 ? 0 : std::min(static_cast<uint64_t>(mon), static_cast<uint64_t>(last));
        const Monitor monitor = pickScreens_[index];
        auto coordinate = [&](const char* key) {
            return clampInt(JSON::int_(body, key, 0), -(int64_t{1} << 30), int64_t{1} << 30);
        };
        const int x = coordinate("x"), y = coordinate("y"), w = coordinate("w"), h = coordinate("h");
        desktop_->post([weak = weak_from_this(), monitor, x, y, w, h] {
            if (auto self = weak.lock()) self->regionPicked(monitor, x, y, w, h);
        });
        return success();
    }
    if (name == "cancel") {
        desktop_->post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->cancelPick();
        });
        return success();
    }
    return failure("not_found", path);
}

// ---- region

std::vector<double> FeedbackCapture::parseRegionOverride(const std::string& value) {
    std::vector<double> numbers;
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        const std::string piece = trimmed(std::string_view(value).substr(start, comma - start));
        if (!piece.empty()) numbers.push_back(number(piece));
        start = comma + 1;
    }
    if (numbers.size() < 4) return {0, 0, 320, 240};
    numbers.resize(4);
    return numbers;
}

void FeedbackCapture::applyRegion(const Monitor& monitor, int x, int y, int w, int h) {
    const int64_t scale = std::max(monitor.scale, 1);
    const int64_t pw = monitor.width * scale, ph = monitor.height * scale;
    const int64_t x2 = std::min<int64_t>(std::max<int64_t>(x, 0), std::max<int64_t>(pw - kMinSide, 0));
    const int64_t y2 = std::min<int64_t>(std::max<int64_t>(y, 0), std::max<int64_t>(ph - kMinSide, 0));
    const int w2 = even(static_cast<int>(std::min<int64_t>(pw - x2, std::max<int64_t>(w, kMinSide))));
    const int h2 = even(static_cast<int>(std::min<int64_t>(ph - y2, std::max<int64_t>(h, kMinSide))));
    monitor_ = monitor;
    region_ = Rect{static_cast<int>(x2), static_cast<int>(y2), w2, h2};
    outWidth_ = w2;
    outHeight_ = h2;
    const int m = std::max(w2, h2);
    if (m > kMaxOutput) {
        outWidth_ = even(static_cast<int>(int64_t{w2} * kMaxOutput / m));
        outHeight_ = even(static_cast<int>(int64_t{h2} * kMaxOutput / m));
    }
    const auto now = desktop_->monitors();
    const auto found = std::find(now.begin(), now.end(), monitor);
    const size_t index = found == now.end() ? 0 : static_cast<size_t>(found - now.begin());
    Log::write("[问题反馈] 框选 " + std::to_string(w2) + "x" + std::to_string(h2) + " @" + std::to_string(x2) + "," +
               std::to_string(y2) + "（第 " + std::to_string(index) + " 块屏）");
}

void FeedbackCapture::closeRegions() {
    regions_.clear();
    pickScreens_.clear();
}

// ---- screenshot

FeedbackCapture::Rect FeedbackCapture::shotRect() const {
    // X11 has one top-left origin for every monitor and the root window.
    const int scale = std::max(monitor_.scale, 1);
    return Rect{monitor_.x * scale + region_.x, monitor_.y * scale + region_.y, region_.width, region_.height};
}

void FeedbackCapture::startShot() {
    desktop_->shoot(shotRect(), dev_, id_, [weak = weak_from_this(), id = id_](ShotResult result) {
        if (auto self = weak.lock()) self->shotDone(id, std::move(result));
    });
}

void FeedbackCapture::shotDone(const std::string& id, ShotResult result) {
    if (stage_ != "shoot" || id_ != id) return;
    if (result.png && result.png->size() > 8) return finish("ok", std::move(result.png), 0, "");
    if (!result.detail.empty()) Log::write("[问题反馈] 截图失败：" + result.detail);
    finish("error", std::nullopt, 0, result.ran ? "截不到画面" : "截图程序没跑起来");
}

// ---- recording

FeedbackCapture::Rect FeedbackCapture::screenRect() const {
    const int scale = std::max(monitor_.scale, 1);
    return Rect{monitor_.x + region_.x / scale, monitor_.y + region_.y / scale, region_.width / scale,
                region_.height / scale};
}

FeedbackCapture::Rect FeedbackCapture::barFrame(const Monitor& m, const Rect& r) {
    // X counts y downwards: "below" is the larger y.
    const int64_t x = std::min<int64_t>(int64_t{m.x} + m.width - kBarWidth,
                                        std::max<int64_t>(m.x, int64_t{r.x} + r.width / 2 - kBarWidth / 2));
    int64_t y = int64_t{r.y} + r.height + kBorderWidth + kBarGap;
    if (y + kBarHeight > int64_t{m.y} + m.height) {
        y = int64_t{r.y} - kBorderWidth - kBarGap - kBarHeight;
        if (y < m.y) y = int64_t{r.y} + r.height - kBarGap - kBarHeight;
    }
    return Rect{clampInt(x, INT32_MIN, INT32_MAX), clampInt(y, INT32_MIN, INT32_MAX), kBarWidth, kBarHeight};
}

int64_t FeedbackCapture::bytes() const { return encoder_ ? encoder_->bytes() : bytes_; }

void FeedbackCapture::handleRecorderRoute(const std::string& path, const JSON::Value& body, const Reply& reply) {
    if (stage_ != "record" || JSON::string(body, "id", "") != id_)
        return reply(overlayReply(200, recorderStatus("missing")));
    const std::string name = path.substr(std::min(path.size(), std::string_view(kRecorderPrefix).size()));
    if (name == "state") {
        ready_ = true;
        // Who encodes is settled once the recording runs.
        if (startedAt_ == 0) pageEncodes_ = JSON::string(body, "encoder", "") == "page";
        return reply(overlayReply(200, JSON::Value::object({{"success", true},
                                                            {"width", int64_t{outWidth_}},
                                                            {"height", int64_t{outHeight_}},
                                                            {"frameRate", int64_t{kFrameRate}},
                                                            {"limitMs", kLimitMs}})));
    }
    if (name == "started") {
        // Only the first: a page saying it again neither moves the time limit nor starts a second encoder.
        if (startedAt_ > 0) return reply(overlayReply(200, success()));
        startedAt_ = clock_();
        if (!pageEncodes_) {
            // The file is the encoder's from now on.
            writable_ = false;
            std::string why;
            encoder_ = file_ ? desktop_->startEncoder(file_->path(), outWidth_, outHeight_, kFrameRate, grabber_, &why)
                             : nullptr;
            if (!encoder_) {
                Log::write("[问题反馈] 录屏编码开不了：" + why);
                reply(overlayReply(200, success()));
                return finishRecordingLater(0, "record_failed");
            }
            // Stopped before the page started: nothing is recorded past the stop.
            if (stopAt_ > 0) encoder_->stopPictures();
        }
        if (update_) update_("recording", std::nullopt, 0, "");
        return reply(overlayReply(200, success()));
    }
    if (name == "frame") {
        if (bytes() > kMaxRecordingBytes) stopRecordingAt(clock_());
        if (stopAt_ > 0) return reply(overlayReply(200, recorderStatus("stopping")));
        return serveFrame(reply);
    }
    if (name == "chunk") return appendChunk(body, reply);
    if (name == "stopped") {
        reply(overlayReply(200, success()));
        return finishRecordingLater(JSON::int_(body, "ms", 0), "");
    }
    if (name == "error") {
        reply(overlayReply(200, success()));
        // Always an error: a page that failed without saying why must not pass a partial file as a result.
        const std::string text = JSON::string(body, "error", "");
        return finishRecordingLater(0, text.empty() ? "record_failed" : text);
    }
    reply(overlayReply(200, failure("not_found", path)));
}

void FeedbackCapture::stopRecordingAt(int64_t now) {
    if (stopAt_ != 0) return;
    stopAt_ = now;
    // The page hears of the stop at its next frame; the tool's own encoder ends the film here.
    if (encoder_) encoder_->stopPictures();
}

void FeedbackCapture::serveFrame(const Reply& reply) {
    if (!grabber_) return reply(overlayReply(200, captureFailed("")));
    // Each request waits on a thread of its own: a page asking faster than pictures come gets its
    // answer at once rather than another thread.
    if (framesInFlight_ >= kFramesInFlight) return reply(overlayReply(200, captureFailed(grabber_->failure())));
    auto job = [grabber = grabber_, reply, weak = weak_from_this()]() -> std::function<void()> {
        auto jpeg = grabber->jpeg(kFrameWaitMs);
        std::string failureText = jpeg ? "" : grabber->failure();
        return [reply, weak, jpeg = std::move(jpeg), failureText = std::move(failureText)] {
            if (auto self = weak.lock()) --self->framesInFlight_;
            if (!jpeg) return reply(overlayReply(200, captureFailed(failureText)));
            const std::string image = "data:image/jpeg;base64," + Base64::encode(*jpeg);
            reply(overlayReply(200, JSON::Value::object({{"success", true}, {"status", "ok"}, {"image", image}})));
        };
    };
    ++framesInFlight_;
    if (!desktop_->work("feedback-frame", std::move(job))) {
        --framesInFlight_;
        reply(overlayReply(200, captureFailed("")));
    }
}

void FeedbackCapture::appendChunk(const JSON::Value& body, const Reply& reply) {
    const auto refused = [&] { reply(overlayReply(200, failure("chunk_failed", "写不进去"))); };
    // Chunks belong to a page that encodes; after its last word, or once the file is past the
    // limit, nothing more goes in: the file never grows beyond the limit and one chunk.
    if (!pageEncodes_ || pageDone_ || !writable_ || !file_ || bytes_ > kMaxRecordingBytes) return refused();
    const auto chunk = Base64::decode(JSON::string(body, "chunkBase64", ""));
    if (!chunk) return refused();
    if (!file_->append(*chunk)) return refused();
    bytes_ += int64_t(chunk->size());
    if (bytes_ > kMaxRecordingBytes) stopRecordingAt(clock_());
    reply(overlayReply(200, success()));
}

void FeedbackCapture::finishRecordingLater(int64_t ms, std::string errorText) {
    pageDone_ = true;
    desktop_->post([weak = weak_from_this(), id = id_, ms, errorText = std::move(errorText)] {
        auto self = weak.lock();
        if (self && self->id_ == id) self->finishRecording(ms, errorText);
    });
}

void FeedbackCapture::finishRecording(int64_t ms, const std::string& errorText) {
    if (stage_ != "record") return;
    std::string code = errorText;
    int64_t written = bytes_;
    if (encoder_) {
        std::string why;
        if (!encoder_->finish(&why)) {
            Log::write("[问题反馈] 录屏编码收不了尾：" + why);
            // A file the encoder could not complete is no result, even when it begins well.
            if (code.empty()) code = "record_failed";
        }
        written = encoder_->bytes();
        encoder_.reset();
    }
    writable_ = false;
    std::optional<Bytes> contents;
    if (file_) {
        file_->close();
        if (code.empty()) contents = file_->read();
    }
    if (code.empty() && (written <= 0 || !contents || contents->size() < sizeof(kEbmlMagic) ||
                         !std::equal(std::begin(kEbmlMagic), std::end(kEbmlMagic), contents->begin()))) {
        code = "empty_recording";
    }
    const int64_t duration = ms < 1 && startedAt_ > 0 ? clock_() - startedAt_ : std::max<int64_t>(ms, 0);
    if (!code.empty()) return finish("error", std::nullopt, duration, code);
    finish("ok", std::move(contents), duration, "");
}

}  // namespace qxvell
