#pragma once
// The tool behind the feedback page's screenshot and screen recording: the user frames part of one
// monitor in pick overlays (one per monitor, each showing the region page), then the region is
// taken as PNG on a worker, or recorded to WebM while a small recorder bar (a page of its own) and
// a red border show beside it. The result goes back once through the capture's update. One
// capture at a time.
//
// A recording: the grab stream of the region leaves the bar and the border out; the bar's page
// asks for the size, says "started", pulls JPEG frames for its thumbnail and says "stopped". The
// tool encodes the grabber's newest frame to VP8 in WebM itself, into a temporary file in a
// private folder; a page that declares {"encoder": "page"} sends its own WebM in base64 chunks
// instead, which the tool appends to that file. Either way the file is checked at the end.
//
// Stages: "" (idle) → "pick" → "shoot" (mode "shot") or "record" (any other mode) → "". Every end
// goes through `finish`, which tears everything down in a fixed order and calls the update exactly
// once. All of it runs on the GUI thread; the windows, timers, files, streams and workers are
// behind `Desktop`, so that the stage machine runs in tests without a display.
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
    // Recording limits: the pace and length told to the page, the forced stop, the file's size,
    // how long the tool waits for the page after a stop, and the page's start.
    static constexpr int kFrameRate = 15;
    static constexpr int64_t kLimitMs = 60000;
    static constexpr int64_t kForcedStopMs = 62000;
    static constexpr int64_t kMaxRecordingBytes = 18874367;
    static constexpr int64_t kStopSilenceMs = 8000;
    static constexpr int64_t kStartMs = 16000;
    // A frame request waits this long for the stream's first picture.
    static constexpr int kFrameWaitMs = 3000;
    // Frame requests waiting for a picture at one time; more are answered at once.
    static constexpr int kFramesInFlight = 4;
    // The recorder bar, and the border's width (toolkit pixels); the bar keeps this gap to it.
    static constexpr int kBarWidth = 280;
    static constexpr int kBarHeight = 52;
    static constexpr int kBorderWidth = 3;
    static constexpr int kBarGap = 6;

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
        // The X window, for leaving it out of a recording's picture; 0 when there is none.
        virtual unsigned long windowId() const { return 0; }
    };

    // The red frame around a recorded region: windows that take no input; dropping it removes them.
    class Border {
    public:
        virtual ~Border() = default;
        virtual std::vector<unsigned long> windowIds() const = 0;
    };

    // A recording's temporary file; dropping it closes and removes it.
    class RecordingFile {
    public:
        virtual ~RecordingFile() = default;
        virtual const std::string& path() const = 0;
        // Appends at the end; false when the bytes could not all be written or the file is closed.
        virtual bool append(ByteView bytes) = 0;
        // Flushes and closes; failures are ignored.
        virtual void close() = 0;
        // The whole file as it is now; none when it cannot be read.
        virtual std::optional<Bytes> read() = 0;
    };

    // The capture stream of the region. Any thread; `stop` may come at any time, also during `start`.
    class Grabber {
    public:
        virtual ~Grabber() = default;
        // `monitor` in root device pixels, `source` the region within it; `exclude`: X windows left
        // out of the picture. "" once running, else a failure text.
        virtual std::string start(const Rect& monitor, int outWidth, int outHeight,
                                  const std::vector<unsigned long>& exclude, const Rect& source) = 0;
        // The newest picture as JPEG, waiting up to `waitMs` for a first one; none without one.
        virtual std::optional<Bytes> jpeg(int waitMs) = 0;
        // "" or why the stream stopped or never ran.
        virtual std::string failure() const = 0;
        virtual void stop() = 0;
    };

    // The tool's own encoder: the grabber's newest frame at a steady pace, as VP8 in WebM, into the
    // recording's file. Dropping it stops it without waiting for more than the frame in hand.
    class Encoder {
    public:
        virtual ~Encoder() = default;
        // Takes no picture after this; `finish` still completes the file. Returns at once.
        virtual void stopPictures() = 0;
        // Stops, flushes and closes the file; false with the reason on failure.
        virtual bool finish(std::string* error) = 0;
        // Bytes in the file so far; any thread.
        virtual int64_t bytes() const = 0;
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

        // Recording.
        // The capture's temporary file, made new and empty without following links (an old one of
        // that name goes first); none, with the reason, when it cannot be made.
        virtual std::unique_ptr<RecordingFile> createRecordingFile(const std::string& id, std::string* error) = 0;
        // The recorder bar at `frame` (root coordinates of the toolkit's pixels) showing the page;
        // it never takes the keyboard. None when no window could be made.
        virtual std::unique_ptr<Overlay> openRecorderBar(const Rect& frame, const std::string& page,
                                                         const std::string& query, BridgeHook hook) = 0;
        // A border drawn inside `frame` (root coordinates of the toolkit's pixels), kBorderWidth wide.
        virtual std::unique_ptr<Border> openBorder(const Rect& frame) = 0;
        // Minimises the main window; false when there is none.
        virtual bool iconifyMainWindow() = 0;
        virtual std::shared_ptr<Grabber> makeGrabber() = 0;
        // Encodes `grabber`'s newest frame `fps` times a second into the file at `path`
        // (`width` × `height`); none, with the reason, when the encoder cannot open.
        virtual std::unique_ptr<Encoder> startEncoder(const std::string& path, int width, int height, int fps,
                                                      const std::shared_ptr<Grabber>& grabber,
                                                      std::string* error) = 0;
        // Runs `job` on a worker thread named `name`, then what it returns on the GUI loop. False,
        // with nothing run, when no thread could start. The job gets copies only.
        virtual bool work(const std::string& name, std::function<std::function<void()>()> job) = 0;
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
    // The recorder bar's routes: each call is answered through `reply`, at once or later.
    void handleRecorderRoute(const std::string& path, const JSON::Value& body, const Reply& reply);
    // Ends the recording with the page's duration, or with its error when `errorText` is not empty.
    void finishRecording(int64_t ms, const std::string& errorText);
    // The grab stream of capture `id` could not start.
    void grabFailed(const std::string& id, const std::string& failure);
    // Escape in a pick overlay; true when it was taken.
    bool handleEscape();
    void applyRegion(const Monitor& monitor, int x, int y, int w, int h);
    void closeRegions();
    // The picked region in root device pixels.
    Rect shotRect() const;
    // The picked region in root coordinates of the toolkit's pixels.
    Rect screenRect() const;
    // Where the recorder bar goes for region `r` on monitor `m` (both in root coordinates of the
    // toolkit's pixels): under the border, else above it, else inside the region at its bottom.
    static Rect barFrame(const Monitor& m, const Rect& r);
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
    int64_t startedAt() const { return startedAt_; }
    int64_t stopAt() const { return stopAt_; }
    // Bytes in the recording's file: the page's chunks, or what the encoder wrote.
    int64_t bytes() const;
    bool minimized() const { return minimized_; }

private:
    void openRegions();
    void startShot();
    void startRecording();
    void startWatch();
    void watchRecording(int64_t now, int64_t elapsed);
    void serveFrame(const Reply& reply);
    // Sets the stop time unless one is set.
    void stopRecordingAt(int64_t now);
    void appendChunk(const JSON::Value& body, const Reply& reply);
    // After a route's reply: the recording ends on a later turn, while the page's window still answers.
    void finishRecordingLater(int64_t ms, std::string errorText);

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
    // Recording.
    bool minimized_ = false;
    std::unique_ptr<RecordingFile> file_;
    bool writable_ = false;   // the file takes page chunks
    int64_t bytes_ = 0;       // page chunks written
    bool pageEncodes_ = false;
    bool pageDone_ = false;   // the page said "stopped" or "error"
    int64_t startedAt_ = 0;
    int64_t stopAt_ = 0;
    std::shared_ptr<Grabber> grabber_;
    std::unique_ptr<Encoder> encoder_;
    int framesInFlight_ = 0;  // frame workers not yet back on the GUI loop, of any capture
    std::unique_ptr<Overlay> bar_;
    std::unique_ptr<Border> border_;
};

}  // namespace qxvell
