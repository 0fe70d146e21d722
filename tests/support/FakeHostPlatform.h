#pragma once
// A host platform for tests: records every event and window call, answers what the test configures.
#include <condition_variable>
#include <mutex>

#include "QXVellCore/host/HostPlatform.h"

namespace qxvell::test {

class FakeHostPlatform : public HostPlatform {
public:
    struct Event {
        std::string window;  // "main" for emit
        std::string name;
        JSON::Value payload;
    };
    // An operation other than an event, with its arguments.
    struct Call {
        std::string name;
        JSON::Value args;
    };
    struct Answers {
        bool platformReady = true;
        std::string osVersionText = "Linux test";
        std::string computerName = "test-box";
        std::string machineId = "0123456789abcdef0123456789abcdef";
        std::filesystem::path dataDirectory;
        std::filesystem::path receiveDirectory;
        int64_t doubleClickIntervalMs = 500;
        bool isHeadless = false;
        std::vector<std::string> platformTags = {"linux", "lock", "span"};
        std::string platformName = "linux";
        bool supportsPower = false;
        bool supportsUpdate = false;
        std::optional<JSON::Value> remoteUpdateCommand;  // none: the shared default
        JSON::Value remoteUpdateProgress = JSON::Value::object();
        JSON::Value mainWindowState = JSON::Value::object({{"maximized", false}, {"fullscreen", false}});
        std::string pickedFolder;
        std::vector<std::string> pickedFiles;
        // The clipboard: reads answer it, writes replace it and bump the change count.
        int64_t clipboardChangeCount = 0;
        bool supportsClipboardFiles = false;
        ClipContent clipboard;
        // Further flavours of the same clipboard item (a text beside an image): reads look at
        // `clipboard` first, then at these; every write or promise clears them.
        std::vector<ClipContent> clipboardAlso;
        // clipboardKinds answers nothing, as a platform that cannot tell without reading.
        bool clipboardKindsUnknown = false;
        // Run (once, then cleared) as the clipboard's kinds are read: a copy landing mid-read.
        std::function<void()> duringClipboardRead;
        bool pointerCaptureEngages = false;
        bool isMainWindowVisible = false;
        std::optional<JSON::Value> wakeReport;  // none: the shared default
        std::optional<Bytes> screenshot;      // none: the completion gets "这台设备不能截图"
        bool feedbackCaptureStarts = false;
        std::optional<JSON::Value> updaterStatus;
        std::optional<JSON::Value> checkForUpdate;
        std::optional<JSON::Value> installUpdate;
        std::string launchAtLoginStatus = "ok";
        int64_t displayRefreshHz = 0;
        std::optional<JSON::Value> mainScreenInfo;
        bool canWakeOthers = true;
        std::shared_ptr<PadSource> padSource;
        bool supportsMask = false;
        std::optional<MaskPlacement> maskPlacement;
        std::map<std::string, MaskPlacement> windowPlacements;  // other windows than "main"
        bool supportsScreenWindows = false;
        std::map<std::string, ScreenWinGeometry> geometries;
        bool supportsDiagnostics = true;
        JSON::Value systemReport = JSON::Value::object();
        std::vector<DiagLogSource> logFiles;
    };

    FakeHostPlatform();

    void configure(const std::function<void(Answers&)>& change);
    Answers answers() const;

    // emit (window "main") and emitToWindow, in order.
    std::vector<Event> events() const;
    std::vector<Event> eventsNamed(const std::string& name) const;
    // Waits until an event of that name has been recorded (counting earlier ones too).
    std::optional<Event> waitForEvent(const std::string& name, int64_t timeoutMs) const;
    std::vector<Call> calls() const;
    std::vector<Call> callsNamed(const std::string& name) const;
    // Forgets the calls, the events and the window open requests recorded so far.
    void clearRecords();
    // Also hands every event (window, name, payload) to `sink` as it is recorded; empty stops it.
    void setEventSink(std::function<void(const std::string&, const std::string&, const JSON::Value&)> sink);
    // A platform that answers slowly: calls of that name wait up to `ms` before they answer.
    void holdCalls(const std::string& name, int64_t ms);
    // Waits until a call of the held name began since holdCalls.
    bool waitForHeldCall(int64_t timeoutMs) const;

    bool platformReady() const override;
    std::string platformName() const override;
    std::string osVersionText() const override;
    std::string computerName() const override;
    std::string machineId() const override;
    std::filesystem::path dataDirectory() const override;
    std::filesystem::path defaultReceiveDirectory() const override;
    int64_t doubleClickIntervalMs() const override;
    bool isHeadless() const override;
    std::vector<std::string> platformTags() const override;
    void setCommandKeyCapture(bool on, const std::string& window, const std::optional<std::string>& peer) override;
    void setWindowsHiddenForLock(bool hidden) override;
    bool supportsPower() const override;
    bool supportsUpdate() const override;
    JSON::Value remoteUpdateCommand(const std::string& op, const std::string& action) override;
    JSON::Value remoteUpdateProgress() override;
    void emit(const std::string& name, const JSON::Value& payload) override;
    JSON::Value mainWindowCommand(const std::string& command) override;
    JSON::Value mainWindowState() override;
    void setMirrorScreens(const std::vector<JSON::Value>& cells) override;
    void mirrorWindowUpdate(const std::string& windowId) override;
    void openURL(const std::string& address) override;
    void openPath(const std::string& path) override;
    void pickFolder(const std::string& start, std::function<void(std::string)> completion) override;
    int64_t clipboardChangeCount() const override;
    bool supportsClipboardFiles() const override;
    std::optional<ClipContent> clipboardKinds() override;
    void offerPromisedClipboard(int kind, int64_t count, std::function<ClipContent()> fetch) override;
    std::optional<std::string> readClipboardText() override;
    void writeClipboardText(const std::string& text) override;
    bool setPointerCapture(bool on) override;
    void warpCursorToWindowPoint(int64_t x, int64_t y) override;
    void setLaunchAtLogin(bool on) override;
    bool isMainWindowVisible() const override;
    void loadMainWindow(const std::string& url) override;
    std::optional<Bytes> readClipboardImage() override;
    void writeClipboardImage(const Bytes& png) override;
    std::vector<std::string> readClipboardFiles() override;
    void writeClipboardFiles(const std::vector<std::string>& paths) override;
    void pickFiles(const std::string& title, PathsCompletion completion) override;
    JSON::Value wakeReport() override;
    void captureScreenshot(ScreenshotCompletion completion) override;
    bool startFeedbackCapture(const std::string& mode, FeedbackUpdate update) override;
    void stopFeedbackCapture() override;
    std::optional<JSON::Value> updaterStatus() override;
    std::optional<JSON::Value> checkForUpdate() override;
    std::optional<JSON::Value> installUpdate() override;
    std::string launchAtLoginStatus() const override;
    int64_t displayRefreshHz() const override;
    std::optional<JSON::Value> mainScreenInfo() const override;
    bool canWakeOthers() const override;
    std::shared_ptr<PadSource> padSource() const override;
    bool supportsMask() const override;
    std::optional<MaskPlacement> maskPlacement() override;
    std::optional<MaskPlacement> windowMaskPlacement(const std::string& window) override;
    bool supportsScreenWindows() const override;
    void openScreenWindow(const ScreenWinOpen& request) override;
    void closeScreenWindow(const std::string& name) override;
    void focusScreenWindow(const std::string& name) override;
    JSON::Value screenWindowCommand(const std::string& name, const std::string& command) override;
    JSON::Value screenWindowState(const std::string& name) override;
    void emitToWindow(const std::string& window, const std::string& name, const JSON::Value& payload) override;
    std::map<std::string, ScreenWinGeometry> screenWindowGeometries(const std::vector<std::string>& names) override;
    bool supportsDiagnostics() const override;
    JSON::Value systemReport() override;
    std::vector<DiagLogSource> collectLogFiles() override;

    // The window layer: with it attached, opening a screen or terminal window reports it opened
    // (unless `reportOpen` is false) and a close request reports it closed, synchronously, as a
    // desktop's window layer calls back from its main thread. Without it, window calls are only
    // recorded.
    struct WindowLayer {
        std::function<void(const std::string&)> opened, closed;
        bool reportOpen = true;
    };
    void attachWindows(WindowLayer layer);
    // Every open request since the last clearRecords, in order.
    std::vector<ScreenWinOpen> openedWindows() const;

    // The update handed to the last startFeedbackCapture, as a capture tool keeps it: a test calls
    // it to report "recording" and the final result. Empty before the first start.
    FeedbackUpdate feedbackUpdate() const;

    // The fetch of the last promised clipboard, for tests that paste it.
    std::function<ClipContent()> promisedFetch() const;
    // A copy by the local user: the clipboard holds `content` (and the further flavours) and the
    // change count moves on.
    void copy(const ClipContent& content, std::vector<ClipContent> also = {});

private:
    void record(std::string name, std::vector<JSON::Value> args = {});
    void putOnClipboard(ClipContent content);
    void recordEvent(std::string window, std::string name, JSON::Value payload);
    std::function<void(const std::string&, const std::string&, const JSON::Value&)> sink_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::string heldName_;
    int64_t heldMs_ = 0;
    int heldCalls_ = 0;
    Answers answers_;
    std::vector<Event> events_;
    std::vector<Call> calls_;
    std::function<ClipContent()> promisedFetch_;
    FeedbackUpdate feedbackUpdate_;
    WindowLayer windows_;
    std::vector<ScreenWinOpen> openRequests_;
};

}  // namespace qxvell::test
