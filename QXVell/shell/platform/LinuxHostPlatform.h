#pragma once
// The host platform of the desktop program: the main window, its page and the detached windows,
// reached from any core thread through the GUI thread. Requirements with a result hop there and
// wait (inline on the GUI thread itself); those without one are queued there; the system facts
// answer on the caller's thread, and the clipboard on a thread of its own that the GUI thread
// never waits for.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXVell/HeadlessHostPlatform.h"
#include "QXVell/shell/platform/RelativeMouse.h"
#include "QXVell/capture/X11RegionShot.h"
#include "QXVell/shell/platform/RemoteUpdate.h"
#include "QXVell/shell/platform/ScreenWindowRegistry.h"
#include "QXVell/shell/platform/Span.h"
#include "QXVellCore/foundation/Locked.h"

namespace qxvell {

class FeedbackCapture;
class MainWindow;
class SuperKeyForwarder;
class VellHost;
class X11Clipboard;
class X11MaskTracker;

// The page a window shows, as the platform sees it.
class PageHost {
public:
    virtual ~PageHost() = default;
    // Any thread: delivers a UI event to the page once it has loaded.
    virtual void emit(const std::string& name, const JSON::Value& payload) = 0;
    // Any thread: loads the address.
    virtual void load(const std::string& url) = 0;
    // Any thread: loads the page's address again.
    virtual void reload() = 0;
};

class PadSource;
class ScreenshotTool;
class SdlGamepad;
class Updater;

// What a file or folder chooser is asked for.
struct ChooserRequest {
    std::string title;
    bool folders = false;   // folders only, else files
    bool multiple = false;
    bool createFolders = false;
    std::string start;      // the folder it opens in; empty for the toolkit's choice
    bool operator==(const ChooserRequest&) const = default;
};

class LinuxHostPlatform : public HeadlessHostPlatform, public std::enable_shared_from_this<LinuxHostPlatform> {
public:
    // What a span changed, to be put back when it ends.
    struct SpanSaved {
        Span::Rect frame;
        bool decorated = true;
        bool keepAbove = false;
        bool maximized = false;
        std::vector<Span::Rect> screens;  // the monitors when the span began
        bool untouched = false;           // the split form left the window as it was
    };
    using MirrorFactory = std::function<std::shared_ptr<MirrorWindows>(std::weak_ptr<VellHost> host)>;
    using WallClock = std::function<int64_t()>;  // milliseconds

    static constexpr int kLockedHideDelayMs = 180;
    static constexpr int64_t kFullscreenGraceMs = 2000;

    // On the GUI thread. `monitors` defaults to the display's own.
    // `gamepads` are the controllers of this machine, kept for the platform's life; none without.
    static std::shared_ptr<LinuxHostPlatform> create(std::shared_ptr<PageHost> webHost,
                                                     std::filesystem::path dataDirectory,
                                                     std::filesystem::path receiveDirectory,
                                                     std::shared_ptr<MonitorProvider> monitors = nullptr,
                                                     std::shared_ptr<SdlGamepad> gamepads = nullptr);
    // Without the GUI thread's links: the answers that need no window.
    LinuxHostPlatform(std::shared_ptr<PageHost> webHost, std::filesystem::path dataDirectory,
                      std::filesystem::path receiveDirectory, std::shared_ptr<MonitorProvider> monitors = nullptr,
                      std::shared_ptr<SdlGamepad> gamepads = nullptr);
    ~LinuxHostPlatform() override;

    // Set once during launch, on the GUI thread, before the host starts. The controllers are
    // forwarded while this window has the focus.
    void setWindow(std::weak_ptr<MainWindow> window);
    void setHost(std::weak_ptr<VellHost> host);
    // Asks the program to end through its quit decision (GUI thread).
    void setTerminate(std::function<void()> terminate) { terminate_ = std::move(terminate); }
    // Makes the windows of the split span; none until they exist.
    void setMirrorFactory(MirrorFactory factory) { mirrorFactory_ = std::move(factory); }
    void setWallClock(WallClock clock) { clock_ = std::move(clock); }
    // The self-updater, set once during launch; none until then.
    void setUpdater(std::shared_ptr<Updater> updater) { updater_.set(std::move(updater)); }
    std::shared_ptr<Updater> updater() const { return updater_.get(); }
    // Called with the host's viewer list each time it changes ("agent-sessions"), on the thread
    // that published it: the status item shows who is connected.
    using ViewersObserver = std::function<void(const JSON::Value&)>;
    void setViewersObserver(ViewersObserver observer) { viewersObserver_.set(std::move(observer)); }
    // GUI thread: shows a chooser and calls back with the chosen paths (none when cancelled);
    // the toolkit's own by default.
    using Chooser = std::function<void(const ChooserRequest& request, std::function<void(std::vector<std::string>)> done)>;
    void setChooser(Chooser chooser) { chooser_ = std::move(chooser); }
    // GUI thread: opens a URI with the desktop's default application.
    using UriLauncher = std::function<void(const std::string& uri)>;
    void setUriLauncher(UriLauncher launcher) { launcher_ = std::move(launcher); }
    // Takes the whole screen for a screenshot (on a worker thread); X11RegionShot::take by
    // default. Set before the first screenshot.
    using ScreenSnapshot = std::function<X11RegionShot::Shot(const std::string& display, int width, int height)>;
    void setScreenSnapshot(ScreenSnapshot snapshot) { snapshot_ = std::move(snapshot); }

    // Relative pointer capture and Super-key forwarding (on the GUI thread), and hiding the other
    // web windows while the app lock shows (queued there).
    bool setPointerCapture(bool on) override;
    void warpCursorToWindowPoint(int64_t x, int64_t y) override;
    void setCommandKeyCapture(bool on, const std::string& window, const std::optional<std::string>& peer) override;
    void setWindowsHiddenForLock(bool hidden) override;

    // The page confirmed the quit: the quit decision lets it through.
    bool confirmedQuit() const { return confirmedQuit_.load(); }
    RelativeMouse& relative() { return *relative_; }
    SuperKeyForwarder& superKeys() { return *superKeys_; }
    ScreenWindowRegistry& screens() { return *screens_; }

    // GUI thread: a window command as the page gives it, and the state document.
    void runWindowCommand(const std::string& command);
    JSON::Value windowState() const;

    int64_t doubleClickIntervalMs() const override { return doubleClickMs_.load(); }
    bool isHeadless() const override { return false; }
    std::vector<std::string> platformTags() const override { return {platformName(), "lock", "span"}; }
    // A controller may shut this machine down or restart it, through the login manager.
    bool supportsPower() const override { return true; }
    bool supportsUpdate() const override;
    // Power to the login manager; an update checks and installs through the updater.
    JSON::Value remoteUpdateCommand(const std::string& op, const std::string& action) override;
    JSON::Value remoteUpdateProgress() override;
    void emit(const std::string& name, const JSON::Value& payload) override;
    JSON::Value mainWindowCommand(const std::string& command) override;
    JSON::Value mainWindowState() override;
    void setMirrorScreens(const std::vector<JSON::Value>& cells) override;
    void mirrorWindowUpdate(const std::string& windowId) override;
    bool isMainWindowVisible() const override;
    void loadMainWindow(const std::string& url) override;
    std::shared_ptr<PadSource> padSource() const override;
    void emitToWindow(const std::string& window, const std::string& name, const JSON::Value& payload) override;
    JSON::Value screenWindowCommand(const std::string& name, const std::string& command) override;
    JSON::Value screenWindowState(const std::string& name) override;
    std::map<std::string, ScreenWinGeometry> screenWindowGeometries(const std::vector<std::string>& names) override;
    // The updater's status document, its check and its install request; none without an updater.
    std::optional<JSON::Value> updaterStatus() override;
    std::optional<JSON::Value> checkForUpdate() override;
    std::optional<JSON::Value> installUpdate() override;
    // The XDG autostart entry, written or removed on the calling thread; the status reads it back.
    void setLaunchAtLogin(bool on) override;
    std::string launchAtLoginStatus() const override;
    // The user picks a region of the screen with the main window out of the way; returns at once.
    void captureScreenshot(ScreenshotCompletion completion) override;

    // The main window's and the detached windows' places for the display mask, and the detached
    // windows themselves (opened, closed and focused on the GUI thread, queued there).
    bool supportsMask() const override { return true; }
    std::optional<MaskPlacement> maskPlacement() override;
    std::optional<MaskPlacement> windowMaskPlacement(const std::string& window) override;
    bool supportsScreenWindows() const override { return true; }
    void openScreenWindow(const ScreenWinOpen& request) override;
    void closeScreenWindow(const std::string& name) override;
    void focusScreenWindow(const std::string& name) override;

    // Links with http or https only, and local paths that exist, each queued to the GUI thread.
    void openURL(const std::string& address) override;
    void openPath(const std::string& path) override;
    void pickFolder(const std::string& start, std::function<void(std::string)> completion) override;
    void pickFiles(const std::string& title, PathsCompletion completion) override;

    // The display's clipboard, on its own connection and thread (nothing here waits on the GUI
    // thread); the headless answers when the display's clipboard could not be opened.
    int64_t clipboardChangeCount() const override;
    bool supportsClipboardFiles() const override { return clipboard_ != nullptr; }
    std::optional<ClipContent> clipboardKinds() override;
    // After a failed fetch the promise is put back through the core's clipboard sync, which
    // decides whether it still stands.
    void offerPromisedClipboard(int kind, int64_t count, std::function<ClipContent()> fetch) override;
    std::optional<std::string> readClipboardText() override;
    void writeClipboardText(const std::string& text) override;
    std::optional<Bytes> readClipboardImage() override;
    void writeClipboardImage(const Bytes& png) override;
    std::vector<std::string> readClipboardFiles() override;
    void writeClipboardFiles(const std::vector<std::string>& paths) override;

    // Screenshots and recordings of a framed region through the feedback capture tool. The tool is
    // made on first use, on the GUI thread.
    bool startFeedbackCapture(const std::string& mode, FeedbackUpdate update) override;
    void stopFeedbackCapture() override;
    // Any thread; none when the GUI thread has closed.
    std::shared_ptr<FeedbackCapture> feedbackCapture();
    // Developer builds with QXVELL_FEEDBACK_SELFTEST: a capture a few seconds from now (GUI thread).
    void scheduleFeedbackSelfTest();

private:
    // What lives as long as a span: the monitor watch and the main window's focus handlers.
    struct Observers {
        std::unique_ptr<MonitorProvider::Watch> screens;
        std::weak_ptr<MainWindow> window;
        std::vector<unsigned long> handlers;
    };

    // GUI thread.
    // The detached windows and the mask follow the main window.
    void watchMainWindow();
    void hideWindow(MainWindow& window);
    SpanSaved saveForSpan(MainWindow& window, const std::vector<Span::Monitor>& monitors, bool untouched) const;
    void span(MainWindow& window);
    void mirrorSpan(MainWindow& window, const std::vector<Span::Monitor>& monitors);
    void unspan(MainWindow& window);
    void watchSpan(MainWindow& window);
    void dropObservers();
    void spanScreensChanged();
    void setSpanLevel(bool keepAbove);
    void resumeSpan();
    JSON::Value spanMonitors(MainWindow& window) const;
    // Looks at the events before anyone else: the updater's progress and the boot progress.
    void updateEventHook(const std::string& name, const JSON::Value& payload);
    // Queued on the GUI thread: the chooser (the toolkit's unless one was set), then `done`.
    void runChooser(ChooserRequest request, std::function<void(std::vector<std::string>)> done);
    // GUI thread: the window the page names ("main" or none is the main window), and the lock's
    // hiding and showing again.
    GtkWidget* viewerWindow(const std::string& name) const;
    void applyCommandKeyCapture(bool on, const std::string& window, const std::optional<std::string>& peer);
    void applyLockHiding(bool hidden);
    // Queued on the GUI thread; nothing once this platform is gone.
    void onMain(std::function<void(LinuxHostPlatform&)> work);
    // GUI thread: made on first use.
    ScreenshotTool& screenshotTool();

    const std::shared_ptr<PageHost> webHost_;
    std::weak_ptr<MainWindow> window_;
    std::weak_ptr<VellHost> host_;
    std::atomic<bool> confirmedQuit_{false};
    // Both end on the GUI thread, whichever thread lets the platform go.
    std::unique_ptr<RelativeMouse> relative_;
    std::unique_ptr<SuperKeyForwarder> superKeys_;
    UpdateProgress remoteUpdateProgress_;
    // The local game controllers.
    const std::shared_ptr<SdlGamepad> gamepads_;
    const std::shared_ptr<ScreenWindowRegistry> screens_;
    LockedShared<X11MaskTracker> mainMask_;  // made once the main window is set
    const std::shared_ptr<MonitorProvider> monitors_;

    // GUI thread, from here on.
    std::optional<SpanSaved> spanSaved_;
    int64_t fullscreenAskedAt_ = 0;
    bool spanSplit_ = false;
    std::shared_ptr<MirrorWindows> mirror_;
    std::unique_ptr<Observers> spanObservers_;
    unsigned long spanPending_ = 0;  // signal handler on the main window
    // Windows hidden while the app lock shows, in the order hidden, each once (referenced).
    std::vector<GtkWidget*> appLockHiddenWindows_;
    MirrorFactory mirrorFactory_;
    WallClock clock_;
    std::function<void()> terminate_;

    Chooser chooser_;
    UriLauncher launcher_;
    ScreenSnapshot snapshot_;
    std::shared_ptr<ScreenshotTool> screenshot_;
    // Set in create; its thread ends before the rest of the platform goes.
    std::unique_ptr<X11Clipboard> clipboard_;

    Locked<std::string> autostartError_;
    Locked<ViewersObserver> viewersObserver_;
    std::atomic<int64_t> doubleClickMs_{500};
    unsigned long doubleClickWatch_ = 0;  // on the toolkit's settings
    unsigned long activeWatch_ = 0;       // on the main window: its focus for the controllers
    LockedShared<Updater> updater_;
    std::shared_ptr<FeedbackCapture> feedback_;  // GUI thread
};

}  // namespace qxvell
