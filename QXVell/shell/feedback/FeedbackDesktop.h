#pragma once
// The feedback capture tool's desktop in the GTK program: RandR's monitors, GDK's pointer, pick overlays
// and the recorder bar (OverlayPanel), the recording's border (RegionBorder), the main window, a
// GLib watch timer, the screenshot worker "feedback-shot", which takes the region on an X
// connection of its own, and the recording's grabber, encoder and file. GUI thread, except the
// workers.
#include <filesystem>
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
    // `displayName`: the X display the workers connect to; `tempDirectory`: where a screenshot's
    // file goes; a recording's goes to the private base of `dataDirectory`.
    FeedbackDesktop(std::weak_ptr<VellHost> host, std::weak_ptr<MainWindow> window, std::weak_ptr<WebHost> mainPage,
                    bool dev, std::string displayName, std::string tempDirectory,
                    std::filesystem::path dataDirectory);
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
    std::unique_ptr<FeedbackCapture::RecordingFile> createRecordingFile(const std::string& id,
                                                                        std::string* error) override;
    std::unique_ptr<FeedbackCapture::Overlay> openRecorderBar(const FeedbackCapture::Rect& frame,
                                                              const std::string& page, const std::string& query,
                                                              FeedbackCapture::BridgeHook hook) override;
    std::unique_ptr<FeedbackCapture::Border> openBorder(const FeedbackCapture::Rect& frame) override;
    bool iconifyMainWindow() override;
    std::shared_ptr<FeedbackCapture::Grabber> makeGrabber() override;
    std::unique_ptr<FeedbackCapture::Encoder> startEncoder(const std::string& path, int width, int height, int fps,
                                                           const std::shared_ptr<FeedbackCapture::Grabber>& grabber,
                                                           std::string* error) override;
    bool work(const std::string& name, std::function<std::function<void()>()> job) override;

private:
    const std::weak_ptr<VellHost> host_;
    const std::weak_ptr<MainWindow> window_;
    const std::weak_ptr<WebHost> mainPage_;
    const bool inspectable_;
    const std::string displayName_;
    const std::string tempDirectory_;
    const std::filesystem::path dataDirectory_;
    unsigned watch_ = 0;  // the GLib source of the watch timer
};

}  // namespace qxvell
