#pragma once
// The desktop application as the core sees it. Implemented once by the interactive program and
// once, mostly with constant answers, by the headless one. Every requirement may be called from any
// core thread, several at once; implementations guard their own state and move window work to their
// UI thread themselves. emit must not call back into the core (callers may hold their own locks).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/host/PadSource.h"
#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {

// True when the tag list names a desktop computer that can hold the app lock and the desktop-only
// capabilities: it holds "mac" or the platform's own name (a desktop platform lists its name among
// its tags).
bool isDesktopPlatform(const std::vector<std::string>& tags, const std::string& platformName);

class HostPlatform {
public:
    using PathsCompletion = std::function<void(std::vector<std::string>)>;
    using ScreenshotCompletion = std::function<void(std::optional<Bytes> image, bool cancelled, std::string error)>;
    // status ("recording", then one of "ok", "cancel", "error"), bytes, duration ms, code or message
    using FeedbackUpdate = std::function<void(std::string status, std::optional<Bytes> data, int64_t ms, std::string text)>;

    virtual ~HostPlatform() = default;

    /* 1 */ virtual bool platformReady() const = 0;
    /* 2 */ virtual std::string osVersionText() const = 0;
    /* 3 */ virtual std::string computerName() const = 0;
    // Lower case, stable across runs: it feeds the install identity.
    /* 4 */ virtual std::string machineId() const = 0;
    /* 5 */ virtual std::filesystem::path dataDirectory() const = 0;
    /* 6 */ virtual std::filesystem::path defaultReceiveDirectory() const = 0;
    /* 7 */ virtual int64_t doubleClickIntervalMs() const = 0;
    /* 8 */ virtual bool isHeadless() const = 0;
    /* 9 */ virtual std::vector<std::string> platformTags() const = 0;
    // The operating system's name as the app state reports it ("linux"); a desktop platform also
    // lists it among its tags.
    virtual std::string platformName() const = 0;
    // (false, "", none) when no device is controlled any more.
    /* 10 */ virtual void setCommandKeyCapture(bool on, const std::string& window, const std::optional<std::string>& peer) = 0;
    /* 11 */ virtual void setWindowsHiddenForLock(bool hidden) = 0;
    /* 12 */ virtual bool supportsPower() const = 0;
    /* 13 */ virtual bool supportsUpdate() const = 0;
    // op "power" or "update" with its action; default {"ok": false, "why": "unsupported"}.
    /* 14 */ virtual JSON::Value remoteUpdateCommand(const std::string& op, const std::string& action);
    /* 15 */ virtual JSON::Value remoteUpdateProgress() = 0;
    // The one way the core pushes an event to the main window's page.
    /* 16 */ virtual void emit(const std::string& name, const JSON::Value& payload) = 0;
    /* 17 */ virtual JSON::Value mainWindowCommand(const std::string& command) = 0;
    /* 18 */ virtual JSON::Value mainWindowState() = 0;
    /* 19 */ virtual void setMirrorScreens(const std::vector<JSON::Value>& cells) = 0;
    /* 20 */ virtual void mirrorWindowUpdate(const std::string& windowId) = 0;
    /* 21 */ virtual void openURL(const std::string& address) = 0;
    /* 22 */ virtual void openPath(const std::string& path) = 0;
    // The completion gets "" when cancelled.
    /* 23 */ virtual void pickFolder(const std::string& start, std::function<void(std::string)> completion) = 0;
    /* 24 */ virtual int64_t clipboardChangeCount() const = 0;
    /* 25 */ virtual bool supportsClipboardFiles() const = 0;
    // The kind only: files (one empty text per item), text, image or none, tested in that order;
    // nothing when the platform cannot tell without reading the content.
    /* 26 */ virtual std::optional<ClipContent> clipboardKinds() = 0;
    // kind 0 none, 1 text, 2 image, 3 files; fetch is called at most once, when a paste needs the data.
    /* 27 */ virtual void offerPromisedClipboard(int kind, int64_t count, std::function<ClipContent()> fetch) = 0;
    /* 28 */ virtual std::optional<std::string> readClipboardText() = 0;
    /* 29 */ virtual void writeClipboardText(const std::string& text) = 0;
    // Engages or ends relative-pointer capture; answers whether capture is engaged now.
    /* 30 */ virtual bool setPointerCapture(bool on) = 0;
    /* 31 */ virtual void warpCursorToWindowPoint(int64_t x, int64_t y) = 0;
    /* 32 */ virtual void setLaunchAtLogin(bool on) = 0;
    /* 33 */ virtual bool isMainWindowVisible() const = 0;
    /* 34 */ virtual void loadMainWindow(const std::string& url) = 0;
    /* 35 */ virtual std::optional<Bytes> readClipboardImage() = 0;
    /* 36 */ virtual void writeClipboardImage(const Bytes& png) = 0;
    /* 37 */ virtual std::vector<std::string> readClipboardFiles() = 0;
    /* 38 */ virtual void writeClipboardFiles(const std::vector<std::string>& paths) = 0;
    // Default: the completion at once with an empty list.
    /* 39 */ virtual void pickFiles(const std::string& title, PathsCompletion completion);
    // {"nics", "gw", "ready", "why"}; default: not ready, "这台设备不能被远程开机".
    /* 40 */ virtual JSON::Value wakeReport();
    /* 41 */ virtual void captureScreenshot(ScreenshotCompletion completion) = 0;
    /* 42 */ virtual bool startFeedbackCapture(const std::string& mode, FeedbackUpdate update) = 0;
    /* 43 */ virtual void stopFeedbackCapture() = 0;
    /* 44 */ virtual std::optional<JSON::Value> updaterStatus() = 0;
    /* 45 */ virtual std::optional<JSON::Value> checkForUpdate() = 0;
    /* 46 */ virtual std::optional<JSON::Value> installUpdate() = 0;
    /* 47 */ virtual std::string launchAtLoginStatus() const = 0;
    /* 48 */ virtual int64_t displayRefreshHz() const = 0;
    /* 49 */ virtual std::optional<JSON::Value> mainScreenInfo() const = 0;
    /* 50 */ virtual bool canWakeOthers() const = 0;
    /* 51 */ virtual std::shared_ptr<PadSource> padSource() const = 0;
    /* 52 */ virtual bool supportsMask() const = 0;
    /* 53 */ virtual std::optional<MaskPlacement> maskPlacement() = 0;
    // Default: maskPlacement for "main", none for any other window.
    /* 54 */ virtual std::optional<MaskPlacement> windowMaskPlacement(const std::string& window);
    /* 55 */ virtual bool supportsScreenWindows() const = 0;
    /* 56 */ virtual void openScreenWindow(const ScreenWinOpen& request) = 0;
    /* 57 */ virtual void closeScreenWindow(const std::string& name) = 0;
    /* 58 */ virtual void focusScreenWindow(const std::string& name) = 0;
    // Default for 59 and 60: {"maximized": false, "fullscreen": false}.
    /* 59 */ virtual JSON::Value screenWindowCommand(const std::string& name, const std::string& command);
    /* 60 */ virtual JSON::Value screenWindowState(const std::string& name);
    // Default: forwards to emit for "main", drops events for any other window.
    /* 61 */ virtual void emitToWindow(const std::string& window, const std::string& name, const JSON::Value& payload);
    // Default: an empty map.
    /* 62 */ virtual std::map<std::string, ScreenWinGeometry> screenWindowGeometries(const std::vector<std::string>& names);
    /* 63 */ virtual bool supportsDiagnostics() const = 0;
    // {"system", "display", "media", "app", "service", "network"}; default: an empty object.
    /* 64 */ virtual JSON::Value systemReport();
    /* 65 */ virtual std::vector<DiagLogSource> collectLogFiles() = 0;

    // The shared default bodies, also callable by implementations that wrap them.
    static JSON::Value defaultRemoteUpdateCommand();
    static void defaultPickFiles(const PathsCompletion& completion);
    static JSON::Value defaultWakeReport();
    std::optional<MaskPlacement> defaultMainWindowOnlyValue(const std::string& window);
    static JSON::Value defaultScreenWindowState();
    void defaultMainWindowOnlyCall(const std::string& window, const std::string& name, const JSON::Value& payload);
    static std::map<std::string, ScreenWinGeometry> defaultScreenWindowGeometries();
    static JSON::Value defaultSystemReport();
};

}  // namespace qxvell
