#pragma once
// The feedback capture tool's desktop in the GTK program: RandR's monitors, GDK's pointer, pick overlays
// (OverlayPanel), the main window, a GLib watch timer, and the screenshot worker "feedback-shot",
// which takes the region on an X connection of its own. GUI thread, except the worker.
#include <memory>
#include <string>

#include "QXVell/feedback/FeedbackCapture.h"

namespace qxvell {

class MainWindow;
class VellHost;
class WebHost;

class FeedbackDesktop : public FeedbackCapture::Desktop {
public:
    // `mainPage`: the main window's page, whose warm web process the overlays' pages share;
    // `displayName`: the X display the worker connects to; `tempDirectory`: where its file goes.
    FeedbackDesktop(std::weak_ptr<VellHost> host, std::weak_ptr<MainWindow> window, std::weak_ptr<WebHost> mainPage,
                    bool dev, std::string displayName, std::string tempDirectory);
    ~FeedbackDesktop() override;

    // The file a capture's screenshot passes through.
    static std::string shotFile(const std::string& tempDirectory, const std::string& id);

    void post(std::function<void()> work) override;
    std::vector<FeedbackCapture::Monitor> monitors() override;
    std::optional<std::pair<int, int>> pointer() override;
    std::unique_ptr<FeedbackCapture::Overlay> openOverlay(const FeedbackCapture::Monitor& monitor,
                                                          const std::string& page, const std::string& query,
                                                          FeedbackCapture::BridgeHook hook,
                                                          std::function<bool()> escape) override;
    bool mainWindowVisible() override;
    void hideMainWindow() override;
    void showMainWindow() override;
    void startWatch(std::function<void()> tick) override;
    void stopWatch() override;
    void shoot(const FeedbackCapture::Rect& rect, bool dev, const std::string& id,
               std::function<void(FeedbackCapture::ShotResult)> done) override;

private:
    const std::weak_ptr<VellHost> host_;
    const std::weak_ptr<MainWindow> window_;
    const std::weak_ptr<WebHost> mainPage_;
    const bool inspectable_;
    const std::string displayName_;
    const std::string tempDirectory_;
    unsigned watch_ = 0;  // the GLib source of the watch timer
};

}  // namespace qxvell
