#include "QXVell/shell/feedback/FeedbackDesktop.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>

#include "QXVell/capture/X11Displays.h"
#include "QXVell/capture/X11RegionShot.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/MainWindow.h"
#include "QXVell/shell/WebHost.h"
#include "QXVell/shell/feedback/OverlayPanel.h"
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
                                 std::string tempDirectory)
    : host_(std::move(host)),
      window_(std::move(window)),
      mainPage_(std::move(mainPage)),
      inspectable_(dev),
      displayName_(std::move(displayName)),
      tempDirectory_(std::move(tempDirectory)) {}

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
    return OverlayPanel::open(host, {monitor, host->uiURL(page, query), std::move(hook), std::move(escape), inspectable_,
                                     main ? main->webView() : nullptr});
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

}  // namespace qxvell
