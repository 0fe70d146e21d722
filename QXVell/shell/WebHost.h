#pragma once
// One web view showing a page of the UI, with the script bridge through which that page (and
// nothing else) reaches the core. A window puts `containerView` into itself: the video surfaces'
// widget under the transparent web view. Main thread only, except `emit` and `reply`.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXVell/shell/BridgeMessage.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVellCore/foundation/JSON.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef union _GdkEvent GdkEvent;

namespace qxvell {

class VellHost;

class WebHost : public PageHost, public std::enable_shared_from_this<WebHost> {
public:
    using Reply = std::function<void(JSON::Value answer)>;
    // Answers some local API requests in the window's stead; true when it took the request.
    using BridgeHook = std::function<bool(const JSON::Value& request, Reply reply)>;

    // Decoded video shown in widgets under the page, where the page asks for it.
    class VideoBridge {
    public:
        virtual ~VideoBridge() = default;
        virtual std::optional<JSON::Value> handle(const JSON::Value& args) = 0;
        // The page goes away: its surfaces go too.
        virtual void teardown() = 0;
    };
    // Sound played by the program instead of the page, where the page asks for it.
    class AudioBridge {
    public:
        virtual ~AudioBridge() = default;
        virtual std::optional<JSON::Value> handle(const JSON::Value& args) = 0;
        // The page goes away: its sound ends.
        virtual void teardown() = 0;
    };

    // What the page's file input asks the user for; the answer is the chosen local paths, or none
    // when the user cancelled.
    struct FileChoice {
        bool multiple = false;
        bool folders = false;
    };
    using FileChooser =
        std::function<void(const FileChoice& choice, std::function<void(std::vector<std::string> paths)> done)>;

    // `windowName`: the window this view belongs to ("main", "screen-…", "term-…", …). Every local
    // API request of its page is made in that window's name, whatever the page says it is.
    // `related`: a view whose web process this one shares (a page window that must come up fast
    // takes the main window's warm process rather than starting its own).
    static std::shared_ptr<WebHost> create(const std::string& platformName, const std::string& windowName,
                                           bool inspectable, bool widen, WebKitWebView* related = nullptr);
    ~WebHost() override;
    WebHost(const WebHost&) = delete;
    WebHost& operator=(const WebHost&) = delete;

    GtkWidget* containerView() const { return container_; }
    GtkWidget* videoHostView() const { return videoHost_; }
    WebKitWebView* webView() const { return webView_; }
    const std::string& platformName() const { return platformName_; }
    const std::string& windowName() const { return windowName_; }

    // Bridge messages are served from now on, for as long as the host lives; native video comes
    // with it unless QXVELL_DISABLE_NATIVE_VIDEO is "1", native sound unless
    // QXVELL_DISABLE_NATIVE_AUDIO is "1".
    void attachHost(const std::shared_ptr<VellHost>& host);
    // Any thread; the page is asked for with a 60 s limit.
    void load(const std::string& url) override;
    // Any thread; the last address asked for, again.
    void reload() override;
    // Any thread; dropped while no page of the UI has finished loading (each navigation starts
    // over).
    void emit(const std::string& name, const JSON::Value& payload) override;
    // Any thread; answers the page's pending call with that number (only a page of the UI gets it).
    void reply(int64_t id, const JSON::Value& answer);
    // The window is closing: no more messages are taken and no video is shown.
    void detach();
    bool ready() const { return ready_; }

    // Files the user handed to the page (dropped or picked), as local paths.
    void rememberFiles(const std::vector<std::string>& paths);
    std::string pathForFile(const std::string& name, int64_t size) const;

    // Starts moving the toplevel window with the last primary button press on the page, while the
    // button is still down; false without one.
    bool beginWindowDrag();

    void setNativeVideo(std::shared_ptr<VideoBridge> bridge);
    const std::shared_ptr<VideoBridge>& nativeVideo() const { return nativeVideo_; }
    void setNativeAudio(std::shared_ptr<AudioBridge> bridge);
    const std::shared_ptr<AudioBridge>& nativeAudio() const { return nativeAudio_; }

    std::function<void()> onDrag;
    std::function<void()> onZoom;
    std::function<void()> onReady;
    BridgeHook onBridge;
    // How the page's file input asks the user; a native file chooser unless a test replaces it.
    FileChooser chooseFiles;

private:
    WebHost(std::string platformName, std::string windowName);
    void build(bool inspectable, bool widen, WebKitWebView* related);
    void handleMessage(const std::string& text);
    // The view's page is ours: http on 127.0.0.1 at the host's UI port.
    bool showsUI(const std::shared_ptr<VellHost>& host) const;
    void loadNow(const std::string& url);
    void loadTimedOut(uint64_t serial);
    void teardownMedia();
    void pageStarted();
    void pageFinished();
    void pageCrashed();
    // The top frame went somewhere other than the UI: it is taken back to the UI's last page.
    void keepOnUI();
    void returnToUI();
    bool decideNavigation(void* decision, bool newWindow);
    void openOutside(const std::string& url);
    bool permission(void* request);
    void runFileChooser(void* request);
    void keepPress(const GdkEvent* event);
    void dropped(const std::vector<std::string>& uris);
    void run(const std::string& script);
    // `page`: the page that must still be shown for the script to run, 0 for whichever page of
    // the UI is shown.
    static void postScript(std::weak_ptr<WebHost> weak, std::string script, bool onlyWhenReady, uint64_t page = 0);

    const std::string platformName_;
    const std::string windowName_;
    GtkWidget* container_ = nullptr;
    GtkWidget* videoHost_ = nullptr;
    WebKitWebView* webView_ = nullptr;
    void* manager_ = nullptr;  // the view's WebKitUserContentManager
    std::weak_ptr<VellHost> host_;
    bool ready_ = false;
    bool wasReady_ = false;
    bool detached_ = false;
    bool returning_ = false;
    std::string lastURL_;
    std::string lastUIURL_;  // the last page of the UI this view showed
    uint64_t page_ = 1;      // counts the top frame's navigations
    uint64_t loadSerial_ = 0;
    bool committed_ = false;
    std::shared_ptr<VideoBridge> nativeVideo_;
    std::shared_ptr<AudioBridge> nativeAudio_;
    GdkEvent* lastPress_ = nullptr;
    KnownFiles known_;
};

}  // namespace qxvell
