// The screenshot of the feedback page, with the main window out of the way while the user picks.
#include "QXVell/capture/X11Connection.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/MainWindow.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVell/shell/platform/ScreenshotTool.h"

namespace qxvell {

void LinuxHostPlatform::captureScreenshot(ScreenshotCompletion completion) {
    if (!completion) return;
    const std::string display = X11Connection::describe("");
    if (display.empty()) return completion(std::nullopt, false, "打不开 X 显示（）");
    MainThread::post([weak = weak_from_this(), completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) return completion(std::nullopt, false, "截图程序没跑起来：程序要退出了");
        self->screenshotTool().take(std::move(completion));
    });
}

ScreenshotTool& LinuxHostPlatform::screenshotTool() {
    if (screenshot_) return *screenshot_;
    std::weak_ptr<LinuxHostPlatform> weak = weak_from_this();
    ScreenshotTool::Hooks hooks;
    hooks.hideMain = [weak] {
        auto self = weak.lock();
        auto window = self ? self->window_.lock() : nullptr;
        if (!window || !window->isVisible() || window->isIconified()) return false;
        window->hide();
        return true;
    };
    hooks.showMain = [weak] {
        auto self = weak.lock();
        if (auto window = self ? self->window_.lock() : nullptr) window->present(true);
    };
    hooks.snapshot = snapshot_ ? snapshot_ : [](const std::string& display, int width, int height) {
        return X11RegionShot::take(display, 0, 0, width, height);
    };
    screenshot_ = ScreenshotTool::create(std::move(hooks));
    return *screenshot_;
}

}  // namespace qxvell
