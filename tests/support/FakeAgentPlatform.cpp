#include "support/FakeAgentPlatform.h"

#include <algorithm>
#include <chrono>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell::test {

FakeScreenStream::FakeScreenStream(StreamOptions options, int64_t defaultBitrate)
    : options_(std::move(options)), defaultBitrate_(defaultBitrate) {}

void FakeScreenStream::push(EncodedFrame frame) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        frames_.push_back(std::move(frame));
    }
    cv_.notify_all();
}

void FakeScreenStream::breakWith(std::string reason) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        broken_ = std::move(reason);
    }
    cv_.notify_all();
}

bool FakeScreenStream::isClosed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
}

StreamRead FakeScreenStream::nextFrame(int64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0)),
                 [&] { return closed_ || broken_ || !frames_.empty(); });
    if (closed_) return StreamRead::ofBroken("closed");
    if (broken_) return StreamRead::ofBroken(*broken_);
    if (frames_.empty()) return StreamRead::ofTimeout();
    EncodedFrame f = std::move(frames_.front());
    frames_.pop_front();
    ++taken_;
    return StreamRead::ofFrame(std::move(f));
}

void FakeScreenStream::reconfigure(std::optional<int64_t> fps, std::optional<int64_t> bitrate) {
    std::lock_guard<std::mutex> lock(mu_);
    reconfigures_.emplace_back(fps, bitrate);
}

void FakeScreenStream::requestKeyframe() {
    std::lock_guard<std::mutex> lock(mu_);
    ++keyframes_;
}

void FakeScreenStream::repairRegions(const std::vector<MaskPixels>& rects) {
    std::lock_guard<std::mutex> lock(mu_);
    repairs_.insert(repairs_.end(), rects.begin(), rects.end());
}

int64_t FakeScreenStream::frameCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return taken_;
}

JSON::Value FakeScreenStream::stats() const {
    std::lock_guard<std::mutex> lock(mu_);
    return JSON::Value::object(
        {{"encoded", taken_}, {"queued", frames_.size()}, {"hardware", false}, {"fps", options_.fps}});
}

void FakeScreenStream::close() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

void FakeScreenStream::setMask(const std::vector<MaskRect>& rects) {
    std::lock_guard<std::mutex> lock(mu_);
    mask_ = rects;
    ++setMaskCalls_;
}

int64_t FakeScreenStream::keyframeRequests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return keyframes_;
}

std::vector<std::pair<std::optional<int64_t>, std::optional<int64_t>>> FakeScreenStream::reconfigures() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reconfigures_;
}

std::vector<MaskPixels> FakeScreenStream::repairs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return repairs_;
}

std::vector<MaskRect> FakeScreenStream::mask() const {
    std::lock_guard<std::mutex> lock(mu_);
    return mask_;
}

int64_t FakeScreenStream::setMaskCalls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return setMaskCalls_;
}

FakeAgentPlatform::FakeAgentPlatform() = default;

void FakeAgentPlatform::configure(const std::function<void(Answers&)>& change) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        change(answers_);
    }
    cv_.notify_all();
}

FakeAgentPlatform::Answers FakeAgentPlatform::answers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return answers_;
}

std::vector<std::shared_ptr<FakeScreenStream>> FakeAgentPlatform::streams() const {
    std::lock_guard<std::mutex> lock(mu_);
    return streams_;
}

std::shared_ptr<FakeScreenStream> FakeAgentPlatform::waitForStream(size_t n, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return streams_.size() >= n; })) return nullptr;
    return streams_.back();
}

std::vector<Bytes> FakeAgentPlatform::injected() const {
    std::lock_guard<std::mutex> lock(mu_);
    return injected_;
}

std::vector<FakeAgentPlatform::Call> FakeAgentPlatform::calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
}

std::vector<FakeAgentPlatform::Call> FakeAgentPlatform::callsNamed(const std::string& name) const {
    std::vector<Call> out;
    for (auto& c : calls())
        if (c.name == name) out.push_back(c);
    return out;
}

void FakeAgentPlatform::clearCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
}

void FakeAgentPlatform::record(std::string name, std::vector<JSON::Value> args) {
    JSON::Value list = JSON::Value::array();
    for (auto& a : args) list.push(std::move(a));
    {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back({std::move(name), std::move(list), Clock::ms()});
    }
    cv_.notify_all();
}

bool FakeAgentPlatform::feedAudio(ByteView packet, uint32_t stamp) {
    AudioSink sink;
    {
        std::lock_guard<std::mutex> lock(mu_);
        sink = audio_;
    }
    if (!sink) return false;
    sink(packet, stamp);
    return true;
}

#define FAKE_ANSWER(member)                  \
    std::lock_guard<std::mutex> lock(mu_); \
    return answers_.member

bool FakeAgentPlatform::supportsControl() const { FAKE_ANSWER(supportsControl); }
std::vector<MonitorInfo> FakeAgentPlatform::monitors() { FAKE_ANSWER(monitors); }
std::string FakeAgentPlatform::streamError() const { FAKE_ANSWER(streamError); }
std::optional<CursorSample> FakeAgentPlatform::cursorSample(const MonitorInfo&) { FAKE_ANSWER(cursor); }
std::optional<CursorImage> FakeAgentPlatform::cursorImage(uint32_t) { FAKE_ANSWER(cursorImage); }
SecureState FakeAgentPlatform::lockState() { FAKE_ANSWER(lockState); }
JSON::Value FakeAgentPlatform::foregroundApp() { FAKE_ANSWER(foregroundApp); }
bool FakeAgentPlatform::supportsCaret() const { FAKE_ANSWER(supportsCaret); }
std::optional<JSON::Value> FakeAgentPlatform::caretRect(const MonitorInfo&) { FAKE_ANSWER(caret); }
bool FakeAgentPlatform::supportsDraw() const { FAKE_ANSWER(supportsDraw); }
bool FakeAgentPlatform::supportsHevc() const { FAKE_ANSWER(supportsHevc); }
bool FakeAgentPlatform::advertisesCaps1() const { FAKE_ANSWER(advertisesCaps1); }
bool FakeAgentPlatform::canLockScreen() const { FAKE_ANSWER(canLockScreen); }
bool FakeAgentPlatform::onACPower() const { FAKE_ANSWER(onACPower); }
bool FakeAgentPlatform::supportsRepeat() const { FAKE_ANSWER(supportsRepeat); }
bool FakeAgentPlatform::supportsPrivacy() const { FAKE_ANSWER(supportsPrivacy); }
bool FakeAgentPlatform::supportsText() const { FAKE_ANSWER(supportsText); }
std::vector<JSON::Value> FakeAgentPlatform::volumes() { FAKE_ANSWER(volumes); }
std::vector<JSON::Value> FakeAgentPlatform::installedApps() { FAKE_ANSWER(installedApps); }
std::optional<Bytes> FakeAgentPlatform::appIcon(const std::string& appPath) {
    record("appIcon", {appPath});
    const auto a = answers();
    const auto found = a.appIcons.find(appPath);
    return found != a.appIcons.end() ? found->second : a.appIcon;
}
bool FakeAgentPlatform::supportsLocalMute() const { FAKE_ANSWER(supportsLocalMute); }
bool FakeAgentPlatform::supportsMask() const { FAKE_ANSWER(supportsMask); }
std::optional<MaskRect> FakeAgentPlatform::displayBounds(const MonitorInfo&) { FAKE_ANSWER(displayBounds); }
bool FakeAgentPlatform::supportsKeepAwake() const { FAKE_ANSWER(supportsKeepAwake); }
bool FakeAgentPlatform::supportsVirtualDisplay() const { FAKE_ANSWER(supportsVirtualDisplay); }
std::optional<JSON::Value> FakeAgentPlatform::virtualDisplayStatus() { FAKE_ANSWER(virtualDisplayStatus); }
bool FakeAgentPlatform::supportsHdrOff() const { FAKE_ANSWER(supportsHdrOff); }
bool FakeAgentPlatform::hdrState() const { FAKE_ANSWER(hdrState); }
bool FakeAgentPlatform::hdrTurnedOff() const { FAKE_ANSWER(hdrTurnedOff); }

#undef FAKE_ANSWER

std::shared_ptr<ScreenStream> FakeAgentPlatform::openScreenStream(const StreamOptions& options) {
    std::shared_ptr<FakeScreenStream> stream;
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (!answers_.opensStreams) return nullptr;
        if (answers_.streamMaker) {
            auto maker = answers_.streamMaker;
            lock.unlock();
            return maker(options);
        }
        stream = std::make_shared<FakeScreenStream>(options, answers_.streamDefaultBitrate);
        streams_.push_back(stream);
    }
    cv_.notify_all();
    return stream;
}

JSON::Value FakeAgentPlatform::encoderInfo(const std::string& mode) {
    if (auto fixed = answers().encoderInfo) return *fixed;
    const std::string kept = (mode == "gpu" || mode == "cpu") ? mode : "auto";
    return JSON::Value::object({{"gpu", "other"}, {"gpuName", "test"}, {"integrated", true}, {"hardware", false}, {"hevc", false},
            {"cores", 4},     {"mode", kept},       {"encode", "cpu"},    {"fpsMax", 30},      {"heightMax", 1080}});
}

void FakeAgentPlatform::inject(ByteView records, const MonitorInfo& monitor) {
    record("inject", {records.size(), monitor.index});
    const Answers now = answers();
    sleepMs(now.injectDelayMs);
    if (now.injectHook) now.injectHook(records);
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (size_t i = 0; i + 12 <= records.size(); i += 12)
            injected_.emplace_back(records.begin() + i, records.begin() + i + 12);
    }
    cv_.notify_all();
}

void FakeAgentPlatform::holdWhileAsked() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !answers_.holdRestores; });
}

bool FakeAgentPlatform::waitForCalls(const std::string& name, size_t n, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return size_t(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.name == name; })) >= n;
    });
}

void FakeAgentPlatform::releaseHeldKeys() { record("releaseHeldKeys"); }

bool FakeAgentPlatform::startAudio(AudioSink sink) {
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back({"startAudio", JSON::Value::array(), Clock::ms()});
        started = answers_.audioStarts;
        if (started) audio_ = std::move(sink);
    }
    cv_.notify_all();
    return started;
}

void FakeAgentPlatform::stopAudio() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        audio_ = nullptr;
    }
    record("stopAudio");
}

void FakeAgentPlatform::setClipboardText(const std::string& text) { record("setClipboardText", {text}); }

bool FakeAgentPlatform::lockScreen() {
    record("lockScreen");
    return answers().lockScreenWorks;
}

PrivacyResult FakeAgentPlatform::setPrivacyShield(bool on) {
    record("setPrivacyShield", {on});
    std::lock_guard<std::mutex> lock(mu_);
    if (!answers_.supportsPrivacy) return {false, on ? "这台设备不能防窥屏" : ""};
    if (on && !answers_.privacyError.empty()) return {false, answers_.privacyError};
    privacyActive_ = on;
    return {on, ""};
}

bool FakeAgentPlatform::launchApp(const std::string& appPath) {
    record("launchApp", {appPath});
    return answers().launchWorks;
}

std::string FakeAgentPlatform::setLocalMute(bool mute, const std::string& markerPath) {
    record("setLocalMute", {mute, markerPath});
    holdWhileAsked();
    auto a = answers();
    if (!a.supportsLocalMute) return mute ? "unsupported" : "off";
    return mute ? a.localMuteState : "off";
}

void FakeAgentPlatform::localMuteRestore(const std::string& markerPath) { record("localMuteRestore", {markerPath}); }

void FakeAgentPlatform::setSessionAwake(bool connected, bool watched) {
    record("setSessionAwake", {connected, watched});
}

void FakeAgentPlatform::declareUserActivity() { record("declareUserActivity"); }

std::string FakeAgentPlatform::createVirtualDisplay(const JSON::Value& request) {
    record("createVirtualDisplay", {request});
    return answers().createVirtualDisplayError;
}

void FakeAgentPlatform::removeVirtualDisplay() { record("removeVirtualDisplay"); }

void FakeAgentPlatform::setHdrOff(bool off, const std::string& savedPath) {
    record("setHdrOff", {off, savedPath});
    holdWhileAsked();
    std::lock_guard<std::mutex> lock(mu_);
    answers_.hdrTurnedOff = off;
}

void FakeAgentPlatform::hdrRestore(const std::string& savedPath) { record("hdrRestore", {savedPath}); }

int64_t FakeAgentPlatform::wheelSpeed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return wheelSpeed_;
}

void FakeAgentPlatform::setWheelSpeed(int64_t percent) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        wheelSpeed_ = std::clamp<int64_t>(percent, 20, 300);
    }
    record("setWheelSpeed", {percent});
}

}  // namespace qxvell::test
