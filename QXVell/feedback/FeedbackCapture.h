#pragma once
// The tool behind the feedback page's screenshot: the user frames part of one monitor in pick
// overlays (one per monitor, each showing the region page), then the region is taken as PNG on a
// worker and handed back once through the capture's update. One capture at a time.
//
// Stages: "" (idle) → "pick" → "shoot" (mode "shot") or "record" (any other mode) → "". Every end
// goes through `finish`, which tears everything down in a fixed order and calls the update exactly
// once. All of it runs on the GUI thread; the windows, timers and the worker are behind `Desktop`,
// so that the stage machine runs in tests without a display.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class FeedbackCapture : public std::enable_shared_from_this<FeedbackCapture> {
public:
    // status ("recording", then one of "ok", "cancel", "error"), bytes, duration ms, code
    using Update = std::function<void(std::string status, std::optional<Bytes> data, int64_t ms, std::string code)>;
    // A reply envelope {status, contentType, body} to the calling page.
    using Reply = std::function<void(JSON::Value envelope)>;
    // The bridge hook of one page window: (request {path, body, windowId, ...}, reply) → handled.
    using BridgeHook = std::function<bool(const JSON::Value& request, Reply reply)>;

    static constexpr const char* kRegionPrefix = "/api/feedback/region/";
    static constexpr const char* kRecorderPrefix = "/api/feedback/recorder/";
    static constexpr const char* kRegionWindow = "feedback-region";
    static constexpr const char* kRecorderWindow = "feedback-recorder";
    static constexpr int kMinSide = 16;
    static constexpr int kMaxOutput = 1920;
    static constexpr int64_t kPageReadyMs = 8000;
    static constexpr int64_t kPickMs = 180000;
    static constexpr int64_t kShootMs = 30000;
    static constexpr int64_t kWatchMs = 1000;
    // The worker waits this long before the shot, so that the overlays have left the screen.
    static constexpr int64_t kShotPauseMs = 200;
    // A shot that took longer than this counts as never taken.
    static constexpr int64_t kShotDeadlineMs = 20000;

    // A monitor as the toolkit gives it: its frame in root coordinates of the toolkit's pixels,
    // and how many device pixels make one of those.
    struct Monitor {
        int x = 0, y = 0, width = 0, height = 0;
        int scale = 1;
        bool operator==(const Monitor&) const = default;
    };
    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Rect&) const = default;
    };

    // One page window of the tool; dropping it tears the window down (the page stops, its bridge
    // goes, the window is destroyed).
    class Overlay {
    public:
        virtual ~Overlay() = default;
        // Runs a script in the page; its result is ignored.
        virtual void evaluate(const std::string& script) = 0;
        // Gives this window the keyboard (the window manager does not manage pick overlays).
        virtual void takeKeyboard() = 0;
    };

    // What the screenshot worker hands back on the GUI thread.
    struct ShotResult {
        std::optional<Bytes> png;
        bool ran = false;      // the grab ended within its deadline
        std::string detail;    // why nothing came, for the log
    };

    // The desktop around the tool: the GUI loop, the monitors, the windows and the worker.
    class Desktop {
    public:
        virtual ~Desktop() = default;
        // Runs the work on a later turn of the GUI loop.
        virtual void post(std::function<void()> work) = 0;
        // The monitors in the display's order.
        virtual std::vector<Monitor> monitors() = 0;
        // The pointer in root coordinates of the toolkit's pixels; none when unknown.
        virtual std::optional<std::pair<int, int>> pointer() = 0;
        // A pick overlay over the monitor showing the UI page with the query; none when no window
        // could be made. `escape` runs when Escape is pressed in it and answers whether the key
        // was taken.
        virtual std::unique_ptr<Overlay> openOverlay(const Monitor& monitor, const std::string& page,
                                                     const std::string& query, BridgeHook hook,
                                                     std::function<bool()> escape) = 0;
        // The program's main window.
        virtual bool mainWindowVisible() = 0;
        virtual void hideMainWindow() = 0;
        virtual void showMainWindow() = 0;
        // Calls `tick` every `kWatchMs` until `stopWatch`; a new start replaces the old timer.
        virtual void startWatch(std::function<void()> tick) = 0;
        virtual void stopWatch() = 0;
        // Takes the rectangle (root device pixels) as PNG off the GUI thread, after the pause
        // unless `dev`; `done` runs on the GUI thread.
        virtual void shoot(const Rect& rect, bool dev, const std::string& id,
                           std::function<void(ShotResult)> done) = 0;
    };

    using Clock = std::function<int64_t()>;

    // `dev`: a developer build, which honours QXVELL_FEEDBACK_REGION.
    FeedbackCapture(std::unique_ptr<Desktop> desktop, bool dev, Clock clock);
    ~FeedbackCapture();
    FeedbackCapture(const FeedbackCapture&) = delete;
    FeedbackCapture& operator=(const FeedbackCapture&) = delete;

    // Any thread: the capture starts on a later turn of the GUI loop.
    void begin(const std::string& mode, Update update);
    // Any thread: asks a running recording to stop; nothing in other stages.
    void requestStop();

    // GUI thread from here on.
    void startPick(const std::string& mode, Update update);
    void finish(const std::string& status, std::optional<Bytes> bytes, int64_t ms, const std::string& code);
    void regionPicked(const Monitor& monitor, int x, int y, int w, int h);
    void cancelPick();
    void watchTick();
    // The bridge hook of a page window whose id is `windowId`.
    void handleOverlayBridge(const std::string& windowId, const JSON::Value& request, const Reply& reply);
    JSON::Value handleRegionRoute(const std::string& path, const JSON::Value& body);
    // Escape in a pick overlay; true when it was taken.
    bool handleEscape();
    void applyRegion(const Monitor& monitor, int x, int y, int w, int h);
    void closeRegions();
    // The picked region in root device pixels.
    Rect shotRect() const;
    void shotDone(const std::string& id, ShotResult result);
    // Run by the first pick page once it is ready (developer self-test).
    void setDriveScript(std::string script) { driveScript_ = std::move(script); }

    static JSON::Value overlayReply(int status, const JSON::Value& object);
    // "x,y,w,h" of the developer override as numbers; 0, 0, 320, 240 with fewer than four.
    static std::vector<double> parseRegionOverride(const std::string& value);

    // What tests and the self-test look at.
    const std::string& stage() const { return stage_; }
    const std::string& id() const { return id_; }
    bool ready() const { return ready_; }
    bool dev() const { return dev_; }
    size_t overlayCount() const { return regions_.size(); }
    const Monitor& monitor() const { return monitor_; }
    // The region within its monitor in device pixels, and the output size.
    const Rect& region() const { return region_; }
    int outWidth() const { return outWidth_; }
    int outHeight() const { return outHeight_; }

private:
    void openRegions();
    void startShot();
    void startRecording();
    void startWatch();

    const std::unique_ptr<Desktop> desktop_;
    const bool devBuild_;
    const Clock clock_;

    std::string stage_;
    std::string mode_;
    std::string id_;
    Update update_;
    int64_t since_ = 0;
    bool ready_ = false;
    bool mainWasVisible_ = false;
    bool dev_ = false;
    std::vector<std::unique_ptr<Overlay>> regions_;
    std::vector<Monitor> pickScreens_;
    std::optional<std::string> driveScript_;
    Monitor monitor_;
    Rect region_;  // device pixels within monitor_
    int outWidth_ = 0, outHeight_ = 0;
    int64_t stopAt_ = 0;
};

}  // namespace qxvell
