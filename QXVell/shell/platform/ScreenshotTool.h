#pragma once
// A region screenshot the user picks: the main window steps aside, the screen is taken once, and
// that still picture covers every monitor in borderless windows with a crosshair, on which the
// user drags a rectangle (Escape, or a click that covers no area, cancels). The rectangle of the
// still picture becomes a PNG. GUI thread, except where said.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QXVell/capture/X11RegionShot.h"
#include "QXVellCore/host/HostPlatform.h"

namespace qxvell {

class ScreenshotTool : public std::enable_shared_from_this<ScreenshotTool> {
public:
    struct Hooks {
        // Hides the main window; true when it was shown.
        std::function<bool()> hideMain;
        // Shows the main window again and brings it forward.
        std::function<void()> showMain;
        // The whole screen of the display, as X11RegionShot::take gives it; on a worker thread.
        std::function<X11RegionShot::Shot(const std::string& display, int width, int height)> snapshot;
    };
    // How long the main window has to leave the screen before it is taken.
    static constexpr int kSettleMs = 300;
    // A pick nobody finishes ends as a failure, so that the keyboard and the pointer come back.
    static constexpr int kPickLimitMs = 300 * 1000;
    // A PNG of this many bytes or fewer is no picture.
    static constexpr size_t kMinBytes = 8;
    static constexpr const char* kTitle = "QXVell 截图";

    static std::shared_ptr<ScreenshotTool> create(Hooks hooks);
    ~ScreenshotTool();
    ScreenshotTool(const ScreenshotTool&) = delete;
    ScreenshotTool& operator=(const ScreenshotTool&) = delete;

    // One screenshot; the completion runs exactly once, on the GUI thread (at once when it cannot
    // start). A second request while one runs fails.
    void take(HostPlatform::ScreenshotCompletion completion);
    bool running() const { return bool(completion_); }

private:
    class Picker;
    explicit ScreenshotTool(Hooks hooks);
    void snap();
    void snapped(X11RegionShot::Shot shot);
    // Ends the run: the picker goes, the main window comes back, then the completion.
    void finish(std::optional<Bytes> png, bool cancelled, const std::string& error);

    const Hooks hooks_;
    HostPlatform::ScreenshotCompletion completion_;
    bool mainWasShown_ = false;
    std::string display_;
    int width_ = 0, height_ = 0;
    std::unique_ptr<Picker> picker_;
};

}  // namespace qxvell
