#include "support/FakeHostPlatform.h"

#include <chrono>

namespace qxvell::test {

FakeHostPlatform::FakeHostPlatform() = default;

void FakeHostPlatform::configure(const std::function<void(Answers&)>& change) {
    std::lock_guard<std::mutex> lock(mu_);
    change(answers_);
}

FakeHostPlatform::Answers FakeHostPlatform::answers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return answers_;
}

std::vector<FakeHostPlatform::Event> FakeHostPlatform::events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
}

std::vector<FakeHostPlatform::Event> FakeHostPlatform::eventsNamed(const std::string& name) const {
    std::vector<Event> out;
    for (auto& e : events())
        if (e.name == name) out.push_back(e);
    return out;
}

std::optional<FakeHostPlatform::Event> FakeHostPlatform::waitForEvent(const std::string& name, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (auto& e : events_)
            if (e.name == name) {
                found = e;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<FakeHostPlatform::Call> FakeHostPlatform::calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
}

std::vector<FakeHostPlatform::Call> FakeHostPlatform::callsNamed(const std::string& name) const {
    std::vector<Call> out;
    for (auto& c : calls())
        if (c.name == name) out.push_back(c);
    return out;
}

void FakeHostPlatform::clearRecords() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
    calls_.clear();
    openRequests_.clear();
}

void FakeHostPlatform::record(std::string name, std::vector<JSON::Value> args) {
    JSON::Value list = JSON::Value::array();
    for (auto& a : args) list.push(std::move(a));
    std::unique_lock<std::mutex> lock(mu_);
    const bool held = !heldName_.empty() && name == heldName_;
    calls_.push_back({std::move(name), std::move(list)});
    if (!held) return;
    ++heldCalls_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::milliseconds(heldMs_), [&] { return heldName_.empty(); });
}

void FakeHostPlatform::holdCalls(const std::string& name, int64_t ms) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        heldName_ = name;
        heldMs_ = ms;
        heldCalls_ = 0;
    }
    cv_.notify_all();
}

bool FakeHostPlatform::waitForHeldCall(int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return heldCalls_ > 0; });
}

void FakeHostPlatform::recordEvent(std::string window, std::string name, JSON::Value payload) {
    std::function<void(const std::string&, const std::string&, const JSON::Value&)> sink;
    {
        std::lock_guard<std::mutex> lock(mu_);
        sink = sink_;
        events_.push_back({window, name, payload});
    }
    cv_.notify_all();
    if (sink) sink(window, name, payload);
}

void FakeHostPlatform::setEventSink(std::function<void(const std::string&, const std::string&, const JSON::Value&)> sink) {
    std::lock_guard<std::mutex> lock(mu_);
    sink_ = std::move(sink);
}

#define FAKE_ANSWER(member)                  \
    std::lock_guard<std::mutex> lock(mu_); \
    return answers_.member

bool FakeHostPlatform::platformReady() const { FAKE_ANSWER(platformReady); }
std::string FakeHostPlatform::osVersionText() const { FAKE_ANSWER(osVersionText); }
std::string FakeHostPlatform::computerName() const { FAKE_ANSWER(computerName); }
std::string FakeHostPlatform::machineId() const { FAKE_ANSWER(machineId); }
std::filesystem::path FakeHostPlatform::dataDirectory() const { FAKE_ANSWER(dataDirectory); }
std::filesystem::path FakeHostPlatform::defaultReceiveDirectory() const { FAKE_ANSWER(receiveDirectory); }
int64_t FakeHostPlatform::doubleClickIntervalMs() const { FAKE_ANSWER(doubleClickIntervalMs); }
bool FakeHostPlatform::isHeadless() const { FAKE_ANSWER(isHeadless); }
std::vector<std::string> FakeHostPlatform::platformTags() const { FAKE_ANSWER(platformTags); }
std::string FakeHostPlatform::platformName() const { FAKE_ANSWER(platformName); }
bool FakeHostPlatform::supportsPower() const { FAKE_ANSWER(supportsPower); }
bool FakeHostPlatform::supportsUpdate() const { FAKE_ANSWER(supportsUpdate); }
JSON::Value FakeHostPlatform::remoteUpdateProgress() { FAKE_ANSWER(remoteUpdateProgress); }
int64_t FakeHostPlatform::clipboardChangeCount() const { FAKE_ANSWER(clipboardChangeCount); }
bool FakeHostPlatform::supportsClipboardFiles() const { FAKE_ANSWER(supportsClipboardFiles); }
bool FakeHostPlatform::isMainWindowVisible() const { FAKE_ANSWER(isMainWindowVisible); }
std::optional<JSON::Value> FakeHostPlatform::updaterStatus() { FAKE_ANSWER(updaterStatus); }
std::string FakeHostPlatform::launchAtLoginStatus() const { FAKE_ANSWER(launchAtLoginStatus); }
int64_t FakeHostPlatform::displayRefreshHz() const { FAKE_ANSWER(displayRefreshHz); }
std::optional<JSON::Value> FakeHostPlatform::mainScreenInfo() const { FAKE_ANSWER(mainScreenInfo); }
bool FakeHostPlatform::canWakeOthers() const { FAKE_ANSWER(canWakeOthers); }
std::shared_ptr<PadSource> FakeHostPlatform::padSource() const { FAKE_ANSWER(padSource); }
bool FakeHostPlatform::supportsMask() const { FAKE_ANSWER(supportsMask); }
std::optional<MaskPlacement> FakeHostPlatform::maskPlacement() { FAKE_ANSWER(maskPlacement); }
bool FakeHostPlatform::supportsScreenWindows() const { FAKE_ANSWER(supportsScreenWindows); }
bool FakeHostPlatform::supportsDiagnostics() const { FAKE_ANSWER(supportsDiagnostics); }
JSON::Value FakeHostPlatform::systemReport() { FAKE_ANSWER(systemReport); }
std::vector<DiagLogSource> FakeHostPlatform::collectLogFiles() { FAKE_ANSWER(logFiles); }

#undef FAKE_ANSWER

void FakeHostPlatform::setCommandKeyCapture(bool on, const std::string& window, const std::optional<std::string>& peer) {
    record("setCommandKeyCapture", {on, window, peer ? JSON::Value(*peer) : JSON::Value()});
}

void FakeHostPlatform::setWindowsHiddenForLock(bool hidden) { record("setWindowsHiddenForLock", {hidden}); }

JSON::Value FakeHostPlatform::remoteUpdateCommand(const std::string& op, const std::string& action) {
    record("remoteUpdateCommand", {op, action});
    auto answer = answers().remoteUpdateCommand;
    return answer ? *answer : defaultRemoteUpdateCommand();
}

void FakeHostPlatform::emit(const std::string& name, const JSON::Value& payload) { recordEvent("main", name, payload); }

JSON::Value FakeHostPlatform::mainWindowCommand(const std::string& command) {
    record("mainWindowCommand", {command});
    return mainWindowState();
}

JSON::Value FakeHostPlatform::mainWindowState() { return answers().mainWindowState; }

void FakeHostPlatform::setMirrorScreens(const std::vector<JSON::Value>& cells) {
    record("setMirrorScreens", cells);
}

void FakeHostPlatform::mirrorWindowUpdate(const std::string& windowId) { record("mirrorWindowUpdate", {windowId}); }
void FakeHostPlatform::openURL(const std::string& address) { record("openURL", {address}); }
void FakeHostPlatform::openPath(const std::string& path) { record("openPath", {path}); }

void FakeHostPlatform::pickFolder(const std::string& start, std::function<void(std::string)> completion) {
    record("pickFolder", {start});
    if (completion) completion(answers().pickedFolder);
}

namespace {

// The first flavour of the clipboard of that kind, if any.
const ClipContent* flavour(const FakeHostPlatform::Answers& a, ClipContent::Kind kind) {
    if (a.clipboard.kind == kind) return &a.clipboard;
    for (const auto& also : a.clipboardAlso) {
        if (also.kind == kind) return &also;
    }
    return nullptr;
}

}  // namespace

std::optional<ClipContent> FakeHostPlatform::clipboardKinds() {
    const Answers a = answers();
    std::function<void()> during;
    {
        std::lock_guard<std::mutex> lock(mu_);
        during = std::exchange(answers_.duringClipboardRead, nullptr);
    }
    if (during) during();
    if (a.clipboardKindsUnknown) return std::nullopt;
    if (const auto* files = flavour(a, ClipContent::Kind::files)) {
        return ClipContent::ofFiles(std::vector<std::string>(std::max<size_t>(files->files.size(), 1)));
    }
    if (flavour(a, ClipContent::Kind::text)) return ClipContent::ofText("");
    if (flavour(a, ClipContent::Kind::image)) return ClipContent::ofImage({});
    return ClipContent::none();
}

void FakeHostPlatform::offerPromisedClipboard(int kind, int64_t count, std::function<ClipContent()> fetch) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        promisedFetch_ = kind > 0 ? std::move(fetch) : nullptr;
        answers_.clipboard = ClipContent::none();
        answers_.clipboardAlso.clear();
        answers_.clipboardChangeCount++;
    }
    // Recorded last: a test that sees the call may take the promise at once.
    record("offerPromisedClipboard", {kind, count});
}

std::function<ClipContent()> FakeHostPlatform::promisedFetch() const {
    std::lock_guard<std::mutex> lock(mu_);
    return promisedFetch_;
}

void FakeHostPlatform::copy(const ClipContent& content, std::vector<ClipContent> also) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.clipboard = content;
    answers_.clipboardAlso = std::move(also);
    answers_.clipboardChangeCount++;
}

std::optional<std::string> FakeHostPlatform::readClipboardText() {
    record("readClipboardText");
    const Answers a = answers();
    const auto* text = flavour(a, ClipContent::Kind::text);
    if (!text) return std::nullopt;
    return text->text;
}

// A write's effect is in place before the call is recorded: a test that sees the call may look
// at the clipboard at once.
void FakeHostPlatform::putOnClipboard(ClipContent content) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.clipboard = std::move(content);
    answers_.clipboardAlso.clear();
    answers_.clipboardChangeCount++;
}

void FakeHostPlatform::writeClipboardText(const std::string& text) {
    putOnClipboard(ClipContent::ofText(text));
    record("writeClipboardText", {text});
}

bool FakeHostPlatform::setPointerCapture(bool on) {
    record("setPointerCapture", {on});
    return on && answers().pointerCaptureEngages;
}

void FakeHostPlatform::warpCursorToWindowPoint(int64_t x, int64_t y) { record("warpCursorToWindowPoint", {x, y}); }
void FakeHostPlatform::setLaunchAtLogin(bool on) { record("setLaunchAtLogin", {on}); }
void FakeHostPlatform::loadMainWindow(const std::string& url) { record("loadMainWindow", {url}); }

std::optional<Bytes> FakeHostPlatform::readClipboardImage() {
    record("readClipboardImage");
    const Answers a = answers();
    const auto* image = flavour(a, ClipContent::Kind::image);
    if (!image) return std::nullopt;
    return image->image;
}

void FakeHostPlatform::writeClipboardImage(const Bytes& png) {
    putOnClipboard(ClipContent::ofImage(png));
    record("writeClipboardImage", {png.size()});
}

std::vector<std::string> FakeHostPlatform::readClipboardFiles() {
    record("readClipboardFiles");
    const Answers a = answers();
    const auto* files = flavour(a, ClipContent::Kind::files);
    if (!files) return {};
    return files->files;
}

void FakeHostPlatform::writeClipboardFiles(const std::vector<std::string>& paths) {
    putOnClipboard(ClipContent::ofFiles(paths));
    record("writeClipboardFiles", std::vector<JSON::Value>(paths.begin(), paths.end()));
}

void FakeHostPlatform::pickFiles(const std::string& title, PathsCompletion completion) {
    record("pickFiles", {title});
    if (completion) completion(answers().pickedFiles);
}

JSON::Value FakeHostPlatform::wakeReport() {
    auto answer = answers().wakeReport;
    return answer ? *answer : defaultWakeReport();
}

void FakeHostPlatform::captureScreenshot(ScreenshotCompletion completion) {
    record("captureScreenshot");
    auto shot = answers().screenshot;
    if (!completion) return;
    if (shot)
        completion(shot, false, "");
    else
        completion(std::nullopt, false, "这台设备不能截图");
}

bool FakeHostPlatform::startFeedbackCapture(const std::string& mode, FeedbackUpdate update) {
    bool started;
    {
        std::lock_guard<std::mutex> lock(mu_);
        started = answers_.feedbackCaptureStarts;
        if (started) feedbackUpdate_ = std::move(update);
    }
    record("startFeedbackCapture", {mode});
    return started;
}

HostPlatform::FeedbackUpdate FakeHostPlatform::feedbackUpdate() const {
    std::lock_guard<std::mutex> lock(mu_);
    return feedbackUpdate_;
}

void FakeHostPlatform::stopFeedbackCapture() { record("stopFeedbackCapture"); }

std::optional<JSON::Value> FakeHostPlatform::checkForUpdate() {
    record("checkForUpdate");
    return answers().checkForUpdate;
}

std::optional<JSON::Value> FakeHostPlatform::installUpdate() {
    record("installUpdate");
    return answers().installUpdate;
}

std::optional<MaskPlacement> FakeHostPlatform::windowMaskPlacement(const std::string& window) {
    if (window == "main") return maskPlacement();
    auto a = answers();
    auto it = a.windowPlacements.find(window);
    if (it == a.windowPlacements.end()) return std::nullopt;
    return it->second;
}

void FakeHostPlatform::attachWindows(WindowLayer layer) {
    std::lock_guard<std::mutex> guard(mu_);
    windows_ = std::move(layer);
}

std::vector<ScreenWinOpen> FakeHostPlatform::openedWindows() const {
    std::lock_guard<std::mutex> guard(mu_);
    return openRequests_;
}

void FakeHostPlatform::openScreenWindow(const ScreenWinOpen& r) {
    record("openScreenWindow", {r.name, r.query, r.title, r.width, r.height, r.atCursor});
    WindowLayer layer;
    {
        std::lock_guard<std::mutex> guard(mu_);
        openRequests_.push_back(r);
        layer = windows_;
    }
    if (layer.opened && layer.reportOpen) layer.opened(r.name);
}

void FakeHostPlatform::closeScreenWindow(const std::string& name) {
    record("closeScreenWindow", {name});
    std::function<void(const std::string&)> closed;
    {
        std::lock_guard<std::mutex> guard(mu_);
        closed = windows_.closed;
    }
    if (closed) closed(name);
}
void FakeHostPlatform::focusScreenWindow(const std::string& name) { record("focusScreenWindow", {name}); }

JSON::Value FakeHostPlatform::screenWindowCommand(const std::string& name, const std::string& command) {
    record("screenWindowCommand", {name, command});
    return defaultScreenWindowState();
}

JSON::Value FakeHostPlatform::screenWindowState(const std::string&) { return defaultScreenWindowState(); }

void FakeHostPlatform::emitToWindow(const std::string& window, const std::string& name, const JSON::Value& payload) {
    recordEvent(window, name, payload);
}

std::map<std::string, ScreenWinGeometry> FakeHostPlatform::screenWindowGeometries(const std::vector<std::string>& names) {
    auto all = answers().geometries;
    std::map<std::string, ScreenWinGeometry> out;
    for (auto& n : names) {
        auto it = all.find(n);
        if (it != all.end()) out[n] = it->second;
    }
    return out;
}

}  // namespace qxvell::test
