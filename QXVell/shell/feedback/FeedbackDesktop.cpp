#include "QXVell/shell/feedback/FeedbackDesktop.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>

#include "QXVell/capture/X11Displays.h"
#include "QXVell/capture/X11RegionShot.h"
#include "QXVell/feedback/RecordingFile.h"
#include "QXVell/feedback/RecordingStream.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/MainWindow.h"
#include "QXVell/shell/WebHost.h"
#include "QXVell/shell/feedback/OverlayPanel.h"
#include "QXVell/shell/feedback/RegionBorder.h"
#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

// The PNG goes through the capture's own file: created fresh (never through a link someone put
// in the shared folder), read back, removed. None when any step fails.
std::optional<Bytes> passThroughFile(const std::string& path, const Bytes& png) {
    if (!FileIO::writeFresh(path, png, FileIO::kPrivateFile)) return std::nullopt;
    auto back = FileIO::read(path);
    ::unlink(path.c_str());
    return back;
}

}  // namespace

FeedbackDesktop::FeedbackDesktop(std::weak_ptr<VellHost> host, std::weak_ptr<MainWindow> window,
                                 std::weak_ptr<WebHost> mainPage, bool dev, std::string displayName,
                                 std::string tempDirectory, std::filesystem::path dataDirectory)
    : host_(std::move(host)),
      window_(std::move(window)),
      mainPage_(std::move(mainPage)),
      inspectable_(dev),
      displayName_(std::move(displayName)),
      tempDirectory_(std::move(tempDirectory)),
      dataDirectory_(std::move(dataDirectory)) {}

FeedbackDesktop::~FeedbackDesktop() { stopWatch(); }

std::string FeedbackDesktop::shotFile(const std::string& tempDirectory, const std::string& id) {
    return tempDirectory + "/qxvell-feedback-" + id + ".png";
}

void FeedbackDesktop::post(std::function<void()> work) { MainThread::post(std::move(work)); }

// RandR's monitors, as everything else in the program counts them: GDK leaves out a monitor that
// has no output of its own (one the virtual display or a test server defines), yet the user sees
// it and may frame on it.
std::vector<FeedbackCapture::Monitor> FeedbackDesktop::monitors() {
    std::vector<FeedbackCapture::Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return out;
    const int scale = std::max(gdk_window_get_scale_factor(gdk_get_default_root_window()), 1);
    for (const auto& m : X11Displays::query(gdk_x11_display_get_xdisplay(display))) {
        out.push_back({int(m.x / scale), int(m.y / scale), int(m.w / scale), int(m.h / scale), scale});
    }
    return out;
}

std::optional<std::pair<int, int>> FeedbackDesktop::pointer() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!device) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(device, nullptr, &x, &y);
    return std::make_pair(x, y);
}

std::unique_ptr<FeedbackCapture::Overlay> FeedbackDesktop::openOverlay(const FeedbackCapture::Monitor& monitor,
                                                                       const std::string& page,
                                                                       const std::string& query,
                                                                       FeedbackCapture::BridgeHook hook,
                                                                       std::function<bool()> escape) {
    auto host = host_.lock();
    if (!host) return nullptr;
    auto main = mainPage_.lock();
    OverlayPanel::Setup setup;
    setup.monitor = monitor;
    setup.url = host->uiURL(page, query);
    setup.windowName = FeedbackCapture::kRegionWindow;
    setup.hook = std::move(hook);
    setup.escape = std::move(escape);
    setup.inspectable = inspectable_;
    setup.related = main ? main->webView() : nullptr;
    return OverlayPanel::open(host, std::move(setup));
}

bool FeedbackDesktop::mainWindowVisible() {
    auto window = window_.lock();
    return window && window->isVisible() && !window->isIconified();
}

void FeedbackDesktop::hideMainWindow() {
    if (auto window = window_.lock()) window->hide();
}

void FeedbackDesktop::showMainWindow() {
    if (auto window = window_.lock()) window->present(true);
}

void FeedbackDesktop::startWatch(std::function<void()> tick) {
    stopWatch();
    using Tick = std::function<void()>;
    watch_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, guint(FeedbackCapture::kWatchMs),
        +[](gpointer data) -> gboolean {
            (*static_cast<Tick*>(data))();
            return G_SOURCE_CONTINUE;
        },
        new Tick(std::move(tick)), +[](gpointer data) { delete static_cast<Tick*>(data); });
}

void FeedbackDesktop::stopWatch() {
    if (watch_) g_source_remove(watch_);
    watch_ = 0;
}

void FeedbackDesktop::shoot(const FeedbackCapture::Rect& rect, bool dev, const std::string& id,
                            std::function<void(FeedbackCapture::ShotResult)> done) {
    // The worker holds copies only; its result comes back through the GUI loop, where the tool
    // drops it when the capture has ended meanwhile.
    auto body = [display = displayName_, file = shotFile(tempDirectory_, id), rect, dev, done]() {
        const int64_t started = Clock::ms();
        if (!dev) sleepMs(FeedbackCapture::kShotPauseMs);
        FeedbackCapture::ShotResult result;
        auto shot = X11RegionShot::take(display, rect.x, rect.y, rect.width, rect.height);
        // X calls take no deadline: a result past it counts as never taken.
        result.ran = Clock::ms() - started <= FeedbackCapture::kShotDeadlineMs;
        if (!shot.ok()) {
            result.detail = shot.error;
        } else if (result.ran) {
            result.png = passThroughFile(file, shot.png);
            if (!result.png) result.detail = "临时文件 " + file + " 写不了";
        }
        MainThread::post([done, result = std::move(result)]() mutable { done(std::move(result)); });
    };
    if (!startThread("feedback-shot", body)) {
        Log::write("[问题反馈] 截图线程起不来");
        MainThread::post([done] { done({std::nullopt, false, "截图线程起不来"}); });
    }
}

std::unique_ptr<FeedbackCapture::RecordingFile> FeedbackDesktop::createRecordingFile(const std::string& id,
                                                                                     std::string* error) {
    // Not the shared temporary folder: the encoder opens the file again by its name.
    const auto base = Diag::privateBase(dataDirectory_);
    if (!base) {
        *error = "没有自己的临时文件夹";
        return nullptr;
    }
    return qxvell::createRecordingFile(recordingFilePath(base->string(), id), error);
}

std::unique_ptr<FeedbackCapture::Overlay> FeedbackDesktop::openRecorderBar(const FeedbackCapture::Rect& frame,
                                                                           const std::string& page,
                                                                           const std::string& query,
                                                                           FeedbackCapture::BridgeHook hook) {
    auto host = host_.lock();
    if (!host) return nullptr;
    auto main = mainPage_.lock();
    OverlayPanel::Setup setup;
    setup.monitor = {frame.x, frame.y, frame.width, frame.height, 1};
    setup.url = host->uiURL(page, query);
    setup.windowName = FeedbackCapture::kRecorderWindow;
    setup.hook = std::move(hook);
    setup.inspectable = inspectable_;
    setup.related = main ? main->webView() : nullptr;
    setup.title = "QXVell 录屏";
    setup.still = false;
    setup.evalName = FeedbackCapture::kRecorderWindow;
    return OverlayPanel::open(host, std::move(setup));
}

std::unique_ptr<FeedbackCapture::Border> FeedbackDesktop::openBorder(const FeedbackCapture::Rect& frame) {
    return RegionBorder::open(frame);
}

bool FeedbackDesktop::iconifyMainWindow() {
    auto window = window_.lock();
    if (!window) return false;
    // The pick hid it: it comes back minimised, where the user finds it during the recording.
    gtk_window_iconify(GTK_WINDOW(window->widget()));
    window->present(false);
    return true;
}

std::shared_ptr<FeedbackCapture::Grabber> FeedbackDesktop::makeGrabber() { return makeRegionGrabber(displayName_); }

std::unique_ptr<FeedbackCapture::Encoder> FeedbackDesktop::startEncoder(
    const std::string& path, int width, int height, int fps, const std::shared_ptr<FeedbackCapture::Grabber>& grabber,
    std::string* error) {
    return startWebmEncoder(path, width, height, fps, grabber, error);
}

bool FeedbackDesktop::work(const std::string& name, std::function<std::function<void()>()> job) {
    return startThread(name, [job = std::move(job)] { MainThread::post(job()); });
}

}  // namespace qxvell
