#pragma once
// A page window of the feedback capture tool: an undecorated popup kept above everything (a pick
// overlay over a whole monitor, or the recorder bar), showing a UI page in a web view of its own
// whose bridge calls go to the tool only.
//
// Where a compositing manager runs, a pick overlay is transparent under the page. Without one X
// cannot blend, so it paints the picture of its monitor taken just before it mapped: the user
// still sees what is being framed. GUI thread only.
#include <functional>
#include <memory>
#include <string>

#include "QXVell/feedback/FeedbackCapture.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _WebKitWebView WebKitWebView;

namespace qxvell {

class VellHost;
class WebHost;

class OverlayPanel : public FeedbackCapture::Overlay {
public:
    struct Setup {
        FeedbackCapture::Monitor monitor;
        std::string url;
        // The window whose name the page's requests carry.
        std::string windowName;
        FeedbackCapture::BridgeHook hook;
        std::function<bool()> escape;  // Escape pressed: true when taken
        bool inspectable = false;
        WebKitWebView* related = nullptr;  // a view whose web process the page shares
        // The window's area is the monitor's frame; `still`: a pick overlay that shows the
        // monitor's picture under its page where nothing can blend.
        std::string title = kTitle;
        bool still = true;
        // Developer builds: the page's name for the developer script endpoint; empty for none.
        std::string evalName;
    };
    static constexpr const char* kTitle = "QXVell 框选";

    // None when the window cannot be made.
    static std::unique_ptr<OverlayPanel> open(const std::shared_ptr<VellHost>& host, Setup setup);
    ~OverlayPanel() override;
    OverlayPanel(const OverlayPanel&) = delete;
    OverlayPanel& operator=(const OverlayPanel&) = delete;

    void evaluate(const std::string& script) override;
    void takeKeyboard() override;
    unsigned long windowId() const override;

    GtkWidget* window() const { return window_; }
    // The monitor's picture painted under the page; none where the window is transparent.
    cairo_surface_t* still() const { return still_; }

private:
    explicit OverlayPanel(Setup setup);
    void takeStill(const FeedbackCapture::Monitor& monitor);
    void grabKeyboard();

    Setup setup_;
    GtkWidget* window_ = nullptr;
    std::shared_ptr<WebHost> web_;
    cairo_surface_t* still_ = nullptr;
    unsigned long stillPixmap_ = 0;  // the X pixmap behind still_
    bool wantKeyboard_ = false;
    bool grabbed_ = false;
};

}  // namespace qxvell
